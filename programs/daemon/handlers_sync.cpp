// sync: a directory tree synchronised over the session, each entry reported
// as it is handled, the report last.
#include "handlers.hpp"

namespace quorvane::daemon {

void handle_sync(const bus::SyncRequest& request, Exchange& exchange) {
    SyncOrder order;
    auto& o = order.options;
    o.local_dir = request.local_dir;
    o.remote_dir = request.remote_dir;
    o.direction = request.direction.empty() ? "upload" : request.direction;
    o.delete_extra = request.delete_;
    o.force = request.force;
    o.dry_run = request.dry_run;
    o.checksum = request.checksum;
    o.no_checksum = request.no_checksum;
    o.excludes = request.excludes;
    if (auto why = mirror_steward::refusal(o)) {
        exchange.sink.error("Sync refused: " + *why + ".");
        return;
    }
    order.progress = [&exchange](const Json& reply) {
        return !exchange.client.hung_up() && exchange.sink.send(reply);
    };
    order.abandoned = [&client = exchange.client] { return client.hung_up(); };
    auto link = session_for(request.server, exchange);
    Json report = link->sync(std::move(order));
    exchange.sink.send(Json{{"type", "sync_complete"}, {"report", std::move(report)}});
}

}  // namespace quorvane::daemon
