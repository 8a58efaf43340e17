// The owner of a TCP client's socket: one sock_diag question for exactly
// that socket, whose cost does not grow with the sockets of the machine (the
// text tables do, and anyone can fill them with closed connections). Where
// sock_diag cannot be asked, the text tables are read by one thread at a
// time for every client waiting, so that a crowd of connections costs a
// reading per batch rather than one each, and no more than one core.
#include "peer_uid.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "quorvane/bus/socket.hpp"
#include "quorvane/bus/socket_table.hpp"

namespace quorvane::daemon {

namespace {

// What the kernel said of one socket.
struct DiagAnswer {
    bool asked = false;  // false: sock_diag could not be asked at all
    std::optional<uid_t> owner;
};

// Address and port as sock_diag takes them (network order).
bool diag_endpoint(const sockaddr_storage& ss, __be16& port, __be32 (&addr)[4]) {
    std::memset(addr, 0, sizeof addr);
    if (ss.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
        port = in.sin_port;
        std::memcpy(addr, &in.sin_addr, 4);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
        port = in6.sin6_port;
        std::memcpy(addr, &in6.sin6_addr, 16);
        return true;
    }
    return false;
}

// Looks up the socket whose own end is `theirs` and far end `mine`.
DiagAnswer ask_sock_diag(const sockaddr_storage& mine, const sockaddr_storage& theirs) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, no dump
    message.request.sdiag_family = static_cast<__u8>(theirs.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    if (!diag_endpoint(theirs, id.idiag_sport, id.idiag_src) || !diag_endpoint(mine, id.idiag_dport, id.idiag_dst))
        return {};
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const bus::Socket diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) return {};
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return {};
    alignas(nlmsghdr) char reply[8192];
    ssize_t got;
    do got = ::recv(diag.get(), reply, sizeof reply, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) return {};
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
            // ENOENT: no such socket, a real answer; anything else: not asked.
            return {.asked = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == ENOENT};
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // A half-open or closed connection is listed with uid 0, whoever made it.
        if (found->idiag_state == TCP_SYN_RECV || found->idiag_state == TCP_TIME_WAIT) return {.asked = true};
        return {.asked = true, .owner = static_cast<uid_t>(found->idiag_uid)};
    }
    return {};
}

// The text tables, read afresh for each batch of clients that asks.
class ListedOwners {
public:
    std::optional<uid_t> peer_owner(int fd) {
        std::unique_lock lock(mutex_);
        // fd was accepted before now, so a reading that starts from now on
        // lists its far end; an older one may hold a closed connection's
        // owner under the same ends.
        const std::uint64_t wanted = started_ + 1;
        while (finished_ < wanted) {
            if (reading_) {
                changed_.wait(lock);
                continue;
            }
            reading_ = true;
            const std::uint64_t mine = ++started_;
            lock.unlock();
            std::shared_ptr<const bus::SocketTable> fresh;
            try {
                fresh = std::make_shared<const bus::SocketTable>(bus::SocketTable::read());
            } catch (...) {
                fresh = std::make_shared<const bus::SocketTable>();
            }
            lock.lock();
            table_ = std::move(fresh);
            finished_ = mine;
            reading_ = false;
            changed_.notify_all();
        }
        const std::shared_ptr<const bus::SocketTable> table = table_;
        lock.unlock();
        return table->peer_owner(fd);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reading_ = false;
    std::uint64_t started_ = 0;   // readings begun
    std::uint64_t finished_ = 0;  // the reading table_ comes from
    std::shared_ptr<const bus::SocketTable> table_;
};

ListedOwners& listed_owners() {
    static ListedOwners* owners = new ListedOwners;  // client threads may outlive static destruction
    return *owners;
}

}  // namespace

std::optional<uid_t> tcp_peer_uid(int fd) {
    sockaddr_storage mine{}, theirs{};
    socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0)
        return std::nullopt;
    const DiagAnswer answer = ask_sock_diag(mine, theirs);
    if (answer.asked) return answer.owner;
    return listed_owners().peer_owner(fd);
}

}  // namespace quorvane::daemon
