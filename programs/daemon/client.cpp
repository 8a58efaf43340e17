// Serving one client: the peer check of a Unix-domain client, then one
// exchange per request until the client closes.
#include "client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "quorvane/base/errors.hpp"
#include "quorvane/protocol/protocol.hpp"

namespace quorvane::daemon {

namespace {

constexpr int LINGER_PASSES = 10;
constexpr int LINGER_PASS_MS = 50;                // each wait for more input of a broken stream
constexpr std::size_t LINGER_BYTES = 4u << 20;   // most input swallowed before the close

std::atomic<unsigned long long> g_client_number{0};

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
    for (;;) {
        std::optional<Json> request;
        try {
            request = protocol::recv_message(fd);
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
        const auto type = request->find("type");
        ReplySink sink(type != request->end() && type->is_string() ? type->get<std::string>() : std::string(),
                       writer);
        dispatcher.handle(*request, sink, client);
        if (sink.client_gone()) return;
    }
}

}  // namespace quorvane::daemon
