/*
 * Drives BusListener over real Unix and TCP sockets: a test builds a listener around a handler,
 * starts it, dials it as a client, and then judges replies, log records and the socket file.
 * Handlers run on the listener's own threads, so what they share with the test passes through
 * promises, atomics or a mutex, and effects that come later are polled with eventually. Tests that
 * read logs create the LogCapture before the listener, so the records of start are captured too.
 * Several tests address records by position, which relies on the order listening, connected,
 * disconnected.
 */
#include <gtest/gtest.h>

#include <gmock/gmock.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "bus_support.hpp"
#include "eventually.hpp"
#include "listener_support.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/bus/listener.hpp"
#include "test_home.hpp"

using namespace quorvane;
using namespace quorvane::bus;
using namespace std::chrono_literals;
using quorvane::testing::dial_tcp;
using quorvane::testing::dial_unix;
using quorvane::testing::echo_handler;
using quorvane::testing::eventually;
using quorvane::testing::FakePlatform;
using quorvane::testing::free_tcp_port;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using protocol::Json;

namespace {

// Captured records are filtered by this logger name, so the counts and positions asserted below
// are not shifted by records of other loggers.
constexpr const char* LOGGER = "quorvane.ipc";

// Returns by value, so a c_str() taken from the result is good only until the end of that full
// expression. The name may contain directories, which are not created here.
std::string sock_path(const char* name = "bus.sock") { return (quorvane::testing::test_home() / name).string(); }

// The permission bits of a socket file; 0 for anything else.
mode_t socket_mode(const std::string& p) {
    struct stat st{};
    // lstat does not follow links, so a symlink that points to a socket also yields 0 instead of
    // the mode of its target.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
    // The mask keeps the setuid, setgid and sticky bits along with the nine permission bits, so a
    // comparison with 0600 also shows that those three are clear.
    return st.st_mode & 07777;
}

// A socket file that nobody listens on, as a dead daemon leaves it.
void leave_dead_socket(const std::string& path) {
    // The file that bind creates outlives the descriptor, which closes when the helper returns.
    // Since listen is not called either, a later connect to the path is refused.
    Socket s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte less than the array is copied, and the zero-initialised address supplies the
    // terminating NUL. The path has to fit in that length to name the intended file.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // A fatal assertion returns from this helper alone and not from the calling test, and it needs
    // a function that returns void.
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

// Blocks until a reply or the end of the stream. The end of the stream becomes a null Json, so a
// lost connection shows up as an unequal reply and not as the dereference of an empty optional.
Json round_trip(int fd, const Json& request) {
    protocol::send_message(fd, request);
    auto reply = protocol::recv_message(fd);
    return reply ? *reply : Json();
}

}  // namespace

// No listener is started here, so the ports and paths need not be usable: the accessors must
// already give the resolved endpoint straight after construction.
TEST(BusListener, ModeAndEndpointAreDecidedAtConstruction) {
    {
        BusListener l(echo_handler);
        EXPECT_EQ(l.mode(), "tcp");
        EXPECT_EQ(l.host(), "127.0.0.1");
        EXPECT_EQ(l.port(), 19222);
        EXPECT_EQ(l.socket_path(), "");
        EXPECT_FALSE(l.is_running());
    }
    {
        // Empty and zero options count as not given: port 0 turns into the default 19222 and does
        // not ask the kernel to pick a port.
        BusListener l(echo_handler, {.socket_path = "", .host = "", .port = 0});
        EXPECT_EQ(l.mode(), "tcp");
        EXPECT_EQ(l.port(), 19222);
    }
    {
        // A socket path wins over host and port. The given host and port 5 are dropped, and the
        // accessors report an empty host and port 0.
        BusListener l(echo_handler, {.socket_path = "/x/d.sock", .host = "10.0.0.1", .port = 5});
        EXPECT_EQ(l.mode(), "uds");
        EXPECT_EQ(l.socket_path(), "/x/d.sock");
        EXPECT_EQ(l.host(), "");
        EXPECT_EQ(l.port(), 0);
    }
    {
        // Must exist before the listeners below, because the constructor is where the mode is
        // chosen.
        FakePlatform windows;  // no Unix sockets: the path is dropped
        BusListener given(echo_handler, {.socket_path = "/x/d.sock", .host = "127.0.0.2", .port = 5});
        EXPECT_EQ(given.mode(), "tcp");
        EXPECT_EQ(given.socket_path(), "");
        EXPECT_EQ(given.host(), "127.0.0.2");
        EXPECT_EQ(given.port(), 5);
        // Once the path is dropped nothing is left of the options, so the TCP defaults apply as if
        // none had been passed.
        BusListener defaults(echo_handler, {.socket_path = "/x/d.sock"});
        EXPECT_EQ(defaults.host(), "127.0.0.1");
        EXPECT_EQ(defaults.port(), 19222);
    }
}

// Stopping is allowed before any start and more than once. The empty capture also shows that the
// "BusListener stopped." record is not written for a listener that never ran.
TEST(BusListener, StopWhenNotRunningDoesNothing) {
    LogCapture logs;
    BusListener l(echo_handler, {.socket_path = sock_path()});
    l.stop();
    l.stop();
    EXPECT_TRUE(logs.records().empty());
}

TEST(BusListener, ServesUnixClientsWithOneLabelPerConnection) {
    LogCapture logs;
    // Each promise can be set once, and a second set_value would throw inside the handler, so this
    // test must open just one connection.
    std::promise<std::string> thread_name;
    std::promise<bool> blocking;
    BusListener l([&](int fd, const PeerAddress& peer) {
        // Linux thread names take 16 bytes with the NUL, so at most 15 characters can be read
        // back; the comparison further down cuts its expectation to match.
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        thread_name.set_value(name);
        timeval tv{};
        socklen_t len = sizeof tv;
        ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
        // The handler must get a plain blocking descriptor: O_NONBLOCK clear, and a zero
        // SO_RCVTIMEO, which means no receive limit. Otherwise a client that pauses between two
        // requests could make the handler's read fail.
        blocking.set_value(!(::fcntl(fd, F_GETFL) & O_NONBLOCK) && tv.tv_sec == 0 && tv.tv_usec == 0 &&
                           peer.family == PeerAddress::Family::local);
        echo_handler(fd, peer);
    }, {.socket_path = sock_path()});
    l.start();
    EXPECT_TRUE(l.is_running());
    EXPECT_EQ(socket_mode(sock_path()), 0600u);
    {
        Socket c = dial_unix(sock_path());
        ASSERT_TRUE(c);
        EXPECT_EQ(round_trip(c.get(), {{"type", "ping"}}), (Json{{"type", "pong"}}));
        EXPECT_EQ(round_trip(c.get(), {{"type", "status"}})["type"], "echo");
    }
    EXPECT_TRUE(blocking.get_future().get());
    // The client closed at the end of the block above, but the disconnect is logged from the
    // listener's side at its own pace. Three records are awaited, because the checks below index 0
    // to 2.
    ASSERT_TRUE(eventually([&] { return logs.messages(LogLevel::info, LOGGER).size() >= 3; }));
    const auto lines = logs.messages(LogLevel::info, LOGGER);
    EXPECT_EQ(lines[0], "BusListener listening on UDS " + sock_path());
    ASSERT_THAT(lines[1], StartsWith("Client connected: uds-client-"));
    const std::string label = lines[1].substr(std::strlen("Client connected: "));
    // The search starts at index 11, just after "uds-client-", so npos means that nothing but
    // digits follows: for "uds-client-7" it looks at the "7" alone.
    EXPECT_EQ(label.find_first_not_of("0123456789", std::strlen("uds-client-")), std::string::npos);
    EXPECT_EQ(lines[2], "Client disconnected: " + label);
    // "bus-caller-" takes 11 of the 15 visible characters, so the expected name is
    // "bus-caller-uds-" and the client's number is cut off.
    EXPECT_EQ(thread_name.get_future().get(), ("bus-caller-" + label).substr(0, 15));
    l.stop();
    // symlink_status looks at the path itself, so even a dangling link left there would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock_path())));
    EXPECT_EQ(logs.messages(LogLevel::info, LOGGER).back(), "BusListener stopped.");
}

TEST(BusListener, TcpClientsAreLabelledByHostAndPort) {
    LogCapture logs;
    const int port = free_tcp_port();
    // Carries the peer from the handler's thread to the test; get() further down blocks until the
    // handler has run.
    std::promise<PeerAddress> seen;
    BusListener l([&](int fd, const PeerAddress& peer) {
        seen.set_value(peer);
        echo_handler(fd, peer);
    }, {.port = port});
    l.start();
    Socket c = dial_tcp(port);
    ASSERT_TRUE(c);
    // The client's own address, as the kernel assigned it on connect, is what the listener sees as
    // its peer. Reading it here lets the test predict the exact label.
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ::getsockname(c.get(), reinterpret_cast<sockaddr*>(&mine), &len);
    const std::string label = "127.0.0.1:" + std::to_string(ntohs(mine.sin_port));
    EXPECT_EQ(round_trip(c.get(), {{"type", "ping"}})["type"], "pong");
    const PeerAddress peer = seen.get_future().get();
    EXPECT_EQ(peer.family, PeerAddress::Family::ip);
    EXPECT_EQ(peer.host + ":" + std::to_string(peer.port), label);
    // The handler serves until the stream ends, so the client has to close before a disconnect
    // record can be expected.
    c.close();
    ASSERT_TRUE(eventually([&] { return logs.contains(LogLevel::info, "Client disconnected: " + label); }));
    EXPECT_TRUE(logs.contains(LogLevel::info, "BusListener listening on TCP 127.0.0.1:" + std::to_string(port)));
    EXPECT_TRUE(logs.contains(LogLevel::info, "Client connected: " + label));
    l.stop();
}

// Runs the same sequence for both transports: start, refused second start, service, stop, failed
// dial, restart, service.
TEST(BusListener, ASecondStartIsRefusedAndRestartServesTheSameEndpoint) {
    for (bool unix_mode : {true, false}) {
        SCOPED_TRACE(unix_mode ? "uds" : "tcp");
        const int port = free_tcp_port();
        ListenerOptions where = unix_mode ? ListenerOptions{.socket_path = sock_path()} : ListenerOptions{.port = port};
        // Opens a new connection on each call and yields a Socket that tests false when nobody
        // answers, which the check after stop relies on.
        auto dial = [&] { return unix_mode ? dial_unix(sock_path()) : dial_tcp(port); };
        BusListener l(echo_handler, where);
        l.start();
        try {
            l.start();
            ADD_FAILURE() << "second start accepted";
        } catch (const RuntimeFailure& e) {
            EXPECT_STREQ(e.what(), "BusListener is already running.");
        }
        EXPECT_TRUE(l.is_running());
        {
            // Being served here shows that the refused start left the first one's accept loop and
            // endpoint intact.
            Socket c = dial();
            EXPECT_EQ(round_trip(c.get(), {{"type", "ping"}})["type"], "pong");
        }
        l.stop();
        EXPECT_FALSE(l.is_running());
        EXPECT_FALSE(dial());
        // The same object binds the same endpoint again, so stop must have given up the port or
        // removed the socket file by the time it returns.
        l.start();
        Socket c = dial();
        EXPECT_EQ(round_trip(c.get(), {{"type", "ping"}})["type"], "pong");
        l.stop();
    }
}

TEST(BusListener, StaleSocketIsReplacedAndALiveOneIsLeftAlone) {
    LogCapture logs;
    // Binding to a path that exists fails even when nobody listens there, so start has to remove
    // the dead file first.
    leave_dead_socket(sock_path());
    BusListener first(echo_handler, {.socket_path = sock_path()});
    first.start();
    EXPECT_TRUE(logs.contains(LogLevel::info, "Removed stale socket file: " + sock_path()));
    EXPECT_EQ(socket_mode(sock_path()), 0600u);

    std::atomic<int> second_calls{0};
    // The counting handler would reveal any client of the first listener that ended up at the
    // second.
    BusListener second([&](int, const PeerAddress&) { ++second_calls; }, {.socket_path = sock_path()});
    // Drops the records of the first start, so that what follows comes from the second attempt and
    // its probe.
    logs.clear();
    try {
        second.start();
        ADD_FAILURE() << "second listener started";
    } catch (const SystemFailure& e) {
        EXPECT_EQ(e.message(), "Another daemon is already listening on " + sock_path());
    }
    EXPECT_FALSE(second.is_running());
    EXPECT_TRUE(fs::exists(sock_path()));
    // The probe was one connection that closed without a message.
    ASSERT_TRUE(eventually([&] { return logs.messages(LogLevel::info, LOGGER).size() >= 2; }));
    // With "Client " as the only accepted beginning, this rules out records of a removed stale
    // file, of a second listening endpoint and of a stop.
    for (const auto& line : logs.messages(LogLevel::info, LOGGER)) EXPECT_THAT(line, StartsWith("Client "));
    Socket c = dial_unix(sock_path());
    EXPECT_EQ(round_trip(c.get(), {{"type", "ping"}})["type"], "pong");
    EXPECT_EQ(second_calls.load(), 0);
}

// A listener whose socket file was removed and taken by another one leaves
// the newcomer's file in place when it stops.
TEST(BusListener, StopRemovesOnlyItsOwnSocketFile) {
    BusListener first(echo_handler, {.socket_path = sock_path()});
    first.start();
    // Removes just the name: the first listener still holds its open socket, but no client can
    // reach it by path, and the second finds the path free.
    fs::remove(sock_path());
    BusListener second(echo_handler, {.socket_path = sock_path()});
    second.start();
    // Both listeners were given the same path text, so the text alone cannot tell stop whose file
    // is there now.
    first.stop();
    ASSERT_TRUE(fs::exists(sock_path()));
    {
        Socket c = dial_unix(sock_path());
        EXPECT_EQ(round_trip(c.get(), {{"type", "ping"}})["type"], "pong");
    }
    second.stop();
    EXPECT_FALSE(fs::exists(sock_path()));
}

TEST(BusListener, AnythingButASocketAtThePathIsAnErrorAndStays) {
    const std::string path = sock_path();
    // The symlink case points here. The file must survive, which shows that start neither follows
    // the link nor removes what it leads to.
    const fs::path target = quorvane::testing::test_home() / "target";
    { std::ofstream(target) << "data"; }
    // The cases take turns at one path, so each obstacle is made by a callback inside the loop and
    // not up front.
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"regular file", [&] { std::ofstream(path) << "not a socket"; }},
        {"directory", [&] { fs::create_directory(path); }},
        {"symlink", [&] { fs::create_symlink(target, path); }},
        {"fifo", [&] { ::mkfifo(path.c_str(), 0600); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // The type is taken without following links; otherwise the symlink case would read as a
        // regular file and a replaced link could go unnoticed.
        const auto before = fs::symlink_status(path).type();
        BusListener l(echo_handler, {.socket_path = path});
        EXPECT_THROW(l.start(), SystemFailure);
        EXPECT_FALSE(l.is_running());
        EXPECT_EQ(fs::symlink_status(path).type(), before);
        // Clears the path for the next case. For the symlink this deletes the link and not its
        // target, so the final check on the target still judges the listener alone.
        fs::remove(path);
    }
    EXPECT_TRUE(fs::exists(target));
}

// Covers three causes of a failed bind: a parent directory that does not exist, a port in use, and
// an address that is not local.
TEST(BusListener, BindFailuresLeaveItStopped) {
    BusListener missing_dir(echo_handler, {.socket_path = sock_path("no/such/dir.sock")});
    EXPECT_THROW(missing_dir.start(), SystemFailure);
    EXPECT_FALSE(missing_dir.is_running());

    const int port = free_tcp_port();
    // Stays started while the next listener tries, so that the port has a live listening socket at
    // that moment.
    BusListener holder(echo_handler, {.port = port});
    holder.start();
    BusListener taken(echo_handler, {.port = port});
    EXPECT_THROW(taken.start(), SystemFailure);
    EXPECT_FALSE(taken.is_running());
    // The host comes from a block reserved for documentation, so no local interface is expected to
    // carry it and bind has no address to take.
    BusListener foreign(echo_handler, {.host = "192.0.2.1", .port = free_tcp_port()});
    EXPECT_THROW(foreign.start(), SystemFailure);
}

TEST(BusListener, StopIsPromptAndNeverWaitsForClients) {
    // The handler captures these locals by reference and outlives stop, so the test must not
    // return before the handler has finished with them.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> handler_done{false};
    std::promise<void> serving;
    BusListener l([&](int fd, const PeerAddress& peer) {
        // Reading the request before signalling ensures that stop is called while a client is
        // really being served.
        auto request = protocol::recv_message(fd);
        serving.set_value();
        std::unique_lock<std::mutex> g(m);
        // The predicate guards against spurious wakeups and against a release that came before the
        // wait began.
        cv.wait(g, [&] { return release; });
        protocol::send_message(fd, Json{{"type", "late"}});
        handler_done = true;
        (void)peer;
    }, {.socket_path = sock_path()});
    l.start();
    Socket c = dial_unix(sock_path());
    protocol::send_message(c.get(), Json{{"type", "ping"}});
    serving.get_future().wait();

    const auto t0 = std::chrono::steady_clock::now();
    l.stop();
    // The handler never returns before it is released: any bound tells a
    // stop that waits for it, and a generous one holds on a starved machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_FALSE(handler_done.load());
    EXPECT_FALSE(fs::exists(sock_path()));
    // The handler goes on after stop, and its connection closes when it returns.
    {
        // Setting the flag under the mutex closes the gap between the handler's check of it and
        // its going to sleep, in which the notification would be lost.
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    // A reply sent after stop has returned shows that stop left the accepted connection open.
    EXPECT_EQ(protocol::recv_message(c.get())->at("type"), "late");
    // Blocks until the listener closes the connection, which follows the handler's return. This is
    // also what keeps the captured locals alive long enough.
    EXPECT_FALSE(protocol::recv_message(c.get()));
}

TEST(BusListener, AFailingHandlerEndsOnlyItsConnection) {
    LogCapture logs;
    std::atomic<int> calls{0};
    BusListener l([&](int fd, const PeerAddress& peer) {
        // The increment yields the old value, so the first connection throws and later ones are
        // echoed.
        if (calls++ == 0) throw RuntimeFailure("handler broke");
        echo_handler(fd, peer);
    }, {.socket_path = sock_path()});
    l.start();
    Socket broken = dial_unix(sock_path());
    protocol::send_message(broken.get(), {{"type", "ping"}});  // a silent client would not be served at all
    char byte;
    EXPECT_LE(::recv(broken.get(), &byte, 1, 0), 0);  // closed (or reset, the ping unread) by the listener
    // Waits for the disconnect record, the third, since the checks below read the label from
    // record 1 and compare it with record 2.
    ASSERT_TRUE(eventually([&] { return logs.messages(LogLevel::info, LOGGER).size() >= 3; }));
    const auto errors = logs.messages(LogLevel::error, LOGGER);
    ASSERT_EQ(errors.size(), 1u);
    const std::string label = logs.messages(LogLevel::info, LOGGER)[1].substr(std::strlen("Client connected: "));
    // The exception's text goes into the same record as the label, on a second line, so one
    // failure gives exactly one error record.
    EXPECT_EQ(errors[0], "Unhandled exception in client handler for " + label + "\nhandler broke");
    EXPECT_EQ(logs.messages(LogLevel::info, LOGGER)[2], "Client disconnected: " + label);
    Socket fine = dial_unix(sock_path());
    EXPECT_EQ(round_trip(fine.get(), {{"type", "ping"}})["type"], "pong");
}

TEST(BusListener, ManyConcurrentClientsAreEachServedInOrder) {
    for (bool unix_mode : {true, false}) {
        SCOPED_TRACE(unix_mode ? "uds" : "tcp");
        const int port = free_tcp_port();
        BusListener l(echo_handler, unix_mode ? ListenerOptions{.socket_path = sock_path()} : ListenerOptions{.port = port});
        l.start();
        constexpr int CLIENTS = 48, REQUESTS = 25;  // more clients than the backlog holds
        std::vector<std::thread> clients;
        std::atomic<int> in_order{0};
        // The index is captured by value because the loop changes it while threads run. The rest
        // is captured by reference, which holds because the threads are joined before those locals
        // go away.
        for (int i = 0; i < CLIENTS; ++i)
            clients.emplace_back([&, i] {
                Socket c = unix_mode ? dial_unix(sock_path()) : dial_tcp(port);
                // A failed dial or a wrong reply just leaves the counter short of 48, so the
                // verdict is given once, by the test's own thread after the joins.
                if (!c) return;
                bool ok = true;
                for (int n = 0; n < REQUESTS && ok; ++n) {
                    const Json reply = round_trip(c.get(), {{"type", "exec"}, {"client", i}, {"n", n}});
                    // Client and request number come back inside the echo, so a reply that is out
                    // of order or belongs to another connection does not match.
                    ok = reply["request"] == Json{{"type", "exec"}, {"client", i}, {"n", n}};
                }
                if (ok) ++in_order;
            });
        for (auto& t : clients) t.join();
        EXPECT_EQ(in_order.load(), CLIENTS);
        l.stop();
    }
}

TEST(BusListener, AcceptSurvivesRunningOutOfDescriptors) {
    LogCapture logs;
    BusListener l(echo_handler, {.socket_path = sock_path()});
    l.start();
    // Created before the limit is lowered, since socket() itself would fail afterwards.
    Socket c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    // Every descriptor below the lowest free one is taken: no new one fits.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = old;
    // The soft limit is one more than the highest descriptor number that may be handed out. If the
    // lowest free number is 9, a limit of 9 allows 0 to 8, which are taken, so accept fails while
    // open descriptors go on working.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_path().c_str(), sizeof addr.sun_path - 1);
    // The connect needs no accept to succeed: the kernel puts the connection in the listener's
    // queue.
    const int rc = ::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The outcome is kept in a variable and judged after the limit is restored, because a fatal
    // assertion returns at once and would leave the whole process short of descriptors.
    const bool starved = eventually([&] { return !logs.messages(LogLevel::warning, LOGGER).empty(); });
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(starved);
    EXPECT_THAT(logs.messages(LogLevel::warning, LOGGER)[0], HasSubstr("Too many open files"));
    // Uses the connection made during the shortage, without dialling again, so the listener must
    // have gone back to accept it once descriptors were available.
    EXPECT_EQ(round_trip(c.get(), {{"type", "ping"}})["type"], "pong");
    EXPECT_TRUE(logs.messages(LogLevel::error, LOGGER).empty());
}

TEST(BusListener, AnAcceptErrorEndsAcceptingButNotRunning) {
    LogCapture logs;
    const int port = free_tcp_port();
    BusListener l(echo_handler, {.port = port});
    l.start();
    // Break the listening socket under the listener's feet.
    bool broken = false;
    // The listener does not hand out its descriptor, so the process's own descriptors are
    // searched, starting after the standard streams.
    for (int fd = 3; fd < 1024 && !broken; ++fd) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int listening = 0;
        socklen_t optlen = sizeof listening;
        // Picks the IPv4 socket bound to this port that is in the listening state. Closed numbers
        // and files that are not sockets fail getsockname and are passed over. Shutting the socket
        // down makes the listener's accept return an error while the descriptor stays open.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
            ntohs(addr.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening)
            broken = ::shutdown(fd, SHUT_RDWR) == 0;
    }
    ASSERT_TRUE(broken);
    ASSERT_TRUE(eventually([&] { return !logs.messages(LogLevel::error, LOGGER).empty(); }));
    EXPECT_THAT(logs.messages(LogLevel::error, LOGGER)[0], StartsWith("Unexpected error in accept loop.\n"));
    // The running state follows start and stop and not the accept loop, so the owner still has to
    // call stop after such an error.
    EXPECT_TRUE(l.is_running());
    EXPECT_FALSE(dial_tcp(port));
    l.stop();
    EXPECT_FALSE(l.is_running());
    EXPECT_TRUE(logs.contains(LogLevel::info, "BusListener stopped."));
}

TEST(BusListener, ASilentConnectionIsClosedUnservedAfterItsFirstFrameWait) {
    LogCapture logs;
    std::atomic<int> served{0};
    BusListener l([&](int fd, const PeerAddress& peer) {
        ++served;
        echo_handler(fd, peer);
    }, {.socket_path = sock_path(), .first_frame_timeout = 0.2});
    l.start();
    Socket idle = dial_unix(sock_path());
    ASSERT_TRUE(idle);
    // The listener closes it: the client sees the end of the stream.
    char byte;
    // A return of 0 is an orderly end of the stream; a reset would give -1.
    EXPECT_EQ(::recv(idle.get(), &byte, 1, 0), 0);
    EXPECT_EQ(served.load(), 0);
    EXPECT_TRUE(eventually([&] {
        // One snapshot serves both the emptiness check and the search, so a record added in
        // between cannot upset them.
        const auto lines = logs.messages(LogLevel::warning, LOGGER);
        return !lines.empty() && lines.back().find("sent nothing within") != std::string::npos;
    }));
    // A client that speaks in time is served as ever, however long it then waits.
    Socket c = dial_unix(sock_path());
    EXPECT_EQ(round_trip(c.get(), {{"type", "ping"}}), (Json{{"type", "pong"}}));
    // Longer than the 0.2 s first-frame limit, so the second ping would fail if that limit also
    // applied between later frames.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(round_trip(c.get(), {{"type", "ping"}}), (Json{{"type", "pong"}}));
    // Both pings went through a single handler call, and the idle connection added none.
    EXPECT_EQ(served.load(), 1);
}

// Bursts of clients must not overflow the accept queue: the kernel shows a
// listening socket's queue size in the Send-Q column of ss.
TEST(BusListener, TheAcceptQueueTakesBursts) {
    // If the file cannot be read the limit stays 0, and the test is skipped just below.
    std::ifstream limit_file("/proc/sys/net/core/somaxconn");
    int limit = 0;
    limit_file >> limit;
    if (limit <= 10) GTEST_SKIP() << "the system caps every queue at " << limit;
    const int port = free_tcp_port();
    BusListener tcp(echo_handler, {.port = port});
    tcp.start();
    BusListener uds(echo_handler, {.socket_path = sock_path()});
    uds.start();
    // -H drops the header, so the first line of output is already the socket; the filters on port
    // and path single out the two listeners of this test.
    for (const std::vector<std::string>& query :
         {std::vector<std::string>{"ss", "-Hltn", "sport", "=", ":" + std::to_string(port)},
          std::vector<std::string>{"ss", "-Hlx", "src", sock_path()}}) {
        const ProcessResult r = run_process(query, {.timeout = std::chrono::seconds(10)});
        if (r.exit_code != 0) GTEST_SKIP() << "ss is not usable here: " << r.err;
        std::istringstream line(r.out);
        std::string state, netid;
        long recv_q = -1, send_q = -1;
        // With -x the line begins with an extra column for the socket type, as in "u_str LISTEN 0
        // 128", which has to be consumed before the state.
        if (query[1] == "-Hlx") line >> netid;
        line >> state >> recv_q >> send_q;
        EXPECT_EQ(state, "LISTEN") << r.out;
        // The kernel cuts the requested backlog to the system limit: with a limit of 128 and a
        // SOMAXCONN of 4096, the queue shows 128.
        EXPECT_EQ(send_q, std::min(limit, SOMAXCONN)) << r.out;
    }
}
