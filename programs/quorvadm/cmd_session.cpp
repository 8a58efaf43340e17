// connect, disconnect and done: an agent's session in the daemon, opened from
// a profile or from the command line, and closed again.

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <vector>

#include "daemon_io.hpp"
#include "handlers.hpp"
#include "output.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/bus/requests.hpp"
#include "quorvane/bus/secret.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/credentials/credentials.hpp"
#include "quorvane/inventory/servers.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "saved_connection.hpp"

namespace quorvane::quorvadm {

namespace {

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The one reply of a request whose success is `wanted`; every other outcome
// ends the program with its error line and status (a time-out's 124 where
// the daemon says the wait ran out).
void expect_reply(const std::optional<Json>& reply, const char* wanted, int status = 1) {
    if (!reply) fail("Error: No response from daemon.", status);
    const Json type = member(*reply, "type");
    if (type == "error") {
        const Json message = reply->contains("message") ? reply->at("message") : Json("Unknown error");
        fail("Error: " + client::shown_lines(value_text(message)),
             member(*reply, "code") == "TIMEOUT" && status != 1 ? protocol::TIMEOUT_EXIT_CODE : status);
    }
    if (type != wanted) fail("Error: Unexpected response type '" + client::shown(value_text(type)) + "'.", status);
}

void connect_profile(int sock, const std::string& name, const std::string& client_id, const std::string& secret) {
    const auto profile = inventory::resolve_server(name);
    if (!profile) fail("Error: " + inventory::profile_not_found_text(name));
    // A daemon that accepts and never answers gets the same line as one that
    // closes without an answer.
    timeval bound{static_cast<time_t>(SESSION_REPLY_SECONDS), 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    try {
        bus::do_connect_server(sock, *profile, {.client_id = client_id, .auth_secret = secret});
    } catch (const SystemFailure& e) {
        if (!is_receive_timeout(e.error_code())) throw;
        fail("Error: No response from daemon after connect request.", 2);
    }
}

void connect_direct(int sock, const ParsedArgs& args, const std::string& client_id, const std::string& secret) {
    const auto host = args.text("host");
    const auto user = args.text("user");
    const std::int64_t port = args.integer("port").value_or(22);
    const auto password = none_if_empty(args.text("password"));
    const auto sudo_password = none_if_empty(args.text("sudo_password"));

    const Json request = bus::build_request(bus::ConnectFields{.auth = secret,
                                                               .client_id = client_id,
                                                               .server = "",
                                                               .host = host,
                                                               .port = port,
                                                               .username = user,
                                                               .password = password.value_or(""),
                                                               .hostkey_fingerprint = args.text("hostkey"),
                                                               .identity_file = args.text("identity_file"),
                                                               .sudo_password = sudo_password,
                                                               .omit_missing_sudo_password = true});

    const auto reply = exchange(sock, request, SESSION_REPLY_SECONDS);
    // A connect that fails ends alike on either road: 2, as the profile's.
    expect_reply(reply, "connected", 2);

    const Json reply_host = reply->contains("host") ? reply->at("host") : text_or_null(host);
    const Json reply_port = reply->contains("port") ? reply->at("port") : Json(port);
    const Json key = reply->contains("server_hostkey") ? reply->at("server_hostkey") : Json("unknown");
    auto shown = [](const Json& value) { return client::shown(value_text(value)); };
    print_line("Connected to " + shown(reply_host) + ":" + shown(reply_port) + " as " + shown(text_or_null(user)) +
               ". Server key: " + shown(key));

    const bool store = args.flag("store");
    if (store) {
        const std::string entry =
            "direct:" + host.value_or("None") + ":" + std::to_string(port) + ":" + user.value_or("None");
        if (credentials::store_server_credentials(entry, password, sudo_password)) {
            print_line("Credentials stored in OS keyring.");
        } else {
            warn("Warning: Could not store credentials in keyring.");
        }
    }
    if (args.flag("save")) {
        config::AppConfig config = config::load_config();
        write_saved_connection(args, config.connection, !store);
        config::save_config(config);
        print_config_saved();
    }
}

// The disconnect request both commands send; returns the "disconnected"
// reply. every_session asks for every session of the client id when no
// server is named.
Json request_disconnect(const ParsedArgs& args, bool every_session = false) {
    const std::string secret = bus::read_secret_or_exit();
    const std::string server = args.text("server_name").value_or("");
    const Json request = bus::build_request(bus::DisconnectFields{.auth = secret,
                                                                  .client_id = args.text("client_id").value_or(""),
                                                                  .server = server,
                                                                  .every_session = every_session && server.empty()});
    bus::Socket sock = bus::require_daemon();
    const auto reply = exchange(sock.get(), request, SESSION_REPLY_SECONDS);
    expect_reply(reply, "disconnected");
    return *reply;
}

// "N other client id(s)".
std::string other_clients(const Json& count) {
    const std::string n = client::shown(value_text(count));
    return n + " other client id" + (n == "1" ? "" : "s");
}

// What the disconnect did, after the word that ends the session(s): closed,
// kept open for others, or nothing held. A daemon that does not say (an older
// one) closed what it ended. until_stop: the daemon stops next.
std::string outcome_text(const Json& reply, const std::string& client_id, bool until_stop) {
    const Json closed = member(reply, "closed");
    const Json kept = member(reply, "kept");
    if (!closed.is_array() || !kept.is_array()) return "SSH connection closed.";
    const std::string stay = until_stop ? " until the daemon stops." : ".";
    if (closed.empty() && kept.empty())
        return "Client id '" + client::shown(client_id) + "' held no SSH connection; none was closed.";
    if (closed.empty() && kept.size() == 1)
        return "SSH connection stays open for " + other_clients(member(kept[0], "clients")) + stay;
    if (kept.empty()) return closed.size() == 1 ? "SSH connection closed." : "SSH connections closed.";
    std::string text;
    for (const auto& name : closed) text += (text.empty() ? "" : ", ") + client::shown(value_text(name));
    if (!text.empty()) text = "SSH connections closed: " + text + "; ";
    std::string open;
    for (const auto& held : kept)
        open += (open.empty() ? "" : ", ") + client::shown(value_text(member(held, "session"))) + " (" +
                other_clients(member(held, "clients")) + ")";
    return text + (text.empty() ? "SSH connections stay open for others: " : "open for others: ") + open + stay;
}

// The success line of done: the one session, or the names of several.
std::string ended_line(const Json& reply, const std::string& client_id, bool until_stop) {
    std::vector<std::string> names;
    for (const char* key : {"closed", "kept"}) {
        const Json list = member(reply, key);
        if (!list.is_array()) continue;
        for (const auto& item : list)
            names.push_back(client::shown(value_text(item.is_object() ? member(item, "session") : item)));
    }
    const std::string outcome = outcome_text(reply, client_id, until_stop);
    if (names.size() < 2) return "Session ended. " + outcome;
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return "Sessions ended (" + joined + "). " + outcome;
}

}  // namespace

void cmd_connect(const ParsedArgs& args, const std::string&, int) {
    const std::string secret = bus::read_secret_or_exit();
    bus::Socket sock = bus::require_daemon();
    const std::string client_id = args.text("client_id").value_or("");
    const std::string server = args.text("server_name").value_or("");
    if (!server.empty())
        connect_profile(sock.get(), server, client_id, secret);
    else
        connect_direct(sock.get(), args, client_id, secret);
}

void cmd_disconnect(const ParsedArgs& args, const std::string&, int) {
    const Json reply = request_disconnect(args);
    // The connection closed: the one line callers have always had.
    const std::string outcome = outcome_text(reply, args.text("client_id").value_or(""), false);
    print_line(outcome == "SSH connection closed." ? "Disconnected." : "Disconnected. " + outcome);
}

void cmd_done(const ParsedArgs& args, const std::string& daemon_host, int daemon_port) {
    const bool stop_daemon = args.flag("stop_daemon");
    // The daemon ends anyway: every session of the client id ends first, so
    // that none is left for the shutdown to cut.
    print_line(ended_line(request_disconnect(args, stop_daemon), args.text("client_id").value_or(""), stop_daemon));
    if (!stop_daemon) return;
    cmd_stop_daemon(args, daemon_host, daemon_port);
    print_line("Daemon stopped.");
}

}  // namespace quorvane::quorvadm
