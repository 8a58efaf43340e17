// sync: a directory tree synchronised over the session, each entry reported
// as it is handled, the report last.
#include "handlers.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/remote_link/remote_link.hpp"

namespace quorvane::daemon {

namespace {

// The request as the sync engine's options, the walk bounds left at their defaults.
mirror_steward::SyncOptions sync_options(const bus::SyncRequest& request) {
    // The engine reads the two flags as the wire does, and refuses both.
    const bus::ChecksumWire checksum = bus::checksum_to_wire(request.checksum);
    return {.local_dir = request.local_dir,
            .remote_dir = request.remote_dir,
            .direction = std::string(bus::sync_direction_text(request.direction)),
            .delete_extra = request.delete_extra,
            .force = request.force,
            .dry_run = request.dry_run,
            .checksum = checksum.checksum,
            .no_checksum = checksum.no_checksum,
            .excludes = request.excludes,
            .umask = request.umask};
}

}  // namespace

std::uint32_t users_umask() {
    const int recorded = USERS_UMASK.load();
    return static_cast<std::uint32_t>(recorded >= 0 ? recorded : current_umask()) & 0777;
}

void handle_sync(const bus::SyncRequest& request, Exchange& exchange) {
    SyncOrder order;
    order.options = sync_options(request);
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
    auto link = session_for(session_key(request, exchange), request.client_id, exchange);
    Json report = link->sync(std::move(order));
    exchange.sink.send(Json{{"type", "sync_complete"}, {"report", std::move(report)}});
}

}  // namespace quorvane::daemon
