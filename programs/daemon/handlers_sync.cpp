// sync: a directory tree synchronised over the session, each entry reported
// as it is handled, the report last.
#include "handlers.hpp"

namespace quorvane::daemon {

void handle_sync(const bus::SyncRequest& request, Exchange& exchange) {
    SyncOrder order;
    order.options = request.options;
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
