// The daemon exchanges shared by the client programs.

#include "quorvane/client/exchange.hpp"

#include <cerrno>
#include <chrono>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/bus/requests.hpp"
#include "quorvane/bus/secret.hpp"
#include "quorvane/client/output.hpp"
#include "quorvane/inventory/servers.hpp"
#include "quorvane/protocol/protocol.hpp"

namespace quorvane::client {

namespace {

// Carries the conversation between a client program and the daemon. open_daemon yields the secret
// and a connection that answered a ping, and run_connect_step may then open a session on that same
// socket. Once a request is sent, read_until_final takes replies until a final one, and
// read_exec_reply builds on it to sort output chunks, other replies and the end. Replies are told
// apart by type alone, so one request must be read to its end before the next is sent on the
// socket.
bus::ConnectOptions connect_options(const config::AppConfig* config = nullptr) {
    bus::ConnectOptions options;
    options.timeout = DAEMON_CONNECT_TIMEOUT_S;
    options.config = config;
    return options;
}

}  // namespace

DaemonLink open_daemon(const config::AppConfig* config) {
    DaemonLink link;
    link.secret = bus::read_secret_or_exit();
    link.sock = bus::require_daemon(connect_options(config));
    // A daemon that accepts but never answers gets as long as the connect.
    std::optional<Json> reply;
    try {
        protocol::send_message(link.sock.get(), bus::build_request(bus::PingFields{}));
        // The deadline is one point in time, 5 seconds after the ping went out. The cast is needed
        // because the steady clock counts whole ticks while the constant is a double.
        reply = protocol::recv_message(
            link.sock.get(), std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                  std::chrono::duration<double>(DAEMON_CONNECT_TIMEOUT_S)));
    } catch (const SystemFailure& e) {
        // Only a timeout gets this message; other system failures travel on to the caller
        // unchanged.
        if (e.error_code() != ETIMEDOUT) throw;
        fail("Error: No response from daemon.", 2);
    }
    // An ended stream, a reply without a type (the null default differs from "pong") and a reply
    // of another type all count as no pong.
    if (!reply || reply->value("type", Json()) != "pong") {
        fail("Error: Daemon did not respond to ping.", 2);
    }
    return link;
}

bus::Socket reconnect_daemon() { return bus::require_daemon(connect_options()); }

std::optional<std::string> run_connect_step(const DaemonLink& link, const config::AppConfig& config,
                                            const ConnectStep& step) {
    // Tests server_option, not server, because server may hold the configured default, which alone
    // must not open a session. With default "box", no option does nothing, while --connect alone
    // connects to "box".
    if (!step.do_connect && step.server_option.empty()) return std::nullopt;
    // Standard output is the command's or the transfer's own.
    bus::ConnectCaller caller{.client_id = step.client_id,
                              .server_name = {},
                              .auth_secret = link.secret,
                              .line_on_stderr = true,
                              .timeout = step.timeout,
                              .one_reconnect_attempt = step.one_reconnect_attempt,
                              .await_reply = step.await_reply,
                              .say = [](std::string_view line) { write_out(line, stderr); }};
    if (step.server.empty()) {
        bus::do_connect(link.sock.get(), config, caller);
        return std::nullopt;
    }
    auto profile = inventory::resolve_server(step.server);
    // fail throws, so profile is known to hold a value below.
    if (!profile) {
        // The name may come from config.json rather than the command line.
        fail("Error: " + inventory::profile_not_found_text(shown(step.server)), 1);
    }
    bus::do_connect_server(link.sock.get(), *profile, caller);
    // As in the connect request: an empty sudo password is none.
    return none_if_empty(profile->sudo_password);
}

std::optional<Json> read_until_final(int sock, std::span<const std::string_view> finals,
                                     const std::function<void(const Json&)>& on_other) {
    // Nothing follows the final reply until the next request, so the reader
    // holds nothing past it when it goes.
    protocol::MessageReader replies(sock);
    for (;;) {
        std::optional<Json> reply;
        try {
            reply = replies.next();
        } catch (const SystemFailure&) {
            return std::nullopt;
        }
        if (!reply) return std::nullopt;
        auto type = reply->find("type");
        // get_ref throws on a value that is not a string, so the kind is checked first. A reply
        // without a string type goes to on_other and reading continues; a returned reply therefore
        // has a string type, which read_exec_reply relies on.
        if (type != reply->end() && type->is_string()) {
            const auto& name = type->get_ref<const std::string&>();
            if (name == bus::ERROR_REPLY) return reply;
            for (std::string_view final_type : finals)
                if (name == final_type) return reply;
        }
        if (on_other) on_other(*reply);
    }
}

std::string ExecEnd::text(const char* key) const {
    auto it = reply.find(key);
    // text_member would put a null into its plain form, so null is caught here. A lost exchange
    // has a null reply, in which find meets nothing, and gives empty text as well.
    if (it == reply.end() || it->is_null()) return {};
    return text_member(reply, key);
}

std::uint64_t ExecEnd::replaced_bytes() const {
    auto it = reply.find("replaced_bytes");
    // A negative, fractional or textual count is read as 0, like an absent one.
    if (it == reply.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

ExecEnd read_exec_reply(int sock, const OutputSink& on_output, const std::function<void(const Json&)>& on_other) {
    auto on_progress = [&](const Json& reply) {
        auto type = reply.find("type");
        if (type == reply.end() || *type != "output") {
            if (on_other) on_other(reply);
            return;
        }
        // Without a sink, output chunks are dropped and not handed to on_other.
        if (!on_output) return;
        auto stream = reply.find("stream");
        // A chunk without a stream member counts as standard output.
        on_output(stream != reply.end() && *stream == "stderr", text_member(reply, "data"));
    };
    ExecEnd end;
    auto reply = read_until_final(sock, bus::EXEC_FINAL_REPLIES, on_progress);
    // end still has its defaults here, Kind::lost and a null reply.
    if (!reply) return end;
    // type refers into *reply, so the kind must be settled before the move below empties it.
    const auto& type = reply->at("type").get_ref<const std::string&>();
    end.kind = type == bus::ERROR_REPLY ? ExecEnd::Kind::error
               : type == "done"         ? ExecEnd::Kind::done
                                        : ExecEnd::Kind::result;
    end.reply = std::move(*reply);
    return end;
}

void lost_connection(std::string_view line) {
    // Ends a line that the command's output may have left half written.
    write_out("\n", stderr);
    fail(line, 2);
}

std::string text_member(const Json& reply, const char* key, std::string_view fallback) {
    auto it = reply.find(key);
    if (it == reply.end()) return std::string(fallback);
    if (it->is_string()) return it->get<std::string>();
    return plain_form(*it);
}

}  // namespace quorvane::client
