// The single-server runners: one exec request on an open daemon connection,
// its replies relayed to the standard streams, the remote exit code as status.

#include <cstdint>
#include <string>
#include <vector>

#include "output.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/bus/requests.hpp"
#include "quorvane/client/exchange.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvrun.hpp"

namespace quorvane::quorvrun {

namespace {

bool is_stderr(const Json& reply) {
    auto it = reply.find("stream");
    return it != reply.end() && it->is_string() && it->get_ref<const std::string&>() == "stderr";
}

std::string output_data(const Json& reply) { return client::text_member(reply, "data"); }

bool is_timeout(const Json& reply) {
    auto code = reply.find("code");
    auto reason = reply.find("reason");
    return (code != reply.end() && *code == "TIMEOUT") || (reason != reply.end() && *reason == "timeout");
}

// A result text that is present and not empty, written to stream.
void write_result_text(const Json& reply, const char* key, std::FILE* stream) {
    auto it = reply.find(key);
    if (it == reply.end() || it->is_null()) return;
    const std::string text = client::text_member(reply, key);
    if (!text.empty()) write_out(text, stream);
}

// Said once, after the output: the daemon replaced what was not UTF-8.
void note_replaced_bytes(const Json& reply) {
    auto it = reply.find("replaced_bytes");
    if (it == reply.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() == 0) return;
    warn("Warning: " + std::to_string(it->get<std::uint64_t>()) +
               " bytes of output were not text and were replaced (encode binary data, e.g. with base64).");
}

}  // namespace

int reply_exit_code(const Json& reply) {
    auto it = reply.find("exit_code");
    if (it == reply.end() || it->is_null()) return 0;
    if (it->is_number_integer()) return static_cast<int>(it->get<long long>());
    return 1;
}

Json exec_request(Runner runner, const ExecArgs& args) {
    return bus::build_request(bus::ExecFields{.auth = args.auth,
                                              .command = args.command,
                                              .client_id = args.client_id,
                                              .server = args.server,
                                              .realtime = runner != Runner::aggregated,
                                              .stream = runner == Runner::streaming,
                                              .timeout = args.timeout,
                                              .sudo_password = args.sudo_password});
}

void run_exec(Runner runner, int sock, const ExecArgs& args) {
    protocol::send_message(sock, exec_request(runner, args));

    const bool buffered = runner == Runner::aggregated;
    std::vector<std::string> stdout_buf;
    std::vector<std::string> stderr_buf;
    auto on_other = [&](const Json& reply) {
        auto type = reply.find("type");
        if (type == reply.end()) return;
        if (*type == "output") {
            std::string data = output_data(reply);
            const bool err = is_stderr(reply);
            if (buffered)
                (err ? stderr_buf : stdout_buf).push_back(std::move(data));
            else
                write_out(data, err ? stderr : stdout);
        } else if (*type == "warning") {
            warn("Warning: " + shown(client::text_member(reply, "message")));
        } else if (*type == "reconnected") {
            warn("Notice: SSH connection was restored after disconnect.");
        }
    };

    const auto final_reply = client::read_until_final(sock, {"done", "result", "error"}, on_other);
    if (!final_reply)
        client::lost_connection(runner == Runner::streaming
                                    ? "Error: Connection to daemon lost during streaming."
                                    : "Error: Connection to daemon lost during command execution.");

    const Json& reply = *final_reply;
    if (reply["type"] == "error") {
        fail("Error: " + shown(client::text_member(reply, "message", "Unknown error")),
             is_timeout(reply) ? protocol::TIMEOUT_EXIT_CODE : 2);
    }
    if (reply["type"] == "done") {
        if (!stdout_buf.empty()) {
            std::string all;
            for (const auto& chunk : stdout_buf) all += chunk;
            write_out(all, stdout);
        }
        if (!stderr_buf.empty()) {
            std::string all;
            for (const auto& chunk : stderr_buf) all += chunk;
            write_out(all, stderr);
        }
    } else {
        write_result_text(reply, "stdout", stdout);
        write_result_text(reply, "stderr", stderr);
    }
    note_replaced_bytes(reply);
    throw ProcessExit{reply_exit_code(reply)};
}

}  // namespace quorvane::quorvrun
