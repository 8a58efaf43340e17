// The single-server runners: one exec request on an open daemon connection,
// its replies relayed to the standard streams, the remote exit code as status.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "output.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/bus/requests.hpp"
#include "quorvane/client/exchange.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvrun.hpp"

namespace quorvane::quorvrun {

namespace {

bool is_timeout(const Json& reply) {
    auto code = reply.find("code");
    auto reason = reply.find("reason");
    return (code != reply.end() && *code == "TIMEOUT") || (reason != reply.end() && *reason == "timeout");
}

void write_nonempty(const std::string& text, std::FILE* stream) {
    if (!text.empty()) write_out(text, stream);
}

// Said once, after the output: the daemon replaced what was not UTF-8.
void note_replaced_bytes(std::uint64_t count) {
    if (count == 0) return;
    warn("Warning: " + std::to_string(count) +
         " bytes of output were not text and were replaced (encode binary data, e.g. with base64).");
}

}  // namespace

std::string timeout_text(const std::string& message, const ExecArgs& args) {
    // The daemon counts from the request, which came after the connect step.
    // A connect that took next to nothing (a live session) changes nothing worth a word.
    if (!args.timeout_given || !args.connect_took || *args.connect_took < 0.05) return message;
    return protocol::timed_out_after_connect(message, *args.timeout_given, *args.connect_took);
}

std::string link_failure_next_step(const Json& error_reply) {
    // The link failed under the command ("SSH transport died ...") or could
    // not be brought back before it ("Auto-reconnect failed ..."): the code
    // alone cannot tell which, so the text holds for both.
    auto code = error_reply.find("code");
    if (code == error_reply.end() || *code != "NOT_CONNECTED") return {};
    return "The link to the server failed: the command may not have run, or only in part. Check what it did "
           "before running it again (the next command reconnects); quorvadm status shows the link.";
}

Json exec_request(ExecMode mode, const ExecArgs& args) {
    return bus::build_request(bus::ExecFields{.auth = args.auth,
                                              .command = args.command,
                                              .client_id = args.client_id,
                                              .server = args.server,
                                              .mode = mode,
                                              .timeout = args.timeout,
                                              .sudo_password = args.sudo_password,
                                              .script_sudo = args.script_sudo});
}

void run_exec(ExecMode mode, int sock, const ExecArgs& args) {
    protocol::send_message(sock, exec_request(mode, args));
    const CallDeadline command_end(args.timeout);

    const bool buffered = mode == ExecMode::collected;
    std::string stdout_buf;
    std::string stderr_buf;
    auto on_output = [&](bool to_stderr, std::string data) {
        if (buffered)
            (to_stderr ? stderr_buf : stdout_buf) += data;
        else
            write_out(data, to_stderr ? stderr : stdout);
    };
    auto on_other = [](const Json& reply) {
        auto type = reply.find("type");
        if (type == reply.end()) return;
        if (*type == "warning") {
            warn("Warning: " + shown(client::text_member(reply, "message")));
        } else if (*type == "reconnected") {
            warn("Notice: SSH connection was restored after disconnect.");
        }
    };

    const client::ExecEnd end = client::read_exec_reply(sock, on_output, on_other);
    using Kind = client::ExecEnd::Kind;
    // A client that has not taken its output by the call's time-out is closed
    // by the daemon, which cannot reach it with the time-out's reply.
    if (end.kind == Kind::lost && command_end.passed()) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "Error: Command timed out after %g second(s); output not read by then was dropped.",
                      args.timeout_given.value_or(*args.timeout));
        fail(text, protocol::TIMEOUT_EXIT_CODE);
    }
    if (end.kind == Kind::lost)
        client::lost_connection(mode == ExecMode::stream
                                    ? "Error: Connection to daemon lost during streaming."
                                    : "Error: Connection to daemon lost during command execution.");
    if (end.kind == Kind::error) {
        std::string message = client::text_member(end.reply, "message", "Unknown error");
        if (is_timeout(end.reply)) message = timeout_text(message, args);
        std::string lines = "Error: " + client::shown_lines(message);
        if (const std::string next = link_failure_next_step(end.reply); !next.empty()) lines += "\n" + next;
        fail(lines, is_timeout(end.reply) ? protocol::TIMEOUT_EXIT_CODE : 2);
    }
    if (end.kind == Kind::done) {
        write_nonempty(stdout_buf, stdout);
        write_nonempty(stderr_buf, stderr);
    } else {
        write_nonempty(end.text("stdout"), stdout);
        write_nonempty(end.text("stderr"), stderr);
    }
    note_replaced_bytes(end.replaced_bytes());
    throw ProcessExit{end.exit_code()};
}

}  // namespace quorvane::quorvrun
