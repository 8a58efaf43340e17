/*
 * Checks the client's way to the daemon: picking an endpoint, opening a socket, pinging over it
 * and sending the connect request whose reply becomes console text or an exit status. The peers
 * are real BusListener instances where the connection itself matters, and ScriptedPeer socket
 * pairs where only the bytes exchanged do. Calls that may end the process go through
 * run_capturing, which turns ProcessExit into a status to compare. The tests share the
 * process-wide override, the port file, the configuration file and one socket path, so they clear
 * what they depend on first or put it back afterwards.
 */
#include <gtest/gtest.h>

#include <gmock/gmock.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "bus_support.hpp"
#include "listener_support.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/bus/listener.hpp"
#include "quorvane/bus/secret.hpp"
#include "quorvane/inventory/servers.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

using namespace quorvane;
using namespace quorvane::bus;
using namespace std::chrono_literals;
using quorvane::testing::echo_handler;
using quorvane::testing::FakePlatform;
using quorvane::testing::free_tcp_port;
using quorvane::testing::Outcome;
using quorvane::testing::run_capturing;
using quorvane::testing::ScriptedPeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using protocol::Json;

namespace {

using quorvane::testing::write_text;

// Clears the process-wide override whatever a test does.
struct CliOverrideGuard {
    // A failed ASSERT returns from the test body at once, and a destructor still runs on that way
    // out.
    ~CliOverrideGuard() { set_cli_override(std::nullopt); }
};

// An empty string or a port of 0 means "not set" here, so a bare daemon_config() leads to the
// built-in defaults.
config::AppConfig daemon_config(std::string socket_path = "", std::string tcp_host = "", int tcp_port = 0) {
    config::AppConfig c;
    c.daemon.socket_path = std::move(socket_path);
    c.daemon.tcp_host = std::move(tcp_host);
    c.daemon.tcp_port = tcp_port;
    return c;
}

// Tests share this path, and bind fails on a path that already exists, so a test that binds it by
// hand or needs it absent removes the file first.
std::string sock_path() { return (quorvane::testing::test_home() / "d.sock").string(); }

// True when a send or receive limit is set or the descriptor is non-blocking. A limit left over
// from connecting or pinging would cut off a later request that takes long. A closed descriptor
// also gives true, because fcntl then returns -1, which has the O_NONBLOCK bit set.
bool has_timeouts(int fd) {
    timeval snd{}, rcv{};
    // getsockopt writes the length back, and as both options are a timeval the one variable serves
    // both calls.
    socklen_t len = sizeof snd;
    ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, &len);
    ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, &len);
    return snd.tv_sec || snd.tv_usec || rcv.tv_sec || rcv.tv_usec || (::fcntl(fd, F_GETFL) & O_NONBLOCK);
}

}  // namespace

// ---- endpoint selection ----

TEST(Endpoint, SelectionTable) {
    // The last row leaves h1:1 set as the override, which later tests would otherwise inherit.
    CliOverrideGuard guard;
    const std::string default_sock = (config::CONFIG_DIR() / "daemon.sock").string();
    // A port_file without a value means that no file exists, while an empty string means a file
    // with nothing in it. The cli value is installed process-wide and arg is passed to the call.
    struct Case {
        const char* name;
        bool uds;
        config::AppConfig config;
        std::optional<std::string> port_file;
        std::optional<DaemonOverride> cli;
        std::optional<DaemonOverride> arg;
        ConnectionTarget expected;
    };
    // The rows fix the precedence: argument, then cli override, then the Unix socket where
    // supported, then configured TCP, then the port file, then 19222. Port text is taken whole or
    // not at all: " 19300\n" gives 19300, but "19\xff" gives 19222 and not 19. Numbers are not
    // range-checked at this stage, so 0, -5 and 70000 come through unchanged, and "~/x.sock" keeps
    // its tilde.
    const Case cases[] = {
        {"uds default", true, daemon_config(), {}, {}, {}, ConnectionTarget::uds(default_sock)},
        {"uds configured", true, daemon_config("~/x.sock"), {}, {}, {}, ConnectionTarget::uds("~/x.sock")},
        {"uds ignores tcp settings", true, daemon_config("", "10.1.1.1", 4000), {"19300"}, {}, {},
         ConnectionTarget::uds(default_sock)},
        {"cli override wins over uds", true, daemon_config("/s"), {}, DaemonOverride{"h1", 1}, {},
         ConnectionTarget::tcp("h1", 1)},
        {"argument override wins over cli", true, daemon_config(), {}, DaemonOverride{"h1", 1},
         DaemonOverride{"h2", 70000}, ConnectionTarget::tcp("h2", 70000)},
        {"tcp configured", false, daemon_config("/s", "10.1.1.1", 4000), {"19300"}, {}, {},
         ConnectionTarget::tcp("10.1.1.1", 4000)},
        {"tcp port file", false, daemon_config(), {" 19300\n"}, {}, {}, ConnectionTarget::tcp("127.0.0.1", 19300)},
        {"tcp port file zero", false, daemon_config(), {"0"}, {}, {}, ConnectionTarget::tcp("127.0.0.1", 0)},
        {"tcp port file signed", false, daemon_config(), {"-5"}, {}, {}, ConnectionTarget::tcp("127.0.0.1", -5)},
        {"tcp no port file", false, daemon_config(), {}, {}, {}, ConnectionTarget::tcp("127.0.0.1", 19222)},
        {"tcp empty port file", false, daemon_config(), {""}, {}, {}, ConnectionTarget::tcp("127.0.0.1", 19222)},
        {"tcp letters", false, daemon_config(), {"port"}, {}, {}, ConnectionTarget::tcp("127.0.0.1", 19222)},
        {"tcp not utf-8", false, daemon_config(), {"19\xff"}, {}, {}, ConnectionTarget::tcp("127.0.0.1", 19222)},
        {"tcp cli override", false, daemon_config("", "10.1.1.1", 4000), {}, DaemonOverride{"h1", 1}, {},
         ConnectionTarget::tcp("h1", 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Constructed inside the loop so that it is installed for one row and removed before the
        // next. Rows without Unix sockets run as Windows.
        FakePlatform os;
        os.windows = !c.uds;
        os.uds = c.uds;
        // Without this a row that expects no port file would read the one written by the row
        // before.
        fs::remove(PORT_FILE());
        if (c.port_file) write_text(PORT_FILE(), *c.port_file);
        // Called for rows without an override too, since passing no value is what clears the
        // previous row's.
        set_cli_override(c.cli);
        EXPECT_EQ(get_connection_target(&c.config, c.arg), c.expected);
    }
}

// Something other than a regular file at the port file's path must neither block the reader nor
// feed it without end; both kinds tried here give the default.
TEST(Endpoint, APortFileThatIsNoFileGivesTheDefaultPort) {
    fs::remove(PORT_FILE());
    // mkfifo does not create missing parent directories.
    fs::create_directories(PORT_FILE().parent_path());
    ASSERT_EQ(::mkfifo(PORT_FILE().c_str(), 0600), 0);
    EXPECT_EQ(read_daemon_port(), 19222);  // never waits for a writer
    fs::remove(PORT_FILE());
    // Reading /dev/zero never reaches an end of file, so a reader that went on until the end would
    // not return. The symlink also means that the target's kind has to count, not the link's.
    fs::create_symlink("/dev/zero", PORT_FILE());
    EXPECT_EQ(read_daemon_port(), 19222);
    fs::remove(PORT_FILE());
}

// Calls get_connection_target with no arguments, so the socket path has to come from the file that
// save_config wrote.
TEST(Endpoint, ConfigurationIsLoadedWhenNotGivenAndClearingTheOverrideGoesBackToIt) {
    CliOverrideGuard guard;
    struct Forget {  // the tests that follow expect no configuration
        ~Forget() { fs::remove(config::CONFIG_FILE()); }
    } forget;
    config::AppConfig saved;
    saved.daemon.socket_path = "/run/q.sock";
    config::save_config(saved);
    EXPECT_EQ(get_connection_target(), ConnectionTarget::uds("/run/q.sock"));
    set_cli_override(DaemonOverride{"127.0.0.9", 1234});
    EXPECT_EQ(get_connection_target(), ConnectionTarget::tcp("127.0.0.9", 1234));
    set_cli_override(std::nullopt);
    // The override only hid the saved configuration, so clearing it brings the same socket path
    // back.
    EXPECT_EQ(get_connection_target(), ConnectionTarget::uds("/run/q.sock"));
}

// With neither host nor port the result is empty, even if the configuration and the port file
// could supply both. With one of them given, the other is filled in.
TEST(Endpoint, BuildOverrideTable) {
    struct Case {
        const char* name;
        std::optional<std::string> host;
        std::optional<int> port;
        config::AppConfig config;
        std::optional<std::string> port_file;
        std::optional<DaemonOverride> expected;
    };
    const Case cases[] = {
        {"neither", {}, {}, daemon_config("", "10.0.0.1", 5000), {"19300"}, std::nullopt},
        {"both", "h", 1, daemon_config("", "10.0.0.1", 5000), {}, DaemonOverride{"h", 1}},
        {"empty host counts as given", "", 7, daemon_config("", "10.0.0.1"), {}, DaemonOverride{"", 7}},
        {"host, configured port", "h", {}, daemon_config("", "", 5000), {"19300"}, DaemonOverride{"h", 5000}},
        {"host, port file", "h", {}, daemon_config(), {"19300\n"}, DaemonOverride{"h", 19300}},
        {"host, port file zero", "h", {}, daemon_config(), {"0"}, DaemonOverride{"h", 19222}},
        {"host, no port file", "h", {}, daemon_config(), {}, DaemonOverride{"h", 19222}},
        {"port, configured host", {}, 19500, daemon_config("", "10.0.0.1"), {}, DaemonOverride{"10.0.0.1", 19500}},
        {"port, loopback", {}, 19500, daemon_config(), {}, DaemonOverride{"127.0.0.1", 19500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(PORT_FILE());
        if (c.port_file) write_text(PORT_FILE(), *c.port_file);
        EXPECT_EQ(build_override(c.host, c.port, &c.config), c.expected);
    }
}

// ---- connecting and pinging ----

TEST(Connect, ReachesARealListenerOnUnixAndTcpAndPings) {
    for (bool unix_mode : {true, false}) {
        SCOPED_TRACE(unix_mode ? "uds" : "tcp");
        const int port = free_tcp_port();
        BusListener daemon(echo_handler,
                           unix_mode ? ListenerOptions{.socket_path = sock_path()} : ListenerOptions{.port = port});
        daemon.start();
        // Names the Unix socket in the TCP pass as well, so that pass also shows the override
        // winning over a configured path.
        const auto config = daemon_config(sock_path());
        // The options hold a pointer to config, which therefore has to outlive them.
        const ConnectOptions options{.config = &config,
                                     .override = unix_mode ? std::nullopt
                                                           : std::optional(DaemonOverride{"127.0.0.1", port})};
        ConnectAttempt attempt = try_connect_to_daemon(options);
        ASSERT_TRUE(attempt.ok()) << attempt.message();
        EXPECT_EQ(attempt.message(), "");
        // The time limit on connecting must not stay on the socket that the caller receives.
        EXPECT_FALSE(has_timeouts(attempt.value().get()));
        EXPECT_TRUE(ping_daemon(attempt.value().get()));
        EXPECT_TRUE(ping_daemon(attempt.value().get(), 1.0));  // one socket, several requests
        // A ping with its own time-out has to put the socket back as it was.
        EXPECT_FALSE(has_timeouts(attempt.value().get()));

        // The first connection is still open and echo_handler stays with it until the client
        // closes, so this one is answered only if the listener serves connections side by side.
        auto sock = connect_to_daemon(options);
        ASSERT_TRUE(sock);
        EXPECT_TRUE(ping_daemon(sock->get()));
        Socket required = require_daemon(options);
        EXPECT_TRUE(ping_daemon(required.get()));
        // All three client sockets are still open, so stop has to return while handlers are
        // waiting for a next request.
        daemon.stop();
    }
}

TEST(Connect, FailureTextsOfTheAttempt) {
    fs::remove(sock_path());  // another test's listener may have left it
    // Nothing listens on this port, which is what makes the TCP attempt below be refused.
    const int port = free_tcp_port();
    const auto config = daemon_config(sock_path());
    auto attempt = try_connect_to_daemon({.config = &config});
    EXPECT_FALSE(attempt.ok());
    EXPECT_EQ(attempt.message(), "Daemon socket not found. Start with: quorvadm start-daemon");
    // A failed attempt throws when asked for its socket instead of handing out an unusable one.
    EXPECT_THROW(attempt.value(), InvalidArgument);

    {  // a socket file left behind by a dead daemon
        // Closing a bound Unix socket does not remove its file. After this block the path exists
        // with nobody behind it, so the error changes from "not found" to "refused".
        Socket s(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock_path().c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    EXPECT_EQ(try_connect_to_daemon({.config = &config}).message(),
              "Connection refused at " + sock_path() + ". Is the daemon running?");
    // The same failure without its text: connect_to_daemon reports it as an empty result.
    EXPECT_FALSE(connect_to_daemon({.config = &config}));
    fs::remove(sock_path());

    EXPECT_EQ(try_connect_to_daemon({.override = DaemonOverride{"127.0.0.1", port}}).message(),
              "Connection refused at 127.0.0.1:" + std::to_string(port) + ". Is the daemon running?");
    // The .invalid domain is reserved and does not resolve. Only the start of the text is compared
    // because the rest may vary with the system's resolver.
    EXPECT_THAT(try_connect_to_daemon({.override = DaemonOverride{"no-such-host.invalid", port}}).message(),
                StartsWith("Cannot connect to daemon: "));
}

TEST(Connect, AListenerWhoseQueueIsFullTimesOut) {
    fs::remove(sock_path());
    Socket listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 0 keeps the queue as short as the system allows, so a few connections fill it.
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    std::vector<Socket> fillers;  // never accepted
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so that a connect beyond the full queue fails at once instead of hanging
        // the test.
        Socket f(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
        if (::connect(f.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) fillers.push_back(std::move(f));
    }
    const auto config = daemon_config(sock_path());
    const auto t0 = std::chrono::steady_clock::now();
    // A blocking connect to a Unix socket with a full queue waits for room, and as nobody accepts,
    // only the 0.3 second limit can end it.
    auto attempt = try_connect_to_daemon({.timeout = 0.3, .config = &config});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // a hang, not speed
    EXPECT_EQ(attempt.message(), "Cannot connect to daemon: Connection timed out");
}

// A child process switches to user 65534 and listens, while the parent stays root and tries to
// connect. The attempt must fail although the socket is reachable and accepting.
TEST(Connect, ADaemonOfAnotherUserIsNotTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    const fs::path dir = quorvane::testing::test_home() / "shared";
    // The child needs to pass through the test home and create its socket in this directory, hence
    // the wider modes set next.
    fs::create_directory(dir);
    ::chmod(quorvane::testing::test_home().c_str(), 0755);
    ::chmod(dir.c_str(), 0777);
    const std::string path = (dir / "d.sock").string();
    fs::remove(path);
    // The child writes a byte to ready once it listens. It then blocks on hold until the parent
    // closes the write end, which keeps the listener alive during the attempt.
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it. The
        // child leaves through _exit so that it does not run the test program's exit handlers or
        // flush its copied output buffers.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0) ::_exit(2);
        ::chmod(path.c_str(), 0666);
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(3);
        ::close(hold[1]);
        // The read returns 0 once no write end is left open, which is why the child has closed its
        // own copy first; otherwise it would wait for itself.
        while (::read(hold[0], &c, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(hold[0]);
    ::close(ready[1]);  // a child that failed ends the wait below
    char c;
    // One byte means the listener is up; end of file means the child exited before it got that
    // far.
    const bool listening = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    const auto config = daemon_config(path);
    std::optional<ConnectAttempt> attempt;
    if (listening) attempt = try_connect_to_daemon({.config = &config});
    ::close(hold[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::remove(path);
    // Asserted only after the child is released and reaped and the socket removed, since a failed
    // ASSERT returns and would skip that cleanup. It also guards the use of attempt below, which
    // is empty if the child never listened.
    ASSERT_TRUE(listening) << "the other user's listener did not start";
    EXPECT_FALSE(attempt->ok());
    EXPECT_EQ(attempt->message(),
              "Cannot connect to daemon: the process listening on " + path + " runs under another user");
}

// The wording depends on where the target came from: the default socket, an override passed to the
// call, or the process-wide override. The exit status is 3 in each case.
TEST(Connect, RequireDaemonMessagesAndStatus3) {
    CliOverrideGuard guard;
    const int port = free_tcp_port();
    const std::string sock = (config::CONFIG_DIR() / "daemon.sock").string();
    Outcome uds = run_capturing([] { require_daemon(); });
    EXPECT_EQ(uds.exit_code, 3);
    EXPECT_EQ(uds.err, "Error: Cannot connect to daemon at socket " + sock +
                           ".\nStart it first with: quorvadm start-daemon\n");

    Outcome given = run_capturing([&] { require_daemon({.override = DaemonOverride{"127.0.0.1", port}}); });
    EXPECT_EQ(given.exit_code, 3);
    EXPECT_EQ(given.err, "Error: Cannot connect to daemon at 127.0.0.1:" + std::to_string(port) +
                             ". Verify the daemon is running and the host/port are correct.\n");

    // With no host given the override is completed to 127.0.0.1. The address is the same as in the
    // call before, yet the text now tells how to start the daemon.
    set_cli_override(build_override(std::nullopt, port));
    Outcome cli = run_capturing([] { require_daemon({.timeout = 5}); });
    EXPECT_EQ(cli.exit_code, 3);
    EXPECT_EQ(cli.err, "Error: Cannot connect to daemon at 127.0.0.1:" + std::to_string(port) +
                           ".\nStart it first with: quorvadm start-daemon\n");
    // The failure goes to stderr alone, so output piped elsewhere stays empty.
    EXPECT_EQ(cli.out, "");
}

TEST(Ping, OnlyAPongCounts) {
    struct Case {
        const char* name;
        std::vector<Json> replies;
        bool expected;
    };
    // The "no type" row has the word pong under another key, so the type member alone decides. The
    // "closed" row sends nothing, and the end of the stream counts as no answer, not as an error.
    const Case cases[] = {
        {"pong", {Json{{"type", "pong"}}}, true},
        {"error", {Json{{"type", "error"}, {"message", "x"}}}, false},
        {"no type", {Json{{"status", "pong"}}}, false},
        {"closed", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.replies);
        EXPECT_EQ(ping_daemon(peer.client()), c.expected);
        // Reading the request joins the peer's thread, so this has to follow the ping that the
        // thread waits for. Comparing the whole object rules out extra members.
        EXPECT_EQ(*peer.request(), (Json{{"type", "ping"}}));  // no auth
    }
}

TEST(Ping, ASilentDaemonIsNoAnswerWithinTheTimeoutAndAResetPropagates) {
    // Holding the socket open makes this silence; a closed one would give end of file and end the
    // ping early.
    ScriptedPeer silent(std::vector<Json>{}, /*hold_open=*/true);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ping_daemon(silent.client(), 0.2));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // a hang, not speed

    // A pong trickled a byte at a time: the time-out bounds the whole reply.
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Socket client(fds[0]), server(fds[1]);
        std::atomic<bool> stop{false};
        std::thread trickler([&] {
            protocol::recv_message(server.get());
            const std::string body = R"({"type":"pong"})";
            // A message is a four-byte length, high byte first, followed by the body. The braces
            // build the string from single characters, so the zero bytes are kept.
            std::string frame{0, 0, 0, static_cast<char>(body.size())};
            for (char c : frame + body) {
                if (stop) return;
                ::send(server.get(), &c, 1, MSG_NOSIGNAL);
                // The frame has 4 + 15 = 19 bytes, so its last byte leaves after 18 pauses, about
                // 720 ms, well past the 200 ms limit. Each gap is only 40 ms, so a limit that
                // started anew with every read would never expire and the ping would succeed.
                std::this_thread::sleep_for(40ms);
            }
        });
        EXPECT_FALSE(ping_daemon(client.get(), 0.2));
        // Lets the thread stop early; it must be joined before the sockets and the flag it uses go
        // out of scope.
        stop = true;
        trickler.join();
    }

    // A peer that goes away with unread data resets the connection.
    const int port = free_tcp_port();
    BusListener resetting([](int fd, const PeerAddress&) {
        char buf[1];
        ::recv(fd, buf, 1, 0);  // leave the rest unread, then close: RST
    }, {.port = port});
    resetting.start();
    Socket s = require_daemon({.override = DaemonOverride{"127.0.0.1", port}});
    // Either ping may be the one that throws. The pause gives the reset time to arrive in case the
    // first one ended before it. Unlike an orderly close, which gives false, a reset is an
    // exception.
    EXPECT_THROW(
        {
            ping_daemon(s.get());
            std::this_thread::sleep_for(50ms);
            ping_daemon(s.get());
        },
        SystemFailure);
}

TEST(Ping, ReadIpcSecretForwardsToTheSecretFile) {
    EXPECT_FALSE(read_ipc_secret());
    write_secret("abc");
    EXPECT_EQ(read_ipc_secret(), "abc");
    // The secret is kept outside this test, and the first check above relies on finding none.
    delete_secret();
}

// ---- connect requests ----

namespace {

// The port and user differ from those in saved_connection and in the scripted replies, so the
// printed text shows which source was used. The password, fingerprint and sudo password are left
// unset.
inventory::ServerProfile web_profile() {
    inventory::ServerProfile p("web", "web.example");
    p.port = 2222;
    p.username = "deploy";
    p.identity_file = "/k/id";
    return p;
}

// The password is empty on purpose: it must be sent as "" and not as null, while the unset
// fingerprint and identity file become null.
config::AppConfig saved_connection() {
    config::AppConfig c;
    c.connection.host = "h.example";
    c.connection.port = 22;
    c.connection.username = "u";
    c.connection.password = "";
    c.connection.sudo_password = "s";
    return c;
}

}  // namespace

// Compares the dumped text, not the parsed values, so a change in member order fails as well.
TEST(ConnectRequests, RequestsCarryTheMembersInOrderWithNullsForEmptyOptions) {
    {
        ScriptedPeer peer(std::vector<Json>{Json{{"type", "connected"}}});
        // Keeps the "Connected to" line out of the test output; the outcome itself is checked in
        // the next test.
        run_capturing([&] {
            do_connect(peer.client(), saved_connection(), {.client_id = "agent", .auth_secret = "S"});
        });
        EXPECT_EQ(peer.request()->dump(),
                  R"({"type":"connect","auth":"S","client_id":"agent","server":"","host":"h.example","port":22,)"
                  R"("username":"u","password":"","hostkey_fingerprint":null,"identity_file":null,"sudo_password":"s"})");
    }
    {
        ScriptedPeer peer(std::vector<Json>{Json{{"type", "connected"}}});
        run_capturing([&] { do_connect_server(peer.client(), web_profile(), {.client_id = "agent", .auth_secret = "S"}); });
        EXPECT_EQ(peer.request()->dump(),
                  R"({"type":"connect","auth":"S","client_id":"agent","server":"web","host":"web.example",)"
                  R"("port":2222,"username":"deploy","password":"","hostkey_fingerprint":null,)"
                  R"("identity_file":"/k/id","sudo_password":null})");
    }
}

TEST(ConnectRequests, EveryReplyKind) {
    // An expected outcome without an exit code means that the call returned, which is the success
    // case. The failures here end with status 2.
    struct Case {
        const char* name;
        std::vector<Json> replies;
        bool by_profile;
        std::string server_name;  // do_connect only
        Outcome expected;
    };
    const Json full{{"type", "connected"}, {"host", "10.0.0.5"}, {"port", 2200}, {"username", "root"},
                    {"server_hostkey", "SHA256:abc"}, {"server", "db"}};
    // The values hold an escape sequence, a newline and the direction-changing characters U+202E
    // and U+2066. The port is a string, so it needs the same treatment as the others.
    const Json hostile{{"type", "connected"}, {"host", "\x1b]0;t\x07h"}, {"port", "22\nError: forged"},
                       {"username", "CORP\\alice"}, {"server_hostkey", "SHA256:\xe2\x81\xa6k"},
                       {"server", "x\xe2\x80\xae"}};
    // Values in the reply win over those sent, except that the profile's name beats the reply's
    // server: "web", not "db". In the success line a newline is printed as \n; in an error message
    // it stays a line break but the next line is indented by two spaces, so it cannot pass for a
    // message of its own.
    const Case cases[] = {
        {"connected, saved settings", {full}, false, "",
         {{}, "Connected to 10.0.0.5:2200 as root (server: db). Server key: SHA256:abc\n", ""}},
        {"connected, bare reply, no server", {Json{{"type", "connected"}}}, false, "",
         {{}, "Connected to h.example:22 as u. Server key: unknown\n", ""}},
        {"connected, bare reply, server name sent", {Json{{"type", "connected"}}}, false, "main",
         {{}, "Connected to h.example:22 as u (server: main). Server key: unknown\n", ""}},
        {"connected, profile name wins", {full}, true, "",
         {{}, "Connected to 10.0.0.5:2200 as root (server: web). Server key: SHA256:abc\n", ""}},
        {"connected, profile fallbacks", {Json{{"type", "connected"}}}, true, "",
         {{}, "Connected to web.example:2222 as deploy (server: web). Server key: unknown\n", ""}},
        {"error", {Json{{"type", "error"}, {"message", "Authentication failed"}}}, true, "",
         {2, "", "Error: Authentication failed\n"}},
        {"error without message", {Json{{"type", "error"}}}, false, "", {2, "", "Error: Unknown error\n"}},
        // Outside text cannot drive the terminal or forge a line; a backslash reads as written.
        {"connected, texts from outside", {hostile}, false, "",
         {{},
          "Connected to \\x1b]0;t\\x07h:22\\nError: forged as CORP\\alice (server: x\\u202e). "
          "Server key: SHA256:\\u2066k\n",
          ""}},
        {"error, text from outside",
         {Json{{"type", "error"}, {"message", "\x1b[2Jno\nConnected to CORP\\alice"}}}, true, "",
         {2, "", "Error: \\x1b[2Jno\n  Connected to CORP\\alice\n"}},
        {"another kind, from outside", {Json{{"type", "\xe2\x80\xae"}}}, true, "",
         {2, "", "Error: Unexpected response type '\\u202e' after connect.\n"}},
        {"another kind", {Json{{"type", "status"}}}, true, "",
         {2, "", "Error: Unexpected response type 'status' after connect.\n"}},
        {"no type", {Json::object()}, false, "", {2, "", "Error: Unexpected response type 'None' after connect.\n"}},
        {"no reply", {}, true, "", {2, "", "Error: No response from daemon after connect request.\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.replies);
        Outcome got = run_capturing([&] {
            if (c.by_profile)
                do_connect_server(peer.client(), web_profile());
            else
                do_connect(peer.client(), saved_connection(), {.server_name = c.server_name});
        });
        EXPECT_EQ(got.exit_code, c.expected.exit_code);
        EXPECT_EQ(got.out, c.expected.out);
        EXPECT_EQ(got.err, c.expected.err);
    }
}

TEST(ConnectRequests, TheSocketStaysOpenForTheWorkRequest) {
    // Answers "result" to anything but a connect, and keeps reading until the client closes, so
    // one connection can carry several requests.
    BusListener daemon([](int fd, const PeerAddress&) {
        while (auto r = protocol::recv_message(fd)) {
            if ((*r)["type"] == "connect")
                protocol::send_message(fd, Json{{"type", "connected"}, {"server_hostkey", "SHA256:k"}});
            else
                protocol::send_message(fd, Json{{"type", "result"}, {"exit_code", 0}});
        }
    }, {.socket_path = sock_path()});
    daemon.start();
    const auto config = daemon_config(sock_path());
    Socket s = require_daemon({.config = &config});
    EXPECT_FALSE(ping_daemon(s.get()));  // answered, but not with a pong
    // The ping above must have consumed its whole reply. Were the "result" still in the stream, it
    // would be taken for the answer to the connect and end in status 2.
    Outcome got = run_capturing([&] { do_connect_server(s.get(), web_profile()); });
    EXPECT_FALSE(got.exit_code);
    // Sent on the same socket: do_connect_server must neither close it nor read beyond its own
    // reply.
    protocol::send_message(s.get(), Json{{"type", "exec"}, {"command", "true"}});
    EXPECT_EQ(protocol::recv_message(s.get())->at("type"), "result");
}
