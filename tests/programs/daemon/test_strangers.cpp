// The real daemon against local clients that do not know the secret, as any
// other user of the machine can be over loopback TCP: how many it keeps, how
// long it keeps them idle, how much of a frame it reads before the secret,
// and that another user's crowd never costs the owner a connection, also
// where the kernel's sock_diag cannot be asked.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "daemon_harness.hpp"
#include "quorvane/config/config.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

namespace quorvane::daemon::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t STRANGERS_KEPT = 256;

using quorvane::testing::read_text;

// Whether the daemon has closed this connection: its end reads as end of
// stream (or a reset) within limit.
bool closed_by_daemon(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::size_t entries_in(const fs::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

std::string frame_header(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Connections of the "nobody" user, as any other user of the machine can
// open them: each sends the first bytes of a frame and stays. They live in a
// child process, which reports how many of them the daemon has closed.
class ForeignCrowd {
public:
    ForeignCrowd() = default;
    ForeignCrowd(const ForeignCrowd&) = delete;
    ForeignCrowd& operator=(const ForeignCrowd&) = delete;
    ~ForeignCrowd() {
        if (hold_ >= 0) ::close(hold_);
        if (report_ >= 0) ::close(report_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    // Opens count connections to port; false when users cannot be switched.
    // The crowd then waits until the daemon has closed `closing` of them
    // (or half a minute has passed) before it counts.
    bool open(int port, int count, int closing) {
        if (::geteuid() != 0) return false;
        int report[2], hold[2];
        if (::pipe(report) != 0 || ::pipe(hold) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
            ::_exit(crowd(port, count, closing, report[1], hold[0]));
        }
        ::close(report[1]);
        ::close(hold[0]);
        report_ = report[0];
        hold_ = hold[1];
        return pid_ > 0 && next() == count;
    }
    // How many the daemon closed.
    int closed() { return next(); }

private:
    static bool cut_off(int fd) {
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    static int crowd(int port, int count, int closing, int report, int hold) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::send(fd, "\0\0", 2, MSG_NOSIGNAL) != 2)
                return 2;
            fds.push_back(fd);
        }
        if (::write(report, &count, sizeof count) != sizeof count) return 3;
        int closed = 0;
        const auto counted = [&] {
            closed = static_cast<int>(std::count_if(fds.begin(), fds.end(), cut_off));
            return closed >= closing;
        };
        eventually(counted, std::chrono::seconds(30));
        if (::write(report, &closed, sizeof closed) != sizeof closed) return 3;
        char byte;
        [[maybe_unused]] ssize_t n = ::read(hold, &byte, 1);  // until the test lets go
        return 0;
    }
    int next() {
        int value = -1;
        return ::read(report_, &value, sizeof value) == sizeof value ? value : -1;
    }

    pid_t pid_ = -1;
    int report_ = -1, hold_ = -1;
};

class StrangerTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void start() {
        port = free_port();
        daemon.spawn({"--port", std::to_string(port)});
        ASSERT_TRUE(daemon.wait_ready(config::CONFIG_DIR() / "daemon.sock")) << daemon.stderr_text();
    }
    void TearDown() override { daemon.stop_and_report(); }

    std::string secret() { return read_text(config::CONFIG_DIR() / "ipc_secret"); }
    Json authed(Json request) {
        request["auth"] = secret();
        request["client_id"] = "owner";
        return request;
    }
    // A TCP client that has pinged, which needs no secret, and now waits.
    Client pinged() {
        Client c = Client::tcp(port);
        const auto replies = c.exchange(Json{{"type", "ping"}});
        EXPECT_EQ(replies.back()["type"], "pong");
        return c;
    }
    fs::path proc(const char* what) { return fs::path("/proc") / std::to_string(daemon.pid()) / what; }

    int port = 0;
    DaemonProcess daemon;
};

TEST_F(StrangerTest, BeyondTheCapTheOldestStrangersAreClosedAndTheOwnerIsNotCounted) {
    Client owner = Client::tcp(port);
    ASSERT_EQ(owner.exchange(authed({{"type", "status"}})).back()["type"], "status");

    constexpr std::size_t extra = 40;
    std::vector<Client> crowd;
    for (std::size_t i = 0; i < STRANGERS_KEPT + extra; ++i) crowd.push_back(pinged());

    // The first ones to come are the ones cut off, and only they.
    std::vector<bool> closed(crowd.size(), false);
    eventually([&] {
        bool all = true;
        for (std::size_t i = 0; i < extra; ++i) all = (closed[i] = closed[i] || closed_by_daemon(crowd[i].fd(), 0ms)) && all;
        return all;
    });
    for (std::size_t i = 0; i < extra; ++i) EXPECT_TRUE(closed[i]) << "stranger " << i;
    for (std::size_t i = extra; i < crowd.size(); ++i)
        EXPECT_FALSE(closed_by_daemon(crowd[i].fd(), 0ms)) << "stranger " << i;
    // Their threads and descriptors are gone with them.
    EXPECT_TRUE(eventually([&] { return entries_in(proc("fd")) < STRANGERS_KEPT + 40; }))
        << entries_in(proc("fd")) << " descriptors";
    EXPECT_TRUE(eventually([&] { return entries_in(proc("task")) < STRANGERS_KEPT + 40; }))
        << entries_in(proc("task")) << " threads";

    // A client with the secret is not counted, and neither is it cut off by
    // newcomers: it goes on, and a fresh one still gets in.
    for (int i = 0; i < 20; ++i) crowd.push_back(pinged());
    EXPECT_EQ(owner.exchange(authed({{"type", "status"}})).back()["type"], "status");
    EXPECT_EQ(Client::tcp(port).exchange(authed({{"type", "status"}})).back()["type"], "status");
}

TEST_F(StrangerTest, AnotherUsersCrowdNeverClosesTheOwnersClientsWhateverTheirFirstFrame) {
    // The owner's clients come first, so each is the oldest stranger, and
    // stand as quorvrun's may when the crowd comes.
    const Json status = authed({{"type", "status"}});
    const std::string body = status.dump();
    const std::string frame = frame_header(static_cast<std::uint32_t>(body.size())) + body;
    struct Row {
        const char* how;
        std::function<void(Client&)> before, after;
    };
    const std::vector<Row> rows = {
        {"connected, nothing sent", [](Client&) {}, [&](Client& c) { c.send(status); }},
        {"its first frame half sent", [&](Client& c) { c.send_raw(frame.substr(0, frame.size() / 2)); },
         [&](Client& c) { c.send_raw(frame.substr(frame.size() / 2)); }},
        {"pinged", [](Client& c) { EXPECT_EQ(c.exchange(Json{{"type", "ping"}}).back()["type"], "pong"); },
         [&](Client& c) { c.send(status); }},
    };
    std::vector<Client> owners;
    for (const auto& row : rows) {
        owners.push_back(Client::tcp(port));
        row.before(owners.back());
    }

    const int crowd_size = static_cast<int>(STRANGERS_KEPT) + 144;
    const int over = crowd_size + static_cast<int>(rows.size()) - static_cast<int>(STRANGERS_KEPT);
    ForeignCrowd crowd;
    if (!crowd.open(port, crowd_size, over)) GTEST_SKIP() << "needs root to connect as another user";
    // The cap holds, and only the crowd pays for it.
    EXPECT_EQ(crowd.closed(), over);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].how);
        EXPECT_FALSE(closed_by_daemon(owners[i].fd(), 0ms));
        rows[i].after(owners[i]);
        pollfd p{owners[i].fd(), POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 30'000), 0);
        const auto reply = owners[i].recv();
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["type"], "status") << reply->dump();
    }
}

TEST_F(StrangerTest, AStrangerIdleForThirtySecondsIsClosedBeforeAndBetweenRequests) {
    const auto start = Clock::now();
    Client silent = Client::tcp(port);  // never sends
    Client between = pinged();          // sent one request, then nothing
    Client owner = Client::tcp(port);
    ASSERT_EQ(owner.exchange(authed({{"type", "status"}})).back()["type"], "status");

    EXPECT_TRUE(closed_by_daemon(between.fd(), 60s));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 29s);  // not before the limit; a loaded machine only adds
    EXPECT_TRUE(closed_by_daemon(silent.fd(), 10s));

    // Idle for as long, the owner's connection stays and is served.
    EXPECT_FALSE(closed_by_daemon(owner.fd(), 0ms));
    EXPECT_EQ(owner.exchange(authed({{"type", "status"}})).back()["type"], "status");
}

TEST_F(StrangerTest, ALongFrameWithoutTheSecretIsRefusedFromItsFirst64KiB) {
    // Announces 64 MiB; no secret among the first 64 KiB.
    const std::string start = R"({"type":"exec","auth":"not-the-secret","command":")";
    std::vector<Client> clients;
    for (int i = 0; i < 4; ++i) {
        Client c = pinged();
        c.send_raw(frame_header(64u << 20) + start + std::string((64u << 10) + 4096 - start.size(), 'x'));
        clients.push_back(std::move(c));
    }
    for (auto& c : clients) {
        std::optional<Json> reply;
        pollfd p{c.fd(), POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 10'000), 0) << "no reply before the frame was whole";
        ASSERT_NO_THROW(reply = c.recv());
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["type"], "error");
        EXPECT_EQ((*reply)["code"], "UNAUTHORIZED");
        EXPECT_TRUE(closed_by_daemon(c.fd(), 10s));
    }
    // The same with the secret hidden past the first 64 KiB.
    Client late = pinged();
    Json padded{{"type", "exec"}, {"command", std::string(70'000, 'y')}, {"auth", secret()}};
    late.send(padded);
    pollfd p{late.fd(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10'000), 0);
    const auto reply = late.recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["code"], "UNAUTHORIZED");
}

TEST_F(StrangerTest, ALongRequestWithTheSecretRightAfterItsTypeIsServedWhole) {
    // As quorvrun sends it: a ping, then an exec of a long command, no connect.
    Client c = pinged();
    Json exec{{"type", "exec"}, {"auth", secret()}, {"command", "echo " + std::string(120'000, 'z')},
              {"client_id", "owner"}, {"server", ""}, {"realtime", false}};
    const auto replies = c.exchange(exec);
    ASSERT_FALSE(replies.empty());
    // No saved connection here: the request got past the secret to its handler.
    EXPECT_NE(replies.back().value("code", ""), "UNAUTHORIZED") << replies.back().dump();
    EXPECT_NE(replies.back()["type"], "<closed>");
    // Having shown the secret, the connection is the owner's: 64 MiB frames allowed.
    EXPECT_EQ(c.exchange(authed({{"type", "status"}})).back()["type"], "status");
}

}  // namespace
}  // namespace quorvane::daemon::testing

namespace quorvane::daemon::testing {
namespace {

std::size_t size_of(const fs::path& path) {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::size_t>(n);
}

// The daemon on a machine without sock_diag (some containers refuse it): a
// preloaded library refuses its netlink socket, counts the refusals and the
// readings of the text tables, and holds every reading while a gate file
// exists.
class BlindStrangerTest : public StrangerTest {
protected:
    void SetUp() override {
        const fs::path home = quorvane::testing::test_home();
        refused = home / "sock-diag-refused";
        readings = home / "table-readings";
        gate = home / "table-gate";
        ::setenv("LD_PRELOAD", NO_SOCK_DIAG_SHIM, 1);
        ::setenv("NO_SOCK_DIAG_REFUSED", refused.c_str(), 1);
        ::setenv("NO_SOCK_DIAG_READS", readings.c_str(), 1);
        ::setenv("NO_SOCK_DIAG_GATE", gate.c_str(), 1);
        start();
        for (const char* name : {"LD_PRELOAD", "NO_SOCK_DIAG_REFUSED", "NO_SOCK_DIAG_READS", "NO_SOCK_DIAG_GATE"})
            ::unsetenv(name);
    }

    fs::path refused, readings, gate;
};

// Every client that arrives while the tables are being read waits for the
// next reading, which serves them all: a crowd costs a reading or two
// rather than one per connection, and the owner's clients, among them,
// are told apart from the crowd and served.
TEST_F(BlindStrangerTest, ACrowdCostsAReadingOfTheTablesPerBatchAndTheOwnersClientsAreServed) {
    quorvane::testing::write_text(gate, "");
    const Json status = authed({{"type", "status"}});
    std::vector<Client> owners;
    for (int i = 0; i < 3; ++i) {
        owners.push_back(Client::tcp(port));
        owners.back().send(status);
    }
    const int crowd_size = static_cast<int>(STRANGERS_KEPT) + 44;
    // The owner's clients count until their secret is read, which may be before the crowd comes.
    const int over = crowd_size - static_cast<int>(STRANGERS_KEPT);
    ForeignCrowd crowd;
    if (!crowd.open(port, crowd_size, over)) GTEST_SKIP() << "needs root to connect as another user";

    // Every connection has asked sock_diag in vain and waits on the tables.
    const std::size_t clients = owners.size() + static_cast<std::size_t>(crowd_size);
    ASSERT_TRUE(eventually([&] { return size_of(refused) >= clients; })) << size_of(refused) << " refused";
    const std::size_t read_before = size_of(readings);
    fs::remove(gate);

    const int closed = crowd.closed();
    EXPECT_GE(closed, over);
    EXPECT_LE(closed, over + static_cast<int>(owners.size()));
    for (auto& owner : owners) {
        pollfd p{owner.fd(), POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 30'000), 0);
        const auto reply = owner.recv();
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["type"], "status") << reply->dump();
    }
    // The reading held at the gate serves none of the clients waiting behind
    // it, so at least one more follows. How many more depends on how many
    // clients reach their wait before the gate opens, which is the
    // scheduler's choice; what holds on any machine is that no client starts
    // more than one reading.
    const std::size_t read = size_of(readings) - read_before;
    EXPECT_GE(read, 2u);
    EXPECT_LE(read, clients) << "readings for " << clients << " clients";
}

}  // namespace
}  // namespace quorvane::daemon::testing
