// The real daemon against local clients that do not know the secret, as any
// other user of the machine can be over loopback TCP: how many it keeps, how
// long it keeps them idle, and how much of a frame it reads before the secret.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "daemon_harness.hpp"
#include "quorvane/config/config.hpp"

namespace quorvane::daemon::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t STRANGERS_KEPT = 256;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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

class StrangerTest : public ::testing::Test {
protected:
    void SetUp() override {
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
