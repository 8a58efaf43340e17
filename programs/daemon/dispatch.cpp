// The dispatcher: ping is free, every other request passes the secret gate
// here once, is logged once, validated, and routed by its model.
#include "dispatch.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <variant>

#include "handlers.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/bus/secret.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvane/remote_link/channel_reader.hpp"
#include "quorvane/remote_link/errors.hpp"

namespace quorvane::daemon {

// The handshake bound is read from the configuration before each handshake, so
// a change applies without a restart; a handshake costs far more than the read.
Services::Services(std::shared_ptr<LinkFactory> factory)
    : registry(std::move(factory), [] { return config::load_config().max_concurrent_connects; }) {}

namespace {

constexpr std::size_t LOGGED_FIELD_MAX = 80;  // characters of a raw field in the request log line

// A text field of the raw request as far as it can be shown; "" otherwise.
std::string shown_field(const Json& request, const char* key) {
    if (!request.is_object()) return {};
    auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return {};
    std::string text = it->get<std::string>();
    if (text.size() > LOGGED_FIELD_MAX) text = text.substr(0, LOGGED_FIELD_MAX) + "...";
    return text;
}

// Whether what the client sends during a request starts a frame the reader
// would refuse: a client out of step (its own output written into its
// connection, say) is one to drop, and what runs for it to stop. Only the
// length and the body's first byte are looked at; the next read meets the
// frame itself.
bool frame_refused(int fd) {
    unsigned char head[5];
    const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n < 4) return false;
    const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                 (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    if (length == 0 || length > protocol::MAX_FRAME_BYTES) return true;
    // A body is one JSON object.
    return n == 5 && std::string_view("{ \t\r\n").find(static_cast<char>(head[4])) == std::string_view::npos;
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

bool ClientContext::hung_up() const {
    if (fd < 0) return false;
    if (gone_.load()) return true;
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
    if (now < next_look_ns_.load()) return false;
    next_look_ns_ = now + std::chrono::nanoseconds(HANG_UP_LOOK_EVERY).count();
    pollfd p{fd, POLLRDHUP | POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0 && !(p.revents & POLLIN && frame_refused(fd)))
        return false;
    gone_ = true;
    return true;
}

bool Dispatcher::authentic(const Json& request) const { return bus::validate_secret(request, services_.secret); }

bool Dispatcher::authentic_prefix(std::string_view text) const {
    return bus::prefix_carries_secret(text, services_.secret);
}

void Dispatcher::handle(const Json& request, ReplySink& sink, const ClientContext& client) {
    const std::string type = shown_field(request, "type");
    Exchange exchange{services_, sink, client, log_};
    try {
        route(request, type, exchange);
    } catch (const remote_link::CommandAbandoned&) {
        log_.info("Client %s left during %s; its work was stopped.", client.label, type);
    } catch (const remote_link::SSHError& e) {
        sink.error(e.what(), e.code());
    } catch (const ValidationError& e) {
        sink.error("Invalid " + type + " request: " + e.what());
    } catch (const std::exception& e) {
        sink.error(e.what());
    } catch (...) {
        sink.error("Internal error while handling the request.");
    }
    if (!sink.finished()) sink.error("The " + (type.empty() ? std::string("request") : type) + " ended without a result.");
}

void Dispatcher::route(const Json& request, const std::string& type, Exchange& exchange) {
    log_.info("Request type=%r server=%r client_id=%r from %s", type, shown_field(request, "server"),
              shown_field(request, "client_id"), exchange.client.label);
    if (type == "ping") {
        exchange.sink.send(Json{{"type", "pong"}});
        return;
    }
    if (!authentic(request)) {
        exchange.sink.error(UNAUTHORIZED_TEXT, UNAUTHORIZED_CODE);
        return;
    }
    if (type == "invalidate_session") {  // a notice without a model
        handle_invalidate_session(request, exchange);
        return;
    }
    auto validated = bus::validate_request(request);
    if (!validated) {
        exchange.sink.error(type.empty() ? "Request has no type." : "Unknown request type: " + type);
        return;
    }
    std::visit(Overloaded{
                   [&](const bus::PingRequest&) { exchange.sink.send(Json{{"type", "pong"}}); },
                   [&](const bus::StatusRequest& r) { handle_status(r, exchange); },
                   [&](const bus::ConnectRequest& r) { handle_connect(r, exchange); },
                   [&](const bus::DisconnectRequest& r) { handle_disconnect(r, exchange); },
                   [&](const bus::ExecRequest& r) { handle_exec(r, exchange); },
                   [&](const bus::UploadRequest& r) { handle_upload(r, exchange); },
                   [&](const bus::DownloadRequest& r) { handle_download(r, exchange); },
                   [&](const bus::SyncRequest& r) { handle_sync(r, exchange); },
               },
               *validated);
}

}  // namespace quorvane::daemon
