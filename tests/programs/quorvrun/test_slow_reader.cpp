// A command whose reader does not take its output holds only its own
// channel: the real quorvrun, the real daemon (its keepalive set small) and
// the real sshd. A reader idle or stopped for twice the keepalive's window
// keeps the link and then gets the whole output and the status, a transfer
// and a followed stream beside it end, -t still ends the call, and ten
// stalled readers leave the daemon's memory bounded.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "daemon_harness.hpp"
#include "daemon_log.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/base/unique_fd.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/digest/sha256.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "sanitizers.hpp"
#include "silent_link_suite.hpp"

namespace quorvane::quorvrun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::daemon_log;
using testing::logged;
using testing::wait_for_logged;

constexpr int EXIT_CODE = 7;
// Far beyond what a pipe, the sockets and a channel's window hold together.
constexpr long LINES = 2'000'000;  // about 15 MB
constexpr auto LIMIT = 180s;

std::string seq_text(long lines) {
    std::string text;
    text.reserve(static_cast<std::size_t>(lines) * 8);
    for (long i = 1; i <= lines; ++i) (text += std::to_string(i)) += '\n';
    return text;
}

// Commands run on a terminal: compare with plain line feeds.
std::string lf(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

// A quorvrun whose standard output is a pipe that the test reads only when
// it chooses to.
class Reader {
public:
    Reader(const std::string& server, const std::string& command, std::vector<std::string> more = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        out_.reset(fds[0]);
        UniqueFd write_end(fds[1]);
        std::vector<std::string> words{QUORVRUN_PATH, "--client-id", "slow-" + server, "--server", server};
        words.insert(words.end(), more.begin(), more.end());
        words.push_back(command);
        err_path_ = (fs::path(testing::test_home()) / ("reader-" + server + ".err")).string();
        pid_ = testing::spawn_child(words, {.in = testing::ChildStream::null(),
                                            .out = testing::ChildStream::descriptor_of(write_end.get()),
                                            .err = testing::ChildStream::file_at(err_path_)});
    }
    ~Reader() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::kill(pid_, SIGCONT);
            testing::wait_child(pid_);
        }
    }

    // The program waits in a write to the full pipe, and the daemon on it.
    bool stalled() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/wchan");
        std::string waits;
        std::getline(in, waits);
        int queued = 0;
        return waits.find("pipe_write") != std::string::npos ||
               (::ioctl(out_.get(), FIONREAD, &queued) == 0 && queued >= 60'000);
    }
    // Reads up to at least one byte.
    void read_some() {
        char buffer[65536];
        const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
        if (n > 0) taken_.append(buffer, static_cast<std::size_t>(n));
    }
    // Reads to the end, then gives the exit status.
    int finish() {
        char buffer[65536];
        for (ssize_t n; (n = ::read(out_.get(), buffer, sizeof buffer)) != 0;)
            if (n > 0) taken_.append(buffer, static_cast<std::size_t>(n));
        const int status = testing::wait_child(pid_);
        pid_ = -1;
        return status;
    }
    void signal(int sig) const { ::kill(pid_, sig); }
    const std::string& taken() const { return taken_; }
    std::string err() const {
        std::ifstream in(err_path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    UniqueFd out_;
    pid_t pid_ = -1;
    std::string err_path_;
    std::string taken_;
};

class SlowReader : public testing::SilentLinkSuite {
protected:
    static void SetUpTestSuite() {
        if (start_tuned_daemon_if_possible()) expected_ = seq_text(LINES);
    }
    static bool start_tuned_daemon_if_possible() {
        if (!testing::SshdFixture::unavailable_reason().empty()) return false;
        start_tuned_daemon(QUORVANE_TUNED_DAEMON_PATH, 2);
        return true;
    }

    static ProcessResult run(std::vector<std::string> args) {
        return run_process(args, {.timeout = LIMIT, .cwd = testing::test_home().string()});
    }
    // Connects the session of server with a first command.
    static void connect(const std::string& server) {
        add_profile(server);
        const ProcessResult r = run({QUORVRUN_PATH, "--client-id", "slow-" + server, "--server", server, "true"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // Keepalive probes that the server has answered on this session so far.
    static long long probes_answered(const std::string& server) {
        auto client = daemon::testing::Client::unix_socket(bus::DEFAULT_SOCKET_PATH());
        const auto replies = client.exchange(Json{{"type", "status"}, {"auth", *bus::read_ipc_secret()}});
        if (replies.empty()) return -1;
        const Json& quality = replies.back()["sessions"][server]["quality"];
        return quality.is_object() && quality["samples_count"].is_number() ? quality["samples_count"].get<long long>()
                                                                          : -1;
    }
    // Waits until the keepalive has had twice its window of probes answered
    // from now on: a reader idle that long would have cost the link before.
    static bool idle_twice_the_keepalive_window(const std::string& server) {
        const long long from = probes_answered(server);
        return from >= 0 && quorvane::testing::eventually(
                                [&] { return probes_answered(server) >= from + 2 * COUNT_MAX; }, LIMIT);
    }
    static std::string seq_command() { return "seq 1 " + std::to_string(LINES) + "; exit " + std::to_string(EXIT_CODE); }

    static inline std::string expected_;
};

TEST_F(SlowReader, AnIdleReaderKeepsTheLinkAndATransferBesideItEndsVerified) {
    connect("idle");
    // The file of the transfer, on the same sshd (its user reads it).
    const fs::path dir = fresh_test_dir("slow-reader");
    fs::permissions(dir, fs::perms::all);
    std::string data(20u << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    {
        std::ofstream(dir / "source.bin", std::ios::binary) << data;
    }
    fs::permissions(dir / "source.bin", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    Reader reader("idle", seq_command());
    ASSERT_TRUE(quorvane::testing::eventually([&] { return reader.stalled(); }, LIMIT)) << reader.err();

    const ProcessResult xfer = run({QUORVXFER_PATH, "--client-id", "slow-idle", "--server", "idle", "download",
                                    (dir / "source.bin").string(), (dir / "copy.bin").string()});
    EXPECT_EQ(xfer.exit_code, 0) << xfer.err;
    EXPECT_EQ(testing::record_of(xfer.out)["verified"], true) << xfer.out;
    EXPECT_EQ(digest::sha256_file((dir / "copy.bin").string()), digest::sha256_hex(data));
    // So does a followed stream on the same session.
    const ProcessResult followed =
        run({QUORVRUN_PATH, "--client-id", "slow-idle", "--server", "idle", "--follow", "seq 1 3"});
    EXPECT_EQ(followed.exit_code, 0) << followed.err;
    EXPECT_EQ(lf(followed.out), "1\n2\n3\n");

    ASSERT_TRUE(idle_twice_the_keepalive_window("idle")) << daemon_log();
    EXPECT_TRUE(reader.stalled()) << "the reader was never held";
    EXPECT_EQ(logged("Connection declared dead"), 0) << daemon_log();

    EXPECT_EQ(reader.finish(), EXIT_CODE) << reader.err();
    EXPECT_EQ(digest::sha256_hex(lf(reader.taken())), digest::sha256_hex(expected_));
    fs::remove_all(dir);
}

TEST_F(SlowReader, AStoppedReaderContinuedLaterGetsTheWholeOutputAndItsStatus) {
    connect("stopped");
    Reader reader("stopped", seq_command());
    reader.read_some();
    reader.signal(SIGSTOP);
    // The pipe empties into the test while the program stands.
    auto reading = std::async(std::launch::async, [&] { return reader.finish(); });
    ASSERT_TRUE(idle_twice_the_keepalive_window("stopped")) << daemon_log();
    EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout);
    reader.signal(SIGCONT);
    EXPECT_EQ(reading.get(), EXIT_CODE) << reader.err();
    EXPECT_EQ(digest::sha256_hex(lf(reader.taken())), digest::sha256_hex(expected_));
    EXPECT_EQ(logged("Connection declared dead"), 0) << daemon_log();
}

TEST_F(SlowReader, AStoppedReaderStillEndsAtItsTimeOutAndFreesTheServerForTheNextCommand) {
    connect("bounded");
    const int cut_before = logged("took no output until the call's end");
    const int left_before = logged("left; its command was stopped");
    Reader reader("bounded", "yes", {"-t", "3"});
    reader.read_some();
    reader.signal(SIGSTOP);
    ASSERT_TRUE(wait_for_logged("took no output until the call's end", cut_before + 1, LIMIT)) << daemon_log();
    // The command's turn has ended: the next one runs.
    const ProcessResult next = run({QUORVRUN_PATH, "--client-id", "slow-next", "--server", "bounded", "echo next"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(lf(next.out), "next\n");
    reader.signal(SIGCONT);
    // The call ended at its time-out, which the reader then says as such.
    EXPECT_EQ(reader.finish(), protocol::TIMEOUT_EXIT_CODE) << reader.err();
    EXPECT_NE(reader.err().find("Error: Command timed out after 3 second(s); output not read by then was dropped."),
              std::string::npos)
        << reader.err();
    // Cut off, not gone of its own.
    EXPECT_EQ(logged("left; its command was stopped"), left_before) << daemon_log();
}

// Under AddressSanitizer the daemon's freed memory waits in the
// sanitizer's quarantine: its resident size tells nothing of what it holds.
constexpr bool RSS_TELLS = !QUORVANE_UNDER_ASAN;

long long daemon_rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

// The process on the server whose command line is exactly words, or -1.
pid_t server_process(const std::vector<std::string>& words) {
    std::string wanted;
    for (const auto& w : words) (wanted += w) += '\0';
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Read with read(2): a process that ends meanwhile fails the read
        // (ESRCH), which a stream would throw from.
        UniqueFd fd(::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;
        std::string line;
        char buffer[512];
        for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(n));
        if (line == wanted) return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

// A client that pages slowly takes a little at a time, each time once the
// server has sent all it was let send (the command waits in its write to
// the terminal again). The server is let send about a window at a drain of
// the channel, not at each small read: what the daemon holds stays bounded
// and the command is not ended however many pages it takes.
TEST_F(SlowReader, AReaderPagingSlowlyKeepsTheDaemonsMemoryBoundedAndItsCommandRunning) {
    connect("paging");
    const long long before = daemon_rss_kib(daemon_->pid());
    ASSERT_GT(before, 0);
    const std::vector<std::string> command = {"yes", "quorvane-paging-mark"};
    Reader reader("paging", "exec yes quorvane-paging-mark");
    // Each page once both ends are held: the program in its write to the
    // full pipe, the command on the server in its write to the terminal.
    // About 50 MB in all: with a window granted at each read, the daemon
    // held 35 MB more after 400 pages and 68 MB more after 800.
    constexpr int PAGES = 800;
    long long most = 0;
    for (int page = 0; page < PAGES; ++page) {
        pid_t yes = -1;
        ASSERT_TRUE(quorvane::testing::eventually(
            [&] {
                yes = server_process(command);
                if (yes < 0) return page > 0;  // gone: the command was ended
                std::ifstream in("/proc/" + std::to_string(yes) + "/wchan");
                std::string waits;
                std::getline(in, waits);
                return reader.stalled() && waits == "wait_woken";
            },
            LIMIT))
            << "page " << page << ": " << reader.err();
        ASSERT_GT(yes, 0) << "the command was ended at page " << page << ": " << reader.err() << daemon_log();
        most = std::max(most, daemon_rss_kib(daemon_->pid()));
        reader.read_some();
    }
    if (RSS_TELLS) {
        EXPECT_LT(most - before, 16 << 10) << "RSS " << before << " KiB before, " << most << " KiB while paging";
    }
}

TEST_F(SlowReader, TenStalledReadersLeaveTheDaemonsMemoryBoundedAndTheirOutputWhole) {
    constexpr int READERS = 10;
    // Each reader on a session of its own, so that all ten are held at once.
    std::vector<std::string> servers;
    for (int i = 0; i < READERS; ++i) {
        servers.push_back("many" + std::to_string(i));
        connect(servers.back());
    }
    const long long before = daemon_rss_kib(daemon_->pid());
    ASSERT_GT(before, 0);
    // Each: about a window of the library's and the queue's room, and
    // twice that as slack.
    constexpr long long PER_READER_KIB = 6 << 10;
    // What held output would cost if the daemon kept it all.
    constexpr long long LINES_MANY = 4'000'000;  // about 30 MB each
    static_assert(LINES_MANY * 7 / 1024 > PER_READER_KIB * 4);

    std::vector<std::unique_ptr<Reader>> readers;
    for (const auto& server : servers)
        readers.push_back(std::make_unique<Reader>(server, "seq 1 " + std::to_string(LINES_MANY)));
    for (auto& reader : readers)
        ASSERT_TRUE(quorvane::testing::eventually([&] { return reader->stalled(); }, LIMIT)) << reader->err();
    // Held through a keepalive window, looked at all along.
    long long most = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(INTERVAL_S * COUNT_MAX);
    while (std::chrono::steady_clock::now() < until) {
        most = std::max(most, daemon_rss_kib(daemon_->pid()));
        std::this_thread::sleep_for(100ms);
    }
    std::cout << "RSS " << before << " KiB before, " << most << " KiB held\n";
    if (RSS_TELLS) {
        EXPECT_LT(most - before, READERS * PER_READER_KIB) << "RSS " << before << " KiB before, " << most << " KiB held";
    }

    // Half of them go away: their commands stop; the others get everything.
    const int left_before = logged("left; its command was stopped");
    for (int i = 0; i < READERS / 2; ++i) {
        readers[i]->signal(SIGKILL);
        readers[i]->finish();
    }
    EXPECT_TRUE(wait_for_logged("left; its command was stopped", left_before + READERS / 2, LIMIT)) << daemon_log();
    const std::string expected_many = digest::sha256_hex(seq_text(LINES_MANY));
    for (int i = READERS / 2; i < READERS; ++i) {
        EXPECT_EQ(readers[i]->finish(), 0) << readers[i]->err();
        EXPECT_EQ(digest::sha256_hex(lf(readers[i]->taken())), expected_many) << servers[i];
    }
    EXPECT_EQ(logged("Connection declared dead"), 0) << daemon_log();
}

}  // namespace
}  // namespace quorvane::quorvrun
