// connect, status, disconnect, done, peer-trust and forget-host with the real
// quorvadm, the real daemon and a real sshd.

#include <gtest/gtest.h>

#include <fstream>
#include <iomanip>
#include <sstream>

#include <pwd.h>
#include <unistd.h>

#include "daemon_home.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/peer_trust.hpp"
#include "quorvane/inventory/servers.hpp"
#include "quorvadm.hpp"
#include "sshd_fixture.hpp"
#include "test_files.hpp"

extern char** environ;

namespace quorvane::quorvadm {
namespace {

using testing::DaemonHome;
using testing::SshdFixture;
using testing::eventually;

class SessionCommands : public DaemonHome {
protected:
    void SetUp() override {
        QUORVANE_REQUIRE_SSHD();
        sshd = &SshdFixture::shared();
        DaemonHome::SetUp();
    }

    std::vector<std::string> direct(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"connect", "--client-id", "agent-1", "-H", sshd->host(), "-p",
                                      std::to_string(sshd->port()), "-u", sshd->user(), "-P", sshd->password()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::string endpoint() const { return sshd->host() + ":" + std::to_string(sshd->port()); }
    std::string fingerprint() const { return sshd->host_key_fingerprint(sshd->current_host_key()); }

    SshdFixture* sshd = nullptr;
};

TEST_F(SessionCommands, SessionCommandsNeedTheSecretAndTheDaemon) {
    for (const auto& args : {direct(), std::vector<std::string>{"disconnect", "--client-id", "a"},
                             std::vector<std::string>{"done", "--client-id", "a", "--stop-daemon"}}) {
        ProcessResult r = quorvadm(args);
        EXPECT_EQ(r.exit_code, 3) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: Cannot read IPC authentication secret from " +
                             (config::CONFIG_DIR() / "ipc_secret").string() +
                             ". Is the daemon running? Start it with: quorvadm start-daemon\n");
    }
    // A secret but nobody listening.
    write_state("ipc_secret", "abc");
    ProcessResult r = quorvadm({"disconnect", "--client-id", "a"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "Error: Cannot connect to daemon at socket " + (config::CONFIG_DIR() / "daemon.sock").string() +
                         ".\nStart it first with: quorvadm start-daemon\n");
}

TEST_F(SessionCommands, DirectConnectSavesAndReportsAndDisconnects) {
    start_daemon();
    ProcessResult r = quorvadm(direct({"-s", "sudo-pw", "--save", "--store"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Connected to " + endpoint() + " as " + sshd->user() + ". Server key: " + fingerprint() +
                         "\nConfig saved to ~/.quorvane/config.json\n");
    // No credential store here: the warning, and --store still keeps the
    // passwords out of the configuration.
    EXPECT_EQ(r.err, "Warning: Could not store credentials in keyring.\n");
    config::AppConfig saved = config::load_config();
    EXPECT_EQ(saved.connection.host, sshd->host());
    EXPECT_EQ(saved.connection.port, sshd->port());
    EXPECT_EQ(saved.connection.username, sshd->user());
    EXPECT_EQ(saved.connection.password, "");
    EXPECT_EQ(saved.connection.sudo_password, "");
    EXPECT_EQ(saved.connection.hostkey_fingerprint, "");

    // Without --store the passwords are saved too.
    r = quorvadm(direct({"-s", "sudo-pw", "--save"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    saved = config::load_config();
    EXPECT_EQ(saved.connection.password, sshd->password());
    EXPECT_EQ(saved.connection.sudo_password, "sudo-pw");

    // The first contact was recorded, and peer-trust lists it.
    r = quorvadm({"peer-trust"});
    EXPECT_EQ(r.out, "  " + endpoint() + "  " + fingerprint() + "\n");

    r = quorvadm({"status"});
    EXPECT_NE(r.out.find("  Connection: CONNECTED\n  Host:       " + endpoint() + "\n  User:       " + sshd->user() +
                         "\n  Server key: " + fingerprint() + "\n  Since:      "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n  Uptime:     0m "), std::string::npos) << r.out;

    r = quorvadm({"disconnect", "--client-id", "agent-1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Disconnected.\n");

    // A refused login is the daemon's error line, with the status of a
    // profile's failed connect.
    r = quorvadm({"connect", "--client-id", "a", "-H", sshd->host(), "-p", std::to_string(sshd->port()), "-u",
                  sshd->user(), "-P", "wrong"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
}

TEST_F(SessionCommands, ProfileConnectAndTwoSessionsInTheReport) {
    start_daemon();
    inventory::add_server({.name = "web", .host = sshd->host(), .port = sshd->port(), .username = sshd->user(),
                           .password = sshd->password()});
    ProcessResult r = quorvadm({"connect", "--client-id", "a", "--server", "nope", "-H", "x"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Server profile 'nope' not found. List the saved profiles with: quorvadm server list\n");

    r = quorvadm({"connect", "--client-id", "a", "--server", "web", "--save"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Connected to " + endpoint() + " as " + sshd->user() + " (server: web). Server key: " +
                         fingerprint() + "\n");
    EXPECT_FALSE(fs::exists(config::CONFIG_FILE()));  // --save has no effect on this road

    ASSERT_EQ(quorvadm(direct()).exit_code, 0);
    r = quorvadm({"status"});
    EXPECT_EQ(r.exit_code, 0);
    // Two blocks, each with its name line and its connection lines.
    EXPECT_EQ(r.out.rfind("Daemon:     RUNNING\n\n  [", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  [web]\n  Connection: CONNECTED\n"), std::string::npos) << r.out;
    std::size_t blocks = 0;
    for (std::size_t at = r.out.find("\n\n  ["); at != std::string::npos; at = r.out.find("\n\n  [", at + 1)) ++blocks;
    EXPECT_EQ(blocks, 2u) << r.out;

    // A connect to the live session is answered without a new handshake.
    r = quorvadm({"connect", "--client-id", "a", "--server", "web"});
    EXPECT_EQ(r.exit_code, 0) << r.err;

    r = quorvadm({"done", "--client-id", "a", "--server", "web"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Session ended. SSH connection closed.\n");
    r = quorvadm({"status"});
    EXPECT_EQ(r.out.find("[web]"), std::string::npos) << r.out;
}

// The manual's two quick starts, line by line as a newcomer types them, with
// only the address and the account of the test server put in.
TEST_F(SessionCommands, TheQuickStartsOfTheManualRunAsWritten) {
    const std::string manual = compose_ai_help(false);
    for (const std::string title : {"QUICK START (with server profiles):", "QUICK START (direct connection):"}) {
        SCOPED_TRACE(title);
        const std::size_t begin = manual.find(title);
        ASSERT_NE(begin, std::string::npos);
        std::istringstream block(manual.substr(begin, manual.find("\n\n", begin) - begin));
        std::string line;
        std::getline(block, line);  // the title
        int steps = 0;
        while (std::getline(block, line)) {
            SCOPED_TRACE(line);
            ++steps;
            std::vector<std::string> words;
            std::istringstream split(line.substr(line.find(". ") + 2));
            for (std::string word; split >> std::quoted(word);) {
                if (word == "[--store]") continue;  // optional
                if (word == "203.0.113.10" || word == "192.168.0.10") {
                    words.insert(words.end(), {sshd->host(), "-p", std::to_string(sshd->port())});
                    continue;
                }
                if (word == "admin") word = sshd->user();
                if (word == "example-pass") word = sshd->password();
                words.push_back(word);
            }
            if (words.size() > 1 && words[1] == "start-daemon") words.insert(words.end(), {"--port", std::to_string(port_)});
            const std::string program = words.front() == "quorvrun" ? QUORVRUN_PATH : QUORVADM_PATH;
            ProcessResult r = quorvadm(std::vector<std::string>(words.begin() + 1, words.end()), program);
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
            if (words.front() == "quorvrun") {
                EXPECT_EQ(r.out.rfind("Linux ", 0), 0u) << r.out;
            }
            if (words[1] == "done") {
                EXPECT_EQ(r.out, "Session ended. SSH connection closed.\n");
            }
        }
        EXPECT_GE(steps, 4);
        // done closed the session that connect opened.
        ProcessResult status = quorvadm({"status"});
        EXPECT_EQ(status.out.find("Connection: CONNECTED"), std::string::npos) << status.out;
    }
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Stand-ins for the programs whose manual examples would change this machine
// or never end: they answer the manuals' own calls only and hand every other
// one to the real program.
void write_stand_ins(const fs::path& folder) {
    fs::create_directories(folder);
    const std::pair<const char*, const char*> stand_ins[] = {
        {"apt", "[ \"$*\" = update ] && { echo 'Reading package lists... Done'; exit 0; }"},
        {"systemctl",
         "case \"$*\" in 'restart nginx') exit 0;; 'status nginx') echo '* nginx.service'; "
         "echo '     Active: active (running)'; exit 0;; esac"},
        {"journalctl", "[ \"$*\" = -f ] && { echo '-- Logs begin --'; exit 0; }"},
        {"tail", "[ \"$*\" = '-f /var/log/syslog' ] && { echo 'syslog: a line'; exit 0; }"},
    };
    for (const auto& [name, body] : stand_ins) {
        const fs::path file = folder / name;
        std::ofstream(file) << "#!/bin/sh\n" << body << "\nexec /usr/bin/" << name << " \"$@\"\n";
        fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
}

// The transfer examples' files under root: the local ones in root/here (the
// folder the examples run in), the remote ones the account's.
void lay_out_transfer_files(const fs::path& root, const passwd& account) {
    const fs::path here = root / "here";
    for (const fs::path& dir : {here / "src", here / "dist", root / "local"}) fs::create_directories(dir);
    std::ofstream(here / "src" / "main.ts") << "console.log('main');\n";
    std::ofstream(here / "file.txt") << "file\n";
    std::ofstream(here / "dist" / "index.html") << "<p>dist</p>\n";
    std::ofstream(root / "local" / "deploy.tar.gz") << "not really a tarball\n";
    for (const fs::path& dir : {root / "rtmp", root / "opt" / "app" / "src", root / "var" / "log"}) {
        fs::create_directories(dir);
        for (fs::path at = dir; at != root; at = at.parent_path())
            ASSERT_EQ(::chown(at.c_str(), account.pw_uid, account.pw_gid), 0) << at;
    }
    std::ofstream(root / "var" / "log" / "app.log") << "app log\n";
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// A manual's example lines: a line that begins with the program's name, or
// runs it after a pipe or ";". Synopses (their optional parts in brackets)
// are not examples; nor are the numbered quick starts, which have a test of
// their own.
std::vector<std::string> example_lines(const std::string& manual, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(manual);
    for (std::string line; std::getline(in, line);) {
        line.erase(0, line.find_first_not_of(' '));
        const bool example = line.rfind(name + " ", 0) == 0 || line.find("| " + name + " ") != std::string::npos ||
                             line.find("; " + name + " ") != std::string::npos;
        if (example && line.find(" [") == std::string::npos) lines.push_back(line);
    }
    return lines;
}

// Every example line of the three manuals, run by a shell as a user pastes it,
// against the test server: status 0 for each. Only the test server's names
// are put in: its address, account and passwords; the transfer examples'
// absolute paths under a folder of this test. Where an example would change
// this machine or never end (sudo apt update, systemctl, tail -f,
// journalctl -f), the account finds a stand-in of that program first in its
// PATH and in sudo's secure_path; every other program is the real one.
TEST_F(SessionCommands, EveryExampleLineOfTheManualsRunsAgainstATestServer) {
    start_daemon();
    const fs::path stubs = "/tmp/quorvane-manual-stubs-" + std::to_string(::getpid());
    const fs::path root = "/tmp/quorvane-manual-files-" + std::to_string(::getpid());
    static const testing::LoginUser& account = [&]() -> const testing::LoginUser& {
        const auto& user = sshd->add_user(
            "manual", testing::SudoAccess::password,
            {.sudo_defaults = "lecture=never, secure_path=\"" + stubs.string() +
                              ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\"",
             .shell = "/bin/bash"});
        sshd->restart();
        return user;
    }();
    sshd->write_user_file(account, ".bashrc", "PATH=" + stubs.string() + ":$PATH\n");
    struct Removed {
        std::vector<fs::path> paths;
        ~Removed() {
            std::error_code ec;
            for (const auto& path : paths) fs::remove_all(path, ec);
        }
    } removed{{stubs, root}};
    for (const auto& path : removed.paths) fs::remove_all(path);
    write_stand_ins(stubs);
    const passwd* pw = ::getpwnam(account.name.c_str());
    ASSERT_NE(pw, nullptr);
    lay_out_transfer_files(root, *pw);
    if (HasFatalFailure()) return;

    // The test server under the manuals' names.
    config::AppConfig config = config::load_config();
    config.connection = {.host = sshd->host(), .port = sshd->port(), .username = account.name,
                         .password = account.password, .sudo_password = account.password};
    config::save_config(config);
    for (const char* name : {"vps-main", "vps-prod", "vps-prod-1", "vps-prod-2", "extra-host"})
        inventory::add_server({.name = name, .host = sshd->host(), .port = sshd->port(), .username = account.name,
                               .password = account.password, .sudo_password = account.password});
    ASSERT_EQ(quorvadm({"server", "group", "add", "prod", "vps-prod-1", "vps-prod-2"}).exit_code, 0);
    ASSERT_EQ(quorvadm({"server", "group", "add", "staging", "vps-main"}).exit_code, 0);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("PATH=", 0) != 0) env.push_back(*e);
    env.push_back("PATH=" + fs::path(QUORVRUN_PATH).parent_path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin");
    for (const char* name : {"PW", "SUDO_PW", "QUORVANE_SUDO_PASSWORD"}) env.push_back(std::string(name) + "=" + account.password);

    int examples = 0;
    for (const std::string program : {QUORVADM_PATH, QUORVRUN_PATH, QUORVXFER_PATH}) {
        const std::string name = fs::path(program).filename().string();
        const ProcessResult help = run_process({program, "--help-ai"});
        ASSERT_EQ(help.exit_code, 0);
        for (const std::string& line : example_lines(help.out, name)) {
            ++examples;
            std::string shown = replace_all(line, "tealkite55", account.password);
            shown = replace_all(shown, "-H HOST -u USER", "-H " + sshd->host() + " -p " + std::to_string(sshd->port()) +
                                                              " -u " + account.name);
            if (name == "quorvxfer") {
                const std::pair<std::string, std::string> paths[] = {
                    {" /local/", "/local/"}, {" /tmp/", "/rtmp/"}, {" /opt/app", "/opt/app"}, {" /var/log/", "/var/log/"}};
                for (const auto& [from, to] : paths) shown = replace_all(shown, from, " \x01" + to);
                shown = replace_all(shown, "\x01", root.string());
            }
            SCOPED_TRACE(shown);
            const ProcessResult r = run_process(
                {"/bin/bash", "-c", shown}, {.timeout = std::chrono::seconds(120), .env = env, .cwd = (root / "here").string()});
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
            if (shown.find("\"sudo id -u\"") != std::string::npos) {
                EXPECT_NE(replace_all("\n" + r.out, "\r", "").find("\n0\n"), std::string::npos) << r.out;
            }
            if (shown.find("\"whoami\"") != std::string::npos) {
                EXPECT_NE(r.out.find(account.name), std::string::npos) << r.out;
            }
        }
    }
    EXPECT_GE(examples, 29);
    EXPECT_EQ(testing::read_text(root / "opt" / "app" / "src" / "main.ts"), "console.log('main');\n");
    EXPECT_EQ(testing::read_text(root / "here" / "app.log"), "app log\n");
}

TEST_F(SessionCommands, DoneCanStopTheDaemon) {
    const pid_t pid = start_daemon();
    ASSERT_EQ(quorvadm(direct()).exit_code, 0);
    ProcessResult r = quorvadm({"done", "--client-id", "agent-1", "--stop-daemon"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Session ended. SSH connection closed.\nDaemon (PID " + std::to_string(pid) +
                         ") sent SIGTERM.\nDaemon stopped.\n");
    EXPECT_TRUE(eventually([&] { return !is_daemon(pid); }));

    // The session closes, but no PID names the daemon: stop-daemon's line.
    start_daemon();
    ASSERT_EQ(quorvadm(direct()).exit_code, 0);
    fs::rename(config::RUNMARK_FILE(), root_ / "pid.saved");
    r = quorvadm({"done", "--client-id", "agent-1", "--stop-daemon"});
    fs::rename(root_ / "pid.saved", config::RUNMARK_FILE());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Session ended. SSH connection closed.\n");
    EXPECT_EQ(r.err, "Error: Could not find daemon PID. Is the daemon running?\n");
}

// An agent that connected two servers is told to name one by a plain done;
// done --stop-daemon names none and ends both, each closed by the daemon
// before it is stopped.
TEST_F(SessionCommands, DoneWithStopDaemonEndsEverySessionOfTheClientIdThenTheDaemon) {
    const pid_t pid = start_daemon();
    inventory::add_server({.name = "web", .host = sshd->host(), .port = sshd->port(), .username = sshd->user(),
                           .password = sshd->password()});
    ASSERT_EQ(quorvadm({"connect", "--client-id", "agent", "--server", "web"}).exit_code, 0);
    std::vector<std::string> connect_direct = direct();
    connect_direct[2] = "agent";
    ASSERT_EQ(quorvadm(connect_direct).exit_code, 0);

    ProcessResult r = quorvadm({"done", "--client-id", "agent"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Client id 'agent' has connected several sessions ((direct), web): give --server to "
                     "choose one.\n");

    r = quorvadm({"done", "--client-id", "agent", "--stop-daemon"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Sessions ended ((direct), web). SSH connections closed.\nDaemon (PID " + std::to_string(pid) +
                         ") sent SIGTERM.\nDaemon stopped.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(eventually([&] { return !is_daemon(pid); }));
    std::ifstream log_file(config::CONFIG_DIR() / "daemon.log");
    const std::string log{std::istreambuf_iterator<char>(log_file), std::istreambuf_iterator<char>()};
    const std::size_t stop = log.find("Daemon stopping.");
    for (const std::string closed : {"Session '' disconnected.", "Session 'web' disconnected."}) {
        EXPECT_NE(log.find(closed), std::string::npos) << closed << "\n" << log;
        EXPECT_LT(log.find(closed), stop) << closed << "\n" << log;
    }
}

// One agent connects a profile; others run commands on it with --server and
// end their day with done. Each done ends that client's own hold: the first
// agent's next command runs on the same SSH connection (sshd logs no new
// login), and the last done closes it.
TEST_F(SessionCommands, DoneEndsOnlyItsOwnHoldAndTheLastOneClosesTheConnection) {
    const pid_t pid = start_daemon();
    inventory::add_server({.name = "vps-prod", .host = sshd->host(), .port = sshd->port(),
                           .username = sshd->user(), .password = sshd->password()});
    auto logins = [&] {
        const std::string log = sshd->sshd_log();
        std::size_t n = 0;
        for (std::size_t at = log.find("Accepted "); at != std::string::npos; at = log.find("Accepted ", at + 1)) ++n;
        return n;
    };
    auto run = [&](const std::string& id, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--client-id", id, "-o", "aggregated", "echo ran-$((6*7))"};
        args.insert(args.end(), extra.begin(), extra.end());
        ProcessResult r = quorvadm(args, QUORVRUN_PATH);
        EXPECT_EQ(r.exit_code, 0) << id << ": " << r.err;
        EXPECT_NE(r.out.find("ran-42"), std::string::npos) << id << ": " << r.out;
    };
    ASSERT_EQ(quorvadm({"connect", "--client-id", "agent-a", "--server", "vps-prod"}).exit_code, 0);
    run("agent-a");  // its channel opened: sshd has logged the login by now
    const std::size_t before = logins();

    // A client id that held nothing closes nothing.
    ProcessResult r = quorvadm({"done", "--client-id", "nobody"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Session ended. Client id 'nobody' held no SSH connection; none was closed.\n");

    run("agent-b", {"--server", "vps-prod"});
    r = quorvadm({"status"});
    EXPECT_NE(r.out.find("  Held by:    agent-a, agent-b\n"), std::string::npos) << r.out;
    r = quorvadm({"done", "--client-id", "agent-b"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Session ended. SSH connection stays open for 1 other client id.\n");
    // Many more, each with one command and its done.
    for (int i = 0; i < 20; ++i) {
        const std::string id = "visitor-" + std::to_string(i);
        run(id, {"--server", "vps-prod"});
        ASSERT_EQ(quorvadm({"done", "--client-id", id}).exit_code, 0);
    }
    // disconnect says the same of a hold that another keeps.
    ASSERT_EQ(quorvadm({"connect", "--client-id", "agent-c", "--server", "vps-prod"}).exit_code, 0);
    r = quorvadm({"disconnect", "--client-id", "agent-c", "--server", "vps-prod"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Disconnected. SSH connection stays open for 1 other client id.\n");

    run("agent-a");  // without --server: the session agent-a connected
    EXPECT_EQ(logins(), before) << sshd->sshd_log();
    r = quorvadm({"status"});
    EXPECT_NE(r.out.find("  Held by:    agent-a\n"), std::string::npos) << r.out;

    r = quorvadm({"done", "--client-id", "agent-a"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Session ended. SSH connection closed.\n");
    r = quorvadm({"status"});
    EXPECT_EQ(r.out.find("[vps-prod]"), std::string::npos) << r.out;
    // Done twice is still done, and says it held nothing.
    r = quorvadm({"done", "--client-id", "agent-a"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Session ended. Client id 'agent-a' held no SSH connection; none was closed.\n");

    // With --stop-daemon the line says the connection another holds stays only until the daemon stops.
    ASSERT_EQ(quorvadm({"connect", "--client-id", "agent-a", "--server", "vps-prod"}).exit_code, 0);
    ASSERT_EQ(quorvadm({"connect", "--client-id", "agent-b", "--server", "vps-prod"}).exit_code, 0);
    r = quorvadm({"done", "--client-id", "agent-b", "--stop-daemon"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Session ended. SSH connection stays open for 1 other client id until the daemon stops.\n"
                     "Daemon (PID " + std::to_string(pid) + ") sent SIGTERM.\nDaemon stopped.\n");
    EXPECT_TRUE(eventually([&] { return !is_daemon(pid); }));
}

TEST_F(SessionCommands, ForgetHostDropsTheKeyAndTheLiveSession) {
    start_daemon();
    ASSERT_EQ(quorvadm(direct()).exit_code, 0);
    ASSERT_TRUE(inventory::lookup_host_key(sshd->host(), sshd->port()));

    // Written with a leading zero, the port still names the entry.
    const std::string target = sshd->host() + ":0" + std::to_string(sshd->port());
    ProcessResult r = quorvadm({"forget-host", target});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Removed host key for " + target + ".\n");
    EXPECT_EQ(r.err, "");  // the daemon took the notice
    EXPECT_FALSE(inventory::lookup_host_key(sshd->host(), sshd->port()));
    r = quorvadm({"status"});
    EXPECT_EQ(r.out.find("CONNECTED\n  Host:       " + endpoint()), std::string::npos) << r.out;

    r = quorvadm({"forget-host", target});
    EXPECT_EQ(r.out, "No stored key for " + target + ".\n");
    EXPECT_EQ(r.err, "");
}

// The failures a first use meets say what to do next, against the real
// daemon and sshd.
TEST_F(SessionCommands, ALoginWithoutAKeyOrPasswordSaysWhereKeysWereLookedForAndWhatToGive) {
    // The daemon runs as an agent under a CI HOME would: no SSH agent, and
    // this test's own HOME, which is not the account's home.
    const char* agent = ::getenv("SSH_AUTH_SOCK");
    const std::string saved_agent = agent ? agent : "";
    ::unsetenv("SSH_AUTH_SOCK");
    start_daemon();
    if (!saved_agent.empty()) ::setenv("SSH_AUTH_SOCK", saved_agent.c_str(), 1);
    const std::string folder = (account_home_directory() / ".ssh").string();
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"})
        if (fs::exists(folder + "/" + name)) GTEST_SKIP() << "the account has a default key: " << folder << "/" << name;
    ASSERT_NE(fs::path(folder), root_ / ".ssh");

    // A key authorized on the server under $HOME/.ssh is not used: ssh does
    // not look there either.
    fs::create_directories(root_ / ".ssh");
    fs::copy_file(sshd->key_path(), root_ / ".ssh" / "id_ed25519");
    inventory::add_server({.name = "web1", .host = sshd->host(), .port = sshd->port(), .username = sshd->user()});
    ProcessResult r = quorvadm({"connect", "--client-id", "agent", "--server", "web1"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Authentication failed: no key could be offered: no SSH agent (SSH_AUTH_SOCK is not set), "
                     "and no id_ed25519, id_ecdsa or id_rsa in " + folder + " (the account's home directory, where "
                     "ssh looks too; HOME=" + root_.string() + " is not searched). The server accepts: publickey, "
                     "password. Give a key with -i KEY or a password with -P PASSWORD (to quorvadm connect, or saved "
                     "in the server profile with quorvadm server add).\n");

    // A key the server does not take is refused, and said so.
    const fs::path stranger = sshd->make_key("not-authorized", "", false);
    r = quorvadm({"connect", "--client-id", "agent", "-H", sshd->host(), "-p", std::to_string(sshd->port()), "-u",
                  sshd->user(), "-i", stranger.string()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "Error: Authentication failed: the server refused the key " + stranger.string() +
                         "; it accepts: publickey, password\n");

    // What the message says to give does it.
    for (const auto& given : {std::vector<std::string>{"-i", sshd->key_path().string()},
                              std::vector<std::string>{"-P", sshd->password()}}) {
        std::vector<std::string> args{"connect", "--client-id", "agent", "-H", sshd->host(), "-p",
                                      std::to_string(sshd->port()), "-u", sshd->user()};
        args.insert(args.end(), given.begin(), given.end());
        r = quorvadm(args);
        EXPECT_EQ(r.exit_code, 0) << given[0] << ": " << r.err;
    }
}

TEST_F(SessionCommands, AChangedHostKeyIsShownOnItsOwnLines) {
    start_daemon();
    const std::string stored = "SHA256:" + std::string(43, 'A');
    inventory::store_host_key(sshd->host(), sshd->port(), stored);
    inventory::add_server({.name = "web", .host = sshd->host(), .port = sshd->port(), .username = sshd->user(),
                           .password = sshd->password()});
    const std::string lines[] = {
        "WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED for " + endpoint() + "!",
        "Expected '" + stored + "' (from peer_trust), got '" + fingerprint() + "'.",
        "This could indicate a man-in-the-middle attack.",
        "If the host key has legitimately changed, run:",
        "  quorvadm forget-host " + endpoint(),
    };
    // Real line ends, the later lines indented under the first; in a fleet's
    // report each line under the server's label.
    std::string shown, labelled;
    for (const auto& line : lines) {
        const std::string piece = (&line == lines ? "Error: " : "  ") + line + "\n";
        shown += piece;
        labelled += "[web] " + piece;
    }
    const std::string local = (root_ / "local.txt").string();
    std::ofstream(local) << "x\n";
    // quorvadm's connect by profile and by host, quorvrun's connect step and
    // a fleet's, quorvxfer's transfer (after its progress line's end) and sync.
    const struct {
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string err;
    } runs[] = {
        {QUORVADM_PATH, {"connect", "--client-id", "a", "--server", "web"}, 2, shown},
        {QUORVADM_PATH, direct(), 2, shown},
        {QUORVRUN_PATH, {"true", "--client-id", "a", "--server", "web"}, 2, shown},
        {QUORVRUN_PATH, {"true", "--client-id", "a", "--servers", "web"}, 1, labelled},
        {QUORVXFER_PATH, {"--client-id", "a", "--server", "web", "upload", local, "/tmp/x"}, 2, shown},
        {QUORVXFER_PATH, {"--client-id", "a", "--server", "web", "sync", root_.string(), "/tmp/x"}, 2, shown},
    };
    for (const auto& run : runs) {
        ProcessResult r = quorvadm(run.args, run.program);
        EXPECT_EQ(r.exit_code, run.status) << run.program << " " << ::testing::PrintToString(run.args);
        EXPECT_EQ(r.err, run.err) << run.program << " " << ::testing::PrintToString(run.args);
    }
    // The stored key is still the one that counts.
    EXPECT_EQ(inventory::lookup_host_key(sshd->host(), sshd->port()), stored);
}

TEST_F(SessionCommands, AClosedPortIsNamedWithItsHost) {
    start_daemon();
    const int closed = testing::free_tcp_port();
    ProcessResult r = quorvadm({"connect", "--client-id", "a", "-H", "127.0.0.1", "-p", std::to_string(closed), "-u",
                                sshd->user(), "-P", sshd->password()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "Error: Connection failed: Connection refused (host 127.0.0.1, port " + std::to_string(closed) +
                         ")\n");
}

}  // namespace
}  // namespace quorvane::quorvadm
