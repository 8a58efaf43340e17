// The exec adapter: one exec request per call, its replies collected.

#include "exec_adapter.hpp"

#include <optional>

#include "output.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/bus/requests.hpp"
#include "quorvane/bus/secret.hpp"
#include "quorvane/client/exchange.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/protocol/protocol.hpp"

namespace quorvane::quorvadm {

namespace {

constexpr double CONNECT_TIMEOUT_SECONDS = 5.0;
constexpr int REMOTE_TIMEOUT_SECONDS = 60;

std::string text_field(const Json& reply, const char* key, std::string fallback = {}) {
    auto it = reply.find(key);
    if (it == reply.end() || it->is_null()) return fallback;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

ExecOutcome run_exec(const std::string& auth, const std::string& cmd, const std::string& server,
                     const std::string& cid) {
    bus::Socket sock = bus::require_daemon({.timeout = CONNECT_TIMEOUT_SECONDS});
    protocol::send_message(sock.get(), bus::build_request(bus::ExecFields{.auth = auth,
                                                                          .command = cmd,
                                                                          .client_id = cid,
                                                                          .server = server,
                                                                          .realtime = false,
                                                                          .timeout = REMOTE_TIMEOUT_SECONDS}));
    ExecOutcome outcome;
    bool ended = false;
    auto replies = protocol::recv_messages(sock.get());
    while (std::optional<Json> reply = replies.next()) {
        const std::string type = reply->is_object() ? text_field(*reply, "type") : std::string();
        if (type == "output") {
            (text_field(*reply, "stream") == "stderr" ? outcome.err : outcome.out) += text_field(*reply, "data");
        } else if (type == "done" || type == "result") {
            outcome.exit_code = client::exec_exit_code(*reply);
            outcome.out += text_field(*reply, "stdout");
            outcome.err += text_field(*reply, "stderr");
            ended = true;
            break;
        } else if (type == "error") {
            return {1, "", text_field(*reply, "message", "IPC error")};
        }
    }
    if (!ended) {
        outcome.exit_code = LOST_REPLY_EXIT_CODE;
        if (!outcome.err.empty() && outcome.err.back() != '\n') outcome.err += '\n';
        outcome.err += LOST_REPLY_MESSAGE;
    }
    return outcome;
}

}  // namespace

ExecFn _make_exec_fn(std::string auth) {
    return [auth = std::move(auth)](const std::string& cmd, const std::string& server, const std::string& cid) {
        return run_exec(auth, cmd, server, cid);
    };
}

RemoteCall prepare_remote_call(const ParsedArgs& args) {
    const std::string secret = bus::read_secret_or_exit();
    const config::AppConfig config = config::load_config();
    RemoteCall call;
    call.cid = args.text("client_id").value_or("");
    call.server = args.text("server_name").value_or("");
    if (call.server.empty()) call.server = config.default_server;
    call.sudo = args.flag("sudo");
    call.exec = _make_exec_fn(secret);
    return call;
}

void print_result_and_exit(const OperationResult& result) {
    print_line(result.to_dict().dump(2, ' ', true, Json::error_handler_t::replace));
    throw ProcessExit{result.success ? 0 : 1};
}

}  // namespace quorvane::quorvadm
