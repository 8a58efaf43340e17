// The exec adapter: one exec request per call, its replies collected.

#include "exec_adapter.hpp"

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

// Bounds only the connecting on this side; the limit below travels inside the request.
constexpr double CONNECT_TIMEOUT_SECONDS = 5.0;
constexpr int REMOTE_TIMEOUT_SECONDS = 60;

// Opens a new connection for each call, so no state carries over from one command to the next.
// Output pieces gather in outcome as they arrive, and the kind of ending then decides what is
// kept.
ExecOutcome run_exec(const std::string& auth, const std::string& cmd, const std::string& server,
                     const std::string& cid) {
    bus::Socket sock = bus::require_daemon({.timeout = CONNECT_TIMEOUT_SECONDS});
    protocol::send_message(sock.get(), bus::build_request(bus::ExecFields{.auth = auth,
                                                                          .command = cmd,
                                                                          .client_id = cid,
                                                                          .server = server,
                                                                          .mode = bus::ExecMode::collected,
                                                                          .timeout = REMOTE_TIMEOUT_SECONDS}));
    ExecOutcome outcome;
    // Pieces are appended in order of arrival within each stream; how the two streams interleaved
    // is not kept.
    const client::ExecEnd end = client::read_exec_reply(
        sock.get(), [&](bool to_stderr, std::string data) { (to_stderr ? outcome.err : outcome.out) += data; });
    switch (end.kind) {
        // Returns a new outcome with status 1, so output collected before the error is dropped and
        // only the message remains.
        case client::ExecEnd::Kind::error: return {1, "", client::text_member(end.reply, "message", "IPC error")};
        case client::ExecEnd::Kind::lost:
            // Output received before the connection was lost is kept. The added newline puts the
            // message on its own line: "abc" becomes "abc", a line break, then the message.
            outcome.exit_code = LOST_REPLY_EXIT_CODE;
            if (!outcome.err.empty() && outcome.err.back() != '\n') outcome.err += '\n';
            outcome.err += LOST_REPLY_MESSAGE;
            return outcome;
        case client::ExecEnd::Kind::done:
        case client::ExecEnd::Kind::result: break;
    }
    // The daemon's final replies carry an exit code; one without reads as 0.
    outcome.exit_code = end.exit_code(0);
    // Text in the final reply goes after the pieces already collected, so it must be appended and
    // not assigned.
    outcome.out += end.text("stdout");
    outcome.err += end.text("stderr");
    return outcome;
}

}  // namespace

// The closure owns its copy of auth, so it stays valid after prepare_remote_call and its local
// secret are gone.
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
    // A missing server name and an empty one are treated alike: both take the configured default.
    if (call.server.empty()) call.server = config.default_server;
    call.sudo = args.flag("sudo");
    call.exec = _make_exec_fn(secret);
    return call;
}

void print_result_and_exit(const OperationResult& result) {
    print_line(result.to_dict().dump(2, ' ', true, Json::error_handler_t::replace));
    // Never returns: the exception carries the status up to main_entry, so nothing placed after a
    // call to this function runs.
    throw ProcessExit{result.success ? 0 : 1};
}

}  // namespace quorvane::quorvadm
