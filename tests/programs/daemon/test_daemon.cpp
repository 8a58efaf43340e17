// The real quorvane-daemon binary against the real sshd of the test fixture:
// start-up and stop, every request family, concurrency, clients and sshd
// children that go away, broken input and the log.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "daemon_harness.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/servers.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "sshd_fixture.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

namespace quorvane::daemon::testing {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::SshdFixture;

using quorvane::testing::read_text;

// Gives numbers such as "1042.100007": a whole part from 1000 to 8999 and six decimals. The text
// names temporary files and is also an argument for sleep, where it stands for at least 1000
// seconds, so the sleep outlasts the test and can be found by its number in the process list. The
// generator is shared and has no lock; call this from one thread only.
std::string unique_number() {
    static std::mt19937 rng(std::random_device{}());
    return std::to_string(1000 + rng() % 8000) + "." + std::to_string(100000 + rng() % 800000);
}

// A reply without a type gives "", so the list is as long as the replies. Comparing it with a list
// of one therefore checks the number of replies along with their kind.
std::vector<std::string> kinds(const std::vector<Json>& replies) {
    std::vector<std::string> out;
    for (auto& r : replies) out.push_back(r.value("type", ""));
    return out;
}

// Each test gets a daemon process of its own on a free port, while the configuration directory and
// the sshd are shared by the tests of one run. What a test leaves there is seen by the next one
// unless SetUp or the test itself removes it.
class DaemonTest : public ::testing::Test {
protected:
    // Profiles, trusted keys and the log go before the daemon starts, so no test reads what an
    // earlier one left. The error code swallows the case of a file that is not there. The file of
    // config::save_config is not among them: a test that writes it has to remove it.
    void SetUp() override {
        std::error_code ec;
        fs::remove(config::SERVERS_FILE(), ec);
        fs::remove(config::PEER_TRUST_FILE(), ec);
        fs::remove(config::CONFIG_DIR() / "daemon.log", ec);
        port = free_port();
        socket_path = config::CONFIG_DIR() / "daemon.sock";
        start(daemon);
    }
    // Tests that stopped the daemon themselves come through here too. One that ignores SIGTERM for
    // ten seconds is killed, so that it cannot hold the socket path against the next test.
    void TearDown() override {
        daemon.signal(SIGTERM);
        if (!daemon.wait_exit(10s)) daemon.signal(SIGKILL);
    }

    // Takes the process as a parameter so that a test can start a second daemon on the same port
    // and socket path. A failed ASSERT leaves only this helper, not the test that called it.
    void start(DaemonProcess& process) {
        process.spawn({"--port", std::to_string(port), "--log-level", "DEBUG"});
        ASSERT_TRUE(process.wait_ready(socket_path)) << process.stderr_text();
        // It answers once its start is whole: the PID file and the log are there.
        ASSERT_TRUE(eventually([&] {
            // The PID is compared because a killed daemon leaves its PID file behind: a check that
            // the file exists would pass before the new process has written its own.
            return read_text(config::RUNMARK_FILE()) == std::to_string(process.pid()) &&
                   fs::exists(config::CONFIG_DIR() / "daemon.log");
        }));
    }

    // One server for all tests: its log and its users carry over from test to test, so counts
    // taken from it mean something only as differences.
    SshdFixture& sshd() { return SshdFixture::shared(); }
    void add_profile(const std::string& name) {
        inventory::add_server({.name = name, .host = sshd().host(), .port = sshd().port(), .username = sshd().user(),
                               .password = sshd().password()});
    }

    Client client() { return Client::unix_socket(socket_path); }
    std::string secret() { return read_text(config::CONFIG_DIR() / "ipc_secret"); }
    // The secret is read anew for each request, so requests made after a restart carry that of the
    // running daemon. A client_id already in the request is kept; the others all count as the one
    // client "tester".
    Json authed(Json request) {
        request["auth"] = secret();
        if (!request.contains("client_id")) request["client_id"] = "tester";
        return request;
    }
    // The extra fields are written last and win over the defaults: {"realtime", true} replaces the
    // false set here, and a client_id replaces "tester".
    Json exec(const std::string& server, const std::string& command, Json extra = Json::object()) {
        Json r = authed({{"type", "exec"}, {"server", server}, {"command", command}, {"realtime", false}});
        for (auto& [k, v] : extra.items()) r[k] = v;
        return r;
    }
    // An empty server name stands for the direct session, which status lists as "(direct)". The
    // settings travel in the request itself, so no profile is needed.
    Json direct_connect(const std::string& password) {
        return authed({{"type", "connect"},
                       {"server", ""},
                       {"host", sshd().host()},
                       {"port", sshd().port()},
                       {"username", sshd().user()},
                       {"password", password}});
    }

    // Logins sshd has logged so far.
    std::size_t logins() {
        // Counts each "Accepted " in the log of the whole run. The search goes on one character
        // past the last hit, so it ends with npos after the final one.
        const std::string log = sshd().sshd_log();
        std::size_t n = 0;
        for (std::size_t at = log.find("Accepted "); at != std::string::npos; at = log.find("Accepted ", at + 1)) ++n;
        return n;
    }
    // Logins sshd has accepted so far, the live sessions' included. sshd's
    // monitor logs a login only after it has let the client in, so a session
    // that has just connected may not be in the log yet; it is once it has
    // opened a channel, which the monitor serves after writing that line.
    std::size_t logins_with(const std::vector<std::string>& live_sessions) {
        // Each key must belong to a session that is live. An exec on a profile without a session
        // connects it first, and that login would then be counted too.
        Client c = client();
        for (const std::string& key : live_sessions) {
            // A client that connected nothing: "" is the direct session for it.
            const auto ran = c.exchange(exec(key, "true", {{"client_id", "login-counter"}}));
            EXPECT_EQ(kinds(ran), std::vector<std::string>{"result"}) << key << ": " << ran.back().dump();
        }
        // The log is read only after every listed session has run its command; read earlier, it
        // could lack the login of a later one.
        return logins();
    }

    // Picked once in SetUp and kept for the whole test, so a daemon started later in the test has
    // to wait until the first has given the port up.
    int port = 0;
    fs::path socket_path;
    DaemonProcess daemon;
};

TEST_F(DaemonTest, StartsWithItsFilesAndAnswersPingOverTheSocketAndOverTcp) {
    const fs::path dir = config::CONFIG_DIR();
    struct stat st {};
    for (const char* name : {"ipc_secret", "daemon.sock", "daemon.port"}) {
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
        // Only the owner may read or write these: the secret lets its reader send requests, and
        // the socket is a way in.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(secret().size(), 64u);
    EXPECT_EQ(read_text(dir / "daemon.port"), std::to_string(port));
    EXPECT_EQ(read_text(config::RUNMARK_FILE()), std::to_string(daemon.pid()));
    EXPECT_TRUE(fs::exists(dir / "daemon.log"));
    EXPECT_EQ(daemon.stderr_text(), "");  // standard error moved to the log

    // Both ways in must behave alike. The ping carries no secret and is answered all the same,
    // while status goes through authed().
    for (bool over_tcp : {false, true}) {
        Client c = over_tcp ? Client::tcp(port) : client();
        EXPECT_EQ(kinds(c.exchange(Json{{"type", "ping"}})), std::vector<std::string>{"pong"});
        // Several requests in turn on one connection.
        EXPECT_EQ(kinds(c.exchange(authed({{"type", "status"}}))), std::vector<std::string>{"status"});
    }
}

TEST_F(DaemonTest, AGivenSocketPathIsWhereItListensAndWhatItRemoves) {
    // The fixture's daemon has to be gone first. It holds the port the other one is given, and its
    // socket at the default path would spoil the check that nothing appears there.
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(10s), 0);
    const fs::path custom = quorvane::testing::test_home() / "elsewhere.sock";
    DaemonProcess other;
    other.spawn({"--port", std::to_string(port), "--socket-path", custom.string(), "--log-level", "INFO"});
    ASSERT_TRUE(other.wait_ready(custom)) << other.stderr_text();
    EXPECT_FALSE(fs::exists(socket_path));
    // authed() still reads the secret from the configuration directory: the option moves the
    // socket and not the secret.
    EXPECT_EQ(kinds(Client::unix_socket(custom).exchange(authed({{"type", "status"}}))),
              std::vector<std::string>{"status"});
    // SIGINT here, where the other tests send SIGTERM: both have to end in a clean stop with
    // status 0 and the socket removed.
    other.signal(SIGINT);
    EXPECT_EQ(other.wait_exit(10s), 0);
    EXPECT_FALSE(fs::exists(custom));
}

TEST_F(DaemonTest, UsageErrorsEndWithStatusTwo) {
    // An unknown option, an option without its value, a port of zero, a port that is no number, an
    // unknown level and a stray argument. The fixture's daemon is running meanwhile, yet the
    // status is 2 and not the 1 of a second daemon, so the arguments are judged before the search
    // for a running one.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"--port"}, {"--port", "0"}, {"--port", "x"}, {"--log-level", "LOUD"}, {"extra"}}) {
        DaemonProcess other;
        other.spawn(args);
        EXPECT_EQ(other.wait_exit(10s), 2) << args[0];
        EXPECT_NE(other.stderr_text().find("usage:"), std::string::npos);
    }
}

TEST_F(DaemonTest, ConnectByProfileAndDirectlyReusesLiveSessionsAndStatusListsBoth) {
    QUORVANE_REQUIRE_SSHD();
    add_profile("alpha");
    Client c = client();
    auto by_profile = c.exchange(authed({{"type", "connect"}, {"server", "alpha"}}));
    ASSERT_EQ(kinds(by_profile), std::vector<std::string>{"connected"}) << by_profile.back().dump();
    EXPECT_EQ(by_profile[0]["server"], "alpha");
    EXPECT_EQ(by_profile[0]["username"], sshd().user());

    auto direct = c.exchange(direct_connect(sshd().password()));
    ASSERT_EQ(kinds(direct), std::vector<std::string>{"connected"}) << direct.back().dump();
    EXPECT_EQ(direct[0]["port"], sshd().port());

    // The same target again: no new login reaches sshd.
    const std::size_t before = logins_with({"alpha", ""});
    ASSERT_EQ(kinds(c.exchange(direct_connect(sshd().password()))), std::vector<std::string>{"connected"});
    ASSERT_EQ(kinds(c.exchange(authed({{"type", "connect"}, {"server", "alpha"}}))),
              std::vector<std::string>{"connected"});
    // Had either connect made a new session, the count would be higher by one. Both counts run a
    // command on the two sessions first, so neither misses a login that sshd had yet to write
    // down.
    EXPECT_EQ(logins_with({"alpha", ""}), before);

    auto status = c.exchange(authed({{"type", "status"}}));
    ASSERT_EQ(kinds(status), std::vector<std::string>{"status"});
    std::vector<std::string> names;
    for (auto& [name, record] : status[0]["sessions"].items()) {
        names.push_back(name);
        EXPECT_EQ(record["connected"], true) << name;
        EXPECT_EQ(record["host"], sshd().host());
        EXPECT_TRUE(record["quality"].contains("reconnect_count")) << record.dump();
    }
    // The order is that in which the sessions were connected. By the alphabet "(direct)" would
    // come first, since a parenthesis sorts before letters.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "(direct)"}));

    EXPECT_EQ(kinds(c.exchange(authed({{"type", "disconnect"}, {"server", "alpha"}}))),
              std::vector<std::string>{"disconnected"});
    // Goes by host and port instead of by name, and so reaches the direct session, the one left
    // after alpha's disconnect.
    EXPECT_EQ(kinds(c.exchange(authed({{"type", "invalidate_session"}, {"host", sshd().host()}, {"port", sshd().port()}}))),
              std::vector<std::string>{"invalidate_session_ok"});
    status = c.exchange(authed({{"type", "status"}}));
    EXPECT_TRUE(status[0]["sessions"].empty()) << status[0].dump();
}

TEST_F(DaemonTest, ExecRunsInEveryModeWithExitCodesAndATimeOut) {
    QUORVANE_REQUIRE_SSHD();
    add_profile("alpha");
    Client c = client();  // no connect first: the profile is connected on demand
    struct Case {
        const char* what;
        Json extra;
        std::string command;
        std::string final_kind;
        int exit_code;
        std::string output;
    };
    // Realtime commands end with "done" and send their text in output events before it; collected
    // ones answer with a single "result" that holds the text. Line ends come back as \r\n although
    // printf writes \n. A command killed by signal 9 reports 128 + 9 = 137, as a shell does.
    const std::vector<Case> cases{
        {"realtime", {{"realtime", true}}, "printf 'r1\\n'; sleep 0.2; printf 'r2\\n'; exit 3", "done", 3, "r1\r\nr2"},
        {"collected", {{"realtime", false}}, "echo collected; exit 5", "result", 5, "collected"},
        {"stream", {{"realtime", true}, {"stream", true}}, "for i in 1 2 3; do echo s$i; sleep 0.1; done", "done",
         0, "s3"},
        {"killed by a signal", {{"realtime", false}}, "kill -9 $$", "result", 137, ""},
    };
    for (const Case& k : cases) {
        auto replies = c.exchange(exec("alpha", k.command, k.extra));
        ASSERT_FALSE(replies.empty());
        const Json& last = replies.back();
        ASSERT_EQ(last["type"], k.final_kind) << k.what << ": " << last.dump();
        // The type has a check of its own because the JSON library finds 3.0 equal to 3, so the
        // comparison of values alone would let a floating-point code pass.
        EXPECT_TRUE(last["exit_code"].is_number_integer()) << k.what;
        EXPECT_EQ(last["exit_code"], k.exit_code) << k.what;
        // Joins the stdout of the last reply and the data of the output events, so one search
        // serves both kinds of mode. A realtime run that sends "r1\r\n" and then "r2\r\n" is
        // searched as one string, however the events were cut.
        std::string text = last.value("stdout", "");
        for (auto& r : replies)
            if (r["type"] == "output") text += r.value("data", "");
        EXPECT_NE(text.find(k.output), std::string::npos) << k.what << ": " << text;
        if (k.final_kind == "done") {
            EXPECT_GE(replies.size(), 2u) << k.what;  // output came before done
        }
    }
    // One second against a sleep of twenty: the only reply must be the error, with no result after
    // it.
    auto timed_out = c.exchange(exec("alpha", "sleep 20", {{"timeout", 1}}));
    ASSERT_EQ(kinds(timed_out), std::vector<std::string>{"error"});
    EXPECT_EQ(timed_out[0]["code"], "TIMEOUT");
    // The session serves the next command after a time-out.
    EXPECT_EQ(c.exchange(exec("alpha", "echo after"))[0]["stdout"].get<std::string>().find("after"), 0u);
}

// Output that piled up while the client read nothing goes in large events
// once it reads again, whole and in order, with characters of two, three and
// four bytes straddling every read. (As it comes, output goes at once, in
// pieces as small as the server sends them: see the next test.)
TEST_F(DaemonTest, OutputThatPiledUpComesWholeAndInOrderInLargeEvents) {
    QUORVANE_REQUIRE_SSHD();
    add_profile("alpha");
    Client c = client();
    // About 480 KB: more than the client's socket takes while nobody reads
    // it, less than the SSH window lets the server send meanwhile.
    const int lines = 30000;
    std::string expected;
    for (int i = 1; i <= lines; ++i) expected += std::to_string(i) + " \u00e9\u20ac\U0001F600\r\n";
    const std::string n = unique_number();
    const std::string file = "/tmp/quorvane-lines-" + n;
    // The remote command creates this file and the test looks for it directly, which works because
    // sshd runs on the same machine.
    const fs::path shown = fs::temp_directory_path() / ("quorvane-shown-" + n);
    // The lines are made in a file first, so that cat then writes them in one go. The touch comes
    // last and runs only after cat has handed over all its output.
    c.send(exec("alpha",
                "seq 1 " + std::to_string(lines) + " | sed 's/$/ \u00e9\u20ac\U0001F600/' >" + file + " && cat " +
                    file + "; rm -f " + file + "; touch " + shown.string(),
                {{"realtime", true}}));
    // Not a reply is read until the command has shown all its output: the
    // daemon waits on the full socket, and the rest waits for it upstream.
    ASSERT_TRUE(eventually([&] { return fs::exists(shown); }, 60s));
    std::string text;
    std::size_t largest = 0;
    // Ends at the final reply or when the connection closes. A close before "done" leaves the text
    // short, which the comparison of sizes below reports.
    for (auto reply = c.recv(); reply; reply = c.recv()) {
        if (is_final(*reply)) {
            EXPECT_EQ((*reply)["type"], "done") << reply->dump();
            break;
        }
        ASSERT_EQ((*reply)["type"], "output") << reply->dump();
        ASSERT_EQ((*reply)["stream"], "stdout");
        const auto& data = (*reply)["data"].get_ref<const std::string&>();
        text += data;
        largest = std::max(largest, data.size());
    }
    fs::remove(shown);
    // Has to be an ASSERT: std::mismatch below is given no end for the second string and would run
    // past it if the sizes differed.
    ASSERT_EQ(text.size(), expected.size());
    // Compared as a plain condition, since EXPECT_EQ would print both strings of half a megabyte
    // on a failure. The message gives the first differing byte instead.
    EXPECT_TRUE(text == expected) << "the output differs at byte "
                                  << std::mismatch(text.begin(), text.end(), expected.begin()).first - text.begin();
    // One event per read of the channel would never pass 4 KiB. How much
    // piles up depends on the SSH window when the client stopped reading (a
    // busy two-core machine saw 62 KB), so the bound asks for a few reads.
    EXPECT_GE(largest, 16u << 10);
    // 256 KiB is the most one event may carry, with three bytes on top: a four-byte character cut
    // by a read leaves at most three bytes to go with the next piece.
    EXPECT_LE(largest, (256u << 10) + 3);
}

// A command's first line arrives while the command still runs: the daemon
// never holds output back to fill a larger event. The command goes on only
// once the test has seen that line.
TEST_F(DaemonTest, AnInteractiveCommandsFirstLineArrivesBeforeItEnds) {
    QUORVANE_REQUIRE_SSHD();
    add_profile("alpha");
    Client c = client();
    const fs::path go = fs::temp_directory_path() / ("quorvane-go-" + unique_number());
    // The command looks for the file 600 times, 0.1 seconds apart, and then goes on regardless.
    // Output that is held back thus fails the test after about a minute instead of blocking it for
    // good.
    c.send(exec("alpha",
                "echo first; for i in $(seq 600); do [ -e " + go.string() + " ] && break; sleep 0.1; done; echo second",
                {{"realtime", true}}));
    const auto first = c.recv();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["type"], "output") << first->dump();
    // The whole event is compared: had the daemon waited for more output, "second" would be in it
    // as well.
    EXPECT_EQ((*first)["data"], "first\r\n");
    // The temporary stream is closed at the end of the statement. The command asks only whether
    // the file exists, not what is in it.
    std::ofstream(go).put('x');
    std::string rest;
    for (auto reply = c.recv(); reply; reply = c.recv()) {
        if ((*reply)["type"] == "output") rest += (*reply)["data"].get<std::string>();
        if (is_final(*reply)) {
            EXPECT_EQ((*reply)["type"], "done") << reply->dump();
            break;
        }
    }
    fs::remove(go);
    EXPECT_EQ(rest, "second\r\n");
}

// Each command waits for the other's to begin: were the daemon to run one
// server's command only after the other's had ended, the first would wait
// alone until its bound.
TEST_F(DaemonTest, ExecsOnTwoServersRunAtTheSameTime) {
    QUORVANE_REQUIRE_SSHD();
    add_profile("alpha");
    add_profile("beta");
    const std::string meet = (fs::temp_directory_path() / ("quorvane-meet-" + unique_number() + "-")).string();
    // Each call opens its own connection, so the two requests do not queue on one. Run for alpha,
    // it creates the file ending in "alpha" and waits for the one ending in "beta"; the other call
    // does the reverse.
    auto run = [&](const std::string& server, const std::string& other) {
        Client c = client();
        const std::string theirs = meet + other;
        // The file is tested once more after the loop, because the loop ends in the same way
        // whether it found the file or ran out of turns. Only this test tells "met" from "alone".
        auto replies = c.exchange(exec(server, "touch " + meet + server + "; for i in $(seq 600); do [ -e " + theirs +
                                                   " ] && break; sleep 0.1; done; [ -e " + theirs +
                                                   " ] && echo met || echo alone"));
        return replies.back().value("stdout", "");
    };
    auto a = std::async(std::launch::async, run, "alpha", "beta");
    auto b = std::async(std::launch::async, run, "beta", "alpha");
    // Both results are awaited before either file is removed; removing one early could take it
    // from a command that is still looking for it.
    const std::string ra = a.get(), rb = b.get();
    fs::remove(meet + "alpha");
    fs::remove(meet + "beta");
    EXPECT_EQ(ra, "met\r\n");
    EXPECT_EQ(rb, "met\r\n");
}

TEST_F(DaemonTest, FiftyConcurrentClientsEachGetTheirOwnReplies) {
    QUORVANE_REQUIRE_SSHD();
    add_profile("alpha");
    constexpr int CLIENTS = 50;
    // The profile is new and has no session yet, so the clients below should add exactly one login
    // to this count.
    const std::size_t logins_before = logins();
    std::vector<std::future<std::string>> clients;
    for (int i = 0; i < CLIENTS; ++i)
        clients.push_back(std::async(std::launch::async, [this, i]() -> std::string {
            // Whatever goes wrong becomes the returned text, so a failure shows which step it was
            // for each client.
            try {
                // Odd numbers come over the socket and even ones over TCP, twenty-five of each, so
                // the two ways in share one session.
                Client c = i % 2 ? client() : Client::tcp(port);
                if (kinds(c.exchange(Json{{"type", "ping"}})) != std::vector<std::string>{"pong"}) return "no pong";
                auto connected = c.exchange(authed({{"type", "connect"}, {"server", "alpha"}}));
                if (kinds(connected) != std::vector<std::string>{"connected"}) return connected.back().dump();
                const std::string id = "client-" + std::to_string(i);
                auto result = c.exchange(exec("alpha", "echo " + id));
                if (kinds(result) != std::vector<std::string>{"result"}) return result.back().dump();
                std::string out = result[0]["stdout"];
                while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
                // A reply that belongs to another client shows up as "crossed", with both texts in
                // the message.
                return out == id ? "ok" : "crossed: " + out + " for " + id;
            } catch (const std::exception& e) {
                return e.what();
            }
        }));
    int ok = 0;
    for (auto& c : clients) {
        const std::string outcome = c.get();
        EXPECT_EQ(outcome, "ok");
        ok += outcome == "ok";
    }
    EXPECT_EQ(ok, CLIENTS);
    // Fifty connects to one profile at once made one login.
    EXPECT_EQ(logins(), logins_before + 1);
}

TEST_F(DaemonTest, ExecWithoutAnySessionUsesTheSavedConnection) {
    QUORVANE_REQUIRE_SSHD();
    // The configuration is loaded and only its connection replaced, so the other settings are
    // saved again as they were.
    config::AppConfig saved = config::load_config();
    saved.connection = {.host = sshd().host(), .port = sshd().port(), .username = sshd().user(),
                        .password = sshd().password()};
    config::save_config(saved);
    // The client "tester" has connected nothing, so the request without a server falls through to
    // the direct session, which is opened from the saved connection.
    auto replies = client().exchange(exec("", "echo saved"));
    std::error_code ec;
    // Removed before the first ASSERT, which would otherwise leave the test with the file in
    // place. SetUp does not remove it, and a later test would find a saved connection it did not
    // expect.
    fs::remove(config::CONFIG_FILE(), ec);
    ASSERT_EQ(kinds(replies), std::vector<std::string>{"result"}) << replies.back().dump();
    EXPECT_EQ(replies[0]["stdout"].get<std::string>().find("saved"), 0u);
}

// Requests that name no server, for every state of their client's sessions,
// with and without a saved connection. Profiles log in as another user than
// the saved connection, so whoami tells which session ran a command.
TEST_F(DaemonTest, ARequestWithoutAServerRunsOnlyOnTheSessionItsClientConnected) {
    QUORVANE_REQUIRE_SSHD();
    // The initializer runs once in the process, so repeating the test does not add the user again.
    // It restarts sshd before the first connect of this test, while there is no session to lose.
    static const quorvane::testing::LoginUser& routed = [this]() -> const quorvane::testing::LoginUser& {
        const auto& user = sshd().add_user("routed", quorvane::testing::SudoAccess::none);
        sshd().restart();
        return user;
    }();
    auto add_routed_profile = [&](const std::string& name) {
        inventory::add_server({.name = name, .host = sshd().host(), .port = sshd().port(), .username = routed.name,
                               .password = routed.password});
    };
    // Replaces the client_id that exec() has already filled in; authed() then leaves the new one
    // alone.
    auto as = [&](const std::string& id, Json request) {
        request["client_id"] = id;
        return authed(std::move(request));
    };
    auto session_names = [&] {
        std::vector<std::string> names;
        const auto status = client().exchange(authed({{"type", "status"}}));
        for (auto& [name, record] : status[0]["sessions"].items()) names.push_back(name);
        return names;
    };
    auto has_session = [&](const std::string& name) {
        const auto names = session_names();
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    // The user a command without a server ran as, or the error it got.
    auto ran_as = [&](const std::string& id) {
        // This request comes over a new connection, while the connects below go over c. Sessions
        // are therefore tied to the client id and not to the connection that opened them.
        const auto replies = client().exchange(as(id, exec("", "whoami")));
        if (replies.back()["type"] == "result") {
            std::string out = replies.back()["stdout"];
            return out.substr(0, out.find_first_of("\r\n"));
        }
        // The prefix keeps an error apart from a user name; the expected messages below carry it
        // too.
        return "error: " + replies.back().value("message", "");
    };
    Client c = client();
    // The ASSERT returns from this lambda only; the test goes on after a failed connect and its
    // later checks fail as well.
    auto connect = [&](const std::string& id, const std::string& server) {
        const auto replies = c.exchange(as(id, {{"type", "connect"}, {"server", server}}));
        ASSERT_EQ(kinds(replies), std::vector<std::string>{"connected"}) << replies.back().dump();
    };

    for (const bool saved : {false, true}) {
        SCOPED_TRACE(saved ? "with a saved connection" : "without a saved connection");
        // The letter goes into each client id and profile name, as in "onen" and "ones", so the
        // second pass meets none of the holds of the first.
        const std::string pass = saved ? "s" : "n";
        config::AppConfig config = config::load_config();
        config.connection = {};
        if (saved)
            config.connection = {.host = sshd().host(), .port = sshd().port(), .username = sshd().user(),
                                 .password = sshd().password()};
        config::save_config(config);
        for (const char* name : {"one", "many1", "many2", "gone", "stale"}) add_routed_profile(name + pass);

        // One session: the command runs there.
        connect("one" + pass, "one" + pass);
        EXPECT_EQ(ran_as("one" + pass), routed.name);

        // Several: the request fails naming them, and so does a disconnect; both stay.
        connect("many" + pass, "many1" + pass);
        connect("many" + pass, "many2" + pass);
        // The message names the sessions in the order in which they were connected.
        const std::string several = "error: Client id 'many" + pass + "' has connected several sessions (many1" + pass +
                                    ", many2" + pass + "): give --server to choose one.";
        EXPECT_EQ(ran_as("many" + pass), several);
        const auto refused = c.exchange(as("many" + pass, {{"type", "disconnect"}, {"server", ""}}));
        ASSERT_EQ(kinds(refused), std::vector<std::string>{"error"});
        EXPECT_EQ("error: " + refused[0].value("message", ""), several);
        EXPECT_TRUE(has_session("many1" + pass) && has_session("many2" + pass));

        // Another client's disconnect ends no hold of this one: the session
        // stays, and the command still runs there.
        connect("gone" + pass, "gone" + pass);
        const auto others = c.exchange(as("other", {{"type", "disconnect"}, {"server", "gone" + pass}}));
        ASSERT_EQ(kinds(others), std::vector<std::string>{"disconnected"});
        // Nothing was closed and nothing is listed as kept by others, because the client "other"
        // held nothing here.
        EXPECT_EQ(others[0]["closed"], Json::array());
        EXPECT_EQ(others[0]["kept"], Json::array());
        EXPECT_EQ(ran_as("gone" + pass), routed.name);
        // From now on two clients hold this session. The disconnect of its first holder below then
        // leaves one, which is the count it has to report.
        connect("other", "gone" + pass);
        // In the second pass a connection is saved, so a request sent astray would have opened the
        // direct session by now.
        EXPECT_FALSE(has_session("(direct)")) << "a request went to the direct session";

        // A disconnect without a server closes the one session of its client, and nothing else.
        ASSERT_EQ(kinds(c.exchange(as("one" + pass, {{"type", "disconnect"}, {"server", ""}}))),
                  std::vector<std::string>{"disconnected"});
        EXPECT_FALSE(has_session("one" + pass));
        EXPECT_TRUE(has_session("many1" + pass) && has_session("gone" + pass));
        // A hold that ends while another client holds the session leaves it open, and says so.
        const auto kept = c.exchange(as("gone" + pass, {{"type", "disconnect"}, {"server", ""}}));
        ASSERT_EQ(kinds(kept), std::vector<std::string>{"disconnected"});
        // In the first pass this is one entry with session "gonen" and clients 1: the holder that
        // is left, not the one that just went.
        EXPECT_EQ(kept[0]["kept"], (Json::array({{{"session", "gone" + pass}, {"clients", 1}}})));
        EXPECT_TRUE(has_session("gone" + pass));

        // A client that never connected a session gets the direct one.
        EXPECT_EQ(ran_as("never" + pass),
                  saved ? sshd().user() : "error: No session is open and no connection is saved; connect first.");
        // The command above opened the direct session only in the pass with a saved connection;
        // without one it got an error and left nothing behind.
        EXPECT_EQ(has_session("(direct)"), saved);

        // Gone: invalidated (which closes every session to the server, the direct one too).
        connect("stale" + pass, "stale" + pass);
        ASSERT_EQ(kinds(c.exchange(authed({{"type", "invalidate_session"}, {"host", sshd().host()},
                                            {"port", sshd().port()}}))),
                  std::vector<std::string>{"invalidate_session_ok"});
        // The client's hold is remembered as invalidated, not forgotten. Were it forgotten, the
        // request would count as one from a client that never connected and, with a saved
        // connection, would run as the other user.
        EXPECT_EQ(ran_as("stale" + pass), "error: The session 'stale" + pass + "' that client id 'stale" + pass +
                                              "' connected was invalidated (its host key was forgotten); connect "
                                              "again, or give --server.");
        // The direct session of the second pass was closed by the invalidation, so its presence
        // here would mean that the last request had opened it again.
        EXPECT_FALSE(has_session("(direct)")) << "a request went to the direct session";
    }
    std::error_code ec;
    fs::remove(config::CONFIG_FILE(), ec);
}

TEST_F(DaemonTest, UploadAndDownloadRelayTheSessionsEventsToTheFinalReply) {
    QUORVANE_REQUIRE_SSHD();
    add_profile("alpha");
    const fs::path local = config::CONFIG_DIR() / "../upload-source.bin";
    const fs::path back = config::CONFIG_DIR() / "../downloaded.bin";
    const std::string remote = "/tmp/quorvane-daemon-test-" + unique_number() + ".bin";
    std::string content;
    // 300000 letters without a single line end, so the "auto" of the upload has nothing to convert
    // and the bytes must come back unchanged.
    for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
    std::ofstream(local, std::ios::binary) << content;
    Client c = client();
    struct Case {
        const char* type;
        Json fields;
    };
    // The order matters: the download fetches the file that the upload has just put there.
    for (const Case& k : {Case{"upload", {{"local_path", local.string()}, {"remote_path", remote}, {"eol", "auto"}}},
                          Case{"download", {{"remote_path", remote}, {"local_path", back.string()}}}}) {
        Json request = authed({{"type", k.type}, {"server", "alpha"}, {"resume", false}});
        for (auto& [key, value] : k.fields.items()) request[key] = value;
        auto replies = c.exchange(request);
        ASSERT_EQ(replies.back()["type"], "transfer_complete") << k.type << ": " << replies.back().dump();
        EXPECT_EQ(replies.back()["verified"], true) << k.type;
        // Looks at all replies but the last. Written as i + 1 < size, it does not wrap around for
        // an empty list, as size - 1 would.
        for (std::size_t i = 0; i + 1 < replies.size(); ++i)
            EXPECT_TRUE(replies[i]["type"] == "transfer_progress" || replies[i]["type"] == "reconnected")
                << replies[i].dump();
    }
    EXPECT_EQ(read_text(back), content);

    // The daemon keeps its own files to itself, but a download lands with the
    // remote mode less the mask the daemon was started with, as sftp gives it.
    const mode_t started_with = ::umask(0);
    ::umask(started_with);
    // With a mask of 022 the download has to end up as 0754, with 027 as 0750. A daemon that used
    // a private mask for downloads would give 0700. The file can be changed directly because the
    // server's /tmp is this machine's.
    ASSERT_EQ(::chmod(remote.c_str(), 0754), 0);
    // Without this the download would meet the file of the first round, whose mode could be
    // mistaken for the result.
    fs::remove(back);
    auto again = c.exchange(authed({{"type", "download"}, {"server", "alpha"}, {"remote_path", remote},
                                    {"local_path", back.string()}, {"resume", false}}));
    EXPECT_EQ(again.back()["verified"], true) << again.back().dump();
    EXPECT_EQ(fs::status(back).permissions() & fs::perms::mask, fs::perms(0754 & ~started_with));
    EXPECT_EQ(fs::status(config::CONFIG_DIR() / "ipc_secret").permissions() & fs::perms::mask, fs::perms(0600));

    auto missing = c.exchange(authed({{"type", "download"},
                                      {"server", "alpha"},
                                      {"remote_path", remote + ".missing"},
                                      {"local_path", back.string()}}));
    EXPECT_EQ(kinds(missing), std::vector<std::string>{"error"});
    std::error_code ec;
    fs::remove(remote, ec);
    fs::remove(local, ec);
    fs::remove(back, ec);
}

TEST_F(DaemonTest, AClientKilledMidCommandStopsTheRemoteCommand) {
    QUORVANE_REQUIRE_SSHD();
    add_profile("alpha");
    const std::string marker = unique_number();
    // Built before the fork, so the child has only to connect, send and wait.
    const Json request = exec("alpha", "sleep " + marker, {{"realtime", true}});
    // The client is a process of its own, killed while the command is silent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not get out of this block: it would run the rest of the test and the
    // fixture's clean-up as a second process. Exceptions are caught for that reason, and _exit
    // ends it without running destructors.
    if (child == 0) {
        try {
            Client c = client();
            c.send(request);
            ::pause();
        } catch (...) {
        }
        ::_exit(1);
    }
    // The kill has to wait until the command runs, or it might hit a client whose request was
    // never sent.
    EXPECT_TRUE(eventually([&] { return !processes_with("sleep " + marker).empty(); })) << "command never started";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The command writes nothing, so the daemon gets no failed write to learn from; the closed
    // connection is the only sign that the client has gone.
    EXPECT_TRUE(eventually([&] { return processes_with("sleep " + marker).empty(); }))
        << "the remote command outlived its client";
    // The daemon and the session go on.
    Client c = client();
    EXPECT_EQ(kinds(c.exchange(exec("alpha", "true"))), std::vector<std::string>{"result"});
}

// Threads and open descriptors of a process.
std::pair<long, long> threads_and_fds(pid_t pid) {
    // Counts the entries that Linux keeps under /proc for each thread and each open descriptor.
    // The descriptors used for the count belong to the test, not to the process counted. The
    // iterator throws if that process has ended.
    long threads = 0, fds = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++threads;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++fds;
    return {threads, fds};
}

TEST_F(DaemonTest, AFollowedStreamLeavesItsServerFreeForOtherCommands) {
    QUORVANE_REQUIRE_SSHD();
    add_profile("alpha");
    const std::string marker = unique_number();
    const fs::path followed = fs::temp_directory_path() / ("quorvane-follow-" + marker + ".log");
    {
        std::ofstream(followed) << "first line\n";
    }
    fs::permissions(followed, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read | fs::perms::others_write);
    Client follow = client();
    // "stream" is what sets this apart from the next test, where a plain realtime command keeps
    // its server busy and others queue behind it.
    follow.send(authed({{"type", "exec"},
                        {"server", "alpha"},
                        {"command", "tail -n +1 -f " + followed.string()},
                        {"realtime", true},
                        {"stream", true}}));
    // Collects events until the text turns up, so a text split over two events is found as well.
    // It returns false if the stream ends first. Each call starts with nothing, so text that
    // followed the wanted one in the same event is lost to the next call.
    auto followed_text = [&](const std::string& wanted) {
        std::string seen;
        while (seen.find(wanted) == std::string::npos) {
            auto reply = follow.recv();
            if (!reply || is_final(*reply)) return false;
            seen += reply->value("data", "");
        }
        return true;
    };
    ASSERT_TRUE(followed_text("first line"));

    // Other commands on the same server run while the stream goes on.
    auto beside = std::async(std::launch::async, [&] {
        Client c = client();
        return c.exchange(exec("alpha", "echo beside-" + marker));
    });
    // The wait is bounded so that a blocked command is reported as a failure. The stream itself
    // never ends, and a plain get() would wait with it.
    const bool answered = beside.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "a command on the server waited for the followed stream";
    if (answered) {
        const auto replies = beside.get();
        ASSERT_EQ(kinds(replies), std::vector<std::string>{"result"}) << replies.back().dump();
        EXPECT_EQ(replies[0]["stdout"].get<std::string>().find("beside-" + marker), 0u);
        // The stream is still live after it.
        std::ofstream(followed, std::ios::app) << "second line\n";
        EXPECT_TRUE(followed_text("second line"));
    }
    ::shutdown(follow.fd(), SHUT_RDWR);  // ends the stream (and frees a waiting command)
    // Comes after the shutdown on purpose: a command stuck behind the stream can end only once the
    // stream has.
    if (!answered) beside.wait();
    EXPECT_TRUE(eventually([&] { return processes_with("tail -n +1 -f " + followed.string()).empty(); }))
        << "the followed command outlived its client";
    std::error_code ec;
    fs::remove(followed, ec);
}

TEST_F(DaemonTest, AClientThatLeavesWhileQueuedBehindACommandFreesItsThreadAndDescriptorAtOnce) {
    QUORVANE_REQUIRE_SSHD();
    add_profile("alpha");
    const std::string marker = unique_number();
    Client holder = client();
    holder.send(exec("alpha", "sleep " + marker, {{"realtime", true}}));
    ASSERT_TRUE(eventually([&] { return !processes_with("sleep " + marker).empty(); })) << "command never started";
    // Taken once the first command runs, so the thread and the descriptors that serve it are part
    // of the baseline.
    const auto before = threads_and_fds(daemon.pid());
    {
        Client queued = client();
        // The client id is unique and shows up in the log, which is how the test knows that the
        // request was taken in.
        queued.send(exec("alpha", "echo queued", {{"client_id", "queued-" + marker}}));
        // Its request has reached the handler, which now waits for the server.
        ASSERT_TRUE(eventually([&] {
            return read_text(config::CONFIG_DIR() / "daemon.log").find("queued-" + marker) != std::string::npos;
        }));
        // Shows that the waiting request does hold a thread; without this the check for its
        // release could pass with nothing to release.
        EXPECT_GT(threads_and_fds(daemon.pid()).first, before.first);
    }
    // Gone while the first command still runs: its thread and connection go too.
    EXPECT_TRUE(eventually([&] {
        // Not more than before, rather than equal, since other threads or descriptors may have
        // gone in the meantime.
        const auto now = threads_and_fds(daemon.pid());
        return now.first <= before.first && now.second <= before.second;
    })) << "threads " << threads_and_fds(daemon.pid()).first << " (was " << before.first << "), descriptors "
        << threads_and_fds(daemon.pid()).second << " (was " << before.second << ")";
    // The first command is still running, so the queued client was let go while it waited and not
    // because its turn had come.
    EXPECT_FALSE(processes_with("sleep " + marker).empty());
    ::shutdown(holder.fd(), SHUT_RDWR);
    EXPECT_TRUE(eventually([&] { return processes_with("sleep " + marker).empty(); }));
    EXPECT_EQ(kinds(client().exchange(exec("alpha", "true"))), std::vector<std::string>{"result"});
}

TEST_F(DaemonTest, AFailedConnectWithOtherSettingsLeavesTheLiveSessionInPlace) {
    QUORVANE_REQUIRE_SSHD();
    add_profile("alpha");
    // The parameter port hides the fixture's member: here it is the port of sshd, not of the
    // daemon. The settings go along even when the key names a profile, so a request can point
    // alpha at another port.
    auto connect_to = [&](const std::string& key, int port, const std::string& user, const std::string& password) {
        return authed({{"type", "connect"},
                       {"server", key},
                       {"host", sshd().host()},
                       {"port", port},
                       {"username", user},
                       {"password", password}});
    };
    struct Case {
        const char* what;
        std::string key;
        int port;
        std::string user;
    };
    // Each case differs from the live session in its port or its user, and the second client sends
    // a wrong password besides, so none of these connects can succeed.
    const std::vector<Case> cases{
        {"direct, port 1", "", 1, sshd().user()},
        {"direct, an unknown user", "", sshd().port(), "nobody-" + unique_number()},
        {"profile, port 1", "alpha", 1, sshd().user()},
    };
    Client owner = client();
    Client other = client();
    for (const Case& k : cases) {
        // The second case finds the direct session of the first still open with the same settings
        // and goes on with it.
        auto live = owner.exchange(connect_to(k.key, sshd().port(), sshd().user(), sshd().password()));
        ASSERT_EQ(kinds(live), std::vector<std::string>{"connected"}) << k.what << ": " << live.back().dump();
        const std::size_t logins_before = logins_with({k.key});

        auto failed = other.exchange(connect_to(k.key, k.port, k.user, "wrong"));
        ASSERT_EQ(kinds(failed), std::vector<std::string>{"error"}) << k.what;

        const auto status = owner.exchange(authed({{"type", "status"}}));
        const std::string shown = k.key.empty() ? "(direct)" : k.key;
        ASSERT_TRUE(status[0]["sessions"].contains(shown)) << k.what << ": " << status[0].dump();
        EXPECT_EQ(status[0]["sessions"][shown]["connected"], true) << k.what;
        // Still the port of the live session: the settings of the failed attempt, such as port 1,
        // must not show up in its record.
        EXPECT_EQ(status[0]["sessions"][shown]["port"], sshd().port()) << k.what;
        const auto again = owner.exchange(exec(k.key, "echo still"));
        ASSERT_EQ(kinds(again), std::vector<std::string>{"result"}) << k.what << ": " << again.back().dump();
        // A session that was dropped would have been made anew by the exec above or by this count,
        // and the login total would have grown.
        EXPECT_EQ(logins_with({k.key}), logins_before) << k.what << ": the live session was dropped and made anew";
    }
}

TEST_F(DaemonTest, AWrongPinnedKeyIsRefusedAsOnANewConnectionWhileTheLiveSessionStays) {
    QUORVANE_REQUIRE_SSHD();
    const std::string wrong = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    struct Case {
        const char* what;
        std::string key;
        // The connect request of the second client, pinned to pin (none: not pinned).
        std::function<Json(const std::optional<std::string>& pin)> connect;
    };
    // The direct case carries the pin in the request, with null for none. The profile case saves
    // the profile again before each connect, so the pin there reaches the daemon through the
    // inventory.
    const std::vector<Case> cases{
        {"direct", "",
         [&](const std::optional<std::string>& pin) {
             Json r = direct_connect(sshd().password());
             r["hostkey_fingerprint"] = pin ? Json(*pin) : Json(nullptr);
             return r;
         }},
        {"profile", "alpha",
         [&](const std::optional<std::string>& pin) {
             inventory::add_server({.name = "alpha", .host = sshd().host(), .port = sshd().port(),
                                    .username = sshd().user(), .password = sshd().password(),
                                    .hostkey_fingerprint = pin.value_or("")});
             return authed({{"type", "connect"}, {"server", "alpha"}, {"client_id", "B"}});
         }},
    };
    Client owner = client();
    Client other = client();
    for (const Case& k : cases) {
        // With no session there, the wrong pin fails the handshake.
        const auto fresh = other.exchange(k.connect(wrong));
        ASSERT_EQ(kinds(fresh), std::vector<std::string>{"error"}) << k.what << ": " << fresh.back().dump();
        EXPECT_EQ(fresh[0]["code"], "HOSTKEY_MISMATCH") << k.what;

        // Connects without a pin and so learns the real key, which the last step of this round
        // uses as the right pin.
        const auto live = owner.exchange(k.connect(std::nullopt));
        ASSERT_EQ(kinds(live), std::vector<std::string>{"connected"}) << k.what << ": " << live.back().dump();
        const std::string real_key = live[0]["server_hostkey"];
        const std::size_t logins_before = logins_with({k.key});

        // A live session changes nothing: the same refusal, word for word.
        const auto refused = other.exchange(k.connect(wrong));
        ASSERT_EQ(kinds(refused), std::vector<std::string>{"error"}) << k.what << ": " << refused.back().dump();
        EXPECT_EQ(refused[0]["code"], fresh[0]["code"]) << k.what;
        // The message is compared too: a different wording would tell the second client that
        // somebody already has a session there.
        EXPECT_EQ(refused[0]["message"], fresh[0]["message"]) << k.what;

        // The session stays for its own client, and the right pin reuses it.
        const auto again = owner.exchange(exec(k.key, "echo still"));
        ASSERT_EQ(kinds(again), std::vector<std::string>{"result"}) << k.what << ": " << again.back().dump();
        const auto pinned = other.exchange(k.connect(real_key));
        ASSERT_EQ(kinds(pinned), std::vector<std::string>{"connected"}) << k.what << ": " << pinned.back().dump();
        EXPECT_EQ(pinned[0]["server_hostkey"], real_key) << k.what;
        // One login for the whole round since the live session began: neither the refused pin nor
        // the accepted one opened a new connection that sshd let in.
        EXPECT_EQ(logins_with({k.key}), logins_before) << k.what << ": the live session was dropped and made anew";
    }
}

TEST_F(DaemonTest, TheSshdChildKilledMidCommandGivesAnErrorAndTheNextExecReconnects) {
    QUORVANE_REQUIRE_SSHD();
    add_profile("alpha");
    const std::string marker = unique_number();
    Client c = client();
    // Connects the session beforehand, so the kill below hits a command on a session already in
    // use and not a login under way.
    ASSERT_EQ(kinds(c.exchange(exec("alpha", "true"))), std::vector<std::string>{"result"});
    auto running = std::async(std::launch::async, [&] { return c.exchange(exec("alpha", "sleep " + marker)); });
    ASSERT_TRUE(eventually([&] { return !processes_with("sleep " + marker).empty(); }));
    sshd().kill_user_processes();
    const auto replies = running.get();
    // Exactly one reply: the command that was cut off is reported and not run a second time.
    ASSERT_EQ(kinds(replies), std::vector<std::string>{"error"});
    EXPECT_FALSE(replies[0].value("message", "").empty());

    auto next = c.exchange(exec("alpha", "echo again"));
    // Goes over the same client connection, which has to survive the loss of the session. Only the
    // last reply is judged, so events that come before the result do no harm.
    ASSERT_EQ(next.back()["type"], "result") << next.back().dump();
    EXPECT_EQ(next.back()["stdout"].get<std::string>().find("again"), 0u);
}

TEST_F(DaemonTest, BrokenRequestsGetOneErrorAndOnlyABrokenFrameEndsTheConnection) {
    Client c = client();
    // As long as the real secret, so the refusal has to come from the content and not from the
    // length.
    const std::string wrong_secret(64, 'f');
    // Refused requests leave the connection open for the next one.
    for (const Json& request : {Json{{"type", "status"}}, Json{{"type", "status"}, {"auth", wrong_secret}},
                                authed({{"type", "nonsense"}}), authed({{"type", "exec"}, {"timeout", "soon"}})}) {
        auto replies = c.exchange(request);
        ASSERT_EQ(kinds(replies), std::vector<std::string>{"error"}) << request.dump();
        // An error may quote the request, but neither the secret that was sent nor the right one.
        EXPECT_EQ(replies[0].dump().find(wrong_secret), std::string::npos);
        EXPECT_EQ(replies[0].dump().find(secret()), std::string::npos);
        EXPECT_EQ(kinds(c.exchange(Json{{"type", "ping"}})), std::vector<std::string>{"pong"});
    }
    // Puts n as four bytes, highest first, before the body: 8 becomes 00 00 00 08. The length is
    // passed separately so that it need not match the body.
    auto frame = [](std::uint32_t n, const std::string& body) {
        std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                        static_cast<char>(n)};
        return out + body;
    };
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The first two have a correct length and a bad body. The third announces one byte more than
    // allowed and sends only two, so the daemon has to refuse it on the length alone; if it waited
    // for the body, no reply would come.
    for (const Case& k : {Case{"not JSON", frame(8, "not json")}, Case{"not an object", frame(7, "[1,2,3]")},
                          Case{"oversized", frame(protocol::MAX_FRAME_BYTES + 1, "{}")}}) {
        Client broken = client();
        broken.send_raw(k.bytes);
        auto reply = broken.recv();
        ASSERT_TRUE(reply) << k.what;
        EXPECT_EQ((*reply)["type"], "error") << k.what;
        // Stays empty if the connection is closed, which is what should follow the one error.
        std::optional<Json> more;
        try {
            more = broken.recv();
        } catch (const std::exception&) {
            // a reset is a close as well
        }
        EXPECT_FALSE(more) << k.what << ": the connection stays open";
    }
    // A new client is served: the broken frames cost only their own connections.
    EXPECT_EQ(kinds(client().exchange(Json{{"type", "ping"}})), std::vector<std::string>{"pong"});
}

TEST_F(DaemonTest, SigtermWithACommandRunningRemovesItsFilesAndExitsZero) {
    QUORVANE_REQUIRE_SSHD();
    add_profile("alpha");
    const std::string marker = unique_number();
    Client c = client();
    auto running = std::async(std::launch::async, [&] { return c.exchange(exec("alpha", "sleep " + marker)); });
    ASSERT_TRUE(eventually([&] { return !processes_with("sleep " + marker).empty(); }));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(10s), 0);
    const auto replies = running.get();
    // The stop may reach the client as an error or as a connection closed without a final reply;
    // which of the two depends on timing. A result would mean that the sleep had ended.
    EXPECT_TRUE(replies.back()["type"] == "error" || replies.back()["type"] == "<closed>") << replies.back().dump();
    for (const char* name : {"ipc_secret", "daemon.pid", "daemon.port", "daemon.sock"})
        EXPECT_FALSE(fs::exists(config::CONFIG_DIR() / name)) << name;
    // The remote command must not outlive the daemon either; without this check it would sleep on
    // for many minutes.
    EXPECT_TRUE(eventually([&] { return processes_with("sleep " + marker).empty(); }));
}

TEST_F(DaemonTest, ASecondDaemonIsRefusedAndTouchesNothing) {
    const std::string secret_before = secret();
    const std::string pid_before = read_text(config::RUNMARK_FILE());
    // Once with the port of the running daemon and once with a free one. The second run shows that
    // the refusal does not depend on a clash of ports.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--port", std::to_string(port)}, {"--port", std::to_string(free_port())}}) {
        DaemonProcess second;
        second.spawn(args);
        EXPECT_EQ(second.wait_exit(20s), 1);
        const std::string err = second.stderr_text();
        EXPECT_NE(err.find("already running"), std::string::npos) << err;
        // One line feed: the refusal is a single line and not a trace.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // The second daemon must not write its own secret before it gives up, or each client of
        // the first would be refused from then on.
        EXPECT_EQ(secret(), secret_before);
        EXPECT_EQ(read_text(config::RUNMARK_FILE()), pid_before);
        EXPECT_EQ(read_text(config::CONFIG_DIR() / "daemon.port"), std::to_string(port));
    }
    EXPECT_EQ(kinds(client().exchange(authed({{"type", "status"}}))), std::vector<std::string>{"status"});
}

// The socket listens before the start is whole (port file, PID file, log):
// a caller that comes then waits for it rather than being answered by a
// daemon that may yet refuse its start. The log is a FIFO here, so the
// start stops at the log until the test reads it.
TEST_F(DaemonTest, ACallerThatComesBeforeTheStartIsWholeIsAnsweredOnlyAfterIt) {
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(10s), 0);
    const fs::path log = config::CONFIG_DIR() / "daemon.log";
    std::error_code ec;
    // mkfifo fails if the name exists, and the fixture's daemon has left its log there.
    fs::remove(log, ec);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    DaemonProcess held;
    // start() is of no use here, since it waits until the start is whole. Opening a FIFO for
    // writing blocks until somebody opens it for reading, and that is what holds this daemon.
    held.spawn({"--port", std::to_string(port)});
    // The PID file comes right before the log.
    ASSERT_TRUE(eventually([&] { return read_text(config::RUNMARK_FILE()) == std::to_string(held.pid()); }));

    Client early = client();
    early.send(Json{{"type", "ping"}});
    pollfd answer{early.fd(), POLLIN, 0};
    // Zero means that 300 ms passed without a byte, although the connection was accepted and the
    // ping sent.
    EXPECT_EQ(::poll(&answer, 1, 300), 0) << "answered before its start was whole";

    // This open lets the daemon go on. O_NONBLOCK keeps it from waiting for a writer and makes the
    // reads below return at once when there is nothing to read.
    const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::poll(&answer, 1, static_cast<int>(std::chrono::milliseconds(quorvane::testing::EVENT_LIMIT).count())), 1);
    const auto reply = early.recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("type", ""), "pong");
    held.signal(SIGTERM);
    // The log's lines go on while it stops: read them, or it would wait.
    char buf[4096];
    std::optional<int> status;
    // Up to 300 turns of 100 ms, about thirty seconds, with the FIFO emptied after each. The loop
    // ends when there is a status at all, so an exit status of 0 ends it too.
    for (int turn = 0; turn < 300 && !(status = held.wait_exit(100ms)); ++turn)
        while (::read(reader, buf, sizeof buf) > 0) {
        }
    EXPECT_EQ(status, 0);
    ::close(reader);
}

TEST_F(DaemonTest, TheStaleSocketOfAKilledDaemonIsClearedAtTheNextStart) {
    // SIGKILL cannot be caught, so the daemon has no chance to remove its files.
    daemon.signal(SIGKILL);
    daemon.wait_exit(10s);
    // Makes sure that there is a stale socket; without one the start below would prove nothing.
    ASSERT_TRUE(fs::is_socket(socket_path));
    DaemonProcess next;
    start(next);
    EXPECT_EQ(kinds(client().exchange(authed({{"type", "status"}}))), std::vector<std::string>{"status"});
    // The PID file of the killed daemon was left behind as well and has to name the new process
    // now.
    EXPECT_EQ(read_text(config::RUNMARK_FILE()), std::to_string(next.pid()));
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait_exit(10s), 0);
}

TEST_F(DaemonTest, NoPasswordOrSecretReachesTheLog) {
    QUORVANE_REQUIRE_SSHD();
    Client c = client();
    const std::string wrong = "wrong-" + unique_number();
    auto refused = c.exchange(direct_connect(wrong));
    EXPECT_EQ(kinds(refused), std::vector<std::string>{"error"});
    Json with_sudo = direct_connect(sshd().password());
    with_sudo["sudo_password"] = "sudo-" + unique_number();
    ASSERT_EQ(kinds(c.exchange(with_sudo)), std::vector<std::string>{"connected"});
    // The direct session belongs to this client by now, so a request without a server runs there.
    ASSERT_EQ(kinds(c.exchange(exec("", "echo hi", {{"sudo_password", "other-" + unique_number()}}))).back(), "result");
    // Read once every request has been answered, the refused connect included, since an error
    // message is a likely place for a password to slip into.
    const std::string log = read_text(config::CONFIG_DIR() / "daemon.log");
    // These two checks show that requests do reach the log; in an empty log the search for secrets
    // below would find nothing and pass.
    EXPECT_NE(log.find("type='connect'"), std::string::npos) << "requests are logged";
    EXPECT_NE(log.find("client_id='tester'"), std::string::npos);
    for (const std::string& hidden : {wrong, sshd().password(), with_sudo["sudo_password"].get<std::string>(), secret()})
        EXPECT_EQ(log.find(hidden), std::string::npos) << "found in daemon.log: " << hidden;
}

}  // namespace
}  // namespace quorvane::daemon::testing
