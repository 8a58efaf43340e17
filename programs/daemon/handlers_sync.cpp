// sync: a directory tree synchronised over the session, each entry reported
// as it is handled, the report last.
#include "handlers.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/remote_link/remote_link.hpp"

namespace quorvane::daemon {

namespace {

// The mask the daemon's user had when it started (it narrows its own).
std::uint32_t users_umask() {
    const int recorded = remote_link::DOWNLOAD_UMASK.load();
    return static_cast<std::uint32_t>(recorded >= 0 ? recorded : current_umask()) & 0777;
}

}  // namespace

void handle_sync(const bus::SyncRequest& request, Exchange& exchange) {
    SyncOrder order;
    order.options = request.options;
    // The daemon keeps its own files private; a caller that sends no mask gets its user's.
    if (!order.options.umask) order.options.umask = users_umask();
    if (auto why = mirror_steward::refusal(order.options)) {
        exchange.sink.error("Sync refused: " + *why + ".");
        return;
    }
    order.progress = [&exchange](const Json& reply) {
        return !exchange.client.hung_up() && exchange.sink.send(reply);
    };
    order.abandoned = [&client = exchange.client] { return client.hung_up(); };
    auto link = session_for(session_key(request, exchange), exchange);
    Json report = link->sync(std::move(order));
    exchange.sink.send(Json{{"type", "sync_complete"}, {"report", std::move(report)}});
}

}  // namespace quorvane::daemon
