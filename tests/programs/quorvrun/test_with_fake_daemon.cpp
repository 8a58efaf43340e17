// The real quorvrun binary against the scripted fake daemon: the requests of
// every mode with their members in order, every reply kind as quorvrun reads
// it, lost connections at each step, and the fleet report with its status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "fake_daemon.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/base/shell.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/fleet_sets/fleet_sets.hpp"
#include "quorvane/inventory/servers.hpp"
#include "quorvane/version/version.hpp"
#include "quorvrun.hpp"
#include "remote_line.hpp"
#include "test_home.hpp"

// Runs the built quorvrun binary as a child process against FakeDaemon, a scripted daemon living
// in the test process, and compares exit status, both output streams and the requests the daemon
// recorded. A test puts profiles, groups or config.json under the config directory, creates the
// daemon, scripts replies per request type with on(), starts quorvrun and then reads the requests
// back. Program and daemon meet through the socket and secret in that directory, so the daemon
// must stand before the program starts. Tests that need the child's pid or their own descriptors
// spawn it directly instead of through the quorvrun() helper.
extern char** environ;

namespace quorvane::quorvrun {
namespace {

using testing::FakeAnswer;
using testing::FakeDaemon;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Blocks until the program ends and gives both streams and the status together. The 30 seconds
// bound a hanging run, so a test about time-outs must finish well below that. Scripted handlers
// run while this call waits, on the daemon's side of the test process.
ProcessResult quorvrun(std::vector<std::string> args) {
    args.insert(args.begin(), QUORVRUN_PATH);
    return run_process(args, {.timeout = std::chrono::seconds(30), .cwd = quorvane::testing::test_home().string()});
}

// The exec requests' members, in order, without the values.
std::vector<std::string> keys_of(const Json& message) {
    // The order means something only because Json is ordered_json here, which keeps members as
    // they were received. With plain nlohmann::json the keys would come back sorted and the order
    // checks below would compare nothing useful.
    std::vector<std::string> keys;
    for (auto it = message.begin(); it != message.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Filters the recorded requests by connection number, keeping their order. The tests count from 0,
// the connection that carries the ping. A message without a type shows as an empty string, and a
// number that was not used gives an empty list.
std::vector<std::string> types_on(const FakeDaemon& fake, int connection) {
    std::vector<std::string> types;
    for (const auto& r : fake.requests())
        if (r.connection == connection) types.push_back(r.message.value("type", ""));
    return types;
}

// Base of the tests here. Profiles, groups, config.json and the secret all live in one config
// directory, so removing it after each test keeps one test's stores from deciding another's server
// choice.
class FakeRun : public ::testing::Test {
protected:
    void TearDown() override {
        // The error_code overload does not throw, so a test that never created the directory or
        // already lost it still tears down quietly.
        std::error_code ec;
        fs::remove_all(config::CONFIG_DIR(), ec);
    }
    static void write_config(const std::string& text) {
        // An ofstream creates a file but not its directory, so the directory has to exist first.
        // Opening truncates, so a second call replaces the former configuration whole.
        config::ensure_config_dir();
        std::ofstream(config::CONFIG_DIR() / "config.json") << text;
    }
};

// The member order of an exec request without streaming. A streaming request has one more member,
// which the test below inserts by index, so a change of order here must be carried over to that
// index.
const std::vector<std::string> EXEC_KEYS{"type",     "auth",    "command",      "client_id",
                                         "server",   "realtime", "timeout",     "sudo_password"};

TEST_F(FakeRun, EachRunnerSendsPingThenItsExecRequestOnOneConnection) {
    struct Case {
        std::vector<std::string> options;
        // Json rather than bool or int, because null is a value of its own in these columns: no -P
        // sends null while -P with an empty word sends an empty string, and --no-timeout sends
        // null even when -t 9 follows it.
        Json realtime;
        bool stream;
        Json timeout;
        Json sudo;
    } cases[] = {
        {{}, true, false, nullptr, nullptr},
        {{"-o", "aggregated", "-t", "30"}, false, false, 30, nullptr},
        {{"-f", "-o", "aggregated", "--no-timeout", "-t", "9"}, true, true, nullptr, nullptr},
        {{"-P", ""}, true, false, nullptr, ""},
        {{"-P", "pw", "--no-timeout"}, true, false, nullptr, "pw"},
    };
    for (const auto& c : cases) {
        FakeDaemon fake;
        fake.on("exec", FakeAnswer{{FakeDaemon::done(0)}});
        std::vector<std::string> args{"echo 'hi' | wc -c", "--client-id", "agent-1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessResult r = quorvrun(args);
        SCOPED_TRACE(::testing::PrintToString(c.options));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Exactly one ping before the command, both on connection 0. Together with the connection
        // count this shows that the runner does not open a second connection for the command.
        EXPECT_EQ(types_on(fake, 0), (std::vector<std::string>{"ping", "exec"}));
        EXPECT_EQ(fake.connections(), 1);
        EXPECT_EQ(fake.requests_of("ping")[0].dump(), R"({"type":"ping"})") << "the ping carries no secret";
        Json exec = fake.requests_of("exec").at(0);
        std::vector<std::string> keys = EXEC_KEYS;
        // Indexes count from 0: type, auth, command, client_id, server, realtime, timeout.
        // Inserting at 6 therefore puts stream between realtime and timeout. It is expected only
        // with -f; otherwise the member must be absent, not false.
        if (c.stream) keys.insert(keys.begin() + 6, "stream");
        EXPECT_EQ(keys_of(exec), keys);
        EXPECT_EQ(exec["auth"], fake.secret());
        EXPECT_EQ(exec["command"], "echo 'hi' | wc -c");
        EXPECT_EQ(exec["client_id"], "agent-1");
        EXPECT_EQ(exec["server"], "");
        EXPECT_EQ(exec["realtime"], c.realtime);
        if (c.stream) {
            EXPECT_EQ(exec["stream"], true);
        }
        EXPECT_EQ(exec["timeout"], c.timeout);
        EXPECT_EQ(exec["sudo_password"], c.sudo);
    }
}

TEST_F(FakeRun, RepliesAreReadAsTheReplyTableSays) {
    using R = FakeDaemon;
    // These replies lack members that a usual reply has, or carry odd values. The expected texts
    // show the defaults: a missing or null exit code is 0, a bare warning has an empty text, and a
    // bare error reads "Unknown error".
    Json no_code = R::of_type("done");
    Json null_code = R::done(nullptr);
    Json no_data = R::of_type("output");
    Json bare_warning = R::of_type("warning");
    Json bare_error = R::of_type("error");
    // The stream name is matched exactly, so upper-case STDERR is not standard error and its text
    // "O" is expected on standard output, as is "N" from the reply whose stream member is erased.
    Json odd_stream = R::output("O", "STDERR");
    Json no_stream = R::output("N");
    no_stream.erase("stream");
    Json warn = R::of_type("warning");
    warn["message"] = "slow link";
    Json reconnected = R::of_type("reconnected");
    reconnected["host"] = "h";
    // One script of replies and what must come of it. In the aggregated row, chunks 1 and 3 are
    // joined to "13" and chunk 2 waits for done, while the warning is written when it arrives.
    // Standard error is therefore the warning line followed by 2, although the warning came before
    // chunk 2 only by one reply.
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::vector<Json> replies;
        std::string out, err;
        int status;
    } cases[] = {
        {"realtime relays chunks in order", {},
         {R::output("a"), R::output("e1", "stderr"), warn, R::output("b"), reconnected, R::done(3)},
         "ab", "e1Warning: slow link\nNotice: SSH connection was restored after disconnect.\n", 3},
        {"done without or with a null exit code is 0", {}, {no_code}, "", "", 0},
        {"null exit code", {}, {null_code}, "", "", 0},
        {"127 passes through", {}, {R::done(127)}, "", "", 127},
        {"an odd or absent stream is stdout; no data writes nothing", {},
         {odd_stream, no_stream, no_data, R::done(0)}, "ON", "", 0},
        {"result texts unchanged; empty stdout writes nothing", {}, {R::result("", "only err", 5)}, "", "only err", 5},
        {"result after output adds its own texts", {}, {R::output("x"), R::result("y", "", 0)}, "xy", "", 0},
        {"unknown kinds are ignored", {}, {R::of_type("pong"), R::of_type("transfer_progress"), Json::object(), R::done(0)},
         "", "", 0},
        {"bare warning and bare error", {}, {bare_warning, bare_error}, "", "Warning: \nError: Unknown error\n", 2},
        {"TIMEOUT code", {}, {R::output("x"), R::error("Command timed out", "TIMEOUT")}, "x",
         "Error: Command timed out\n", 124},
        {"timeout reason", {}, {R::error("late", "EXEC_FAILED", "timeout")}, "", "Error: late\n", 124},
        {"lower-case code is no time-out", {}, {R::error("odd", "timeout")}, "", "Error: odd\n", 2},
        {"aggregated joins stdout, then stderr, at done", {"-o", "aggregated"},
         {R::output("1"), warn, R::output("2", "stderr"), R::output("3"), R::done(0)}, "13",
         "Warning: slow link\n2", 0},
        {"aggregated drops its chunks on an error", {"-o", "aggregated"},
         {R::output("1"), R::error("boom")}, "", "Error: boom\n", 2},
        {"aggregated with result writes only the result", {"-o", "aggregated"},
         {R::output("lost"), R::result("kept", "", 1)}, "kept", "", 1},
        {"follow reads like realtime", {"-f"}, {R::output("line\n"), R::done(0)}, "line\n", "", 0},
    };
    for (const auto& c : cases) {
        // A new daemon for each row, so neither scripts nor recorded requests carry over from the
        // row before.
        FakeDaemon fake;
        fake.on("exec", FakeAnswer{c.replies});
        std::vector<std::string> args{"cmd", "--client-id", "t"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessResult r = quorvrun(args);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // An error reply ends with 2, except for a time-out, which gives 124. It is known by the
        // code TIMEOUT in capitals or by the reason timeout; the code in lower case stays an
        // ordinary error.
        EXPECT_EQ(r.exit_code, c.status) << c.name;
    }
}

TEST_F(FakeRun, LostConnectionsAtEachStepEndWithTheirMessage) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
        // The request type at which the daemon drops the connection. The messages for a loss
        // during a command start with a line feed, so that they begin on a line of their own after
        // partial output; the ping and connect messages do not.
        std::string hang_on;
        std::string err;
        int status;
        bool command_sent;  // whether an exec request reached the daemon before the loss
    } cases[] = {
        {"ping", {}, "ping", "Error: Daemon did not respond to ping.\n", 2, false},
        {"connect", {"--connect"}, "connect", "Error: No response from daemon after connect request.\n", 2, false},
        {"realtime", {}, "exec", "\nError: Connection to daemon lost during command execution.\n", 2, true},
        {"aggregated", {"-o", "aggregated"}, "exec", "\nError: Connection to daemon lost during command execution.\n",
         2, true},
        {"streaming", {"--follow"}, "exec", "\nError: Connection to daemon lost during streaming.\n", 2, true},
        {"script upload", {"--script"}, "upload", "\nError: Connection to daemon lost during command execution.\n", 2,
         false},
    };
    for (const auto& c : cases) {
        FakeDaemon fake;
        // The true after the replies makes the daemon hang up once they are sent. Exec is scripted
        // in every row, so a row expecting no exec request shows that the program stopped earlier,
        // not that the daemon had no answer.
        fake.on("exec", FakeAnswer{{FakeDaemon::output("partial")}, true});
        fake.on(c.hang_on, FakeAnswer{{}, true});
        std::vector<std::string> args{"cmd", "--client-id", "t"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessResult r = quorvrun(args);
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.exit_code, c.status) << c.name;
        EXPECT_EQ(!fake.requests_of("exec").empty(), c.command_sent) << c.name;
    }
}

TEST_F(FakeRun, ConnectFailuresAndUnknownNamesComeAfterThePing) {
    {
        FakeDaemon fake;
        fake.on("connect", FakeAnswer{{FakeDaemon::error("auth failed")}});
        // The daemon's own error text is passed on and the status is 2. A name that is not found,
        // further down, gives 1 instead, so a caller can tell a wrong name from a failed
        // connection.
        ProcessResult r = quorvrun({"cmd", "--client-id", "t", "--connect"});
        EXPECT_EQ(r.err, "Error: auth failed\n");
        EXPECT_EQ(r.exit_code, 2);
    }
    {
        FakeDaemon fake;
        fake.on("connect", FakeAnswer{{FakeDaemon::of_type("pong")}});
        ProcessResult r = quorvrun({"cmd", "--client-id", "t", "--connect"});
        EXPECT_EQ(r.err, "Error: Unexpected response type 'pong' after connect.\n");
        EXPECT_EQ(r.exit_code, 2);
    }
    {
        FakeDaemon fake;
        ProcessResult r = quorvrun({"cmd", "--client-id", "t", "--server", "nosuch"});
        EXPECT_EQ(r.err,
                  "Error: Server profile 'nosuch' not found. List the saved profiles with: quorvadm server list\n");
        EXPECT_EQ(r.exit_code, 1);
        // The profile is looked up after the ping and before any connect request: the daemon sees
        // the ping and nothing else.
        EXPECT_EQ(types_on(fake, 0), std::vector<std::string>{"ping"});
    }
    {
        // A default named in config.json is a file's text: shown escaped.
        write_config(R"({"default_server": "x\u001b]0;t\u0007\nError: y\u202e"})");
        // The stored name holds an escape, a bell, a line feed and a direction override. Each must
        // come out as visible text, with the line feed written as backslash n, so that the second
        // "Error:" cannot start a line of its own.
        FakeDaemon fake;
        ProcessResult r = quorvrun({"cmd", "--client-id", "t", "--connect"});
        // Takes the hostile default away again right after the run, so that it cannot decide the
        // server in the blocks below.
        write_config("{}");
        EXPECT_EQ(r.err, "Error: Server profile 'x\\x1b]0;t\\x07\\nError: y\\u202e' not found. List the saved profiles "
                         "with: quorvadm server list\n");
        EXPECT_EQ(r.exit_code, 1);
    }
    {
        FakeDaemon fake;
        ProcessResult r = quorvrun({"cmd", "--client-id", "t", "--group", "nosuch"});
        EXPECT_EQ(r.err, "Error: Server group 'nosuch' not found.\n");
        EXPECT_EQ(r.exit_code, 1);
    }
    // With no daemon, the same invocations end with 3 before any name is looked at.
    for (const auto& extra : {"--server", "--group"}) {
        // The daemons of the blocks above are gone with their scopes. The unknown name is still
        // given, but the missing secret must be reported first, with 3 rather than the 1 of an
        // unknown name.
        ProcessResult r = quorvrun({"cmd", "--client-id", "t", extra, "nosuch"});
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_NE(r.err.find("Error: Cannot read IPC authentication secret from "), std::string::npos) << r.err;
    }
    {
        // A secret but nothing listening.
        config::ensure_config_dir();
        // With a secret present the program gets one step further and fails at the socket instead.
        // This separates the two causes that share status 3.
        std::ofstream(config::CONFIG_DIR() / "ipc_secret") << "s";
        ProcessResult r = quorvrun({"cmd", "--client-id", "t"});
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(r.err, "Error: Cannot connect to daemon at socket " + (config::CONFIG_DIR() / "daemon.sock").string() +
                             ".\nStart it first with: quorvadm start-daemon\n");
    }
}

// -t bounds the connect step too: the request carries what is left of it, a
// time-out there ends the call as any time-out does, and a daemon that does
// not know the bound gets the request again without it.
TEST_F(FakeRun, TheConnectStepCarriesTheCallsTimeOutAndEndsItWith124) {
    {
        FakeDaemon fake;
        fake.on("connect", FakeAnswer{{FakeDaemon::error("The link to h stopped answering; nothing ran.", "TIMEOUT")}});
        ProcessResult r = quorvrun({"cmd", "--client-id", "t", "--connect", "-t", "5"});
        EXPECT_EQ(r.err, "Error: The link to h stopped answering; nothing ran.\n");
        EXPECT_EQ(r.exit_code, 124);
        EXPECT_TRUE(fake.requests_of("exec").empty());
        const Json connect = fake.requests_of("connect").at(0);
        // An assertion that stops the test, because the lines after it read the member. Its value
        // is checked as a range, since part of the 5 seconds is already spent when the request is
        // built.
        ASSERT_TRUE(connect.contains("timeout")) << connect.dump();
        EXPECT_GT(connect["timeout"].get<double>(), 0.0);
        EXPECT_LE(connect["timeout"].get<double>(), 5.0);
        EXPECT_FALSE(connect.contains("reconnect_wait"));
    }
    {
        // The command gets what the connect step left, to the millisecond:
        // rounded up to whole seconds, the call would outlast -t.
        FakeDaemon fake;
        // The last member delays the reply by 1500 ms. Of -t 3 at most 3 - 1.5 = 1.5 seconds can
        // then be left for the command, and a value rounded up to 2 would break the upper bound
        // below.
        fake.on("connect", FakeAnswer{{FakeDaemon::of_type("connected")}, false, std::chrono::milliseconds(1500)});
        fake.on("exec", FakeAnswer{{FakeDaemon::done(0)}});
        ProcessResult r = quorvrun({"cmd", "--client-id", "t", "--connect", "-t", "3"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const Json exec = fake.requests_of("exec").at(0);
        EXPECT_GT(exec["timeout"].get<double>(), 0.0);
        EXPECT_LE(exec["timeout"].get<double>(), 1.5);
    }
    {
        FakeDaemon fake;
        fake.on("connect", FakeAnswer{{FakeDaemon::of_type("connected")}});
        fake.on("exec", FakeAnswer{{FakeDaemon::done(0)}});
        ProcessResult r = quorvrun({"cmd", "--client-id", "t", "--connect"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Without -t the member must be missing altogether, not null, unlike the timeout of an
        // exec request, which is null when there is no bound.
        EXPECT_FALSE(fake.requests_of("connect").at(0).contains("timeout"));
    }
    {
        FakeDaemon fake;
        // Stands for a daemon that refuses members it does not know. Any connect request with a
        // timeout gets the validation error, and one without it succeeds, so the run can end with
        // 0 only if the program asks again without the bound.
        fake.on("connect", [](const Json& request) {
            if (request.contains("timeout"))
                return FakeAnswer{{FakeDaemon::error("1 validation error for ConnectRequest\n'timeout': Extra inputs "
                                                     "are not permitted")}};
            return FakeAnswer{{FakeDaemon::of_type("connected")}};
        });
        fake.on("exec", FakeAnswer{{FakeDaemon::done(0)}});
        ProcessResult r = quorvrun({"cmd", "--client-id", "t", "--connect", "-t", "5"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        ASSERT_EQ(fake.requests_of("connect").size(), 2u);
        EXPECT_FALSE(fake.requests_of("connect").at(1).contains("timeout"));
        // The second connect request goes over the same connection, and the ping is not repeated
        // before it.
        EXPECT_EQ(types_on(fake, 0), (std::vector<std::string>{"ping", "connect", "connect", "exec"}));
    }
}

TEST_F(FakeRun, ServerChoiceDecidesTheConnectRequestAndTheExecServer) {
    // This profile has a login password but no sudo password, the next one a sudo password but no
    // login password. The pair lets the rows below tell which of the two a request took.
    inventory::add_server({.name = "web1", .host = "10.0.0.5", .port = 2222, .username = "deploy",
                           .password = "login-pw"});
    inventory::add_server({.name = "d", .host = "10.0.0.6", .port = 22, .username = "ops",
                           .sudo_password = "profile-sudo"});
    struct Case {
        std::string config;
        std::vector<std::string> options;
        std::vector<std::string> types;
        std::string exec_server;
        // The sudo password an exec request must carry. The rows fix the precedence: -P, even when
        // empty, then a non-empty one from the connection section, then the profile's, then the
        // profile's login password. So web1 gives login-pw, and d gives conf-sudo when configured
        // and profile-sudo otherwise. A default server without a connect step sends null.
        Json sudo;
    } cases[] = {
        {"{}", {"--server", "web1"}, {"ping", "connect", "exec"}, "web1", "login-pw"},
        {"{}", {"--server", "web1", "-P", ""}, {"ping", "connect", "exec"}, "web1", ""},
        {R"({"default_server": "d"})", {"--connect"}, {"ping", "connect", "exec"}, "d", "profile-sudo"},
        {R"({"default_server": "d"})", {}, {"ping", "exec"}, "d", nullptr},
        // A configured empty sudo password is none: the profile's still counts.
        {R"({"connection": {"host": "h", "username": "u", "sudo_password": ""}})", {"--connect"},
         {"ping", "connect", "exec"}, "", nullptr},
        {R"({"default_server": "d", "connection": {"sudo_password": ""}})", {"--connect"},
         {"ping", "connect", "exec"}, "d", "profile-sudo"},
        {R"({"default_server": "d", "connection": {"sudo_password": "conf-sudo"}})", {"--connect"},
         {"ping", "connect", "exec"}, "d", "conf-sudo"},
    };
    for (const auto& c : cases) {
        write_config(c.config);
        FakeDaemon fake;
        fake.on("exec", FakeAnswer{{FakeDaemon::done(0)}});
        std::vector<std::string> args{"cmd", "--client-id", "t"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessResult r = quorvrun(args);
        SCOPED_TRACE(c.config + " " + ::testing::PrintToString(c.options));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(types_on(fake, 0), c.types);
        const Json exec = fake.requests_of("exec").at(0);
        EXPECT_EQ(exec["server"], c.exec_server);
        EXPECT_EQ(exec["sudo_password"], c.sudo);
        // Three types mean that the row has a connect step. A plain run with only a default server
        // sends ping and exec, so there is no connect request to look at.
        if (c.types.size() == 3) {
            const Json connect = fake.requests_of("connect").at(0);
            EXPECT_EQ(keys_of(connect), (std::vector<std::string>{"type", "auth", "client_id", "server", "host", "port",
                                                                  "username", "password", "hostkey_fingerprint",
                                                                  "identity_file", "sudo_password"}));
            EXPECT_EQ(connect["auth"], fake.secret());
            EXPECT_EQ(connect["client_id"], "t");
            EXPECT_NE(r.err.find("Connected to "), std::string::npos);
            EXPECT_EQ(r.out.find("Connected to "), std::string::npos);
        }
    }
    // The profile's connect line names it, on standard error: standard output is the command's.
    FakeDaemon fake;
    fake.on("exec", FakeAnswer{{FakeDaemon::done(0)}});
    write_config("{}");
    ProcessResult r = quorvrun({"cmd", "--client-id", "t", "--server", "web1"});
    // No connect reply is scripted here, so the line is built from the fake's own default answer,
    // which is where the key text comes from.
    EXPECT_EQ(r.err, "Connected to 10.0.0.5:2222 as deploy (server: web1). Server key: SHA256:fakefakefake\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(FakeRun, DaemonOptionsSendEveryConnectionToThatEndpoint) {
    // Listens on TCP instead of the socket in the config directory, on a port the test learns from
    // port(). Script mode is used because it opens connections beyond the first, and each of them
    // has to follow the override.
    FakeDaemon fake({.tcp = true});
    fake.on("exec", FakeAnswer{{FakeDaemon::done(0)}});
    fake.on("upload", [](const Json&) {
        // The script is run only after an upload reported as verified. Without this member the run
        // would stop after the upload and the connection count would fall short.
        Json done = FakeDaemon::of_type("transfer_complete");
        done["verified"] = true;
        return FakeAnswer{{done}};
    });
    ProcessResult r = quorvrun({"cmd", "--client-id", "t", "-s", "--daemon-port", std::to_string(fake.port())});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "Connecting to daemon at 127.0.0.1:" + std::to_string(fake.port()) + "\n");
    EXPECT_EQ(fake.connections(), 3) << "upload, run and clean-up all reach the override";
}

TEST_F(FakeRun, StartUpWarningsReachStandardErrorAsBareLines) {
    FakeDaemon fake;
    fake.on("exec", FakeAnswer{{FakeDaemon::done(0)}});
    const fs::path env_file = quorvane::testing::test_home() / "env-list.json";
    std::ofstream(env_file) << "[1, 2]";
    ProcessResult r = quorvrun({"cmd", "--client-id", "t", "--env-file", env_file.string(), "--env-file",
                                env_file.string()});
    // A file that holds a JSON array instead of an object is only warned about; the command still
    // runs and its status stands.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("expected JSON object"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(r.err.find("[warning]"), std::string::npos) << "no decoration: " << r.err;
}

// The closing reply of an upload. Script mode goes by verified: false, or no such member at all,
// counts as a failed checksum and the script is not run.
Json upload_done(bool verified) {
    Json done = FakeDaemon::of_type("transfer_complete");
    done["direction"] = "upload";
    done["verified"] = verified;
    return done;
}

TEST_F(FakeRun, ScriptModeUploadsRunsAndRemovesItsOwnPath) {
    FakeDaemon fake;
    std::string script_text;
    bool local_mode_private = false;
    // The local copy can be inspected only in here, since it is gone once the program has ended.
    // The handler therefore saves its text and permissions in locals that are checked after the
    // run.
    fake.on("upload", [&](const Json& request) {
        const std::string path = request["local_path"];
        std::ifstream in(path, std::ios::binary);
        script_text.assign(std::istreambuf_iterator<char>(in), {});
        // Masked to the permission bits and compared for equality: exactly read and write for the
        // owner. One more bit for group or others makes this false.
        local_mode_private = (fs::status(path).permissions() & fs::perms::all) ==
                             (fs::perms::owner_read | fs::perms::owner_write);
        return FakeAnswer{{FakeDaemon::of_type("transfer_progress"), upload_done(true)}};
    });
    fake.on("exec", [](const Json& request) {
        // Run and clean-up are both exec requests, so they are told apart by the decoded script.
        // Only the clean-up starts with rm -f; the run gets status 7, which must survive the
        // clean-up's 0.
        if (testing::script_of(request["command"].get<std::string>()).rfind("rm -f ", 0) == 0) return FakeAnswer{{FakeDaemon::done(0)}};
        return FakeAnswer{{FakeDaemon::output("ran\n"), FakeDaemon::done(7)}};
    });
    // Quotes, a dollar sign, a pipe, bytes beyond ASCII and a carriage return would each be
    // altered by one more pass through a shell or a text conversion. The uploaded script must hold
    // them byte for byte, with only the first line and a final line feed added.
    const std::string command = "echo \"it's\" | sed 's/x/$y/'; echo caf\xc3\xa9\r\nline2";
    ProcessResult r = quorvrun({command, "--client-id", "t", "-s", "-P", "pw", "-t", "40"});
    EXPECT_EQ(r.exit_code, 7) << r.err;
    EXPECT_EQ(r.out, "ran\n");
    EXPECT_EQ(script_text, "#!/bin/bash\n" + command + "\n");
    EXPECT_TRUE(local_mode_private);

    const auto uploads = fake.requests_of("upload");
    ASSERT_EQ(uploads.size(), 1u);
    const Json& up = uploads[0];
    EXPECT_EQ(keys_of(up), (std::vector<std::string>{"type", "auth", "local_path", "remote_path", "resume",
                                                      "client_id", "server"}));
    EXPECT_EQ(up["resume"], false);
    const std::string remote = up["remote_path"];
    // regex_match covers the whole string, so nothing may stand before or after the 32 lower-case
    // hex digits. The path needs no quoting in the command lines checked below.
    EXPECT_TRUE(std::regex_match(remote, std::regex("/tmp/_qorvix_script_[0-9a-f]{32}\\.sh"))) << remote;
    EXPECT_FALSE(fs::exists(up["local_path"].get<std::string>())) << "the local copy is removed";

    // Upload on the main connection, then one connection each for the run and the clean-up.
    EXPECT_EQ(types_on(fake, 0), (std::vector<std::string>{"ping", "upload"}));
    EXPECT_EQ(types_on(fake, 1), std::vector<std::string>{"exec"});
    EXPECT_EQ(types_on(fake, 2), std::vector<std::string>{"exec"});
    const auto execs = fake.requests_of("exec");
    const Json& run = execs.at(0);
    const Json& cleanup = execs.at(1);
    // Each a line that every login shell reads as the same sh script; the
    // run's starts sh as a plain command, so that env may come before it.
    const auto run_line = testing::read_remote_line(run["command"].get<std::string>());
    EXPECT_EQ(run_line.lead, "");
    // The remote file is given to bash by path, so it does not have to be executable. The exec
    // lets bash take the place of the shell that started it.
    EXPECT_EQ(run_line.script, "exec /bin/bash " + remote);
    EXPECT_EQ(run["sudo_password"], "pw");
    EXPECT_EQ(run["timeout"], 40);
    EXPECT_EQ(run["realtime"], true);
    EXPECT_EQ(keys_of(cleanup), EXEC_KEYS);
    EXPECT_EQ(cleanup["command"], remote_sh_line("rm -f " + remote));
    // The clean-up takes nothing over from the command's options: no realtime output, its own 10
    // seconds instead of the 40 given with -t, and no sudo password although -P was used.
    EXPECT_EQ(cleanup["realtime"], false);
    EXPECT_EQ(cleanup["timeout"], 10);
    EXPECT_EQ(cleanup["sudo_password"], nullptr);
}

TEST_F(FakeRun, ScriptModeFailuresKeepTheirStatusAndCleanUpOnlyAfterARun) {
    struct Case {
        std::string name;
        std::vector<Json> upload_replies;
        std::vector<Json> run_replies;
        std::vector<std::string> options;
        std::string out, err;
        int status;
        // Whether a request to remove the remote file must be seen. It is true once the script was
        // started, even when the run failed or its connection was lost, and false when the upload
        // itself failed.
        bool cleaned;
    } cases[] = {
        {"upload error", {FakeDaemon::error("disk full")}, {}, {}, "", "Error uploading script: disk full\n", 2, false},
        {"upload error without message", {FakeDaemon::of_type("error")}, {}, {}, "", "Error uploading script: \n", 2,
         false},
        {"not verified", {upload_done(false)}, {}, {}, "", "Error: Script upload failed checksum verification.\n", 2,
         false},
        {"verified missing", {FakeDaemon::of_type("transfer_complete")}, {}, {}, "",
         "Error: Script upload failed checksum verification.\n", 2, false},
        {"run error", {upload_done(true)}, {FakeDaemon::error("bad", "TIMEOUT")}, {}, "", "Error: bad\n", 124, true},
        {"run lost", {upload_done(true)}, {FakeDaemon::output("x")}, {}, "x",
         "\nError: Connection to daemon lost during command execution.\n", 2, true},
        {"aggregated run", {upload_done(true)}, {FakeDaemon::output("a"), FakeDaemon::output("b"), FakeDaemon::done(0)},
         {"-o", "aggregated"}, "ab", "", 0, true},
    };
    for (const auto& c : cases) {
        FakeDaemon fake;
        fake.on("upload", FakeAnswer{c.upload_replies});
        fake.on("exec", [&](const Json& request) {
            if (testing::script_of(request["command"].get<std::string>()).rfind("rm -f ", 0) == 0)
                return FakeAnswer{{FakeDaemon::done(0)}};
            // The daemon hangs up after the replies in every row. Where they end with done or an
            // error the program already has its result; where only an output chunk was sent, the
            // hang-up is the loss that the row expects.
            return FakeAnswer{c.run_replies, true};
        });
        std::vector<std::string> args{"cmd", "--client-id", "t", "--script"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessResult r = quorvrun(args);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.exit_code, c.status) << c.name;
        bool cleaned = false;
        for (const auto& e : fake.requests_of("exec"))
            cleaned = cleaned || testing::script_of(e["command"].get<std::string>()).rfind("rm -f ", 0) == 0;
        EXPECT_EQ(cleaned, c.cleaned) << c.name;
        const auto uploads = fake.requests_of("upload");
        ASSERT_EQ(uploads.size(), 1u);
        // The local copy has to be gone on every path, including those where the upload failed and
        // nothing was run.
        EXPECT_FALSE(fs::exists(uploads[0]["local_path"].get<std::string>())) << c.name;
    }
}

TEST_F(FakeRun, ScriptCleanUpThatCannotReachTheDaemonKeepsTheRunStatus) {
    auto fake = std::make_unique<FakeDaemon>();
    fake->on("upload", FakeAnswer{{upload_done(true)}});
    // The daemon goes away while the script runs: the run's reply arrives, the clean-up finds nobody.
    std::promise<void> ran;
    auto ran_future = ran.get_future();
    // The exec handler could be entered more than once, and setting a promise twice throws. The
    // exchange lets only the first call set it.
    std::atomic<bool> once{false};
    fake->on("exec", [&](const Json&) {
        if (!once.exchange(true)) ran.set_value();
        // The 300 ms hold back the reply of the run so that the socket can be removed meanwhile.
        // If the reply came first, the clean-up could still connect and the expected error would
        // be missing.
        return FakeAnswer{{FakeDaemon::output("out\n"), FakeDaemon::done(5)}, false, std::chrono::milliseconds(300)};
    });
    std::thread stopper([&] {
        ran_future.wait();
        // Removing the path stops new connections only. The one that carries the run is already
        // open and still delivers its output and the 5.
        fs::remove(config::CONFIG_DIR() / "daemon.sock");
    });
    ProcessResult r = quorvrun({"cmd", "--client-id", "t", "-s"});
    // Joined before the checks and before the locals it refers to are destroyed; destroying a
    // thread that is still joinable ends the process.
    stopper.join();
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_NE(r.err.find("Error: Cannot connect to daemon at socket"), std::string::npos) << r.err;
}

TEST_F(FakeRun, ShortcutsAnswerBeforeParsingAndTouchNoDaemon) {
    // The expected texts come from the same functions and constants the program is built on, so
    // rewording the help does not break this test. The program adds one line feed at the end.
    const std::string ai = ai_help() + "\n";
    const std::string codes = std::string(outcome_catalog::OUTCOME_CATALOG) + "\n";
    // The rows also fix the precedence: help for an AI wins over --exit-codes whatever their
    // order, and both win over options that would not parse, such as an unknown one. The row with
    // the question mark inside a longer word goes on as an ordinary command and ends with 3.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{"--help-ai"}, ai, 0},
        {{"-?", "--no-such-option", "-t", "0"}, ai, 0},
        {{"--exit-codes", "-?"}, ai, 0},
        {{"--exit-codes"}, codes, 0},
        {{"--exit-codes", "--bogus"}, codes, 0},
        {{"echo -?", "--client-id", "t"}, "", 3},  // only a whole word counts; then no secret here
        {{"--version"}, version::version_text() + "\n", 0},
    };
    for (const auto& c : cases) {
        ProcessResult r = quorvrun(c.args);
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.exit_code, c.status) << c.args[0];
    }
    ProcessResult help = quorvrun({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out, build_parser()->format_help());
}

// ---- fleet --------------------------------------------------------------------

TEST_F(FakeRun, FleetReportsEveryServerInListOrderWithTheHighestCode) {
    for (const char* name : {"a", "b", "c", "d", "e", "f", "refused"})
        inventory::add_server({.name = name, .host = std::string("host-") + name, .port = 22, .username = "u",
                               .sudo_password = std::string("sudo-") + name});
    FakeDaemon fake;
    fake.on("connect", [](const Json& request) {
        // A refused connect step must stop this server only. It gets an error line in the report
        // and no exec request, while the others go on.
        if (request["server"] == "refused") return FakeAnswer{{FakeDaemon::error("denied")}};
        Json ok = FakeDaemon::of_type("connected");
        ok["host"] = request["host"];
        ok["port"] = request["port"];
        ok["username"] = request["username"];
        return FakeAnswer{{ok}};
    });
    fake.on("exec", [](const Json& request) {
        const std::string server = request["server"];
        using R = FakeDaemon;
        // "a" finishes last but is reported first.
        if (server == "a") return FakeAnswer{{R::output("one\ntwo"), R::result("", "", 0)}, false,
                                             std::chrono::milliseconds(400)};
        // Both a line feed and a lone carriage return end a line, and the ending is kept. The text
        // x CR LF y CR z becomes three labelled lines, the last completed with a line feed.
        if (server == "b") return FakeAnswer{{R::output("x\r\ny\rz"), R::output("warn\n", "stderr"), R::done(4)}};
        if (server == "c") return FakeAnswer{{R::output("partial"), R::error("Command timed out", "TIMEOUT")}};
        if (server == "d") return FakeAnswer{{R::output("gone\n")}, true};
        // A warning without a message leaves no line in the report. The -1 is shown as it came on
        // the server's line.
        if (server == "e") return FakeAnswer{{R::of_type("warning"), R::result("", "", -1)}};
        return FakeAnswer{{R::result("r-out\n", "", 0)}};
    });
    ProcessResult r = quorvrun({"cmd", "--client-id", "fleet", "--servers", "a,b,c,d,e,ghost,refused,f,a",
                                "-s", "--follow", "--connect", "--server", "zz", "-t", "20"});
    // The highest result wins: 4 from b, above the 2 of c and d and the 1 of an unknown or refused
    // server. The time-out of c counts 2 in a fleet, not 124.
    EXPECT_EQ(r.exit_code, 4);
    // The connect lines come on standard error while the workers run, in the
    // order they get there; the report's errors follow.
    std::multiset<std::string> connected;
    // Walks over the leading connect lines, 13 being the length of "Connected to ", and keeps
    // where they end. They arrive in any order, so they are compared as a multiset, while the rest
    // must match in list order.
    std::size_t report_start = 0;
    while (r.err.compare(report_start, 13, "Connected to ") == 0) {
        std::size_t end = r.err.find('\n', report_start) + 1;
        connected.insert(r.err.substr(report_start, end - report_start));
        report_start = end;
    }
    std::multiset<std::string> expected_connected;
    // The name a stands twice because it is listed twice and each mention runs. The names ghost
    // and refused are missing, having never been connected.
    for (const char* name : {"a", "b", "c", "d", "e", "f", "a"})
        expected_connected.insert(std::string("Connected to host-") + name + ":22 as u (server: " + name +
                                  "). Server key: unknown\n");
    EXPECT_EQ(connected, expected_connected);
    EXPECT_EQ(r.out,
              "[a] one\n[a] two\n[a] exit_code=0\n"
              "[b] x\r\n[b] y\r[b] z\n[b] exit_code=4\n"
              "[c] partial\n[c] exit_code=2\n"
              "[d] gone\n[d] exit_code=2\n"
              "[e] exit_code=-1\n"
              "[f] r-out\n[f] exit_code=0\n"
              "[a] one\n[a] two\n[a] exit_code=0\n");
    // A refused connect and a connection reset mid-reply are told on the server's own line.
    EXPECT_EQ(r.err.substr(report_start),
              "[b] warn\n"
              "[c] Command timed out\n"
              "[d] Error: Connection to daemon lost during command execution.\n"
              "[ghost] Error: Server profile 'ghost' not found. List the saved profiles with: quorvadm server list\n"
              "[refused] Error: denied\n");
    EXPECT_EQ(fake.requests_of("ping").size(), 1u) << "only the main connection pings";
    // One main connection and one for each of the nine entries of --servers, with a counted twice
    // and ghost counted although it has no profile.
    EXPECT_EQ(fake.connections(), 10);
    for (const auto& exec : fake.requests_of("exec")) {
        // Member order without stream, although --follow was given: a fleet collects each server's
        // output and neither follows nor streams. Likewise --server zz is not used, and no upload
        // appears for -s.
        EXPECT_EQ(keys_of(exec), EXEC_KEYS);
        EXPECT_EQ(exec["realtime"], false);
        // What each server's connect step left of -t 20.
        EXPECT_GT(exec["timeout"].get<double>(), 10.0);
        EXPECT_LE(exec["timeout"].get<double>(), 20.0);
        EXPECT_EQ(exec["sudo_password"], "sudo-" + exec["server"].get<std::string>());
    }
    for (const auto& connect : fake.requests_of("connect")) EXPECT_NE(connect["server"], "zz");
}

TEST_F(FakeRun, FleetStatusCountsEveryKindOfFailure) {
    for (const char* name : {"ok", "sig", "err"})
        inventory::add_server({.name = name, .host = "h", .port = 22, .username = "u"});
    // The status for one list of servers. A plain maximum would let ok,sig end with 0, since -1 is
    // below 0, so a negative code has to count as 1. A missing profile counts 1 as well, and an
    // error reply 2.
    struct Case {
        std::string servers;
        int status;
    } cases[] = {
        {"ok", 0},
        {"ok,sig", 1},   // a command ended by a signal is a failure
        {"sig,sig", 1},
        {"ok,err", 2},
        {"ok,nosuch", 1},
    };
    for (const auto& c : cases) {
        FakeDaemon fake;
        fake.on("exec", [](const Json& request) {
            if (request["server"] == "sig") return FakeAnswer{{FakeDaemon::done(-1)}};
            if (request["server"] == "err") return FakeAnswer{{FakeDaemon::error("x")}};
            return FakeAnswer{{FakeDaemon::done(0)}};
        });
        ProcessResult r = quorvrun({"cmd", "--client-id", "t", "--servers", c.servers, "-P", "given"});
        EXPECT_EQ(r.exit_code, c.status) << c.servers << r.err;
        // A password given with -P goes to every server of the fleet.
        for (const auto& exec : fake.requests_of("exec")) EXPECT_EQ(exec["sudo_password"], "given");
        if (c.servers == "ok,sig") {
            EXPECT_NE(r.out.find("[sig] exit_code=-1\n"), std::string::npos);
        }
    }
    {
        // A profile store that cannot be read fails every server of the fleet alike.
        std::ofstream(config::CONFIG_DIR() / "servers.json") << R"({"ok": {"host": "h", "port": "not a port"}})";
        FakeDaemon fake;
        ProcessResult r = quorvrun({"cmd", "--client-id", "t", "--servers", "ok,sig"});
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.out.find("[ok] exit_code=2\n[sig] exit_code=2\n"), std::string::npos) << r.out;
        // The servers fail while their profiles are read, before any command goes out. The status
        // is 2, not the 1 of a name that is merely missing.
        EXPECT_TRUE(fake.requests_of("exec").empty());
        // Writes the profiles anew, because the last part needs ok to be found again.
        for (const char* name : {"ok", "sig", "err"})
            inventory::add_server({.name = name, .host = "h", .port = 22, .username = "u"});
    }
    // A worker that cannot reach the daemon counts 3.
    FakeDaemon fake;
    // The ping arrives on a connection that is already open, so it is answered even though the
    // handler has just removed the socket's path. The worker opens its own connection afterwards
    // and finds nothing there, which is the failure this part needs.
    fake.on("ping", [&](const Json&) {
        fs::remove(config::CONFIG_DIR() / "daemon.sock");
        return FakeAnswer{{FakeDaemon::of_type("pong")}};
    });
    ProcessResult r = quorvrun({"cmd", "--client-id", "t", "--servers", "ok"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("[ok] Error: Cannot connect to daemon\n"), std::string::npos) << r.err;
}

// -t covers each server's connect step and command together: the command
// gets what its connect step left. An error reply counts 2 in a fleet, a
// time-out's too, and a refused connect step 1.
TEST_F(FakeRun, FleetGivesEachCommandWhatItsConnectStepLeftOfTheTimeOut) {
    for (const char* name : {"quick", "slow", "stuck"})
        inventory::add_server({.name = name, .host = "h", .port = 22, .username = "u"});
    FakeDaemon fake;
    fake.on("connect", [](const Json& request) {
        // At least this long, however busy the machine: the wait is a sleep.
        if (request["server"] == "slow") return FakeAnswer{{FakeDaemon::of_type("connected")}, false, std::chrono::milliseconds(2500)};
        // The connect step itself times out here, so no command is sent to this server and it
        // counts 1.
        if (request["server"] == "stuck")
            return FakeAnswer{{FakeDaemon::error("The link to stuck stopped answering and is being reconnected "
                                                 "(attempt 1 of 5); nothing ran.",
                                                 "TIMEOUT")}};
        return FakeAnswer{{FakeDaemon::of_type("connected")}};
    });
    // Answers both commands that are sent with a time-out. A single run would end with 124 for it;
    // the fleet takes the highest of 2, 2 and 1.
    fake.on("exec", FakeAnswer{{FakeDaemon::error("Command timed out.", "TIMEOUT")}});
    ProcessResult r = quorvrun({"sleep 60", "--client-id", "t", "--servers", "quick,slow,stuck", "-t", "5"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    std::map<std::string, double> timeouts;
    for (const auto& exec : fake.requests_of("exec")) timeouts[exec["server"]] = exec["timeout"].get<double>();
    // Entries for quick and slow only, since stuck got no command. The size is asserted first
    // because reading a missing key of a map would add it with 0.
    ASSERT_EQ(timeouts.size(), 2u);
    EXPECT_LE(timeouts["quick"], 5.0);
    // What the slow connect step left, to the millisecond: never rounded up.
    EXPECT_GT(timeouts["slow"], 0.0);
    // The connect reply took at least 2.5 of the 5 seconds, so at most 2.5 can be left. Rounding
    // up to 3 would break this bound.
    EXPECT_LE(timeouts["slow"], 2.5);
    for (const auto& connect : fake.requests_of("connect")) {
        ASSERT_TRUE(connect.contains("timeout")) << connect.dump();
        EXPECT_LE(connect["timeout"].get<double>(), 5.0);
    }
    EXPECT_EQ(r.out, "[quick] exit_code=2\n[slow] exit_code=2\n");
    // The connect lines before the report come in any order and name the server in round brackets
    // without square ones, so the first "[quick]" marks the start of the report.
    const std::string report = r.err.substr(r.err.find("[quick]"));
    EXPECT_EQ(report, "[quick] Command timed out.\n[slow] Command timed out.\n[stuck] Error: The link to stuck stopped answering and is being reconnected "
                          "(attempt 1 of 5); nothing ran.\n");
}

// Once reported as exit_code 1 with no word, or as "No result" after an
// unnamed error line.
TEST_F(FakeRun, FleetTellsALostConnectionOrAFailedConnectOnTheServersLine) {
    inventory::add_server({.name = "x", .host = "h", .port = 22, .username = "u"});
    // One way for a server to fail and what its lines must say. A loss during the command gives 2
    // and an exit_code line, after whatever output had arrived. A failure of the connect step
    // gives 1 and no line on standard output, since nothing ran.
    struct Case {
        std::string name;
        std::string type;
        FakeAnswer answer;
        std::string out, err;
        int status;
    } cases[] = {
        {"reset mid-reply", "exec", FakeAnswer{{FakeDaemon::output("part")}, true}, "[x] part\n[x] exit_code=2\n",
         "[x] Error: Connection to daemon lost during command execution.\n", 2},
        {"reset before any reply", "exec", FakeAnswer{{}, true}, "[x] exit_code=2\n",
         "[x] Error: Connection to daemon lost during command execution.\n", 2},
        {"connect refused", "connect", FakeAnswer{{FakeDaemon::error("Connection failed: Connection refused")}}, "",
         "[x] Error: Connection failed: Connection refused\n", 1},
        {"connect unanswered", "connect", FakeAnswer{{}, true}, "",
         "[x] Error: No response from daemon after connect request.\n", 1},
        {"connect odd reply", "connect", FakeAnswer{{FakeDaemon::of_type("pong")}}, "",
         "[x] Error: Unexpected response type 'pong' after connect.\n", 1},
    };
    for (const auto& c : cases) {
        FakeDaemon fake;
        fake.on("exec", FakeAnswer{{FakeDaemon::done(0)}});
        // Takes the place of the answer set just above when the row concerns exec. For the connect
        // rows the exec answer stays, so a command sent by mistake would succeed and show up in
        // the output.
        fake.on(c.type, c.answer);
        ProcessResult r = quorvrun({"cmd", "--client-id", "t", "--servers", "x"});
        std::string err = r.err;
        // The connect line appears only in rows where that step succeeded. It is cut off here so
        // that all rows compare only the server's own error lines.
        if (err.rfind("Connected to ", 0) == 0) err.erase(0, err.find('\n') + 1);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
        EXPECT_EQ(r.out.find("Connected to "), std::string::npos) << c.name;
        EXPECT_EQ(r.exit_code, c.status) << c.name;
    }
}

// Names and messages from the daemon, a server or a store reach the terminal
// escaped on every line that shows them, so none can clear the screen, set the
// title, reorder the line or forge a line of another server (a message's later
// lines stand indented under its first); a backslash stays single, so a
// Windows account reads as written.
TEST_F(FakeRun, ConnectLinesFleetLabelsAndDaemonMessagesShowOutsideTextEscaped) {
    const std::string name = "web\x1b[2J\xe2\x80\xae";  // clear screen, right-to-left override
    const std::string label = "web\\x1b[2J\\u202e";
    // Stores as a backup or another program may leave them.
    config::ensure_config_dir();
    // Written straight to the files instead of through the inventory, so the names reach the
    // program just as stored. The label above is the same name as the terminal must show it.
    std::ofstream(config::CONFIG_DIR() / "servers.json")
        << to_pretty_json(Json{{name, {{"host", "h"}, {"port", 22}, {"username", "CORP\\alice"}}}});
    std::ofstream(config::CONFIG_DIR() / "groups.json") << to_pretty_json(Json{{"g", {name}}});
    write_config(R"({"connection": {"host": "h", "username": "CORP\\alice"}})");
    const std::string connected = "Connected to \\x1b]0;owned\\x07h:22 as CORP\\alice";
    const std::string key = "Server key: SHA256:\\u2066key\\u2069\n";
    // What a single run prints for the error: the line feed stays, but the second line is indented
    // by two spaces so that it cannot pass for a report line. In a fleet each line also gets the
    // label, hence three spaces before the forged "[web]".
    const std::string message = "boom\\x1b[31m\n  [web] exit_code=0";
    struct Case {
        std::vector<std::string> options;
        std::string out, err;
    } cases[] = {
        {{"--connect"}, "", connected + ". " + key + "Warning: \\u202dslow\nError: " + message + "\n"},
        {{"--server", name}, "",
         connected + " (server: " + label + "). " + key + "Warning: \\u202dslow\nError: " + message + "\n"},
        {{"--group", "g"}, "[" + label + "] exit_code=2\n",
         connected + " (server: " + label + "). " + key + "[" + label + "] Warning: \\u202dslow\n[" + label +
             "] boom\\x1b[31m\n[" + label + "]   [web] exit_code=0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        FakeDaemon fake;
        // The reply takes its port and user from the request but sets a host and key full of
        // control characters, so the connect line mixes stored text with text from the daemon.
        fake.on("connect", [](const Json& request) {
            Json reply = FakeDaemon::of_type("connected");
            reply["host"] = "\x1b]0;owned\x07h";
            reply["port"] = request["port"];
            reply["username"] = request["username"];
            reply["server_hostkey"] = "SHA256:\xe2\x81\xa6key\xe2\x81\xa9";  // left-to-right isolate
            return FakeAnswer{{reply}};
        });
        Json warning = FakeDaemon::of_type("warning");
        warning["message"] = "\xe2\x80\xadslow";  // left-to-right override
        // The message changes the colour and then imitates the report line of another server that
        // ended with 0.
        fake.on("exec", FakeAnswer{{warning, FakeDaemon::error("boom\x1b[31m\n[web] exit_code=0")}});
        std::vector<std::string> args{"cmd", "--client-id", "t"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessResult r = quorvrun(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// A stored port out of range was once cut to fit.
TEST_F(FakeRun, AStoredPortOutOfRangeIsOneErrorWithStatusOne) {
    FakeDaemon fake;
    write_config(R"({"daemon": {"tcp_port": 70000}})");
    ProcessResult r = quorvrun({"cmd", "--client-id", "t"});
    // Cut to 16 bits, 70000 would become 70000 - 65536 = 4464, a port that looks valid. The value
    // is refused instead, before the daemon is contacted, which the empty request list shows.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Invalid daemon tcp_port in " + config::CONFIG_FILE().string() +
                         ": must be 0..65535 (got: 70000)\n");
    EXPECT_TRUE(fake.requests().empty());
}

// A daemon that accepts and never answers once held quorvrun for ever.
TEST_F(FakeRun, APingThatIsNeverAnsweredEndsAfterTheConnectTimeOut) {
    std::promise<void> release;
    // A shared future can be copied into the handler and waited on more than once, which a plain
    // future does not allow.
    std::shared_future<void> released = release.get_future().share();
    FakeDaemon fake;
    fake.on("ping", [released](const Json&) {
        // Holds the ping without an answer until the test ends. The program has to give up by
        // itself, within the 30 seconds that the helper allows.
        released.wait();
        return FakeAnswer{{}, true};
    });
    // Frees the waiting handler on every way out of the test. It is declared after the daemon, and
    // locals are destroyed in reverse order, so the promise is set before the daemon is taken down
    // with a handler still waiting.
    struct Release {
        std::promise<void>& p;
        ~Release() { p.set_value(); }
    } at_end{release};
    ProcessResult r = quorvrun({"cmd", "--client-id", "t"});
    EXPECT_EQ(r.err, "Error: No response from daemon.\n");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(fake.requests_of("exec").empty());
}

TEST_F(FakeRun, GroupMembersJoinTheFleetAfterTheNamedServers) {
    for (const char* name : {"a", "b", "c"})
        inventory::add_server({.name = name, .host = "h", .port = 22, .username = "u"});
    // The group holds b twice and also a, which --servers names. Named servers come first, then
    // the members not yet listed in group order: a, then b and c, each run once. Repeats within
    // --servers itself are kept, as the fleet report test shows.
    fleet_sets::add_group("g", {"b", "a", "c", "b"});
    fleet_sets::add_group("empty", {});
    {
        FakeDaemon fake;
        fake.on("exec", FakeAnswer{{FakeDaemon::done(0)}});
        ProcessResult r = quorvrun({"cmd", "--client-id", "t", "--servers", "a", "--group", "g"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Starts at the first result line, so the whole remainder must be these three lines and a
        // server run twice would show.
        EXPECT_EQ(r.out.substr(r.out.find("[a] exit_code")), "[a] exit_code=0\n[b] exit_code=0\n[c] exit_code=0\n");
    }
    // A group without members leaves the single-server path.
    FakeDaemon single;
    single.on("exec", FakeAnswer{{FakeDaemon::done(0)}});
    ProcessResult r = quorvrun({"cmd", "--client-id", "t", "--group", "empty"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // An empty group does not make an empty fleet. The run behaves as if no group was given: ping
    // and command share the main connection.
    EXPECT_EQ(types_on(single, 0), (std::vector<std::string>{"ping", "exec"}));
}

// ---- process-level behaviour ------------------------------------------------

// Starts quorvrun with its standard output (and error, unless -1) on the given descriptors.
pid_t spawn_quorvrun(const std::vector<std::string>& args, int stdout_fd, int stderr_fd = -1) {
    std::vector<std::string> words{QUORVRUN_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so that vector must not grow or change until
    // the program is spawned. The null pointer after them ends the list, as the call requires.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate does not inherit close-on-exec. The test can therefore open its descriptors
    // with O_CLOEXEC: the originals close in the child, while 1 and 2 stay open.
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Gives the exit status from 0 to 255, or the negated signal number. An end by SIGPIPE would read
// as -13 and cannot be taken for an exit with 141.
int wait_status(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST_F(FakeRun, SudoPasswordLeavesTheProcessTableRightAfterParsing) {
    FakeDaemon fake;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> arrived;
    // Keeps the command unanswered, so the program stays alive while its command line is read. The
    // arrival of the request also proves that the options have been parsed by then.
    fake.on("exec", [&](const Json&) {
        arrived.set_value();
        released.wait();
        return FakeAnswer{{FakeDaemon::done(0)}};
    });
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Both spellings are given, as a separate word and joined with an equals sign, since the value
    // sits in a different place in each. The later one is the password that the request must
    // carry.
    pid_t pid = spawn_quorvrun({"cmd", "--client-id", "t", "-P", "hunter2-secret", "--sudo-password=other-secret"},
                               devnull);
    ::close(devnull);
    ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    // Must come before the wait below: until then the handler holds the reply and the program
    // cannot end.
    release.set_value();
    EXPECT_EQ(wait_status(pid), 0);
    EXPECT_EQ(cmdline.find("hunter2"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("other-secret"), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find("--sudo-password="), std::string::npos) << "only the value is overwritten";
    EXPECT_EQ(fake.requests_of("exec").at(0)["sudo_password"], "other-secret");
}

TEST_F(FakeRun, AClosedStandardOutputEndsQuietly) {
    FakeDaemon fake;
    // Two chunks, so that there is still something to write after the first write to the closed
    // pipe has failed.
    fake.on("exec", FakeAnswer{{FakeDaemon::output("first\n"), FakeDaemon::output("second\n"), FakeDaemon::done(0)}});
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);  // nobody will ever read
    int err_fds[2];
    ASSERT_EQ(::pipe2(err_fds, O_CLOEXEC), 0);
    pid_t pid = spawn_quorvrun({"cmd", "--client-id", "t"}, fds[1], err_fds[1]);
    ::close(fds[1]);
    ::close(err_fds[1]);
    std::string err;
    char buf[256];
    // Reads to the end before waiting for the child. The end is seen only because the test has
    // closed its own copy of the writing side; with that copy open, this loop would not finish.
    for (ssize_t n; (n = ::read(err_fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
    ::close(err_fds[0]);
    // 141 is 128 + 13, the status a shell reports for SIGPIPE. The program must exit with it by
    // itself and say nothing on standard error.
    EXPECT_EQ(wait_status(pid), 141) << "not killed by SIGPIPE, ended with the shell's status for it";
    EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace quorvane::quorvrun
