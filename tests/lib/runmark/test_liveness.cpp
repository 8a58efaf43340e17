/*
 * Checks the liveness functions against real child processes and against a scripted set of Windows
 * calls. The POSIX tests fork a child, take it through running, zombie and reaped states, and ask
 * at each step whether its pid, the program behind the pid or a lock file it has open is still
 * recognised. The Windows test passes in a fake that gives canned answers and records what was
 * called, so the verdict and the order of calls can both be compared. The test that needs another
 * user's process runs through run_unprivileged and is skipped when that returns -1.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include "quorvane/runmark/runmark.hpp"
#include "test_home.hpp"
#include "unprivileged.hpp"

using namespace quorvane::runmark;
namespace fs = std::filesystem;

namespace {

// A child that runs program (or just waits) until killed; reaped on
// destruction unless the test reaped it.
class Child {
public:
    // Returns in the parent right after the fork, possibly before the child has changed its image,
    // so call wait_for_exec before asking about the program. The argument 30 makes a sleep end by
    // itself after 30 seconds.
    explicit Child(const fs::path& program = {}) {
        pid_ = ::fork();
        if (pid_ == 0) {
            // execl returns only on failure. The child then falls through to pause and stays alive
            // under the test's own image, so a check for program fails instead of the pid
            // vanishing.
            if (!program.empty()) ::execl(program.c_str(), program.c_str(), "30", nullptr);
            ::pause();
            ::_exit(0);
        }
    }
    // The test on pid_ matters when fork has failed: pid_ is then -1, and kill(-1, SIGKILL) would
    // signal every process the user may signal.
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Kills it and waits until it is a zombie, without reaping it.
    void make_zombie() {
        ::kill(pid_, SIGKILL);
        // waitid blocks until the child has exited, so there is no race with the signal. WNOWAIT
        // leaves the exit status uncollected, which keeps the pid taken and lets reap or the
        // destructor collect it later.
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }
    // Also works after make_zombie, since signalling a zombie has no effect and waitpid still
    // collects it. Setting reaped_ stops the destructor from killing a pid that the system may
    // have given to another process by then.
    void reap() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    // Waits until the child has replaced its image with program.
    void wait_for_exec(const fs::path& program) {
        // Polls for about one second at most (500 times 2 ms) and gives up silently, so a timeout
        // shows up in the caller's next assertion.
        for (int i = 0; i < 500 && !is_alive_program(pid_, program); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Links are resolved first: where /bin is a link to /usr/bin this holds the path below /usr/bin.
// canonical throws if the file does not exist.
const fs::path SLEEP = fs::canonical("/bin/sleep");

}  // namespace

TEST(IsAlive, ProcessesAndInvalidPids) {
    EXPECT_TRUE(is_alive(::getpid()));
    // 0 and -1 would address a process group or every process if they reached kill. The two large
    // values do not fit a 32-bit pid_t: 2147483648 would wrap to a negative number and the 64-bit
    // maximum to -1.
    for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1},
                             std::int64_t{std::numeric_limits<pid_t>::max()} + 1,
                             std::numeric_limits<std::int64_t>::max()})
        EXPECT_FALSE(is_alive(pid)) << pid;

    Child child;
    EXPECT_TRUE(is_alive(child.pid()));
    child.make_zombie();
    EXPECT_TRUE(is_alive(child.pid()));  // exited but not reaped yet
    child.reap();
    EXPECT_FALSE(is_alive(child.pid()));
}

TEST(IsAlive, AnotherUsersProcessCountsAsAlive) {
    // The failing kill(1, 0) proves that this user may not signal process 1, so the two positive
    // answers are given in spite of a refused probe.
    const int rc = quorvane::testing::run_unprivileged([] {
        return is_alive(1) && is_alive_posix(1) && ::kill(1, 0) != 0 ? 0 : 1;
    });
    if (rc == -1) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    EXPECT_EQ(rc, 0);
}

TEST(IsAliveProgram, TellsTheDaemonFromAProcessReusingItsPid) {
    EXPECT_TRUE(is_alive_program(::getpid(), fs::read_symlink("/proc/self/exe")));
    EXPECT_FALSE(is_alive_program(::getpid(), SLEEP));
    EXPECT_FALSE(is_alive_program(0, SLEEP));

    Child child(SLEEP);
    child.wait_for_exec(SLEEP);
    EXPECT_TRUE(is_alive_program(child.pid(), SLEEP));
    // Same file under another spelling, so comparing the path strings alone would not be enough.
    EXPECT_TRUE(is_alive_program(child.pid(), "/bin/../bin/sleep"));
    EXPECT_FALSE(is_alive_program(child.pid(), "/bin/sh"));
    EXPECT_FALSE(is_alive_program(child.pid(), quorvane::testing::test_home() / "missing"));
    child.make_zombie();
    EXPECT_TRUE(is_alive(child.pid()));
    // A zombie keeps its pid but no longer has a program image, which is why the two functions
    // give different answers here.
    EXPECT_FALSE(is_alive_program(child.pid(), SLEEP));
}

TEST(IsAliveProgram, BinaryReplacedWhileRunning) {
    const fs::path program = quorvane::testing::test_home() / "quorvane-daemon";
    fs::copy_file(SLEEP, program, fs::copy_options::overwrite_existing);
    Child child(program);
    child.wait_for_exec(program);
    ASSERT_TRUE(is_alive_program(child.pid(), program));

    // An upgrade puts a new file at the path; the running one is still it.
    const fs::path fresh = program.string() + ".new";
    // The new file is written beside the old one and renamed over it, because opening a running
    // binary for writing fails with ETXTBSY. After the rename Linux shows the running image as the
    // path followed by " (deleted)".
    fs::copy_file(SLEEP, fresh);
    fs::rename(fresh, program);
    EXPECT_TRUE(is_alive_program(child.pid(), program));
}

namespace {

// Scripted kernel32: what OpenProcess and GetExitCodeProcess answer, and
// what was called.
struct FakeKernel32 : WindowsProcessApi {
    bool opens = true;
    std::uint32_t open_error = 0;
    std::optional<std::uint32_t> exit_code;  // none: the query fails
    bool query_throws = false;

    std::vector<std::string> calls;
    // Only its address is used, as the handle given out. A call that passes a different handle is
    // recorded with a question mark and so fails the comparison of calls.
    int handle_object = 0;

    void* open_process(std::uint32_t access, bool inherit, std::uint32_t pid,
                       std::uint32_t& last_error) override {
        calls.push_back("open " + std::to_string(access) + " " + (inherit ? "inherit" : "own") + " " +
                        std::to_string(pid));
        if (!opens) {
            last_error = open_error;
            return nullptr;
        }
        return &handle_object;
    }
    bool get_exit_code_process(void* handle, std::uint32_t& code) override {
        calls.push_back(handle == &handle_object ? "query" : "query ?");
        // Thrown after the call has been recorded, so the list still shows the query that failed.
        if (query_throws) throw std::runtime_error("query failed");
        if (!exit_code) return false;
        code = *exit_code;
        return true;
    }
    void close_handle(void* handle) override { calls.push_back(handle == &handle_object ? "close" : "close ?"); }
};

}  // namespace

// Which state directory a daemon serves is told by the lock file it holds.
TEST(HoldsOpen, OnlyAFileTheProcessHasOpen) {
    const fs::path dir = quorvane::testing::test_home() / "holds-open";
    fs::create_directories(dir);
    const fs::path held = dir / "held.lock";
    const fs::path other = dir / "other.lock";
    std::ofstream(held) << "";
    std::ofstream(other) << "";
    // O_CLOEXEC takes effect on exec only. The child below is started without a program, so the
    // copy it gets from fork stays open.
    const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Child child;  // forked while fd is open: it holds held.lock too
    ::close(fd);
    EXPECT_TRUE(holds_open(child.pid(), held));
    EXPECT_FALSE(holds_open(child.pid(), other));
    EXPECT_FALSE(holds_open(child.pid(), dir / "missing.lock"));
    EXPECT_FALSE(holds_open(::getpid(), held));  // the parent closed its copy
    // Another file now at the same path is not the one held.
    fs::remove(held);
    // The child's descriptor keeps the removed file's inode in use, so the new file cannot receive
    // the same inode number and the two stay distinguishable.
    std::ofstream(held) << "";
    EXPECT_FALSE(holds_open(child.pid(), held));
    child.reap();
    EXPECT_FALSE(holds_open(child.pid(), other));
    EXPECT_FALSE(holds_open(0, other));
}

TEST(IsAliveWindows, DecisionsOverAFakeKernel32) {
    const std::string open = "open 4096 own 4242";
    struct Case {
        const char* what;
        bool opens;
        std::uint32_t open_error;
        std::optional<std::uint32_t> exit_code;
        bool alive;
        std::vector<std::string> calls;
    };
    // When the open fails there is no handle, so neither query nor close may follow, and of the
    // three errors only 5 counts as alive. Once opened, 259 means running, 0 and 1 mean exited,
    // and an unreadable code counts as alive. The handle is closed in each of these cases.
    const Case cases[] = {
        {"no such process", false, 87, {}, false, {open}},
        {"protected process", false, 5, {}, true, {open}},
        {"other open error", false, 6, {}, false, {open}},
        {"running", true, 0, 259u, true, {open, "query", "close"}},
        {"exited, held open elsewhere", true, 0, 0u, false, {open, "query", "close"}},
        {"exited with code 1", true, 0, 1u, false, {open, "query", "close"}},
        {"exit code unreadable", true, 0, std::nullopt, true, {open, "query", "close"}},
    };
    for (const auto& c : cases) {
        FakeKernel32 api;
        api.opens = c.opens;
        api.open_error = c.open_error;
        api.exit_code = c.exit_code;
        EXPECT_EQ(is_alive_windows(4242, api), c.alive) << c.what;
        EXPECT_EQ(api.calls, c.calls) << c.what;
    }

    FakeKernel32 api;
    api.query_throws = true;
    EXPECT_THROW(is_alive_windows(4242, api), std::runtime_error);
    // The handle must be closed even when the exception leaves the function.
    EXPECT_EQ(api.calls, (std::vector<std::string>{open, "query", "close"}));

    FakeKernel32 untouched;
    // 4294967296 is one more than a 32-bit pid can hold and would be cut to 0. The empty call list
    // shows that such values are turned down before the API is touched.
    for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-3}, std::int64_t{4294967296}})
        EXPECT_FALSE(is_alive_windows(pid, untouched));
    EXPECT_TRUE(untouched.calls.empty());
}
