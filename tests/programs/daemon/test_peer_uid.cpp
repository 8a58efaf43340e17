// The owner of a loopback TCP client's socket, as the daemon reads it: the
// kernel's answer for that one socket, the same as its text tables give.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "peer_uid.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/bus/socket.hpp"
#include "quorvane/bus/socket_table.hpp"

namespace quorvane::daemon {
namespace {

constexpr uid_t NOBODY = 65534;

class Listener {
public:
    Listener() : sock_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(sock_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock_.get(), 8) != 0 ||
            ::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("listen");
        port_ = ntohs(addr.sin_port);
    }
    int port() const { return port_; }
    bus::Socket accept() { return bus::Socket(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

private:
    bus::Socket sock_;
    int port_ = 0;
};

int connect_to(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    return fd;
}

TEST(TcpPeerUid, NamesTheUserWhoseSocketConnectedAsTheTablesDo) {
    Listener listener;

    // Our own client.
    const bus::Socket mine(connect_to(listener.port()));
    const bus::Socket served_mine = listener.accept();
    EXPECT_EQ(tcp_peer_uid(served_mine.get()), ::geteuid());
    EXPECT_TRUE(bus::peer_is_own(served_mine.get()));
    EXPECT_EQ(bus::SocketTable::read().peer_owner(served_mine.get()), ::geteuid());

    // Another user's, connected from a child that holds its socket open
    // until we have looked.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(hold[1]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(1);
        [[maybe_unused]] const int fd = connect_to(listener.port());
        char byte;
        [[maybe_unused]] ssize_t n = ::read(hold[0], &byte, 1);
        ::_exit(0);
    }
    ::close(hold[0]);
    const bus::Socket theirs = listener.accept();
    EXPECT_EQ(tcp_peer_uid(theirs.get()), NOBODY);
    EXPECT_FALSE(bus::peer_is_own(theirs.get()));
    // One reading of the tables names both ends' owners.
    const bus::SocketTable table = bus::SocketTable::read();
    EXPECT_EQ(table.peer_owner(theirs.get()), NOBODY);
    EXPECT_EQ(table.peer_owner(served_mine.get()), ::geteuid());
    ::close(hold[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Not a TCP socket: nobody to name.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const bus::Socket a(pair[0]), b(pair[1]);
    EXPECT_EQ(tcp_peer_uid(a.get()), std::nullopt);
    EXPECT_EQ(table.peer_owner(a.get()), std::nullopt);
}

}  // namespace
}  // namespace quorvane::daemon
