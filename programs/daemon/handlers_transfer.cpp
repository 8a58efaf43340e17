// upload and download: the session's transfer events relayed in order. The
// exchange owns the transfer, so a client that goes ends it.
#include "handlers.hpp"

namespace quorvane::daemon {

namespace {

void relay(Generator<Json> events, Exchange& exchange) {
    while (auto event = events.next()) {
        if (exchange.client.hung_up() || !exchange.sink.send(*event)) {
            exchange.log.info("Client %s left; its transfer was stopped.", exchange.client.label);
            return;
        }
    }
}

TransferOrder order_of(const bus::TransferRequest& request) {
    return {.local_path = request.local_path,
            .remote_path = request.remote_path,
            .resume = request.resume,
            .eol = request.eol};
}

}  // namespace

void handle_upload(const bus::UploadRequest& request, Exchange& exchange) {
    auto link = session_for(request.server, exchange);
    relay(link->upload(order_of(request)), exchange);
}

void handle_download(const bus::DownloadRequest& request, Exchange& exchange) {
    auto link = session_for(request.server, exchange);
    relay(link->download(order_of(request)), exchange);
}

}  // namespace quorvane::daemon
