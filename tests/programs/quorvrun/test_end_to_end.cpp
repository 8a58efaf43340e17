// quorvrun as the real binary against the real daemon and a real sshd: exit
// codes, output as it happens, collected output, log following with a
// time-out, script mode, fleets, sudo, the end of a command's input, a link
// that stops answering and output that is not text.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "quorvane/base/process.hpp"
#include "quorvane/base/unique_fd.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/bus/requests.hpp"
#include "quorvane/bus/secret.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/servers.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "child_process.hpp"
#include "client_end_to_end.hpp"
#include "daemon_harness.hpp"
#include "free_port.hpp"
#include "process_table.hpp"
#include "small_tmpfs.hpp"
#include "sshd_fixture.hpp"
#include "tcp_proxy.hpp"
#include "test_home.hpp"

namespace quorvane::quorvrun {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::eventually;
using testing::SshdFixture;

// The uploaded scripts on the server (this machine) that hold marker: other
// suites' scripts come and go in the same folder meanwhile.
std::vector<std::string> scripts_holding(const std::string& marker) {
    std::vector<std::string> found;
    for (const auto& path : daemon::testing::paths_matching("/tmp/_qorvix_script_*")) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find(marker) != std::string::npos) found.push_back(path);
    }
    return found;
}

// Commands run on a terminal, so their lines end in CR LF and their standard
// error joins standard output; compare with plain line feeds.
std::string lf(std::string text) {
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    return text;
}

// One sshd and one daemon for every case of this binary.
class EndToEnd : public testing::ClientEndToEnd {
protected:
    static void SetUpTestSuite() {
        if (!start_daemon()) return;
        for (const char* name : {"box", "p1", "p2", "p3"}) add_profile(name);
        add_profile("closed", "127.0.0.1", testing::free_tcp_port());
    }
    static void TearDownTestSuite() { stop_daemon(); }

    // The process as it ran, its output unchanged.
    static ProcessResult quorvrun_raw(std::vector<std::string> args, std::string input = {}) {
        args.insert(args.begin(), QUORVRUN_PATH);
        return run_process(args, {.input = std::move(input),
                                  .timeout = std::chrono::seconds(120),
                                  .cwd = quorvane::testing::test_home().string()});
    }
    // With plain line feeds, and standard error without the "Connected to"
    // lines of the connects made on the way (ConnectLineGoesToStandardError
    // looks at those).
    static ProcessResult quorvrun(std::vector<std::string> args, std::string input = {}) {
        ProcessResult r = quorvrun_raw(std::move(args), std::move(input));
        r.out = lf(r.out);
        r.err = lf(r.err);
        for (std::size_t at = 0; at < r.err.size();) {
            const std::size_t end = std::min(r.err.find('\n', at), r.err.size() - 1) + 1;
            if (r.err.compare(at, 13, "Connected to ") == 0)
                r.err.erase(at, end - at);
            else
                at = end;
        }
        return r;
    }
};

TEST_F(EndToEnd, ExitCodesPassThrough) {
    for (int code : {0, 1, 7, 127, 255}) {
        ProcessResult r = quorvrun({"exit " + std::to_string(code), "--client-id", "e2e", "--server", "box"});
        EXPECT_EQ(r.exit_code, code) << r.err;
    }
    // A command a signal ends: 128 + its number, as a shell gives it.
    for (const auto& [signal, code] : {std::pair{"KILL", 137}, std::pair{"TERM", 143}}) {
        ProcessResult r = quorvrun({std::string("kill -") + signal + " $$", "--client-id", "e2e", "--server", "box"});
        EXPECT_EQ(r.exit_code, code) << signal << ": " << r.err;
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

// The connect made on the way writes its line to standard error: standard
// output is the command's alone, byte for byte. (Commands run on a terminal,
// which turns a line feed into CR LF, so the file holds none.)
TEST_F(EndToEnd, ConnectLineGoesToStandardErrorAndStandardOutputIsTheCommandsAlone) {
    const fs::path file = fs::temp_directory_path() / ("quorvane-copied-" + std::to_string(::getpid()) + ".txt");
    const std::string content = "caf\xc3\xa9 \xe2\x82\xac\ttab 'quote' \"double\" $HOME \\ end";
    std::ofstream(file, std::ios::binary) << content;
    fs::permissions(file, fs::perms::all);
    for (const char* mode : {"realtime", "aggregated"}) {
        add_profile("fresh");
        // A new session first, then the live one.
        for (int round = 0; round < 2; ++round) {
            const ProcessResult r = quorvrun_raw({"cat " + file.string(), "--client-id", "e2e", "--server", "fresh",
                                                  "-o", mode});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_TRUE(r.out == content) << mode << ": " << r.out;
            EXPECT_EQ(r.err.rfind("Connected to " + sshd_->host() + ":" + std::to_string(sshd_->port()) + " as " +
                                      sshd_->user() + " (server: fresh). Server key: SHA256:",
                                  0),
                      0u)
                << r.err;
        }
        inventory::remove_server("fresh");
    }
    fs::remove(file);
}

// A client id that connected two servers names one for each command; without
// --server its command runs nowhere, even with a saved connection.
TEST_F(EndToEnd, ACommandWithoutAServerFromAClientWithTwoSessionsRunsNowhere) {
    config::AppConfig config = config::load_config();
    config.connection = {.host = sshd_->host(), .port = sshd_->port(), .username = sshd_->user(),
                         .password = sshd_->password()};
    config::save_config(config);
    for (const char* server : {"p1", "p2"})
        ASSERT_EQ(quorvrun({"true", "--client-id", "two-sessions", "--server", server}).exit_code, 0);
    const fs::path ran = fs::temp_directory_path() / ("quorvane-ran-" + std::to_string(::getpid()));
    ProcessResult r = quorvrun({"touch " + ran.string(), "--client-id", "two-sessions"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "Error: Client id 'two-sessions' has connected several sessions (p1, p2): give --server to "
                     "choose one.\n");
    EXPECT_FALSE(fs::exists(ran));
    fs::remove(config::CONFIG_FILE());
}

// The command ends only once the test has seen its first line: that line
// came while it ran, however slow the machine (a minute's cap ends it if not).
TEST_F(EndToEnd, RealtimeOutputArrivesWhileTheCommandStillRuns) {
    const fs::path mark = fs::temp_directory_path() / ("quorvane-e2e-first-seen-" + std::to_string(::getpid()));
    fs::remove(mark);
    const std::string command = "echo first; i=0; while [ ! -e " + mark.string() +
                                " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; echo \"second $i\"";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = testing::spawn_child({QUORVRUN_PATH, command, "--client-id", "e2e", "--server", "box"},
                                           {.out = testing::ChildStream::descriptor_of(fds[1])});
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
        if (out.find("first") != std::string::npos && !fs::exists(mark)) std::ofstream{mark};
    }
    ::close(fds[0]);
    std::error_code ec;
    fs::remove(mark, ec);
    EXPECT_EQ(testing::wait_child(pid), 0);
    EXPECT_NE(lf(out).find("first\nsecond "), std::string::npos) << out;
    EXPECT_EQ(out.find("second 600"), std::string::npos) << "the first line came only at the end";
}

TEST_F(EndToEnd, CollectedOutputComesWholeAtTheEnd) {
    ProcessResult r = quorvrun({"echo out1; echo err1 >&2; echo out2; exit 3", "--client-id", "e2e", "--server", "box",
                                "-o", "aggregated"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.out.find("out1\nerr1\nout2\n"), std::string::npos) << r.out;
}

// Output too large to collect into one reply stops the command with a clear
// error; the daemon lives on and realtime mode still streams it all.
TEST_F(EndToEnd, CollectedOutputPastItsLimitIsAClearError) {
    const std::string command = "head -c 40000000 /dev/zero | tr '\\000' y";
    ProcessResult r = quorvrun({command, "--client-id", "e2e", "--server", "box", "-o", "aggregated"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("Error: Command output exceeded the collected-mode limit of 32 MiB; the command was "
                         "stopped. Realtime mode streams output of any size.\n"),
              std::string::npos)
        << r.err.substr(0, 500);
    EXPECT_EQ(r.out.find("yyyy"), std::string::npos);

    r = quorvrun({command, "--client-id", "e2e", "--server", "box", "-o", "realtime"});
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 500);
    EXPECT_GE(std::count(r.out.begin(), r.out.end(), 'y'), 40000000);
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
    const std::string marker = "# script of end-to-end run " + std::to_string(::getpid());
    const std::string command = marker +
                                "\n"
                                "x='single \"double\" $HOME'\n"
                                "printf '%s\\n' \"$x\" | tr a-z A-Z; echo \"it's $((2+3))\"\n"
                                "for f in a b; do echo \"[$f]\"; done | paste -sd, -\n"
                                "exit 4";
    ProcessResult r = quorvrun({command, "--client-id", "e2e", "--server", "box", "-s"});
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_NE(r.out.find("SINGLE \"DOUBLE\" $HOME\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("it's 5\n[a],[b]\n"), std::string::npos) << r.out;
    EXPECT_EQ(scripts_holding(marker), std::vector<std::string>{}) << "the remote script is removed again";
}

// Script mode gives the saved sudo password to the sudo that begins the
// script, as the one-line form does; a later sudo of the script gets none.
TEST_F(EndToEnd, ScriptModeGivesTheSavedPasswordToTheSudoThatBeginsTheScript) {
    inventory::add_server({.name = "saved-sudo", .host = sshd_->host(), .port = sshd_->port(),
                           .username = sshd_->user(), .password = sshd_->password(),
                           .sudo_password = sshd_->password(),
                           .hostkey_fingerprint = sshd_->host_key_fingerprint(testing::HostKeyKind::ed25519)});
    const std::string uid = std::to_string(sshd_->uid());
    const struct {
        std::string command;
        int exit_code;
        std::string out;  // the start of the output
    } cases[] = {
        {"sudo id -u", 0, "0\n"},
        {"sudo -u root sh -c 'id -u; echo \"$1\"' - 'a \"b\"'\nid -u", 0, "0\na \"b\"\n" + uid + "\n"},
        // As where a command does not begin with sudo.
        {"echo first\nsudo id -u", 2, "first\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ProcessResult r = quorvrun({c.command, "--client-id", "e2e", "--server", "saved-sudo", "-s", "-t", "30"});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out << r.err;
        if (c.exit_code == 2) {
            EXPECT_EQ(r.err, "Error: sudo asked for a password in a command that does not begin with sudo; the saved "
                             "password is given only to the sudo that begins a command: write it as sudo sh -c 'cd "
                             "/srv && make install'\n");
        }
        EXPECT_EQ((r.out + r.err).find(sshd_->password()), std::string::npos);
    }
}

TEST_F(EndToEnd, FleetReportsProfilesAnUnknownNameAndAClosedPort) {
    ProcessResult r = quorvrun({"echo from-$((40+2)); exit 0", "--client-id", "e2e", "--servers",
                                "p1,p2,ghost,closed,p3"});
    EXPECT_EQ(r.exit_code, 1) << r.err;  // ghost and closed count 1 each; the others 0
    for (const char* name : {"p1", "p2", "p3"}) {
        const std::string n = name;
        EXPECT_NE(r.out.find("[" + n + "] from-42\n[" + n + "] exit_code=0\n"), std::string::npos) << r.out;
    }
    EXPECT_NE(r.err.find("[ghost] Error: Server profile 'ghost' not found. List the saved profiles with: quorvadm "
                         "server list\n"),
              std::string::npos)
        << r.err;
    // The refused connect is told on the server's own line, with its reason, and nowhere else.
    EXPECT_NE(r.err.find("[closed] Error: Connection failed: Connection refused (host 127.0.0.1, port "),
              std::string::npos)
        << r.err;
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
    EXPECT_EQ(r.out, "0\n") << "sudo's askpass asks nothing on the terminal";
    EXPECT_EQ(r.out.find(sshd_->password()), std::string::npos) << "the password is never echoed";

    r = quorvrun({"sudo -k; sudo id -u", "--client-id", "e2e", "--server", "box", "-P", "wrong-password", "-t", "20"});
    EXPECT_NE(r.exit_code, 0);
}

// True once no sudo of the test user runs any more (sudo runs setuid, its
// real user is the one who called it).
bool no_sudo_left(uid_t uid) {
    return eventually([&] { return run_process({"pgrep", "-U", std::to_string(uid), "-x", "sudo"}).exit_code == 1; },
                      std::chrono::seconds(20));
}

TEST_F(EndToEnd, CommandInputEndsAsFromDevNull) {
    // -t only bounds a failure: every case ends by itself at once.
    struct Case {
        std::string command;
        std::string expected;  // in the output
        std::string input;     // quorvrun's own standard input: never forwarded
    };
    std::vector<Case> cases = {
        {"read x; echo \"got:[$x] rc:$?\"", "got:[] rc:1\n", ""},
        {"cat; echo cat-ended", "cat-ended\n", ""},
        {"read -p 'Overwrite? [y/N] ' a; [ \"$a\" = y ] && echo yes || echo took-default", "took-default\n", ""},
        {"read a; read b; echo both-ended", "both-ended\n", ""},
        {"echo first; sleep 1; read x; echo later-read-ended", "later-read-ended\n", ""},
        {"read x; echo \"piped:[$x]\"", "piped:[]\n", "hi\n"},
        {"sudo -k; sudo id -u; read x; echo \"after-sudo:[$x]\"", "0\nafter-sudo:[]\n", ""},
    };
    if (fs::exists("/usr/bin/python3")) cases.push_back({"/usr/bin/python3; echo py:$?", "py:0\n", ""});
    for (const auto& c : cases) {
        ProcessResult r = quorvrun({c.command, "--client-id", "e2e", "--server", "box", "-t", "30", "-P",
                                    sshd_->password()},
                                   c.input);
        EXPECT_EQ(r.exit_code, 0) << c.command << "\n" << r.err;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.command << "\n" << r.out;
    }
}

// Without -t: a pager that the line does not show ends with its whole text,
// and a program that only shows more's prompt on a line that runs git gets
// end of input (read raw: the end-of-file character), not a space.
TEST_F(EndToEnd, PagersEndByTheProgramThatHoldsTheTerminalNotByTheLine) {
    ProcessResult setup = quorvrun({"printf '#!/bin/sh\\nseq 1 300 | ${PAGER:-less}\\necho UNITS-END\\n' > svc-list && "
                                    "chmod +x svc-list",
                                    "--client-id", "e2e", "--server", "box"});
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
    for (const char* command : {"./svc-list", "sh -c ./svc-list"}) {
        ProcessResult r = quorvrun({command, "--client-id", "e2e", "--server", "box"});
        EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.err;
        for (const char* text : {"\n150\n", "\n300\n", "UNITS-END\n"})
            EXPECT_NE(r.out.find(text), std::string::npos) << command << ": " << text << " in\n" << r.out;
    }
    ProcessResult r = quorvrun({"seq 60; git --version >/dev/null 2>&1; printf -- '--More--'; stty raw -echo; "
                                "v=$(dd bs=1 count=1 2>/dev/null); stty sane; "
                                "printf 'got[%s]' \"$(printf %s \"$v\" | od -An -tx1 | tr -d ' \\n')\"",
                                "--client-id", "e2e", "--server", "box"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // End of input either way: read raw it is the character itself; where it
    // came before stty raw took hold, the terminal turned it into an empty read.
    EXPECT_TRUE(r.out.find("got[04]") != std::string::npos || r.out.find("got[]") != std::string::npos) << r.out;
}

TEST_F(EndToEnd, SudoPromptThatCannotBeAnsweredEndsTheCommandAtOnce) {
    static const testing::LoginUser& retrying = sshd_->add_user("retry", testing::SudoAccess::password);
    sshd_->restart();
    inventory::add_server({.name = "retrying", .host = sshd_->host(), .port = sshd_->port(), .username = retrying.name,
                           .password = retrying.password,
                           .hostkey_fingerprint = sshd_->host_key_fingerprint(testing::HostKeyKind::ed25519)});
    constexpr const char* REFUSED = "Error: the sudo password was refused\n";
    const std::string only_first =
        "the saved password is given only to the sudo that begins a command: write it as "
        "sudo sh -c 'cd /srv && make install'\n";
    const struct {
        std::string server;
        std::string command;
        std::string password;
        std::string expected_err;
        std::string expected_out;
    } cases[] = {
        // This user's sudo asks again after a wrong password.
        {"retrying", "sudo id -u", "wrong-password", REFUSED, ""},
        // This one's gives up after one try: no second ask proves it.
        {"box", "sudo id -u", "wrong-password",
         "Error: the sudo password was refused, by sudo's last line alone (\"1 incorrect password attempt\"): sudo "
         "asked once, as with passwd_tries=1, and a second ask, which would prove it, cannot come; a program could "
         "print that line too\n",
         ""},
        {"box", "cd /tmp && sudo id -u", sshd_->password(),
         "Error: sudo asked for a password in a command that does not begin with sudo; " + only_first, ""},
    };
    for (const auto& c : cases) {
        ProcessResult r =
            quorvrun({c.command, "--client-id", "e2e", "--server", c.server, "-t", "30", "-P", c.password});
        EXPECT_EQ(r.exit_code, 2) << c.command << "\n" << r.out << r.err;
        EXPECT_EQ(r.err, c.expected_err) << c.command;
        EXPECT_NE(r.out.find(c.expected_out), std::string::npos) << c.command << "\n" << r.out;
        EXPECT_EQ(r.out.find(c.password), std::string::npos) << "the password is never echoed";
    }
    // The command's own -S keeps the password on the terminal's prompt: said once.
    ProcessResult own = quorvrun({"sudo -S id -u", "--client-id", "e2e", "--server", "box", "-t", "30", "-P",
                                  sshd_->password()});
    EXPECT_EQ(own.exit_code, 0) << own.out << own.err;
    EXPECT_EQ(own.err,
              "Warning: the sudo password goes to sudo's prompt on the command's terminal, not through sudo's askpass "
              "helper: the command gives sudo its own -S or -A; any text the command shows, from any account, can "
              "carry that prompt\n");
    // The password goes only to the prompt of the sudo that begins the
    // command: a later one asks in vain and fails by itself.
    ProcessResult later = quorvrun({"sudo id -u; sudo -k; sudo id -g", "--client-id", "e2e", "--server", "box", "-t",
                                    "30", "-P", sshd_->password()});
    EXPECT_EQ(later.exit_code, 1) << later.out << later.err;
    EXPECT_EQ(later.out.find("0\n"), 0u) << later.out;
    EXPECT_NE(later.out.find("sudo: a password is required"), std::string::npos) << later.out;
    EXPECT_EQ(later.out.find(sshd_->password()), std::string::npos);
    EXPECT_TRUE(no_sudo_left(sshd_->uid()));
}

TEST_F(EndToEnd, TimeOutCoversTheChannelOpenOnALinkThatStoppedAnswering) {
    testing::TcpProxy relay(sshd_->host(), sshd_->port());
    add_profile("relayed", relay.host(), relay.port());
    ProcessResult r = quorvrun({"true", "--client-id", "e2e", "--server", "relayed"});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // The relay keeps the connection and the kernel acknowledges, but
    // nothing reaches the server any more.
    relay.set_mode(testing::TcpProxy::Mode::black_hole);
    const auto start = Clock::now();
    r = quorvrun({"echo never", "--client-id", "e2e", "--server", "relayed", "-t", "3"});
    EXPECT_EQ(r.exit_code, protocol::TIMEOUT_EXIT_CODE) << r.err;
    // What quorvrun's connect step took is named where it took some (a busy machine).
    EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(Error: Command timed out after 3 second\(s\)( \(-t 3; the )"
                                                   R"(connect took [0-9.]+ s of it\))?\.\n)")))
        << r.err;
    // Well before the keep-alive would find the link dead (3 probes 15 s
    // apart), with room for a sanitizer build on a busy machine.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    relay.set_mode(testing::TcpProxy::Mode::reset);
}

// The link to the server drops while the command runs: the daemon's line,
// then what it means for the command and what to run next; status 2 alone
// and on a fleet's server line. The next command reconnects.
TEST_F(EndToEnd, ALinkThatDropsMidCommandSaysWhatToRunNext) {
    testing::TcpProxy relay(sshd_->host(), sshd_->port());
    add_profile("dropping", relay.host(), relay.port());
    const std::string next = "The link to the server failed: the command may not have run, or only in part. Check "
                             "what it did before running it again (the next command reconnects); quorvadm status "
                             "shows the link.\n";
    const fs::path mark = fs::temp_directory_path() / ("quorvane-running-" + std::to_string(::getpid()));
    for (const bool fleet : {false, true}) {
        SCOPED_TRACE(fleet ? "fleet" : "one server");
        fs::remove(mark);
        std::vector<std::string> args{"touch " + mark.string() + "; sleep 60", "--client-id", "e2e"};
        args.insert(args.end(), {fleet ? "--servers" : "--server", "dropping"});
        auto run = std::async(std::launch::async, [&] { return quorvrun(args); });
        ASSERT_TRUE(eventually([&] { return fs::exists(mark); }, std::chrono::seconds(60)));
        relay.reset_all();
        const ProcessResult r = run.get();
        EXPECT_EQ(r.exit_code, 2);
        if (fleet) {
            EXPECT_EQ(r.out, "[dropping] exit_code=2\n");
            EXPECT_EQ(r.err, "[dropping] SSH transport died during command execution.\n[dropping] " + next);
        } else {
            EXPECT_EQ(r.err, "Error: SSH transport died during command execution.\n" + next);
        }
        ProcessResult again = quorvrun({"echo back", "--client-id", "e2e", "--server", "dropping"});
        EXPECT_EQ(again.exit_code, 0) << again.err;
        EXPECT_EQ(again.out, "back\n");
    }
    fs::remove(mark);
    inventory::remove_server("dropping");
}

TEST_F(EndToEnd, OutputThatIsNotTextIsReportedOnceAfterIt) {
    const std::string note_tail = " bytes of output were not text and were replaced (encode binary data, e.g. with base64).\n";
    const struct {
        std::string command;
        std::string expected_out;
        std::string expected_err;
    } cases[] = {
        {"printf 'ok\\377\\376\\n'", "ok\xEF\xBF\xBD\xEF\xBF\xBD\n", "Warning: 2" + note_tail},
        {"head -c 100000 /dev/zero | tr '\\0' '\\377'; echo", "", "Warning: 100000" + note_tail},
        // Text, a real U+FFFD among it, is no reason for a note.
        {"printf 'caf\\303\\251 \\357\\277\\275\\n'", "caf\xC3\xA9 \xEF\xBF\xBD\n", ""},
    };
    for (const char* mode : {"realtime", "aggregated"}) {
        for (const auto& c : cases) {
            ProcessResult r = quorvrun({c.command, "--client-id", "e2e", "--server", "box", "-o", mode});
            EXPECT_EQ(r.exit_code, 0) << c.command << " " << mode << "\n" << r.err;
            EXPECT_NE(r.out.find(c.expected_out), std::string::npos) << c.command << " " << mode;
            EXPECT_EQ(r.err, c.expected_err) << c.command << " " << mode;
        }
    }
}

TEST_F(EndToEnd, FleetNotesOutputThatIsNotTextOnTheServersOwnLine) {
    const std::string note_tail = " bytes of output were not text and were replaced (encode binary data, e.g. with base64).\n";
    ProcessResult r = quorvrun({"printf 'ok\\377\\376\\n'", "--client-id", "e2e", "--servers", "p1,p2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string n : {"p1", "p2"}) {
        EXPECT_NE(r.out.find("[" + n + "] ok\xEF\xBF\xBD\xEF\xBF\xBD\n[" + n + "] exit_code=0\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << "one note per server\n" << r.err;
        EXPECT_NE(r.err.find("[" + n + "] Warning: 2" + note_tail), std::string::npos) << r.err;
    }
    // Text alone gives no note.
    r = quorvrun({"echo plain", "--client-id", "e2e", "--servers", "p1,p2"});
    EXPECT_EQ(r.err, "");
}

// The daemon's log from offset on.
std::string daemon_log_since(std::uintmax_t offset) {
    std::ifstream in(config::CONFIG_DIR() / "daemon.log", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::uintmax_t daemon_log_size() {
    std::error_code ec;
    const auto size = fs::file_size(config::CONFIG_DIR() / "daemon.log", ec);
    return ec ? 0 : size;
}

bool wait_for_log(std::uintmax_t offset, const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return eventually([&] { return daemon_log_since(offset).find(text) != std::string::npos; }, limit);
}

// The highest "K" of the "Handshake of ... started: K of L running" lines.
int most_handshakes_at_once(const std::string& log) {
    int most = 0;
    const std::string mark = " started: ";
    for (std::size_t at = 0; (at = log.find(mark, at)) != std::string::npos; at += mark.size())
        most = std::max(most, std::stoi(log.substr(at + mark.size())));
    return most;
}

// Sets the handshake bound for the scope, the previous configuration after.
class ConnectBound {
public:
    explicit ConnectBound(int bound) : saved_(config::load_config()) {
        config::AppConfig changed = saved_;
        changed.max_concurrent_connects = bound;
        config::save_config(changed);
    }
    ~ConnectBound() { config::save_config(saved_); }

private:
    config::AppConfig saved_;
};

TEST_F(EndToEnd, FleetLargerThanTheConnectBoundQueuesAndEveryServerReports) {
    std::string names;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "queued" + std::to_string(i);
        add_profile(name);
        names += (i ? "," : "") + name;
    }
    ConnectBound bound(2);
    const auto offset = daemon_log_size();
    ProcessResult r = quorvrun({"exit 0", "--client-id", "e2e", "--servers", names});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(r.out.find("[queued" + std::to_string(i) + "] exit_code=0\n"), std::string::npos) << r.out;
    const std::string log = daemon_log_since(offset);
    EXPECT_NE(log.find("queued: 2 of 2 handshakes running"), std::string::npos) << "the bound was never reached\n" << log;
    EXPECT_EQ(most_handshakes_at_once(log), 2) << log;
    for (int i = 0; i < 10; ++i) inventory::remove_server("queued" + std::to_string(i));
}

TEST_F(EndToEnd, CommandsOnLiveSessionsDoNotWaitBehindQueuedConnects) {
    ASSERT_EQ(quorvrun({"true", "--client-id", "e2e", "--server", "box"}).exit_code, 0);
    // A server that accepts the connection and never answers holds the only slot.
    testing::TcpProxy stall(sshd_->host(), sshd_->port());
    stall.set_mode(testing::TcpProxy::Mode::black_hole);
    add_profile("stalled", stall.host(), stall.port());
    add_profile("waiting");
    ConnectBound bound(1);
    const auto offset = daemon_log_size();

    auto stalled = std::async(std::launch::async, [] { return quorvrun({"true", "--client-id", "e2e", "--server", "stalled"}); });
    ASSERT_TRUE(wait_for_log(offset, "Handshake of 'stalled' started: 1 of 1 running")) << daemon_log_since(offset);
    auto waiting = std::async(std::launch::async, [] { return quorvrun({"exit 4", "--client-id", "e2e", "--server", "waiting"}); });
    ASSERT_TRUE(wait_for_log(offset, "Connect of 'waiting' queued")) << daemon_log_since(offset);

    // The live session answers while the slot is still taken.
    ProcessResult r = quorvrun({"exit 5", "--client-id", "e2e", "--server", "box"});
    EXPECT_EQ(r.exit_code, 5) << r.err;
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(stalled.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The stalled handshake fails; the queued connect then gets its turn.
    stall.set_mode(testing::TcpProxy::Mode::reset);
    EXPECT_NE(stalled.get().exit_code, 0);
    EXPECT_EQ(waiting.get().exit_code, 4);
    inventory::remove_server("stalled");
    inventory::remove_server("waiting");
}

// Commands of one server run one at a time. A command whose -t passes while
// another holds the server ends then, unstarted; one without -t waits and runs.
// The first command goes on only once the test says so.
TEST_F(EndToEnd, ATimeOutPassingWhileAnotherCommandHoldsTheServerEndsTheCallAndNothingRuns) {
    add_profile("busy");
    const std::string n = std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count());
    const fs::path started = "/tmp/quorvane-busy-started-" + n;
    const fs::path go = "/tmp/quorvane-busy-go-" + n;
    const fs::path quick_ran = "/tmp/quorvane-busy-quick-" + n;
    auto first = std::async(std::launch::async, [&] {
        return quorvrun({"touch " + started.string() + "; while [ ! -e " + go.string() +
                             " ]; do sleep 0.1; done; echo A-done",
                         "--client-id", "agent-a", "--server", "busy"});
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }, std::chrono::seconds(60)));

    ProcessResult quick = quorvrun({"touch " + quick_ran.string() + "; echo C-quick", "--client-id", "agent-c",
                                    "--server", "busy", "-t", "2"});
    EXPECT_EQ(quick.exit_code, protocol::TIMEOUT_EXIT_CODE) << quick.err;
    EXPECT_NE(quick.err.find("Error: Command did not start: the session was busy with another command for "),
              std::string::npos)
        << quick.err;
    EXPECT_NE(quick.err.find(" s, until the time-out; nothing ran.\n"), std::string::npos) << quick.err;
    EXPECT_EQ(quick.out, "");
    EXPECT_FALSE(fs::exists(quick_ran));

    const std::string waiter = "agent-b-" + n;
    auto patient = std::async(std::launch::async, [&] {
        return quorvrun({"echo B-ran", "--client-id", waiter, "--server", "busy"});
    });
    // Its exec request has reached the daemon, which holds it behind the first command.
    const fs::path log = config::CONFIG_DIR() / "daemon.log";
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("type='exec' server='busy' client_id='" + waiter + "'") != std::string::npos;
    }, std::chrono::seconds(60)));
    std::ofstream(go).put('x');
    const ProcessResult a = first.get();
    EXPECT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(a.out, "A-done\n");
    const ProcessResult b = patient.get();
    EXPECT_EQ(b.exit_code, 0) << b.err;
    EXPECT_EQ(b.out, "B-ran\n");
    for (const fs::path& p : {started, go, quick_ran}) fs::remove(p);
    inventory::remove_server("busy");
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
        EXPECT_EQ(r.out, "0\n") << how << ": " << r.out;

        r = quorvrun({"sudo -k; sudo id -u", "--client-id", "e2e", "--servers", "p1,p2", "-t", "20"});
        EXPECT_EQ(r.exit_code, 0) << how << ": " << r.out << r.err;
        for (const char* name : {"p1", "p2"})
            EXPECT_NE(r.out.find("[" + std::string(name) + "] 0\n"), std::string::npos) << how << ": " << r.out;
    }
    fs::remove(config::CONFIG_FILE());
}

// A program's prompt that the profile's stored pattern matches gets nothing
// where sudo takes its password from askpass; neither the client's output
// nor the recording shows the password or the command as sent: the
// recording's command is the user's.
TEST_F(EndToEnd, AnEchoedSudoPasswordReachesNeitherOutputNorRecording) {
    add_profile("echoing");
    inventory::save_sudo_pattern("echoing", "Token:");
    const fs::path recordings = quorvane::testing::test_home() / "recordings-echo";
    config::ensure_config_dir();
    std::ofstream(config::CONFIG_FILE()) << R"({"recording_dir": ")" + recordings.string() + R"("})";
    ProcessResult r = quorvrun({"sudo -k; printf 'Token: '; read x; echo \"got:${#x}\"", "--client-id", "e2e",
                                "--server", "echoing", "-t", "30"});
    ProcessResult ours = quorvrun({"sudo -k id -u", "--client-id", "e2e", "--server", "echoing", "-t", "30"});
    fs::remove(config::CONFIG_FILE());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Token: got:0\n"), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find(sshd_->password()), std::string::npos);
    EXPECT_EQ(ours.exit_code, 0) << ours.out << ours.err;
    EXPECT_EQ(ours.out, "0\n");
    auto holds_token = [](const std::string& text) {
        std::size_t run = 0;
        for (const char c : text) {
            run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
            if (run >= 32) return true;
        }
        return text.find("%p") != std::string::npos || text.find("-p '") != std::string::npos;
    };
    EXPECT_FALSE(holds_token(ours.out + ours.err)) << ours.out << ours.err;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(recordings)) {
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find(sshd_->password()), std::string::npos) << entry.path();
        // Its identifiers and checksum are hex: only the prompt's words are looked for.
        EXPECT_EQ(text.find("%p"), std::string::npos) << entry.path();
        EXPECT_EQ(text.find("-p '"), std::string::npos) << entry.path();
        EXPECT_EQ(text.find("SUDO_ASKPASS"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(files, 2u);
}

// Reads every process's command line and environment, as far as the
// "nobody" account may, over and over, until stop_fd hangs up: writes 'M'
// to report_fd when a process shows marker for the first time and 'P' each
// time one shows secret, then 'E'. Runs in a forked child of a process with
// threads: system calls and stack buffers only.
[[noreturn]] void poll_process_table(int report_fd, int stop_fd, const std::string& marker, const std::string& secret) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
    static char entries[32768];
    static char text[65536];
    bool marker_seen = false;
    for (;;) {
        pollfd stop{.fd = stop_fd, .events = POLLIN, .revents = 0};
        if (::poll(&stop, 1, 0) > 0) {
            (void)!::write(report_fd, "E", 1);
            ::_exit(0);
        }
        const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) ::_exit(126);
        for (long got; (got = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0;) {
            for (long at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
                at += entry->d_reclen;
                if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
                for (const char* file : {"cmdline", "environ"}) {
                    char path[64] = "/proc/";
                    std::size_t n = 6;
                    for (const char* c = entry->d_name; *c && n < 40; ++c) path[n++] = *c;
                    path[n++] = '/';
                    for (const char* c = file; *c; ++c) path[n++] = *c;
                    path[n] = '\0';
                    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
                    if (fd < 0) continue;
                    const ssize_t size = ::read(fd, text, sizeof text);
                    ::close(fd);
                    if (size <= 0) continue;
                    if (::memmem(text, size, secret.data(), secret.size()) != nullptr) (void)!::write(report_fd, "P", 1);
                    if (!marker_seen && ::memmem(text, size, marker.data(), marker.size()) != nullptr) {
                        marker_seen = true;
                        (void)!::write(report_fd, "M", 1);
                    }
                }
            }
        }
        ::close(dir);
    }
}

// Another local account that polls the process table while quorvrun runs.
class ProcessTablePoller {
public:
    ProcessTablePoller(const std::string& marker, const std::string& secret) {
        int report[2], stop[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(stop[1]);
            poll_process_table(report[1], stop[0], marker, secret);
        }
        ::close(report[1]);
        ::close(stop[0]);
        report_ = report[0];
        stop_ = stop[1];
    }
    ~ProcessTablePoller() {
        if (stop_ >= 0) ::close(stop_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(report_);
    }
    // Waits until it has seen the marker (false when it ended or a minute passed).
    bool saw_marker() {
        for (char c; next(c);) {
            if (c == 'M') return true;
            if (c == 'P') ++secret_seen_;
        }
        return false;
    }
    // Stops it after a whole round; how often it saw the secret in all.
    int secret_seen() {
        ::close(stop_);
        stop_ = -1;
        for (char c; next(c) && c != 'E';)
            if (c == 'P') ++secret_seen_;
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return secret_seen_;
    }

private:
    bool next(char& c) {
        pollfd p{.fd = report_, .events = POLLIN, .revents = 0};
        return ::poll(&p, 1, 60'000) > 0 && ::read(report_, &c, 1) == 1;
    }
    pid_t pid_ = -1;
    int report_ = -1;
    int stop_ = -1;
    int secret_seen_ = 0;
};

// -P - and the environment variable keep the sudo password out of every
// command line and every environment another account can read, on the
// client and on the server (the same machine here), for the whole run.
TEST_F(EndToEnd, ASudoPasswordFromStandardInputOrTheEnvironmentNeverShowsToAnotherAccount) {
    const std::string marker = "table-poll-" + std::to_string(::getpid());
    const fs::path flag = fresh_test_dir("poll-flag") / "go";
    ::chmod(flag.parent_path().c_str(), 0755);
    const std::string command = "sudo id -u && until [ -e " + flag.string() + " ]; do sleep 0.05; done";
    for (const bool from_stdin : {true, false}) {
        SCOPED_TRACE(from_stdin ? "-P -" : "QUORVANE_SUDO_PASSWORD");
        fs::remove(flag);
        ProcessTablePoller poller(marker, sshd_->password());
        int input[2];
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        const std::string base = (fresh_test_dir("poll-out") / "run").string();
        std::vector<std::string> words = {QUORVRUN_PATH, command, "--client-id", marker, "--server", "box", "-t", "60"};
        if (from_stdin) {
            words.insert(words.end(), {"-P", "-"});
        } else {
            ::setenv("QUORVANE_SUDO_PASSWORD", sshd_->password().c_str(), 1);
        }
        testing::ChildProcess run(words, testing::ChildStreams{.in = testing::ChildStream::descriptor_of(input[0]),
                                                               .out = testing::ChildStream::file_at(base + ".out"),
                                                               .err = testing::ChildStream::file_at(base + ".err")});
        ::unsetenv("QUORVANE_SUDO_PASSWORD");
        ::close(input[0]);
        // quorvrun waits for the line (-P -) or for the flag: the poller has had it in view.
        ASSERT_TRUE(poller.saw_marker());
        const std::string line = sshd_->password() + "\n";
        if (from_stdin) {
            EXPECT_EQ(::write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        }
        ::close(input[1]);
        ASSERT_TRUE(eventually([&] {
            std::ifstream out(base + ".out");
            std::string first;
            return std::getline(out, first) && !first.empty();
        }, std::chrono::seconds(60)));
        std::ofstream{flag};
        const testing::ChildOutcome outcome = run.finish();
        EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        EXPECT_EQ(lf(outcome.out), "0\n") << outcome.err;
        EXPECT_EQ(poller.secret_seen(), 0);
    }
}

// Standard output that cannot be written (a full file system, /dev/full)
// ends quorvrun with its own status and a line naming the failure, not the
// 141 of a reader gone, and the command stops on the server: its next step
// never runs. A failing standard error ends it alike.
TEST_F(EndToEnd, OutputThatCannotBeWrittenEndsWithItsOwnStatusAndStopsTheCommand) {
    const fs::path dir = fresh_test_dir("quorvane-full-output");
    const fs::path small = dir / "small";
    fs::create_directories(small);
    auto tmpfs = std::make_unique<testing::SmallTmpfs>(small, "size=1m");
    struct Row {
        const char* what;
        fs::path out, err;
        const char* line;  // on standard error; empty: none can be written
    };
    const std::vector<Row> rows = {
        {"a full file system", small / "out", dir / "err", "Error: cannot write standard output: No space left on device.\n"},
        {"/dev/full", "/dev/full", dir / "err", "Error: cannot write standard output: No space left on device.\n"},
        {"standard error on /dev/full", dir / "out", "/dev/full", ""},
    };
    int row = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ++row;
        if (r.out == small / "out" && !tmpfs->mounted()) {
            std::cout << "[ SKIPPED  ] " << r.what << ": " << tmpfs->why_not() << "\n";
            continue;
        }
        // Far more than fits, and far more than the call lasts without the stop.
        const std::string size = std::to_string(2'000'000'000LL + (::getpid() % 100000) * 10 + row);
        const fs::path mark = "/tmp/quorvane-unwritten-" + size;
        fs::remove(mark);
        // Each stream as a descriptor: /dev/full read back as a file never ends.
        const auto opened = [](const fs::path& path) {
            return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        };
        const UniqueFd out = opened(r.out), err = opened(r.err);
        ASSERT_TRUE(out && err);
        testing::ChildProcess run({QUORVRUN_PATH, "yes 0123456789abcdef | head -c " + size + "; touch " + mark.string(),
                                   "--client-id", "e2e", "--server", "box"},
                                  {.in = testing::ChildStream::null(),
                                   .out = testing::ChildStream::descriptor_of(out.get()),
                                   .err = testing::ChildStream::descriptor_of(err.get())});
        const testing::ChildOutcome done = run.finish();
        EXPECT_EQ(done.status, 74);
        if (*r.line) {
            std::ifstream in(r.err, std::ios::binary);
            const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(err.ends_with(r.line)) << err;
        }
        const std::string head = std::string("head") + '\0' + "-c" + '\0' + size + '\0';
        EXPECT_TRUE(eventually([&] {
            const auto lines = testing::process_lines();
            return std::none_of(lines.begin(), lines.end(), [&](const auto& p) { return p.cmdline == head; });
        }, std::chrono::seconds(60)));
        EXPECT_FALSE(fs::exists(mark)) << "the command ran on after quorvrun had gone";
        fs::remove(mark);
    }
    tmpfs.reset();
    fs::remove_all(dir);
}

// A standard output that a parent left non-blocking, whose reader comes only
// once the pipe is full: the output waits for it and arrives whole.
TEST_F(EndToEnd, ANonBlockingPipeWithALateReaderGetsTheWholeOutput) {
    constexpr std::size_t SIZE = 3'000'000;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
    const fs::path dir = fresh_test_dir("quorvane-late-reader");
    testing::ChildProcess run({QUORVRUN_PATH, "head -c " + std::to_string(SIZE) + " /dev/zero | tr '\\0' x",
                               "--client-id", "e2e", "--server", "box"},
                              {.in = testing::ChildStream::null(),
                               .out = testing::ChildStream::descriptor_of(ends[1]),
                               .err = testing::ChildStream::file_at((dir / "err").string())});
    // A copy of the writing end asks whether the pipe has room, without writing.
    UniqueFd room(::dup(ends[1]));
    ::close(ends[1]);
    ASSERT_TRUE(eventually([&] {
        pollfd ask{.fd = room.get(), .events = POLLOUT, .revents = 0};
        return ::poll(&ask, 1, 0) == 0;
    }, std::chrono::seconds(60))) << "the pipe filled";
    room.reset();
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0) << std::strerror(errno);
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    const testing::ChildOutcome done = run.finish();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(got.size(), SIZE);
    EXPECT_EQ(got.find_first_not_of('x'), std::string::npos);
    fs::remove_all(dir);
}

// -t 3 bounds the whole call when the session must first be connected over a
// slow link (150 ms each way: a connect takes seconds), by the daemon for a
// default_server or by quorvrun's own connect step with --server: the
// connect's time comes out of the command's, rounded up nowhere, and the
// time-out's line says what it took.
TEST_F(EndToEnd, TimeOutBoundsTheCallWhereverTheSessionIsConnected) {
    testing::TcpProxy relay(sshd_->host(), sshd_->port());
    relay.set_delay(std::chrono::milliseconds(150));
    for (const bool by_daemon : {true, false}) {
        SCOPED_TRACE(by_daemon ? "the daemon's connect for a default_server" : "quorvrun's connect step");
        const std::string name = by_daemon ? "slow-default" : "slow-named";
        add_profile(name, relay.host(), relay.port());
        config::AppConfig config = config::load_config();
        if (by_daemon) {
            config.default_server = name;
            config::save_config(config);
        }
        std::vector<std::string> args = {"sleep 30", "--client-id", "e2e-" + name, "-t", "3"};
        if (!by_daemon) args.insert(args.end(), {"--server", name});
        const auto start = Clock::now();
        const ProcessResult r = quorvrun(args);
        const auto took = Clock::now() - start;
        EXPECT_EQ(r.exit_code, protocol::TIMEOUT_EXIT_CODE) << r.err;
        // The bound under test, with room for a busy machine.
        EXPECT_LT(took, std::chrono::milliseconds(4500)) << r.err;
        // The line names the -t given, and what the connect took of it.
        if (r.err.starts_with("Error: Command timed out after ")) {
            EXPECT_TRUE(r.err.starts_with("Error: Command timed out after 3 second(s) (-t 3; the connect took ")) << r.err;
        }
        if (by_daemon) {
            config.default_server.clear();
            config::save_config(config);
        }
    }
}

// The daemon's disconnect of a session whose link is being reconnected over
// a slow relay (a connect takes seconds through it) answers at once, and the
// command that waited for the reconnect ends with the words for it.
TEST_F(EndToEnd, ADisconnectDuringAReconnectAttemptAnswersAtOnce) {
    testing::TcpProxy relay(sshd_->host(), sshd_->port());
    add_profile("revived", relay.host(), relay.port());
    ProcessResult r = quorvrun({"true", "--client-id", "e2e-revived", "--server", "revived"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    relay.set_mode(testing::TcpProxy::Mode::reset);
    relay.set_mode(testing::TcpProxy::Mode::pass);
    relay.set_delay(std::chrono::milliseconds(500));
    const auto accepted = relay.accepted();
    auto waiting = std::async(std::launch::async, [&] {
        return quorvrun({"echo ran", "--client-id", "e2e-revived", "--server", "revived"});
    });
    ASSERT_TRUE(eventually([&] { return relay.accepted() > accepted; }, std::chrono::seconds(60)))
        << "a reconnect attempt came in";

    bus::Socket sock = bus::require_daemon();
    const auto start = Clock::now();
    protocol::send_message(sock.get(), bus::build_request(bus::DisconnectFields{
                                           .auth = bus::read_secret_or_exit(), .client_id = "e2e-revived", .server = "revived"}));
    const auto reply = protocol::recv_message(sock.get());
    // Within half a second, with room for a busy machine: the attempt's
    // connect alone takes several delayed round trips, and neither the
    // disconnect nor the session's last reference waits for it.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["type"], "disconnected") << reply->dump();

    r = waiting.get();
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("The session was disconnected while its link was being reconnected; nothing ran."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    inventory::remove_server("revived");
}

}  // namespace
}  // namespace quorvane::quorvrun
