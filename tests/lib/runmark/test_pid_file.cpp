/*
 * Checks writing, reading and removing a pid file, including what is left on disk after a failure.
 * Each test starts without the run directory, so the writer has to create it, and directory
 * listings reveal a leftover temporary. Reading separates three results: a pid, no pid (with a
 * warning if the text is malformed), and an exception for system errors other than a missing file.
 * The last test runs a writer against a reader thread to show that a replacement is seen whole or
 * not at all.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/runmark/runmark.hpp"
#include "test_files.hpp"
#include "test_home.hpp"
#include "unprivileged.hpp"

using namespace quorvane;
using namespace quorvane::runmark;

namespace {

// True when the call compiles for T, which lets the accepted argument types be checked at compile
// time.
template <typename T>
constexpr bool accepts_pid = requires(T v) { write_pid_atomically(v, fs::path{}); };
static_assert(accepts_pid<pid_t> && accepts_pid<long long> && accepts_pid<unsigned>);
// A bool converts silently to an integer, so without this restriction true would be written as pid
// 1.
static_assert(!accepts_pid<bool>, "a boolean is not a PID");

class PidFileTest : public ::testing::Test {
protected:
    fs::path dir = quorvane::testing::test_home() / "run";
    fs::path file = dir / "daemon.pid";

    void SetUp() override { fs::remove_all(dir); }
    // Truncates and rewrites in place, so an existing file keeps its mode, unlike with
    // write_pid_atomically.
    void write_raw(const std::string& bytes) {
        fs::create_directories(dir);
        std::ofstream(file, std::ios::binary) << bytes;
    }
    // The sorted entries of a directory (default: dir).
    std::vector<std::string> names(const fs::path& where = {}) const {
        // A directory iterator gives entries in no fixed order, hence the sort before names are
        // compared.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(where.empty() ? dir : where))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

using quorvane::testing::read_text;
using quorvane::testing::mode_of;

}  // namespace

TEST_F(PidFileTest, NonPositivePidIsRefusedBeforeAnythingIsWritten) {
    for (std::int64_t pid : {0, -7}) {
        try {
            write_pid_atomically(pid, file);
            ADD_FAILURE() << pid;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(e.message(), "pid must be a positive int, got: " + std::to_string(pid));
        }
    }
    // A successful write would have created dir, so its absence shows that the pid is checked
    // before directories are made.
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(PidFileTest, WritesDigitsOnlyWithOwnerOnlyModeAndNoTemporary) {
    const fs::path nested = dir / "a" / "b" / "daemon.pid";
    write_pid_atomically(4242, nested);
    EXPECT_EQ(read_text(nested), "4242");
    EXPECT_EQ(mode_of(nested), 0600u);
    EXPECT_EQ(names(nested.parent_path()), std::vector<std::string>{"daemon.pid"});

    // An existing file with other content and mode is replaced whole.
    write_raw("old content that is longer");
    ::chmod(file.c_str(), 0644);
    // The old text is longer and the old mode wider, so overwriting in place without truncation
    // would leave "7ld content..." and mode 0644.
    write_pid_atomically(7, file);
    EXPECT_EQ(read_text(file), "7");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "daemon.pid"}));

    write_own_pid(file);
    EXPECT_EQ(read_pid(file), ::getpid());
}

TEST_F(PidFileTest, FailedWriteLeavesNoTemporaryAndReportsTheSystemError) {
    // A regular file cannot be renamed over a directory, so the write has to fail, and the listing
    // below shows that no temporary stays behind.
    fs::create_directories(file);  // a directory where the file should be
    EXPECT_THROW(write_pid_atomically(5, file), SystemFailure);
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(names(), std::vector<std::string>{"daemon.pid"});

    // A plain file where a parent directory should be.
    write_raw("x");
    // The directory has to go before a plain file can take its name.
    fs::remove_all(file);
    write_raw("x");
    EXPECT_THROW(write_pid_atomically(5, file / "inner.pid"), SystemFailure);
    EXPECT_EQ(read_text(file), "x");
}

TEST_F(PidFileTest, ReadAcceptsIntegerTextsOnly) {
    struct Case {
        std::string bytes;
        std::optional<std::int64_t> pid;
        bool warns;
    };
    // Blank texts and numbers below 1 mean no pid and are not worth a warning; text that is no
    // integer, or one too large for 64 bits, gives a warning as well. A single underscore between
    // digits is allowed, so 1_234 reads as 1234, while a leading, trailing or doubled one is
    // malformed.
    const Case cases[] = {
        {"", std::nullopt, false},
        {"\n", std::nullopt, false},
        {" \t\r\n", std::nullopt, false},
        {"  1234\n", 1234, false},
        {"+1234", 1234, false},
        {"1_234", 1234, false},
        {"0042", 42, false},
        {"0", std::nullopt, false},
        {"-5", std::nullopt, false},
        {"12.5", std::nullopt, true},
        {"1e3", std::nullopt, true},
        {"0x10", std::nullopt, true},
        {"abc", std::nullopt, true},
        {"12 34", std::nullopt, true},
        {"- 12", std::nullopt, true},
        {"1__2", std::nullopt, true},
        {"_12", std::nullopt, true},
        {"12_", std::nullopt, true},
        {"99999999999999999999999", std::nullopt, true},
        {"\xef\xbb\xbf" "12", std::nullopt, true},  // byte-order mark
        {"12\xff", std::nullopt, true},             // not UTF-8
    };
    for (const auto& c : cases) {
        write_raw(c.bytes);
        // A new capture for each case, so the count below covers one read only.
        LogCapture capture;
        EXPECT_EQ(read_pid(file), c.pid) << c.bytes;
        EXPECT_EQ(capture.messages(LogLevel::warning, "quorvane.runmark").size(), c.warns ? 1u : 0u)
            << c.bytes;
    }
    fs::remove(file);
    EXPECT_EQ(read_pid(file), std::nullopt);
}

TEST_F(PidFileTest, ReadPropagatesOtherSystemErrors) {
    fs::create_directories(file);
    EXPECT_THROW(read_pid(file), SystemFailure);

    fs::remove(file);
    // The file is for its owner only while both directories are opened to others, so that the
    // refusal comes from the file itself.
    write_raw("123");
    ::chmod(file.c_str(), 0600);
    ::chmod(quorvane::testing::test_home().c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    const int rc = quorvane::testing::run_unprivileged([&] {
        try {
            read_pid(file);
        } catch (const SystemFailure& e) {
            // The callback reports through its number: 0 for the expected error, 2 for another
            // system error, 1 when nothing was thrown.
            return e.error_code() == EACCES ? 0 : 2;
        }
        return 1;
    });
    if (rc == -1) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    EXPECT_EQ(rc, 0);
}

TEST_F(PidFileTest, RemoveNeverFails) {
    EXPECT_NO_THROW(remove_pid(file));  // nothing there
    write_pid_atomically(12, file);
    remove_pid(file);
    EXPECT_FALSE(fs::exists(file));
    // An empty directory is the telling case: fs::remove would delete it, but remove_pid must
    // leave it in place and still not throw.
    fs::create_directories(file);
    EXPECT_NO_THROW(remove_pid(file));
    EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(PidFileTest, ReadersNeverSeeAPartialFile) {
    // Written before the thread starts, because a missing file reads as no pid and would count as
    // bad.
    write_pid_atomically(1, file);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            auto pid = read_pid(file);
            // The two values differ in length, so an empty read or a cut one such as 123 is
            // neither of them and is counted.
            if (!pid || (*pid != 1 && *pid != 1234567)) ++bad;
        }
    });
    for (int i = 0; i < 300; ++i) write_pid_atomically(i % 2 ? 1 : 1234567, file);
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(names(), std::vector<std::string>{"daemon.pid"});
}
