// start-daemon, stop-daemon, restart-daemon, ping and status with the real
// quorvadm and the real daemon program, each case in a state directory of its own.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "daemon_home.hpp"
#include "daemon_launch.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/text.hpp"

namespace quorvane::quorvadm {
namespace {

using testing::DaemonHome;
using testing::eventually;

// Every case drives the real quorvadm and then checks its words against what is true: the recorded
// PID, the processes alive and the files in the state folder. The sleepers stand for unrelated
// processes that the commands must not signal, and daemons_of_this_folder finds daemons that no
// PID file mentions.
class DaemonCommands : public DaemonHome {
protected:
    // A live process that is not our daemon.
    pid_t start_sleeper() {
        pid_t pid = -1;
        const char* argv[] = {"sleep", "60", nullptr};
        ::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ);
        sleepers_.push_back(pid);
        return pid;
    }
    // A killed child stays a zombie until its parent waits for it, hence the waitpid after each
    // kill.
    void TearDown() override {
        for (pid_t pid : sleepers_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        DaemonHome::TearDown();
    }
    // Every live daemon program that serves this test's state folder.
    std::vector<pid_t> daemons_of_this_folder() {
        std::vector<pid_t> out;
        // Looks at all processes instead of trusting the PID file, since a daemon that nobody
        // recorded is just what some cases look for.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            // Process folders have purely numeric names; the rest of /proc is skipped, and stol
            // below relies on that.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            // Being our program is not enough, as other state folders may have a daemon too. The
            // open lock file ties it to this one, and its path is asked for at each call, so the
            // answer follows the HOME in force at that time.
            if (is_daemon(pid) && runmark::holds_open(pid, config::DAEMON_LOCK_FILE())) out.push_back(pid);
        }
        return out;
    }
    std::vector<pid_t> sleepers_;
};

TEST_F(DaemonCommands, StartRecordsTheAnsweringDaemonAndLeavesNoCaptureFile) {
    ProcessResult r = quorvadm({"start-daemon", "--port", std::to_string(port_)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto pid = current_pid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(r.out, "Daemon started (PID: " + std::to_string(*pid) + ")\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(is_daemon(*pid));
    // The port file holds the bare digits without a line end.
    EXPECT_EQ(read_file(config::CONFIG_DIR() / "daemon.port"), std::to_string(port_));
    EXPECT_TRUE(capture_files().empty());

    // The deleted capture file is not the daemon's standard error any more:
    // once it listens, that goes to daemon.log.
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(*pid) + "/fd/2", ec) == config::CONFIG_DIR() / "daemon.log";
    }));
    // The link of a deleted but still open file keeps its old path in /proc, so a descriptor on
    // the capture file would be found here although the file is gone from its folder.
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/fd")) {
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink(fd.path(), ec).string().find("quorvane-daemon-stderr-"), std::string::npos);
    }

    // The daemon was started with exactly its argument vector.
    std::string expected;
    for (const std::string& word : {std::string("daemon"), std::string("--port"), std::to_string(port_),
                                    std::string("--log-level"), std::string("INFO"), std::string("--socket-path"),
                                    (config::CONFIG_DIR() / "daemon.sock").string()})
        expected += word + '\0';
    EXPECT_EQ(read_file("/proc/" + std::to_string(*pid) + "/cmdline"), expected);
}

TEST_F(DaemonCommands, AnAnsweringDaemonDecidesByPortAndForce) {
    const pid_t first = start_daemon();
    const std::string pid = std::to_string(first);
    const int other = testing::free_tcp_port();
    // No entry may disturb the running daemon: the first two are content with it, the third
    // refuses a different port without --force, and the ping looks at a port where nothing
    // answers. That all four left it alone is checked after the loop.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"start-daemon"}, 0, "Daemon is already running (PID: " + pid + ").\n", ""},
        {{"start-daemon", "--port", std::to_string(port_)}, 0,
         "Daemon is already running on port " + std::to_string(port_) + " (PID: " + pid + ").\n", ""},
        {{"start-daemon", "--port", std::to_string(other)}, 1, "",
         "Error: Daemon already running on port " + std::to_string(port_) + "; use --force to restart on port " +
             std::to_string(other) + ", or run stop-daemon first.\n"},
        // The global port is not "given": only start-daemon's own --port is.
        {{"--daemon-port", std::to_string(other), "ping"}, 3,
         "No response from daemon (cannot connect).\nStart it with: quorvadm start-daemon --port " +
             std::to_string(other) + ", or check that 127.0.0.1:" + std::to_string(other) + " is the daemon's address.\n",
         "Connecting to daemon at 127.0.0.1:" + std::to_string(other) + "\n"},
    };
    for (const auto& c : cases) {
        ProcessResult r = quorvadm(c.args);
        EXPECT_EQ(r.exit_code, c.status) << c.args[0] << " " << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(current_pid(), first);
    EXPECT_TRUE(is_daemon(first));

    // Without the port file the running port is unknown; without the PID file
    // the PID is.
    fs::rename(config::CONFIG_DIR() / "daemon.port", root_ / "port.saved");
    fs::rename(config::RUNMARK_FILE(), root_ / "pid.saved");
    // The daemon is still noticed because it answers, not because of its files. Without a recorded
    // port even the port it really uses is refused, as the program cannot tell that they are
    // equal.
    ProcessResult r = quorvadm({"start-daemon", "--port", std::to_string(port_)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Daemon already running on port unknown; use --force to restart on port " +
                         std::to_string(port_) + ", or run stop-daemon first.\n");
    r = quorvadm({"start-daemon"});
    EXPECT_EQ(r.out, "Daemon is already running (PID: unknown).\n");

    // --force with nobody to stop by PID: the restart fails and nothing starts.
    r = quorvadm({"start-daemon", "--force"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Stopping existing daemon (--force) ...\n");
    EXPECT_EQ(r.err,
              "Error: Could not find daemon PID. Is the daemon running?\n"
              "Error: Restart failed: could not stop existing daemon. Check ~/.quorvane/daemon.log.\n");
    // The failed stop must end the restart; a second daemon started here would compete with the
    // one still running.
    EXPECT_TRUE(is_daemon(first));
    fs::rename(root_ / "pid.saved", config::RUNMARK_FILE());
    fs::rename(root_ / "port.saved", config::CONFIG_DIR() / "daemon.port");

    // --force with the PID file: the old daemon is gone before the new one is
    // recorded, even on the same port.
    r = quorvadm({"start-daemon", "--force", "--port", std::to_string(port_)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto second = current_pid();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, first);
    EXPECT_EQ(r.out, "Stopping existing daemon (--force) ...\nDaemon (PID " + pid + ") sent SIGTERM.\nDaemon started (PID: " +
                         std::to_string(*second) + ")\n");
    // Checked without waiting: by the time start-daemon returns, the old process has to be gone.
    EXPECT_FALSE(is_daemon(first));
    EXPECT_TRUE(is_daemon(*second));
}

TEST_F(DaemonCommands, PidFilesThatNameNoDaemonOfOurs) {
    // A stale file and a file naming another live program: stop-daemon
    // signals nobody; start-daemon replaces the file with the new daemon.
    const pid_t sleeper = start_sleeper();
    // The first value stands for a process that does not exist, the second for one that does but
    // is not our daemon. Both must be treated as no daemon.
    for (const std::string& recorded : {std::string("999999"), std::to_string(sleeper)}) {
        write_state("daemon.pid", recorded);
        ProcessResult r = quorvadm({"stop-daemon"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: Could not find daemon PID. Is the daemon running?\n");
        EXPECT_TRUE(runmark::is_alive(sleeper));

        const pid_t started = start_daemon();
        EXPECT_NE(std::to_string(started), recorded);
        EXPECT_TRUE(runmark::is_alive(sleeper));
        ASSERT_EQ(quorvadm({"stop-daemon"}).exit_code, 0);
        // The next round writes its own daemon.pid, which a daemon still on its way out could
        // remove.
        ASSERT_TRUE(eventually([&] { return !is_daemon(started); }));
    }
}

TEST_F(DaemonCommands, StopSignalsAndReturnsThenFindsNothing) {
    const pid_t pid = start_daemon();
    ProcessResult r = quorvadm({"stop-daemon"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Daemon (PID " + std::to_string(pid) + ") sent SIGTERM.\n");
    EXPECT_EQ(r.err, "");
    // stop-daemon returns after the signal and does not wait for the exit, so the case has to.
    ASSERT_TRUE(eventually([&] { return !is_daemon(pid); }));
    // The daemon removed its own files on the way out.
    EXPECT_FALSE(fs::exists(config::RUNMARK_FILE()));
    r = quorvadm({"stop-daemon"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Could not find daemon PID. Is the daemon running?\n");
    r = quorvadm({"status"});
    // Not running is a normal answer for status, which ends with 0, while ping reports it with
    // status 3.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Daemon:     NOT RUNNING\n");
}

TEST_F(DaemonCommands, RestartRecordsANewDaemonOnceTheOldOneIsGone) {
    // With nothing to stop, a restart is an error and does not turn into a plain start, as the
    // missing PID afterwards confirms.
    ProcessResult r = quorvadm({"restart-daemon"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Stopping daemon...\n");
    EXPECT_EQ(r.err, "Error: Could not find daemon PID. Is the daemon running?\n");
    EXPECT_FALSE(current_pid());

    const pid_t old = start_daemon();
    const int new_port = testing::free_tcp_port();
    r = quorvadm({"restart-daemon", "--port", std::to_string(new_port)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto fresh = current_pid();
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, old);
    EXPECT_EQ(r.out, "Stopping daemon...\nDaemon (PID " + std::to_string(old) + ") sent SIGTERM.\nStarting daemon...\n"
                     "Daemon started (PID: " + std::to_string(*fresh) + ")\n");
    // Unlike after stop-daemon, no waiting is needed: a restart brings up the new daemon only when
    // the old one has exited.
    EXPECT_FALSE(is_daemon(old));
    EXPECT_TRUE(is_daemon(*fresh));
    EXPECT_EQ(read_file(config::CONFIG_DIR() / "daemon.port"), std::to_string(new_port));
    // A ping without a port still reaches the daemon although its port has changed.
    EXPECT_EQ(quorvadm({"ping"}).out, "Daemon is alive.\n");
}

TEST_F(DaemonCommands, ADaemonThatFailsAtOnceIsReportedWithItsOwnWords) {
    // The daemon cannot listen on a socket in a folder that does not exist,
    // one whose name would clear the screen if shown raw.
    write_state("config.json",
                R"({"daemon": {"socket_path": ")" + (root_ / "none\\u001b[2J" / "d.sock").string() + R"("}})");
    ProcessResult r = quorvadm({"start-daemon", "--port", std::to_string(port_)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const auto captures = capture_files();
    // A failed start keeps its capture file, whereas a successful one deletes it.
    ASSERT_EQ(captures.size(), 1u);
    const std::string captured = read_file(captures[0]);
    EXPECT_NE(captured.find("Cannot listen"), std::string::npos) << captured;
    // The file holds the raw bytes; only what quorvadm prints from it is escaped.
    EXPECT_NE(captured.find("none\x1b[2J"), std::string::npos) << captured;
    std::string shown = strip_unicode(captured);
    // Replaces the first escape character only, so the comparison below also requires that the
    // message contains no more than one.
    shown.replace(shown.find('\x1b'), 1, "\\x1b");
    EXPECT_EQ(r.err, "Error: Daemon child process exited with code 1 before binding port " + std::to_string(port_) +
                         ".\n--- child stderr ---\n" + shown +
                         "\n--- end child stderr ---\n(full log retained at: " + captures[0].string() + ")\n");
    // Readable and writable by the owner and nobody else, since it is a log that stays on disk.
    EXPECT_EQ(fs::status(captures[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(current_pid());
}

TEST_F(DaemonCommands, AMissingDaemonProgramIsALaunchFailure) {
    // quorvadm alone in a folder, started from another current directory.
    const fs::path lonely = root_ / "lonely" / "quorvadm";
    fs::create_directories(lonely.parent_path());
    fs::copy_file(QUORVADM_PATH, lonely);
    ProcessResult r = quorvadm({"start-daemon", "--port", std::to_string(port_)}, lonely.string());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find((lonely.parent_path() / "quorvane-daemon").string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    const auto captures = capture_files();
    ASSERT_EQ(captures.size(), 1u);
    // The launch itself failed, so no child ever wrote to the capture file; it is kept, but empty.
    EXPECT_EQ(fs::file_size(captures[0]), 0u);
}

TEST_F(DaemonCommands, ForegroundRunsAttachedAndRecordsNothingItself) {
    // Written by the runner thread and read only after the join.
    ProcessResult r;
    std::thread runner([&] { r = quorvadm({"start-daemon", "--foreground", "--port", std::to_string(port_)}); });
    // The daemon records itself; quorvadm does not.
    std::optional<pid_t> pid;
    // pid is set inside the condition and keeps the last value read. The ping is needed as well,
    // because a recorded PID does not yet mean that the daemon answers.
    const bool answered = eventually([&] { return (pid = current_pid()) && quorvadm({"ping"}).exit_code == 0; });
    EXPECT_TRUE(capture_files().empty());
    // The runner is joined also when the daemon never answered.
    if (pid) ::kill(*pid, SIGTERM);
    runner.join();
    // An ASSERT before the join would leave the function with a running thread object, whose
    // destructor terminates the whole test program.
    ASSERT_TRUE(answered);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(capture_files().empty());
}

TEST_F(DaemonCommands, PingAndStatusWithoutADaemon) {
    ProcessResult r = quorvadm({"ping"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "No response from daemon (cannot connect).\nStart it with: quorvadm start-daemon\n");
    EXPECT_EQ(r.err, "");
    r = quorvadm({"status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Daemon:     NOT RUNNING\n");
    EXPECT_EQ(r.err, "");

    start_daemon();
    r = quorvadm({"ping"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Daemon is alive.\n");
    r = quorvadm({"status"});
    EXPECT_EQ(r.out, "Daemon:     RUNNING\nConnection: DISCONNECTED\n");

    // A wrong secret is refused: a running daemon without a report.
    write_state("ipc_secret", "not-the-secret");
    r = quorvadm({"status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Daemon:     RUNNING\n");
}

// Two starts at once once both said "Daemon started" while the PID file
// named the loser, which had exited; the winner ran on, out of stop-daemon's reach.
TEST_F(DaemonCommands, TwoStartsAtOnceLeaveOneRecordedDaemon) {
    // Called from two threads at once, so it only runs the command and leaves all checks to the
    // main thread after the join.
    auto start_on = [&](int port) {
        return run_process({QUORVADM_PATH, "start-daemon", "--port", std::to_string(port)},
                           {.timeout = std::chrono::seconds(90), .cwd = root_.string()});
    };
    // Which start wins, and whether the other one overlaps or comes late, depends on timing;
    // several rounds give the different outcomes a chance to occur.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each start asks for a port of its own, so a port already in use cannot settle the race;
        // the shared state folder has to.
        const int first_port = testing::free_tcp_port();
        const int second_port = testing::free_tcp_port();
        ProcessResult first, second;
        std::thread other([&] { second = start_on(second_port); });
        first = start_on(first_port);
        other.join();
        // Done before the first ASSERT, which may end the case while daemons are still running.
        for (pid_t pid : daemons_of_this_folder()) remember(pid);

        const auto recorded = current_pid();
        ASSERT_TRUE(recorded) << first.out << first.err << second.out << second.err;
        // Equality with a list of one demands both that a single daemon is alive and that it is
        // the recorded one.
        EXPECT_EQ(daemons_of_this_folder(), std::vector<pid_t>{*recorded});
        const std::string pid = std::to_string(*recorded);
        // One start launched the daemon; the other either lost the race to it
        // or came late and found it answering on its own port.
        int started = 0;
        // The results are paired with the port each start asked for, because the refusal must
        // quote that start's own port.
        for (const auto& [r, port] : {std::pair{&first, first_port}, std::pair{&second, second_port}}) {
            if (r->out == "Daemon started (PID: " + pid + ")\n") {
                ++started;
                EXPECT_EQ(r->exit_code, 0);
                EXPECT_EQ(r->err, "");
            } else if (r->exit_code == 0) {
                // The losing start still succeeds here, since a daemon is running as asked, but it
                // must name the winner's PID and not claim the launch.
                EXPECT_EQ(r->out, "Daemon is already running (PID: " + pid + "); another start launched it meanwhile.\n");
                EXPECT_EQ(r->err, "");
            } else {
                EXPECT_EQ(r->exit_code, 1);
                EXPECT_EQ(r->err.rfind("Error: Daemon already running on port ", 0), 0u) << r->err;
                EXPECT_NE(r->err.find("; use --force to restart on port " + std::to_string(port) + ","),
                          std::string::npos) << r->err;
            }
        }
        EXPECT_EQ(started, 1) << first.out << first.err << second.out << second.err;

        ProcessResult r = quorvadm({"stop-daemon"});
        EXPECT_EQ(r.out, "Daemon (PID " + pid + ") sent SIGTERM.\n") << r.err;
        // The next round has to begin with no daemon left, or both of its starts would merely find
        // the old one.
        ASSERT_TRUE(eventually([&] { return daemons_of_this_folder().empty(); }));
    }
}

// A stale PID file once named the daemon of another state folder, which
// stop-daemon then stopped.
TEST_F(DaemonCommands, StopLeavesTheDaemonOfAnotherStateFolderAlone) {
    const pid_t theirs = start_daemon();
    // Copied into a string because setenv may invalidate the pointer that getenv returns.
    const std::string own_home = ::getenv("HOME");
    const fs::path other_home = root_ / "other-home";
    fs::create_directories(other_home);
    ::setenv("HOME", other_home.c_str(), 1);
    // Written after HOME has changed, so it lands in the other folder. The PID is that of a live
    // daemon of the right program, and only the state folder tells that it is not the one to stop.
    write_state("daemon.pid", std::to_string(theirs));
    ProcessResult r = quorvadm({"stop-daemon"});
    ::setenv("HOME", own_home.c_str(), 1);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Could not find daemon PID. Is the daemon running?\n");
    // Checked with HOME restored, so the ping below reaches the first daemon again.
    EXPECT_TRUE(is_daemon(theirs));
    EXPECT_EQ(quorvadm({"ping"}).out, "Daemon is alive.\n");
}

// With --daemon-port naming a port where nothing listens, start-daemon once
// removed the running daemon's PID file; the new daemon then refused to run
// and stop-daemon could not find the live one.
TEST_F(DaemonCommands, AStartAimedAtAnotherPortFindsTheRunningDaemonOnItsSocket) {
    const pid_t running = start_daemon();
    const std::string other = std::to_string(testing::free_tcp_port());
    // The global option changes only where the client connects. Nothing answers there, so the
    // daemon has to be found through the socket in the state folder before its files are judged
    // stale.
    ProcessResult r = quorvadm({"--daemon-port", other, "start-daemon"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Daemon is already running (PID: " + std::to_string(running) + ").\n");
    EXPECT_EQ(r.err, "Connecting to daemon at 127.0.0.1:" + other + "\n");
    EXPECT_EQ(current_pid(), running);
    EXPECT_EQ(daemons_of_this_folder(), std::vector<pid_t>{running});
    // Stopping goes by the recorded PID, so the wrong port does not matter as long as the start
    // above has left the PID file alone.
    r = quorvadm({"--daemon-port", other, "stop-daemon"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Daemon (PID " + std::to_string(running) + ") sent SIGTERM.\n");
    ASSERT_TRUE(eventually([&] { return !is_daemon(running); }));
}

// On a full disk the daemon once died of an uncaught exception ("terminate
// called after throwing ..."), reported as a signal.
TEST_F(DaemonCommands, AFullDiskAtStartUpIsOneLineAndLeavesNothingRunning) {
    const fs::path full = root_ / "full";
    fs::create_directories(full);
    // Mounting needs privileges that not every test environment grants, hence a skip and not a
    // failure.
    if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
        GTEST_SKIP() << "no small tmpfs can be mounted here: " << std::strerror(errno);
    // Unmounts when the test body ends, before TearDown. The detach flag takes the mount away even
    // if something still has a file open in it.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{full};
    {
        std::ofstream filler(full / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        // Writes blocks of 4096 bytes until the stream fails; 64k has room for 16 of them at most.
        // The inner scope then closes the file, and the space stays taken.
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    const std::string own_home = ::getenv("HOME");
    ::setenv("HOME", full.c_str(), 1);
    ProcessResult r = quorvadm({"start-daemon", "--port", std::to_string(port_)});
    // Both lookups depend on HOME and must run while it still points at the full disk; the checks
    // come after it is restored.
    const auto recorded = current_pid();
    const auto left = daemons_of_this_folder();
    ::setenv("HOME", own_home.c_str(), 1);

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: Daemon child process exited with code 1 before binding port " +
                              std::to_string(port_) + ".\n--- child stderr ---\nError: Daemon start-up failed: ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    const auto captures = capture_files();
    ASSERT_EQ(captures.size(), 1u);
    // Four lines belong to quorvadm: the exit message, the two markers around the child's text and
    // the place of the log. The fifth is all the daemon may say.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5) << "one line of the daemon's own";
    EXPECT_FALSE(recorded);
    EXPECT_TRUE(left.empty());
}

TEST(DaemonCommandLine, ArgumentVectorAndProgramPlace) {
    const DaemonCommand plain = build_daemon_cmd(19222, "INFO");
    EXPECT_EQ(plain.argv, (std::vector<std::string>{"daemon", "--port", "19222", "--log-level", "INFO"}));
    // An empty socket path adds no --socket-path option, the same as leaving the argument out.
    EXPECT_EQ(build_daemon_cmd(19222, "INFO", "").argv, plain.argv);
    // The path has a space and both kinds of quotes but stays one element, unquoted, because the
    // vector goes to the program without a shell in between.
    EXPECT_EQ(build_daemon_cmd(7, "DEBUG", "/a b/'c\".sock").argv,
              (std::vector<std::string>{"daemon", "--port", "7", "--log-level", "DEBUG", "--socket-path",
                                        "/a b/'c\".sock"}));
    // Next to the running executable, absolute.
    char self[4096];
    // readlink writes no terminating zero, so one byte of the buffer is held back for it. The
    // check on n has to come before n is used as an index, as a failure returns -1.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The running executable is the test program here, so the expected folder is the one the test
    // itself lies in.
    EXPECT_EQ(plain.program, fs::path(self).parent_path() / "quorvane-daemon");
    EXPECT_TRUE(plain.program.is_absolute());
}

}  // namespace
}  // namespace quorvane::quorvadm
