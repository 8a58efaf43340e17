// docker, service and recordings end to end: the real quorvadm, the real
// daemon and a real sshd, with fake docker, systemctl and journalctl scripts
// first in the test user's PATH (no container engine or service manager runs
// here).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon_home.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/shell.hpp"
#include "quorvane/inventory/servers.hpp"
#include "sshd_fixture.hpp"

namespace quorvane::quorvadm {
namespace {

using testing::DaemonHome;
using testing::SshdFixture;

// Each fake logs its arguments, one per line, then a blank line, and answers
// with noise around JSON the way the real tools can.
const char* FAKE_DOCKER = R"SH(#!/bin/sh
{ for a in "$@"; do printf '%s\n' "$a"; done; echo "cwd=$(pwd)"; echo; } >> @CALLS@
case "$1" in
  ps) echo "WARNING: a banner line"; echo '{"ID":"a1","Names":"web","State":"running"}'
      echo '{"ID":"b2","Names":"caf\u00e9","State":"exited"}' ;;
  inspect) echo '{"Id":"abc","Name":"/web","State":{"Running":true}}' ;;
  restart|stop|start)
      if [ "$2" = flood ]; then head -c 80000000 /dev/zero | tr '\0' y; exit 0; fi
      if [ "$2" = web ]; then echo "$2"; else echo "Error response from daemon: No such container: $2" >&2; exit 1; fi ;;
  stats) echo '{"Name":"web","CPUPerc":"0.50%"}' ;;
  compose) echo '{"Service":"api","State":"running"}' ;;
esac
)SH";

// Like the docker fake, this logs its arguments, but adds the user id so a test can tell a sudo
// run from a plain one. For show, the empty for loop leaves the last argument in $last, so a query
// for nginx answers Id=nginx.service. In the --no-pager form, $2 is the action and $3 the unit,
// and the unit named broken fails with status 5.
const char* FAKE_SYSTEMCTL = R"SH(#!/bin/sh
{ for a in "$@"; do printf '%s\n' "$a"; done; echo "uid=$(id -u)"; echo; } >> @CALLS@
case "$1" in
  show) for last; do :; done
        printf 'Id=%s.service\nLoadState=loaded\nActiveState=active\nSubState=running\nMainPID=42\n' "$last" ;;
  list-units) echo '[{"unit":"cron.service","load":"loaded","active":"active","sub":"running"}]' ;;
  --no-pager) if [ "$3" = broken ]; then echo "Failed to $2 broken.service: Unit broken.service not found." >&2; exit 5; fi ;;
esac
)SH";

// The first line of the answer is not JSON, so the reader has to pass over it to reach the entry.
// No working directory or user id is logged here, so a logged block holds the arguments alone.
const char* FAKE_JOURNALCTL = R"SH(#!/bin/sh
{ for a in "$@"; do printf '%s\n' "$a"; done; echo; } >> @CALLS@
echo '-- Journal begins --'
echo '{"__REALTIME_TIMESTAMP":"1700000000000000","PRIORITY":"6","_PID":"7","MESSAGE":"started"}'
)SH";

// Fixture that joins the shared sshd to a daemon run for each test, with one saved profile named
// web. A command goes from quorvadm through the daemon and sshd to a fake, whose log in the test
// user's home is then read back with calls().
class RemoteOps : public DaemonHome {
protected:
    void SetUp() override {
        // If SetUp ends here, sshd is still null, which is what TearDown tests before it touches
        // anything that belongs to the server.
        QUORVANE_REQUIRE_SSHD();
        sshd = &SshdFixture::shared();
        DaemonHome::SetUp();
        const fs::path bin = sshd->home() / "fakebin";
        fs::create_directories(bin);
        for (const auto& [name, text] : {std::pair{"docker", FAKE_DOCKER}, std::pair{"systemctl", FAKE_SYSTEMCTL},
                                         std::pair{"journalctl", FAKE_JOURNALCTL}}) {
            // Each script holds the marker once, and 7 is its length. The path is shell-quoted
            // because it lands in a redirection, where a space or quote in it would otherwise
            // break the script.
            std::string script = text;
            script.replace(script.find("@CALLS@"), 7, shell_quote(calls_file().string()));
            atomic_replace(bin / name, script, 0755);
        }
        ::chmod(bin.c_str(), 0755);
        fs::create_directories(sshd->home() / ".ssh");
        // sshd reads this file only where PermitUserEnvironment is on, so the shared server must
        // allow it. The system directories stay at the end of PATH because the fakes themselves
        // call tools such as id, head and tr.
        atomic_replace(sshd->home() / ".ssh" / "environment", "PATH=" + bin.string() + ":/usr/bin:/bin\n", 0644);
        // sudo keeps the fakes first too.
        const std::string rule = sshd->user() + "_fakepath";
        // sudo replaces PATH with its secure_path, so the environment file alone would not carry
        // the fakes into the --sudo runs. The rule is limited to the test user by the
        // Defaults:user form.
        quorvane::testing::install_sudo_rule(
            quorvane::testing::SUDOERS_DIR, rule,
            "Defaults:" + sshd->user() + " secure_path=\"" + bin.string() + ":/usr/bin:/bin\"\n");
        // Set after the rule is installed, so an empty path tells TearDown that there is no rule
        // to retire.
        sudo_rule_ = quorvane::testing::SUDOERS_DIR / rule;
        // The server's home is shared between tests, so a log left by an earlier one would show up
        // as extra calls in this one.
        fs::remove(calls_file());
        start_daemon();
        // The sudo password is the login password of the same account; the session needs it to
        // answer the prompt in the --sudo tests.
        inventory::add_server({.name = "web", .host = sshd->host(), .port = sshd->port(), .username = sshd->user(),
                               .password = sshd->password(), .sudo_password = sshd->password()});
    }
    // This must cope with a SetUp that stopped early: the rule path may be empty and sshd null.
    // Removing the environment file keeps the fakes out of later sessions on the shared server,
    // and the error code keeps a missing file or an empty path from throwing.
    void TearDown() override {
        std::error_code ec;
        if (!sudo_rule_.empty()) quorvane::testing::retire_sudo_rule(sudo_rule_);
        fs::remove(sshd ? sshd->home() / ".ssh" / "environment" : fs::path(), ec);
        if (sshd) DaemonHome::TearDown();
    }

    fs::path calls_file() const { return sshd->home() / "calls"; }
    // The argument lists the fakes were called with, one block per call.
    std::vector<std::vector<std::string>> calls() {
        // Parsing begins with one open block; a blank line closes it and opens the next. So "ps",
        // "cwd=/h" and a blank line give {ps, cwd=/h} and an empty block. The loop counts on every
        // line ending in a newline, as the fakes write them, and an empty argument would read as
        // the end of a block.
        std::vector<std::vector<std::string>> out(1);
        std::string text = read_file_if_exists(calls_file()).value_or("");
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            start = end + 1;
            if (line.empty()) {
                out.emplace_back();
            } else {
                out.back().push_back(line);
            }
        }
        // Drops the block opened by the last blank line. With no log file, the single starting
        // block goes and the result is empty, which is how a test shows that nothing ran.
        out.pop_back();
        // Removing the log makes each call return just what ran since the one before, so tests
        // also use it to discard calls they do not check. It also matters after a --sudo run,
        // since a log created by root could not be appended to by the test user.
        fs::remove(calls_file());
        return out;
    }

    // Runs quorvadm and checks the whole contract of its JSON output: the exit code, nothing on
    // standard error, ASCII bytes and text that parses. These checks do not stop the test; after a
    // parse failure the caller goes on with a null value.
    Json run_json(const std::vector<std::string>& args, int code) {
        ProcessResult r = quorvadm(args);
        EXPECT_EQ(r.exit_code, code) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative
        // and pass the comparison.
        for (unsigned char c : r.out) EXPECT_LT(c, 0x80) << "ASCII only";
        try {
            return parse_json(r.out);
        } catch (const std::exception&) {
            ADD_FAILURE() << "not JSON: " << r.out;
            return Json();
        }
    }

    // Points to the shared server, which this fixture does not own; null until SetUp has got past
    // the sshd requirement.
    SshdFixture* sshd = nullptr;
    fs::path sudo_rule_;
};

TEST_F(RemoteOps, DockerActionsRunTheirCommandsOnTheServer) {
    Json ps = run_json({"docker", "ps", "--server", "web", "--client-id", "agent"}, 0);
    // The banner line is dropped and the two JSON lines become the containers, so count is 2. The
    // wire form escapes the accented letter, as run_json checks; parsing and dumping it again
    // gives the letter itself. Comparing the dump fixes the order of the keys too.
    EXPECT_EQ(ps.dump(),
              R"({"success":true,"action":"ps","server":"web","all":false,"count":2,"containers":[)"
              R"({"ID":"a1","Names":"web","State":"running"},{"ID":"b2","Names":"café","State":"exited"}]})");
    const std::string home = "cwd=" + sshd->home().string();
    // The format string has braces and a space, so finding it as one logged argument shows that it
    // was quoted for the remote shell.
    EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"ps", "--no-trunc", "--format", "{{json .}}", home}}));

    // The default profile stands in for a missing or empty --server.
    write_state("config.json", R"({"default_server": "web"})");
    Json inspected = run_json({"docker", "inspect", "web", "--server", ""}, 0);
    EXPECT_EQ(inspected["server"], "web");
    EXPECT_EQ(inspected["details"]["State"]["Running"], true);
    calls();

    // With no --server at all, the default profile is used here too. The text the fake wrote to
    // its standard error becomes the error field.
    Json failed = run_json({"docker", "restart", "db"}, 1);
    EXPECT_EQ(failed.dump(), R"({"success":false,"action":"restart","server":"web","container":"db","exit_code":1,)"
                             R"("error":"Error response from daemon: No such container: db"})");
    calls();

    // Output too large for one reply stops the command and says so.
    Json flooded = run_json({"docker", "restart", "flood"}, 1);
    EXPECT_EQ(flooded["success"], false);
    // The fake would write 80,000,000 bytes, well over 32 MiB (33,554,432 bytes), so the limit is
    // reached while output is still coming.
    EXPECT_EQ(flooded["error"], "Command output exceeded the collected-mode limit of 32 MiB; the command was stopped. "
                                "Realtime mode streams output of any size.");
    calls();

    // A name that could reach a shell is refused before anything runs.
    Json refused = run_json({"docker", "stop", "web;id"}, 1);
    EXPECT_EQ(refused["error"], "Invalid container name: web;id");
    EXPECT_TRUE(calls().empty());

    // The compose directory reaches the remote shell as one quoted operand.
    const fs::path project = sshd->home() / "my app's dir";
    // The name has both a space and an apostrophe, so neither a bare path nor simple single quotes
    // around it would reach the right directory. The mode set next lets the test user enter it.
    fs::create_directories(project);
    ::chmod(project.c_str(), 0755);
    Json services = run_json({"docker", "compose-ps", "--path", project.string()}, 0);
    EXPECT_EQ(services["services"][0]["Service"], "api");
    // The logged working directory is the evidence that the path arrived whole, since it is not
    // among the arguments of docker itself.
    EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"compose", "--ansi", "never", "ps", "--all", "--format",
                                                               "json", "cwd=" + project.string()}}));
    // --sudo: what the record shows is the tool's own output, without the
    // echo of the sudo prompt that the session answered.
    Json up = run_json({"docker", "compose-up", "--path", project.string(), "--sudo"}, 0);
    EXPECT_EQ(up["success"], true) << up.dump();
    EXPECT_EQ(up["output"], R"({"Service":"api","State":"running"})");
    // The directory change holds under sudo as well: the fake still reports the project directory.
    EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{
                           {"compose", "--ansi", "never", "up", "--detach", "cwd=" + project.string()}}));
    Json restarted = run_json({"docker", "restart", "web", "--sudo"}, 0);
    EXPECT_EQ(restarted["output"], "web");
    Json refused_root = run_json({"docker", "stop", "db", "--sudo"}, 1);
    EXPECT_EQ(refused_root["error"], "Error response from daemon: No such container: db");
    calls();
}

TEST_F(RemoteOps, ServiceActionsRunTheirCommandsOnTheServer) {
    Json status = run_json({"service", "status", "nginx", "--server", "web"}, 0);
    // The key=value lines printed by the fake become fields of the status object.
    EXPECT_EQ(status["status"]["Id"], "nginx.service");
    EXPECT_EQ(status["active"], true);
    calls();

    // --sudo: the session answers sudo's prompt, and the fake runs as root.
    Json started = run_json({"service", "restart", "my app", "--server", "web", "--sudo"}, 0);
    EXPECT_EQ(started["success"], true) << started.dump();
    EXPECT_EQ(started["output"], "");  // systemctl printed nothing; the prompt's echo is no output
    // The name with a space stays one argument through both the remote shell and sudo.
    EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"--no-pager", "restart", "my app", "uid=0"}}));

    Json failed = run_json({"service", "stop", "broken", "--server", "web"}, 1);
    // The status of the remote command, 5, is kept in the record, while quorvadm itself ends with
    // 1 for a failed action.
    EXPECT_EQ(failed["exit_code"], 5);
    EXPECT_EQ(failed["error"], "Failed to stop broken.service: Unit broken.service not found.");
    calls();

    Json list = run_json({"service", "list", "--server", "web"}, 0);
    EXPECT_EQ(list["services"][0]["unit"], "cron.service");
    calls();

    // A request for 0 lines reaches journalctl as 50, while 200 passes unchanged. Reading the log
    // inside the loop clears it, so each round compares one call.
    for (const auto& [lines, passed] : {std::pair{"0", "50"}, std::pair{"200", "200"}}) {
        Json logs =
            run_json({"service", "logs", "nginx", "--server", "web", "--lines", lines, "--since", "1 hour ago"}, 0);
        // The first entry is the JSON line, so the "-- Journal begins --" line before it was
        // skipped.
        EXPECT_EQ(logs["entries"][0]["message"], "started");
        EXPECT_EQ(calls(),
                  (std::vector<std::vector<std::string>>{{"--no-pager", "--output=json", "--unit=nginx",
                                                          std::string("--lines=") + passed, "--since=1 hour ago"}}));
    }
}

TEST_F(RemoteOps, RecordingsOfTheDaemonAreListedReplayedAndGuarded) {
    // No recordings directory configured: nothing is recorded.
    run_json({"docker", "stats", "--server", "web"}, 0);
    ProcessResult r = quorvadm({"recording", "list"});
    EXPECT_EQ(r.out, "No recordings found in " + (config::CONFIG_DIR() / "recordings").string() + "\n");

    const fs::path dir = root_ / "recs";
    // The daemon is already running, so this also shows that the setting takes effect without a
    // restart. The directory does not exist yet; recording creates it.
    write_state("config.json", R"({"recording_dir": ")" + dir.string() + R"("})");
    run_json({"docker", "stats", "--server", "web", "--client-id", "rec-agent"}, 0);
    r = quorvadm({"recording", "list"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(r.out.starts_with("Recordings (1):\n  ")) << r.out;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    // An assertion that stops the test, because the steps below use the first file.
    ASSERT_EQ(files.size(), 1u);
    const std::string file = files[0].string();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Recordings hold command output, so the directory and the file are open to their owner alone.
    // The mask leaves out the file type bits that stat returns with the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Commands run on a terminal, so lines end in CR LF.
    const std::string shown = "{\"Name\":\"web\",\"CPUPerc\":\"0.50%\"}\r\n";
    r = quorvadm({"recording", "replay", file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A plain replay gives back the recorded bytes unchanged, with no header or times around them.
    EXPECT_EQ(r.out, shown);
    EXPECT_EQ(r.err, "");
    r = quorvadm({"recording", "replay", file, "--text-only"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("# server: web  client: rec-agent"), std::string::npos) << r.out;
    // In this view the carriage return is written out as a backslash and an r, and the line feed
    // ends the line.
    EXPECT_NE(r.out.find("] {\"Name\":\"web\",\"CPUPerc\":\"0.50%\"}\\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] # exit code: 0\n"), std::string::npos) << r.out;
    r = quorvadm({"recording", "replay", file, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The first line of the JSON form is the header; its command is the text sent to the remote
    // shell, with the format already quoted.
    const Json header = parse_json(r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ(header["command"], "docker stats --no-stream --no-trunc --format '{{json .}}'");

    // One byte changed: refused.
    std::string text = read_file(file);
    // 0.50% becomes 9.50%: the length and the JSON stay valid, so the refusal comes from the
    // integrity check and not from parsing. Standard output must stay empty, so no part of a
    // changed recording is shown.
    text[text.find("0.50%")] = '9';
    atomic_replace(file, text, 0600);
    r = quorvadm({"recording", "replay", file});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Recording integrity check failed for " + file +
                         ": it was modified or written with another key.\n");
}

TEST_F(RemoteOps, WithoutTheDaemonTheCommandsEndWithStatusThree) {
    // A missing subcommand is a usage error and gives 1 even with the daemon running; 3 is kept
    // for a daemon that cannot be reached.
    ProcessResult r = quorvadm({"docker"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "Error: docker subcommand required (ps, inspect, restart, stop, start, stats, compose-ps, compose-up, "
              "compose-down).\n");
    r = quorvadm({"service"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "Error: service subcommand required (status, start, stop, restart, enable, disable, list, logs).\n");

    ASSERT_EQ(quorvadm({"stop-daemon"}).exit_code, 0);
    // The process may outlive the stop command briefly, so the test waits until no pid is reported
    // before it checks for a missing daemon.
    ASSERT_TRUE(testing::eventually([&] { return !current_pid(); }));
    r = quorvadm({"service", "list"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "");
    // The secret is read before the socket is tried, and it is gone once the daemon has stopped,
    // so this is the first error met.
    EXPECT_EQ(r.err, "Error: Cannot read IPC authentication secret from " +
                         (config::CONFIG_DIR() / "ipc_secret").string() +
                             ". Is the daemon running? Start it with: quorvadm start-daemon\n");
    // Any content will do: with a secret to read, the command gets as far as the socket and fails
    // there instead, with the same exit code.
    write_state("ipc_secret", "abc");
    r = quorvadm({"docker", "ps"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Cannot connect to daemon at socket " + (config::CONFIG_DIR() / "daemon.sock").string() +
                         ".\nStart it first with: quorvadm start-daemon\n");
}

}  // namespace
}  // namespace quorvane::quorvadm
