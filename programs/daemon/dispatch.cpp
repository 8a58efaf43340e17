// The dispatcher: ping is free, every other request passes the secret gate
// here once, is logged once, validated, and routed by its model.
#include "dispatch.hpp"

#include <poll.h>

#include <variant>

#include "handlers.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/bus/secret.hpp"
#include "quorvane/config/config.hpp"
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
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) return false;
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
