// Serving one client: the peer check of a Unix-domain client, then one
// exchange per request until the client closes. A client that has not shown
// the secret yet is held on a short lead: few of them at once, idle for a
// bounded time, and little of any frame read before its secret is checked.
// They are counted per local user, so that a crowd of one user's
// connections never costs another user (the owner above all) theirs.
#include "client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <mutex>

#include "peer_uid.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/protocol/protocol.hpp"

namespace quorvane::daemon {

namespace {

constexpr int LINGER_PASSES = 10;
constexpr int LINGER_PASS_MS = 50;                // each wait for more input of a broken stream
constexpr std::size_t LINGER_BYTES = 4u << 20;   // most input swallowed before the close

// Any local user can connect over TCP; until a client has shown the secret
// it may hold only this much of the daemon.
constexpr std::size_t STRANGERS_MAX = 256;                      // beyond it one is closed
constexpr auto STRANGER_IDLE_LIMIT = std::chrono::seconds(30);  // without a request
constexpr std::size_t STRANGER_FRAME_BYTES = 64u << 10;  // read of a frame before its secret is checked

std::atomic<unsigned long long> g_client_number{0};

// The connections that have not shown the secret, oldest first for each
// local user that holds them.
class Strangers {
public:
    static constexpr long long UNKNOWN_USER = -1;

    struct Entry {
        int fd = -1;
        std::string label;
        long long user = UNKNOWN_USER;  // the peer's uid
        bool listed = false;
        unsigned long long arrival = 0;
        std::list<Entry*>::iterator place;
    };

    // Lists entry; when that makes one too many, the oldest connection of
    // the user who holds the most is cut off: its thread sees the end of its
    // stream and returns. A flood thus costs its own user, and never the
    // connection of a user with fewer, however early that one came.
    void arrive(Entry& entry, Logger& log) {
        std::lock_guard<std::mutex> g(lock_);
        auto& queue = by_user_[entry.user];
        entry.place = queue.insert(queue.end(), &entry);
        entry.listed = true;
        entry.arrival = ++arrivals_;
        if (++count_ <= STRANGERS_MAX) return;
        auto fullest = by_user_.begin();
        for (auto it = by_user_.begin(); it != by_user_.end(); ++it)
            if (it->second.size() > fullest->second.size() ||
                (it->second.size() == fullest->second.size() &&
                 it->second.front()->arrival < fullest->second.front()->arrival))
                fullest = it;
        Entry* oldest = fullest->second.front();
        unlist(*oldest);
        // Still open: its owner unlists it under this lock before it closes.
        ::shutdown(oldest->fd, SHUT_RDWR);
        log.info("Too many clients without the secret; closed the oldest of uid %d, %s", oldest->user, oldest->label);
    }

    void leave(Entry& entry) {
        std::lock_guard<std::mutex> g(lock_);
        if (entry.listed) unlist(entry);
    }

private:
    void unlist(Entry& entry) {
        const auto queue = by_user_.find(entry.user);
        queue->second.erase(entry.place);
        if (queue->second.empty()) by_user_.erase(queue);
        entry.listed = false;
        --count_;
    }

    std::mutex lock_;
    std::map<long long, std::list<Entry*>> by_user_;  // no empty list
    std::size_t count_ = 0;
    unsigned long long arrivals_ = 0;
};

Strangers& strangers() {
    static Strangers* all = new Strangers;  // client threads may outlive static destruction
    return *all;
}

// Unlists its entry however serving ends, before the listener closes the socket.
struct StrangerMark {
    Strangers::Entry entry;
    ~StrangerMark() { strangers().leave(entry); }
};

// Whether a request starts within the limit; the end of the stream or an
// error counts as a start, for the read to meet.
bool request_within(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return true;
    }
}

// A Unix-domain peer must run under our uid (or be root).
bool peer_allowed(int fd, Logger& log) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        log.warning("Refused a local client whose credentials cannot be read.");
        return false;
    }
    if (cred.uid != ::geteuid() && cred.uid != 0) {
        log.warning("Refused a local client of uid %d (pid %d).", static_cast<long long>(cred.uid),
                    static_cast<long long>(cred.pid));
        return false;
    }
    return true;
}

// Closing with unread input would reset the connection and could take the
// error reply with it: stop writing, then swallow what is still coming for a
// short, bounded while.
void linger_close(int fd) {
    ::shutdown(fd, SHUT_WR);
    char buffer[65536];
    std::size_t swallowed = 0;
    for (int pass = 0; pass < LINGER_PASSES && swallowed < LINGER_BYTES; ++pass) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, LINGER_PASS_MS) <= 0) return;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        swallowed += static_cast<std::size_t>(n);
    }
}

}  // namespace

void serve_client(int fd, const bus::PeerAddress& peer, Dispatcher& dispatcher) {
    static Logger log("quorvane.daemon");
    if (peer.family == bus::PeerAddress::Family::local && !peer_allowed(fd, log)) return;
    ClientContext client{.fd = fd,
                         .label = peer.family == bus::PeerAddress::Family::ip
                                      ? peer.host + ":" + std::to_string(peer.port)
                                      : "local#" + std::to_string(++g_client_number)};
    const ReplySink::Writer writer = [fd](const Json& reply) { protocol::send_message(fd, reply); };
    StrangerMark mark{.entry = {.fd = fd, .label = client.label}};
    // A local peer has passed the kernel's check of its uid, as strong as the secret.
    bool trusted = peer.family == bus::PeerAddress::Family::local;
    if (!trusted) {
        if (const auto user = tcp_peer_uid(fd)) mark.entry.user = *user;
        strangers().arrive(mark.entry, log);
    }
    const protocol::FrameGate gate{.prefix_bytes = STRANGER_FRAME_BYTES, .vouch = [&dispatcher](std::string_view text) {
                                       return dispatcher.authentic_prefix(text);
                                   }};
    for (;;) {
        std::optional<Json> request;
        try {
            if (trusted) {
                request = protocol::recv_message(fd);
            } else {
                if (!request_within(fd, std::chrono::steady_clock::now() + STRANGER_IDLE_LIMIT)) {
                    log.info("Client %s, without the secret, sent no request within %d s; closing it",
                             client.label, static_cast<long long>(STRANGER_IDLE_LIMIT.count()));
                    return;
                }
                request = protocol::recv_message(fd, gate);
            }
        } catch (const protocol::FrameRefused& e) {
            log.warning("Refused a long request from %s: %s", client.label, e.what());
            ReplySink sink("", writer);
            sink.error(UNAUTHORIZED_TEXT, UNAUTHORIZED_CODE);
            linger_close(fd);
            return;
        } catch (const protocol::ProtocolError& e) {
            // The stream may be out of step after a broken frame: answer, then close.
            log.warning("Broken request from %s: %s", client.label, e.what());
            ReplySink sink("", writer);
            sink.error(std::string("Malformed request: ") + e.what(), "BAD_REQUEST");
            linger_close(fd);
            return;
        } catch (const SystemFailure& e) {
            log.debug("Connection of %s ended: %s", client.label, e.what());
            return;
        }
        if (!request) return;
        if (!trusted && dispatcher.authentic(*request)) {
            trusted = true;
            strangers().leave(mark.entry);
        }
        const auto type = request->find("type");
        ReplySink sink(type != request->end() && type->is_string() ? type->get<std::string>() : std::string(),
                       writer);
        dispatcher.handle(*request, sink, client);
        if (sink.client_gone()) return;
    }
}

}  // namespace quorvane::daemon
