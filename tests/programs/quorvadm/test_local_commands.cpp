// Commands that need no live session: the status report's text, save-config,
// set-sudo-password, peer-trust, forget-host's argument checks, and ping and
// status against a scripted daemon for the replies a real one never gives.

#include <gtest/gtest.h>

#include <mutex>

#include "daemon_home.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/bus/listener.hpp"
#include "quorvane/inventory/peer_trust.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "status_report.hpp"

namespace quorvane::quorvadm {
namespace {

using testing::DaemonHome;

// A non-empty "sessions" map gives one block per entry, indented by two spaces after a blank line.
// An empty or absent map falls back to the flat form, which reads the same keys from the top of
// the reply and shows no quality figures: the uptime of 5 in the second case leaves no line.
TEST(StatusReport, SessionBlocksAndTheFlatForm) {
    // 90061 seconds is 25 * 3600 + 60 + 1, hence "25h 1m 1s" below. The rates are printed as the
    // reply holds them (12.0, 0.05, 3.25), and samples_count has no line in the report.
    const Json full_quality = parse_json(
        R"({"uptime_seconds": 90061.0, "reconnect_count": 1, "avg_rtt_ms": 12.0, "last_rtt_ms": 0.05, "jitter_ms": 3.25, "samples_count": 4})");
    // The rules the cases fix: an absent key reads "?" while a null one reads "None"; a quality
    // figure that is null or absent, or a reconnect count of 0, drops its line; a session that is
    // not connected shows only its state, even with a host given. "web" stands before the empty
    // name, so blocks keep the reply's order, where sorting would swap them. The literal
    // "\xc2\x9b" "2J" is split because the 2 would otherwise be read as part of the hex escape.
    struct Case {
        const char* what;
        Json reply;
        std::string text;
    } cases[] = {
        {"empty map, no connected key", parse_json(R"({"type": "status", "sessions": {}})"),
         "Connection: DISCONNECTED\n"},
        {"flat form", parse_json(R"({"type": "status", "connected": true, "host": "h", "port": 22, "username": "u",
                                     "server_hostkey": null, "connected_at": "2026-01-01T00:00:00Z", "quality": {"uptime_seconds": 5}})"),
         "Connection: CONNECTED\nHost:       h:22\nUser:       u\nServer key: None\nSince:      2026-01-01T00:00:00Z\n"},
        {"two sessions in reply order",
         Json{{"type", "status"},
              {"sessions",
               Json{{"web", Json{{"connected", true}, {"host", "h"}, {"port", 22}, {"username", "u"},
                                 {"server_hostkey", "SHA256:x"}, {"connected_at", "t"}, {"quality", full_quality}}},
                    {"", Json{{"connected", false}, {"host", "still-here"}, {"username", "u"}}}}}},
         "\n  [web]\n  Connection: CONNECTED\n  Host:       h:22\n  User:       u\n  Server key: SHA256:x\n"
         "  Since:      t\n  Uptime:     25h 1m 1s\n  Reconnects: 1\n  Avg RTT:    12.0 ms\n  Last RTT:   0.05 ms\n"
         "  Jitter:     3.25 ms\n\n  []\n  Connection: DISCONNECTED\n"},
        {"missing keys and null rates",
         parse_json(R"({"sessions": {"a": {"connected": true, "host": "h", "connected_at": null,
                        "quality": {"uptime_seconds": null, "reconnect_count": 0, "avg_rtt_ms": null}}}})"),
         "\n  [a]\n  Connection: CONNECTED\n  Host:       h:?\n  User:       ?\n  Server key: ?\n  Since:      None\n"},
        {"empty quality map", parse_json(R"({"sessions": {"a": {"connected": 1, "quality": {}}}})"),
         "\n  [a]\n  Connection: CONNECTED\n  Host:       ?:?\n  User:       ?\n  Server key: ?\n  Since:      ?\n"},
        // Names and fields of a stored profile or a server: escaped, a backslash kept.
        {"texts that could drive the terminal",
         Json{{"sessions",
               Json{{"a\n  [b]\x1b[2J",
                     Json{{"connected", true}, {"host", "h\x1b]0;t\x07"}, {"port", "2\xe2\x80\xae"},
                          {"username", "CORP\\alice"}, {"server_hostkey", "SHA256:\r"},
                          {"connected_at", "\xc2\x9b" "2J"}, {"quality", {{"avg_rtt_ms", "\x1b[H"}}}}}}}},
         "\n  [a\\n  [b]\\x1b[2J]\n  Connection: CONNECTED\n  Host:       h\\x1b]0;t\\x07:2\\u202e\n"
         "  User:       CORP\\alice\n  Server key: SHA256:\\r\n  Since:      \\u009b2J\n  Avg RTT:    \\x1b[H ms\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_sessions(c.reply), c.text) << c.what;
}

TEST(StatusReport, UptimeHasNoDayUnit) {
    // Fractions are cut, not rounded: 59.9 stays at 59s, and 3599.99 does not become an hour.
    // Hours appear only from 3600 up, minutes even when zero, and hours run past 24.
    const std::pair<double, const char*> cases[] = {
        {0, "0m 0s"}, {59.9, "0m 59s"}, {3600.0, "1h 0m 0s"}, {90061, "25h 1m 1s"}, {3599.99, "59m 59s"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_uptime(seconds), text) << seconds;
}

// Adds nothing to DaemonHome; TEST_F takes the suite's name from the fixture class, so these tests
// need one of their own.
class LocalCommands : public DaemonHome {};

// A stored port beyond int once ended in "quorvadm: unexpected failure" or was cut to fit.
TEST_F(LocalCommands, AStoredIntegerOutOfRangeIsOneErrorWithStatusOne) {
    write_state("config.json", R"({"connection": {"port": 3000000000}})");
    // Without a daemon a ping ends with 3 (see LightStart), so the 1 expected here shows that the
    // stored port is judged before any attempt to connect.
    ProcessResult r = quorvadm({"ping"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Invalid connection port in " + config::CONFIG_FILE().string() +
                         ": must be 1..65535 (got: 3000000000)\n");
}

TEST_F(LocalCommands, SaveConfigWritesTheConnectionSection) {
    // The seed mixes values the command must replace, values it must keep, and keys outside the
    // connection section, one of them unknown, which have to survive the rewrite.
    write_state("config.json", R"({"connection": {"password": "old", "hostkey_fingerprint": "SHA256:old",
        "sudo_password": "keep", "identity_file": "/keep"}, "max_sessions": 3, "unknown_key": 1})");
    // Here -s and -i are given but empty, which differs from -P and -k, not given at all. 65535 is
    // the highest port accepted.
    ProcessResult r = quorvadm({"save-config", "-H", "h", "-u", "u", "-s", "", "-i", "", "-p", "65535"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Config saved to ~/.quorvane/config.json\n");
    EXPECT_EQ(r.err, "");
    // Read as raw JSON rather than through load_config, so that the unknown key can be checked
    // too.
    const Json doc = parse_json(read_file(config::CONFIG_FILE()));
    const Json& c = doc["connection"];
    EXPECT_EQ(c["host"], "h");
    EXPECT_EQ(c["port"], 65535);
    EXPECT_EQ(c["username"], "u");
    EXPECT_EQ(c["password"], "");             // replaced: no -P
    EXPECT_EQ(c["hostkey_fingerprint"], "");  // replaced: no -k
    EXPECT_EQ(c["sudo_password"], "keep");    // empty -s leaves it
    EXPECT_EQ(c["identity_file"], "/keep");   // empty -i leaves it
    EXPECT_EQ(doc["max_sessions"], 3);
    EXPECT_EQ(doc["unknown_key"], 1);
    // The mode is compared whole: exactly 0600, since the file holds passwords as plain text. Any
    // group or other bit fails the test.
    EXPECT_EQ(fs::status(config::CONFIG_FILE()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // No -p this time: the port goes back to 22 instead of keeping the 65535 saved above, so an
    // absent port is replaced just as an absent password is. Non-empty -s and -i now do overwrite
    // what was stored.
    r = quorvadm({"save-config", "-H", "h2", "-u", "u2", "-P", "pw", "-k", "SHA256:k", "-s", "sp", "-i", "/id"});
    ASSERT_EQ(r.exit_code, 0);
    config::AppConfig saved = config::load_config();
    EXPECT_EQ(saved.connection.port, 22);
    EXPECT_EQ(saved.connection.password, "pw");
    EXPECT_EQ(saved.connection.hostkey_fingerprint, "SHA256:k");
    EXPECT_EQ(saved.connection.sudo_password, "sp");
    EXPECT_EQ(saved.connection.identity_file, "/id");

    // An empty password is stored here and so clears the old one, unlike save-config's empty -s.
    // The "--" ends the options, so the password is taken as a plain argument whatever it begins
    // with. The host check shows that the rest of the section is left alone.
    for (const std::string& password : {std::string("new-sudo"), std::string("")}) {
        r = quorvadm({"set-sudo-password", "--", password});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "sudo password saved to config.\n");
        EXPECT_EQ(config::load_config().connection.sudo_password, password);
        EXPECT_EQ(config::load_config().connection.host, "h2");
    }
}

TEST_F(LocalCommands, AnUnwritableConfigurationIsAFailure) {
    config::ensure_config_dir();
    // A regular file cannot be opened for writing or renamed over a directory, and this holds for
    // root as well, where taking away write permission would not stop the save.
    fs::create_directory(config::CONFIG_FILE());  // a folder where the file belongs
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"save-config", "-H", "h", "-u", "u"}, {"set-sudo-password", "x"}}) {
        ProcessResult r = quorvadm(args);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
    }
}

TEST_F(LocalCommands, PeerTrustListsByKeyText) {
    EXPECT_EQ(quorvadm({"peer-trust"}).out, "No peer trust.\n");
    // Keys sort as whole strings, not by port number: "a:22" is a prefix of "a:2222" and comes
    // first, and "a:2222" precedes "a:3" because '2' sorts before '3'. The file's own order starts
    // with b:1.
    write_state("peer_trust", R"({"b:1": "SHA256:b1", "a:3": "SHA256:a3", "a:2222": "SHA256:a2222", "a:22": "SHA256:a22"})");
    ProcessResult r = quorvadm({"peer-trust"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "  a:22  SHA256:a22\n  a:2222  SHA256:a2222\n  a:3  SHA256:a3\n  b:1  SHA256:b1\n");
    // The store is a file: what it holds cannot drive the terminal.
    write_state("peer_trust", R"({"h\u001b]0;t\u0007:22": "SHA256:\u001b[2J\nforged:1  SHA256:x\u2067"})");
    // The JSON escapes decode to real control characters, in the key as well as in the value. The
    // newline is printed as the two characters \n, so "forged:1" cannot become an entry on a line
    // of its own.
    r = quorvadm({"peer-trust"});
    EXPECT_EQ(r.out, "  h\\x1b]0;t\\x07:22  SHA256:\\x1b[2J\\nforged:1  SHA256:x\\u2067\n");
    // Valid JSON of the wrong shape: the listing treats it as an empty store and says why on
    // standard error.
    write_state("peer_trust", "[1, 2]");
    r = quorvadm({"peer-trust"});
    EXPECT_EQ(r.out, "No peer trust.\n");
    EXPECT_NE(r.err.find("not a JSON object"), std::string::npos) << r.err;
}

TEST_F(LocalCommands, ForgetHostSplitsAtTheLastColon) {
    // Each entry is removed by exactly one of the successful cases below. "a:b:22" must split into
    // host "a:b" and port 22, and ":22" has an empty host.
    write_state("peer_trust", R"({"a:b:22": "SHA256:x", ":22": "SHA256:y", "h:22": "SHA256:z"})");
    // Status 1 means that no port number could be read, 2 that a number was read but lies out of
    // range. "+0_22" counts as the number 22, so that case removes "h:22" while the message
    // repeats the text as typed. The longest port exceeds even 64 bits and is still reported digit
    // for digit. A target with a single quote in it is shown in double quotes.
    struct Case {
        std::string target;
        int status;
        std::string out, err;
    } cases[] = {
        {"nocolon", 1, "", "Error: Expected HOST:PORT format, got 'nocolon'\n"},
        {"a:", 1, "", "Error: Invalid port in 'a:'\n"},
        {"a:xyz", 1, "", "Error: Invalid port in 'a:xyz'\n"},
        {"it's:x", 1, "", "Error: Invalid port in \"it's:x\"\n"},
        {"a:b:22", 0, "Removed host key for a:b:22.\n", ""},
        {":22", 0, "Removed host key for :22.\n", ""},
        {"h:+0_22", 0, "Removed host key for h:+0_22.\n", ""},
        // A port outside 1..65535 is refused with its value, however large; nothing is cut.
        {"h:65536", 2, "", "Error: Invalid port in 'h:65536': must be 1..65535 (got: 65536)\n"},
        {"h:0", 2, "", "Error: Invalid port in 'h:0': must be 1..65535 (got: 0)\n"},
        {"h:-1", 2, "", "Error: Invalid port in 'h:-1': must be 1..65535 (got: -1)\n"},
        {"a:99999999999999999999", 2, "",
         "Error: Invalid port in 'a:99999999999999999999': must be 1..65535 (got: 99999999999999999999)\n"},
    };
    // No daemon listens: the notice is dropped silently.
    for (const auto& c : cases) {
        ProcessResult r = quorvadm({"forget-host", "--", c.target});
        EXPECT_EQ(r.exit_code, c.status) << c.target;
        EXPECT_EQ(r.out, c.out) << c.target;
        EXPECT_EQ(r.err, c.err) << c.target;
    }
    // Empty only if all three removals reached the file, including the one spelled "+0_22".
    EXPECT_TRUE(inventory::list_peer_trust().empty());
}

// A listener on this test's daemon socket that plays scripted answers.
class ScriptedDaemon {
public:
    // reply(request) gives the reply to send; null stays silent, "close" hangs up.
    using Script = std::function<Json(const Json&)>;

    // The listener is constructed before this body runs, so the folder is created between
    // construction and start(): a Unix socket cannot be bound in a folder that does not exist.
    explicit ScriptedDaemon(Script reply)
        : listener_(serve(std::move(reply)),
                    bus::ListenerOptions{.socket_path = (config::CONFIG_DIR() / "daemon.sock").string()}) {
        config::ensure_config_dir();
        listener_.start();
    }
    // Every instance uses the same socket path, so a test that plays several scripts must let one
    // go out of scope before it makes the next.
    ~ScriptedDaemon() { listener_.stop(); }

private:
    // Static because it runs while listener_ is still being initialised. The handler keeps its own
    // copy of the script, but whatever the script captures by reference must outlive the daemon.
    static bus::ClientHandler serve(Script reply) {
        return [reply](int sock, const bus::PeerAddress&) {
            // One connection may carry several requests; the loop ends when no further message can
            // be read.
            while (auto request = protocol::recv_message(sock)) {
                const Json answer = reply(*request);
                if (answer == "close") return;
                // Returning at once would look to the caller like a hang-up, the "close" case.
                // Waiting for a byte keeps the connection open; recv returns when the caller
                // closes its end or sends more, and either way the handler is done.
                if (answer.is_null()) {
                    // Connected and silent until the caller gives up.
                    char byte;
                    ::recv(sock, &byte, 1, 0);
                    return;
                }
                protocol::send_message(sock, answer);
            }
        };
    }

    bus::BusListener listener_;
};

TEST_F(LocalCommands, PingAndStatusBoundTheirWaitAndJudgeOddReplies) {
    const Json pong{{"type", "pong"}};
    const std::string stuck = "No response from daemon.\nIt may be busy or stuck: see ~/.quorvane/daemon.log, or "
                              "restart it with: quorvadm restart-daemon\n";
    // ping succeeds only on a pong; silence or an error gives 2, distinct from the 3 of no daemon
    // at all. status asks twice, first a ping and then the status itself, and needs an answer to
    // both: a pong followed by silence or a hang-up is still NOT RESPONDING, while an error in
    // answer to the second request counts as RUNNING. The status command itself exits with 0
    // throughout.
    struct Case {
        const char* what;
        std::function<Json(const Json&)> reply;
        int ping_status;
        std::string ping_out, status_out;
    } cases[] = {
        {"silent", [](const Json&) { return Json(); }, 2, stuck, "Daemon:     NOT RESPONDING\n"},
        {"error to ping", [](const Json&) { return Json{{"type", "error"}, {"message", "no"}}; }, 2, stuck,
         "Daemon:     NOT RESPONDING\n"},
        {"closes after pong",
         [&](const Json& r) { return r["type"] == "ping" ? pong : Json("close"); }, 0, "Daemon is alive.\n",
         "Daemon:     NOT RESPONDING\n"},
        {"silent after pong", [&](const Json& r) { return r["type"] == "ping" ? pong : Json(); }, 0,
         "Daemon is alive.\n", "Daemon:     NOT RESPONDING\n"},
        {"another reply to status",
         [&](const Json& r) { return r["type"] == "ping" ? pong : Json{{"type", "error"}, {"message", "auth"}}; }, 0,
         "Daemon is alive.\n", "Daemon:     RUNNING\n"},
    };
    for (const auto& c : cases) {
        ScriptedDaemon daemon(c.reply);
        ProcessResult r = quorvadm({"ping"});
        EXPECT_EQ(r.exit_code, c.ping_status) << c.what;
        EXPECT_EQ(r.out, c.ping_out) << c.what;
        r = quorvadm({"status"});
        EXPECT_EQ(r.exit_code, 0) << c.what;
        EXPECT_EQ(r.out, c.status_out) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
    }
}

TEST_F(LocalCommands, SessionRepliesOtherThanSuccess) {
    write_state("ipc_secret", "s");
    // An error without a message reads "Unknown error", and a reply without a type is reported as
    // type 'None'. In a message a newline is kept but the next line is indented by two spaces,
    // whereas other control characters are escaped.
    struct Case {
        Json reply;
        std::string err;
    } cases[] = {
        {Json("close"), "Error: No response from daemon.\n"},
        {Json{{"type", "error"}}, "Error: Unknown error\n"},
        {Json{{"type", "error"}, {"message", "busy"}}, "Error: busy\n"},
        {Json{{"type", "pong"}}, "Error: Unexpected response type 'pong'.\n"},
        {Json{{"x", 1}}, "Error: Unexpected response type 'None'.\n"},
        // The daemon's words cannot drive the terminal nor pass for a line of their own (a later line
        // stands indented); a backslash reads as written.
        {Json{{"type", "error"}, {"message", "\x1b[2Jno\nError: forged for CORP\\alice\xe2\x81\xa7"}},
         "Error: \\x1b[2Jno\n  Error: forged for CORP\\alice\\u2067\n"},
        {Json{{"type", "\x1b]0;t\x07"}}, "Error: Unexpected response type '\\x1b]0;t\\x07'.\n"},
    };
    for (const auto& c : cases) {
        // The same reply answers whatever is asked, so each of the three commands meets it at its
        // first request.
        ScriptedDaemon daemon([&](const Json&) { return c.reply; });
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"connect", "--client-id", "a", "-H", "h", "-u", "u"},
              {"disconnect", "--client-id", "a"},
              {"done", "--client-id", "a", "--stop-daemon"}}) {
            ProcessResult r = quorvadm(args);
            // A connect that fails ends with 2 on either road, as a profile's does.
            EXPECT_EQ(r.exit_code, args[0] == "connect" ? 2 : 1) << args[0];
            EXPECT_EQ(r.out, "") << args[0];
            EXPECT_EQ(r.err, c.err) << args[0];
        }
    }
    {
        // A connected reply with nothing in it falls back to the command line.
        ScriptedDaemon daemon([](const Json& r) {
            // Checked inside the handler, on the request as it arrived. The options left out
            // travel in different ways: no -P is an empty string, no -k is null, and an empty -s
            // leaves its key out altogether.
            EXPECT_EQ(r["password"], "");
            EXPECT_TRUE(r["hostkey_fingerprint"].is_null());
            EXPECT_FALSE(r.contains("sudo_password"));
            return Json{{"type", "connected"}};
        });
        ProcessResult r = quorvadm({"connect", "--client-id", "a", "-H", "H", "-u", "U", "-s", ""});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "Connected to H:22 as U. Server key: unknown\n");
    }
    // What the reply names is shown escaped; a Windows account reads as typed.
    ScriptedDaemon daemon([](const Json&) {
        // The reply's host takes precedence over -H, while the port and user it does not name come
        // from the command line. Its newline is escaped, so "Disconnected." cannot appear as a
        // line of its own.
        return Json{{"type", "connected"},
                    {"host", "\x1b]0;t\x07H\nDisconnected."},
                    {"server_hostkey", "\xe2\x80\xaek"}};
    });
    ProcessResult r = quorvadm({"connect", "--client-id", "a", "-H", "H", "-u", "CORP\\U"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Connected to \\x1b]0;t\\x07H\\nDisconnected.:22 as CORP\\U. Server key: \\u202ek\n");
}

TEST_F(LocalCommands, ForgetHostNoticeGoesToTheDaemonSocket) {
    // The scripted daemon listens on the Unix socket alone; the notice finds it
    // there although the handlers are given a TCP host and port.
    std::vector<Json> seen;
    // The handler appends to the list outside the test's own flow of control, hence the lock. The
    // test reads the list without it, but only after the daemon's scope has ended.
    std::mutex mutex;
    auto record = [&](Json reply) {
        // The reply is captured by copy because it is a parameter of record and gone once record
        // returns; the list and the mutex belong to the test and are shared by reference.
        return [&, reply](const Json& request) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(request);
            return reply;
        };
    };
    {
        ScriptedDaemon daemon(record(Json{{"type", "invalidate_session_ok"}}));
        ProcessResult r = quorvadm({"forget-host", "h:22"});
        EXPECT_EQ(r.exit_code, 0);
        // Having no stored key is no reason to skip the notice: the daemon is still told, and the
        // status is 0.
        EXPECT_EQ(r.out, "No stored key for h:22.\n");
        EXPECT_EQ(r.err, "");
    }
    ASSERT_EQ(seen.size(), 1u);
    // No secret has been written yet, so auth is sent as an empty string rather than left out. The
    // port travels as a number.
    EXPECT_EQ(seen[0], (Json{{"type", "invalidate_session"}, {"auth", ""}, {"host", "h"}, {"port", 22}}));

    write_state("ipc_secret", "the-secret");
    // A refusal and a hang-up have the same outcome: the note on standard error and status 0. This
    // differs from no daemon listening, where nothing is said.
    for (const Json& reply : {Json{{"type", "error"}, {"message", "no"}}, Json("close")}) {
        ScriptedDaemon daemon(record(reply));
        ProcessResult r = quorvadm({"forget-host", "h:2222"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "No stored key for h:2222.\n");
        EXPECT_EQ(r.err, "Note: live daemon sessions may persist until reconnect.\n");
    }
    // One request from the first run and one from each of these two, so a failed notice is not
    // sent again. The last one recorded is from the hang-up case and carries the secret just
    // written.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2], (Json{{"type", "invalidate_session"}, {"auth", "the-secret"}, {"host", "h"}, {"port", 2222}}));
}

}  // namespace
}  // namespace quorvane::quorvadm
