// quorvrun as the real binary against the real daemon and a real sshd: exit
// codes, output as it happens, collected output, log following with a
// time-out, script mode, fleets and sudo.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "quorvane/base/process.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/servers.hpp"
#include "daemon_harness.hpp"
#include "free_port.hpp"
#include "sshd_fixture.hpp"
#include "test_home.hpp"

extern char** environ;

namespace quorvane::quorvrun {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::SshdFixture;

pid_t spawn(std::vector<std::string> words, int stdout_fd = -1) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + words[0]);
    return pid;
}

std::vector<std::string> leftover_scripts() { return daemon::testing::paths_matching("/tmp/_qorvix_script_*"); }

// Commands run on a terminal, so their lines end in CR LF and their standard
// error joins standard output; compare with plain line feeds.
std::string lf(std::string text) {
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    return text;
}

// One sshd and one daemon for every case of this binary.
class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!SshdFixture::unavailable_reason().empty()) return;
        sshd_ = &SshdFixture::shared();
        daemon_ = daemon::testing::DaemonProcess::start_ready(bus::DEFAULT_SOCKET_PATH());
        const std::string fingerprint = sshd_->host_key_fingerprint(testing::HostKeyKind::ed25519);
        for (const char* name : {"box", "p1", "p2", "p3"})
            inventory::add_server(name, sshd_->host(), sshd_->port(), sshd_->user(), sshd_->password(), "",
                                  fingerprint);
        inventory::add_server("closed", "127.0.0.1", testing::free_tcp_port(), sshd_->user(), sshd_->password(), "", fingerprint);
    }
    static void TearDownTestSuite() {
        if (daemon_) daemon_->stop_and_report();
        daemon_.reset();
    }
    void SetUp() override { QUORVANE_REQUIRE_SSHD(); }

    static ProcessResult quorvrun(std::vector<std::string> args) {
        args.insert(args.begin(), QUORVRUN_PATH);
        ProcessResult r =
            run_process(args, {.timeout = std::chrono::seconds(60), .cwd = quorvane::testing::test_home().string()});
        r.out = lf(r.out);
        r.err = lf(r.err);
        return r;
    }

    static inline SshdFixture* sshd_ = nullptr;
    static inline std::unique_ptr<daemon::testing::DaemonProcess> daemon_;
};

TEST_F(EndToEnd, ExitCodesPassThrough) {
    for (int code : {0, 1, 7, 127, 255}) {
        ProcessResult r = quorvrun({"exit " + std::to_string(code), "--client-id", "e2e", "--server", "box"});
        EXPECT_EQ(r.exit_code, code) << r.err;
        EXPECT_NE(r.out.find("Connected to "), std::string::npos);
    }
    // The session lives on: without --server the default server is named and no connect is sent.
    config::AppConfig config = config::load_config();
    config.default_server = "box";
    config::save_config(config);
    ProcessResult r = quorvrun({"echo on-default; exit 3", "--client-id", "e2e"});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(r.out, "on-default\n");
    config.default_server.clear();
    config::save_config(config);
}

TEST_F(EndToEnd, RealtimeOutputArrivesWhileTheCommandStillRuns) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = spawn({QUORVRUN_PATH, "echo first; sleep 2; echo second", "--client-id", "e2e", "--server", "box"},
                            fds[1]);
    ::close(fds[1]);
    std::string out;
    std::optional<Clock::time_point> first_seen;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
        if (!first_seen && out.find("first") != std::string::npos) first_seen = Clock::now();
    }
    const auto ended = Clock::now();
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(lf(out).find("first\nsecond\n"), std::string::npos) << out;
    ASSERT_TRUE(first_seen);
    // The remote command sleeps 2 s between its lines: the first must be out well before the end.
    EXPECT_GT(ended - *first_seen, std::chrono::milliseconds(1000));
}

TEST_F(EndToEnd, CollectedOutputComesWholeAtTheEnd) {
    ProcessResult r = quorvrun({"echo out1; echo err1 >&2; echo out2; exit 3", "--client-id", "e2e", "--server", "box",
                                "-o", "aggregated"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.out.find("out1\nerr1\nout2\n"), std::string::npos) << r.out;
}

TEST_F(EndToEnd, FollowStreamsUntilTheTimeOut) {
    const auto start = Clock::now();
    ProcessResult r = quorvrun({"while true; do echo tick; sleep 0.2; done", "--client-id", "e2e", "--server", "box",
                                "-f", "-t", "2"});
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.exit_code, 124) << r.err;
    EXPECT_NE(r.out.find("tick\ntick\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(EndToEnd, ScriptModeRunsQuotesAndNewlinesUnchangedAndLeavesNoScript) {
    const auto before = leftover_scripts();
    const std::string command =
        "x='single \"double\" $HOME'\n"
        "printf '%s\\n' \"$x\" | tr a-z A-Z; echo \"it's $((2+3))\"\n"
        "for f in a b; do echo \"[$f]\"; done | paste -sd, -\n"
        "exit 4";
    ProcessResult r = quorvrun({command, "--client-id", "e2e", "--server", "box", "-s"});
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_NE(r.out.find("SINGLE \"DOUBLE\" $HOME\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("it's 5\n[a],[b]\n"), std::string::npos) << r.out;
    EXPECT_EQ(leftover_scripts(), before) << "the remote script is removed again";
}

TEST_F(EndToEnd, FleetReportsProfilesAnUnknownNameAndAClosedPort) {
    ProcessResult r = quorvrun({"echo from-$((40+2)); exit 0", "--client-id", "e2e", "--servers",
                                "p1,p2,ghost,closed,p3"});
    EXPECT_EQ(r.exit_code, 1) << r.err;  // ghost and closed count 1 each; the others 0
    for (const char* name : {"p1", "p2", "p3"}) {
        const std::string n = name;
        EXPECT_NE(r.out.find("[" + n + "] from-42\n[" + n + "] exit_code=0\n"), std::string::npos) << r.out;
    }
    EXPECT_NE(r.err.find("[ghost] Error: Server profile 'ghost' not found\n"), std::string::npos) << r.err;
    // The refused connect is told on the server's own line, with its reason, and nowhere else.
    EXPECT_NE(r.err.find("[closed] Error: Connection failed: Connection refused\n"), std::string::npos) << r.err;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("[", 0), 0u) << line;
    // The report keeps the list order.
    EXPECT_LT(r.out.find("[p1] "), r.out.find("[p2] "));
    EXPECT_LT(r.out.find("[p2] "), r.out.find("[p3] "));

    r = quorvrun({"exit 6", "--client-id", "e2e", "--servers", "p1,p2"});
    EXPECT_EQ(r.exit_code, 6);
}

TEST_F(EndToEnd, SudoUsesThePasswordGivenWithP) {
    ProcessResult r = quorvrun({"sudo -k; sudo id -u", "--client-id", "e2e", "--server", "box", "-P",
                                sshd_->password()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\n0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(sshd_->password()), std::string::npos) << "the password is never echoed";

    r = quorvrun({"sudo -k; sudo id -u", "--client-id", "e2e", "--server", "box", "-P", "wrong-password", "-t", "20"});
    EXPECT_NE(r.exit_code, 0);
}

// A configuration save once wrote an empty connection sudo password, which
// then won over the profile's and was answered to the prompt: the command hung
// until its time-out. Hand-written files with "" must work as well.
TEST_F(EndToEnd, SudoKeepsTheProfilesPasswordAfterAConfigurationSave) {
    const std::vector<std::pair<std::string, std::function<void()>>> saves = {
        {"save_config", [] { config::save_config(config::load_config()); }},
        {"written with an empty text",
         [] {
             config::ensure_config_dir();
             std::ofstream(config::CONFIG_FILE()) << R"({"connection": {"sudo_password": ""}})";
         }},
    };
    for (const auto& [how, save] : saves) {
        save();
        ProcessResult r =
            quorvrun({"sudo -k; sudo id -u", "--client-id", "e2e", "--server", "box", "-t", "20"});
        EXPECT_EQ(r.exit_code, 0) << how << ": " << r.out << r.err;
        EXPECT_NE(r.out.find("\n0\n"), std::string::npos) << how << ": " << r.out;

        r = quorvrun({"sudo -k; sudo id -u", "--client-id", "e2e", "--servers", "p1,p2", "-t", "20"});
        EXPECT_EQ(r.exit_code, 0) << how << ": " << r.out << r.err;
        for (const char* name : {"p1", "p2"})
            EXPECT_NE(r.out.find("[" + std::string(name) + "] 0\n"), std::string::npos) << how << ": " << r.out;
    }
    fs::remove(config::CONFIG_FILE());
}

}  // namespace
}  // namespace quorvane::quorvrun
