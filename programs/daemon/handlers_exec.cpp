// exec: realtime output then done, one collected result, or a followed stream.
// The exchange owns the command: when the client goes, the command's sequence
// is dropped and its channel closed with it.
#include "handlers.hpp"

namespace quorvane::daemon {

namespace {

// exit_code is always an integer; -1 when the command left none.
void settle_exit_code(Json& event) {
    const auto kind = event.value("type", "");
    if (kind != "done" && kind != "result") return;
    auto it = event.find("exit_code");
    if (it == event.end() || !it->is_number_integer()) event["exit_code"] = -1;
}

}  // namespace

void handle_exec(const bus::ExecRequest& request, Exchange& exchange) {
    auto link = session_for(request.server, exchange);
    ExecOrder order{.command = request.command,
                    .mode = request.stream     ? ExecOrder::Mode::stream
                            : request.realtime ? ExecOrder::Mode::realtime
                                               : ExecOrder::Mode::collected,
                    .timeout = request.timeout,
                    .sudo_password = request.sudo_password,
                    .abandoned = [&client = exchange.client] { return client.hung_up(); }};
    auto events = link->execute(std::move(order));
    while (auto event = events.next()) {
        settle_exit_code(*event);
        if (exchange.client.hung_up() || !exchange.sink.send(*event)) {
            exchange.log.info("Client %s left; its command was stopped.", exchange.client.label);
            return;
        }
    }
}

}  // namespace quorvane::daemon
