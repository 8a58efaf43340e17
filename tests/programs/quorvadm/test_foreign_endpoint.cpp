// Another user's listener on a loopback port, as anyone on the machine can
// open one: the real programs send it nothing, and the real daemon does not
// let it stop its start when it holds the shared default port.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "daemon_home.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/inventory/servers.hpp"
#include "unprivileged.hpp"

namespace quorvane::quorvadm {
namespace {

using testing::DaemonHome;
using testing::eventually;

constexpr int DEFAULT_PORT = 19222;

// A listener of the "nobody" user on 127.0.0.1:port that takes every
// connection and counts the bytes it is sent.
class ForeignListener {
public:
    // False when the port cannot be had (or users cannot be switched).
    bool open(int port) {
        if (::geteuid() != 0) return false;
        int ready[2], counted[2];
        if (::pipe(ready) != 0 || ::pipe(counted) != 0 || ::pipe(hold_) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(counted[0]);
            ::close(hold_[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            const int one = 1;
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const char ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 64) == 0;
            if (::write(ready[1], &ok, 1) != 1 || !ok) ::_exit(2);
            long long total = 0;
            for (;;) {
                pollfd fds[2] = {{s, POLLIN, 0}, {hold_[0], POLLIN, 0}};
                ::poll(fds, 2, -1);
                if (fds[1].revents) break;
                const int c = ::accept(s, nullptr, nullptr);
                if (c < 0) continue;
                // Whatever comes within a moment; a client waiting for a
                // reply then meets the close.
                pollfd in{c, POLLIN, 0};
                char buf[4096];
                while (::poll(&in, 1, 300) > 0) {
                    const ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    total += n;
                }
                ::close(c);
            }
            [[maybe_unused]] ssize_t w = ::write(counted[1], &total, sizeof total);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(counted[1]);
        ::close(hold_[0]);
        counted_ = counted[0];
        char ok = 0;
        const bool opened = ::read(ready[0], &ok, 1) == 1 && ok;
        ::close(ready[0]);
        return opened;
    }
    // Ends the listener; the bytes it was sent.
    long long close() {
        if (pid_ <= 0) return -1;
        ::close(hold_[1]);
        long long total = -1;
        if (::read(counted_, &total, sizeof total) != sizeof total) total = -1;
        ::close(counted_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return total;
    }
    ~ForeignListener() { close(); }

private:
    pid_t pid_ = -1;
    int hold_[2] = {-1, -1};
    int counted_ = -1;
};

class ForeignEndpoint : public DaemonHome {
protected:
    ProcessResult quorvrun(std::vector<std::string> args) {
        args.insert(args.begin(), QUORVRUN_PATH);
        return run_process(args, {.timeout = std::chrono::seconds(60), .cwd = root_.string()});
    }
};

TEST_F(ForeignEndpoint, NoProgramSendsTheSecretOrAPasswordToAnotherUsersListener) {
    ForeignListener stranger;
    if (!stranger.open(port_)) GTEST_SKIP() << "needs root to listen as another user";
    write_state("ipc_secret", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    inventory::add_server({.name = "web", .host = "127.0.0.1", .port = 22, .username = "alice",
                           .password = "hunter2-password"});
    const std::string port = std::to_string(port_);
    const std::string line = "Error: Refusing to talk to the daemon endpoint: the listener at 127.0.0.1:" + port +
                             " belongs to another user; nothing was sent to it.\n";

    // Each names the endpoint it uses first, as with any --daemon-port.
    const std::string naming = "Connecting to daemon at 127.0.0.1:" + port + "\n";
    ProcessResult r = quorvadm({"--daemon-port", port, "status"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, line);  // status prints everything on standard output
    EXPECT_EQ(r.err, naming);
    r = quorvadm({"--daemon-port", port, "connect", "--client-id", "t", "--server", "web"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, naming + line);
    r = quorvrun({"echo hi", "--daemon-port", port, "--client-id", "t", "--server", "web"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, naming + line);
    r = quorvadm({"--daemon-port", port, "ping"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(stranger.close(), 0) << "bytes sent to another user's listener";
}

TEST_F(ForeignEndpoint, OurOwnDaemonOnTcpIsStillReached) {
    start_daemon();
    const std::string port = std::to_string(port_);
    EXPECT_EQ(quorvadm({"--daemon-port", port, "ping"}).out, "Daemon is alive.\n");
    ProcessResult r = quorvadm({"--daemon-port", port, "status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Daemon:     RUNNING\nConnection: DISCONNECTED\n");
}

TEST_F(ForeignEndpoint, ADefaultPortHeldByAnotherUserLeavesTheDaemonOnItsSocketAlone) {
    ForeignListener squatter;
    if (!squatter.open(DEFAULT_PORT)) GTEST_SKIP() << "the default port is not ours to take here";

    // A port named on the command line must be had.
    ProcessResult r = quorvadm({"start-daemon", "--port", std::to_string(DEFAULT_PORT)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Cannot listen: bind 127.0.0.1:19222: Address already in use"), std::string::npos) << r.err;
    EXPECT_FALSE(current_pid());

    r = quorvadm({"start-daemon"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto pid = current_pid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(r.out, "Daemon started (PID: " + std::to_string(*pid) + ")\n");
    EXPECT_EQ(quorvadm({"ping"}).out, "Daemon is alive.\n");
    EXPECT_EQ(quorvadm({"status"}).out, "Daemon:     RUNNING\nConnection: DISCONNECTED\n");
    // No TCP endpoint is claimed, and the log says why.
    EXPECT_FALSE(fs::exists(config::CONFIG_DIR() / "daemon.port"));
    EXPECT_TRUE(eventually([] {
        const auto log = read_file_if_exists(config::CONFIG_DIR() / "daemon.log").value_or("");
        return log.find("Not listening on TCP: bind 127.0.0.1:19222: Address already in use") != std::string::npos;
    }));
    EXPECT_EQ(squatter.close(), 0);
}

}  // namespace
}  // namespace quorvane::quorvadm
