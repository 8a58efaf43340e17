// sync: directory synchronisation is not part of this build yet.
#include "handlers.hpp"

namespace quorvane::daemon {

void handle_sync(const bus::SyncRequest&, Exchange& exchange) {
    exchange.sink.error("sync is not available in this build");
}

}  // namespace quorvane::daemon
