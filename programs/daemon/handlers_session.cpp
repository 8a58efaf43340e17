// Session requests: status, connect, disconnect, invalidate_session, and the
// connect-on-first-use that commands and transfers share.
#include <unistd.h>

#include "handlers.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/servers.hpp"

namespace quorvane::daemon {

namespace {

// The name a session carries in the status reply; profile names cannot hold
// parentheses, so the direct session never collides with one.
constexpr const char* DIRECT_SESSION_NAME = "(direct)";

// Fills what params lack from the profile; the profile's learned sudo prompt
// goes to settings.
void complete_from_profile(ConnectParams& params, LinkSettings& settings, const inventory::ServerProfile& profile) {
    // Host and port are taken as a pair. A request that names its own host keeps its own port, so
    // a profile with port 2222 never lends that port to a different host.
    if (params.host.empty()) {
        params.host = profile.host;
        params.port = profile.port;
    }
    if (params.username.empty()) params.username = profile.username;
    if (params.password.empty()) params.password = profile.password;
    // For these optional fields, absent is what counts as lacking. A value that is present but
    // empty blocks the profile's, so a caller that wants the profile to fill in must reset an
    // empty one first.
    if (!params.hostkey_fingerprint) params.hostkey_fingerprint = none_if_empty(profile.hostkey_fingerprint);
    if (!params.identity_file) params.identity_file = none_if_empty(profile.identity_file);
    if (!params.sudo_password) params.sudo_password = none_if_empty(profile.sudo_password);
    // The profile's certificate key is taken up when its auth_mode is exactly "certificate"; under
    // another mode the path is ignored even if the profile has one.
    if (!params.cert_key_path && profile.auth_mode == "certificate")
        params.cert_key_path = none_if_empty(profile.cert_key_path);
    // A profile can turn forwarding on but cannot turn it off: true on either side wins.
    params.agent_forwarding = params.agent_forwarding || profile.agent_forwarding;
    settings.sudo_prompt_pattern = profile.sudo_prompt_pattern;
}

// The empty name stands for the direct session, which has no profile, so nothing is looked up. The
// callers differ on an empty result: handle_connect goes on with what the request gave, while
// session_for refuses a named server without a profile.
std::optional<inventory::ServerProfile> profile_named(const std::string& server) {
    if (server.empty()) return std::nullopt;
    return inventory::resolve_server(server);
}

// Must run after the profile or the saved settings have been merged in, since a request may leave
// host and username to them. A missing password is let through here.
void require_target(const ConnectParams& params, const std::string& server) {
    if (params.host.empty())
        throw InvalidArgument(server.empty() ? "No host to connect to: give a host or a server profile."
                                             : "No host to connect to for server '" + server + "'.");
    if (params.username.empty())
        throw InvalidArgument(server.empty() ? "No username to connect with."
                                             : "No username to connect with for server '" + server + "'.");
}

using Resolution = SessionRegistry::Resolution;

// For text shown to people and for replies. The registry is keyed by the raw key, where the direct
// session is "", so a name made here must not be passed back to it.
std::string session_name(const std::string& key) { return key.empty() ? DIRECT_SESSION_NAME : key; }

// Call it for the kinds several and gone alone: whatever is not several gets the wording of a
// closed session. With the keys "" and "web", the first message lists "(direct), web".
[[noreturn]] void refuse_resolution(const Resolution& resolved, const std::string& client) {
    if (resolved.kind == Resolution::Kind::several) {
        std::string names;
        for (const auto& key : resolved.keys) names += (names.empty() ? "" : ", ") + session_name(key);
        throw RuntimeFailure("Client id '" + client + "' has connected several sessions (" + names +
                             "): give --server to choose one.");
    }
    const std::string session =
        resolved.key.empty() ? "The direct session" : "The session '" + resolved.key + "'";
    // The closer has two wordings here: anything other than an invalidation is put down to another
    // client's disconnect.
    const std::string why = resolved.closed_by == Resolution::Closer::invalidation
                                ? "was invalidated (its host key was forgotten)"
                                : "was disconnected by another client";
    throw RuntimeFailure(session + " that client id '" + client + "' connected " + why +
                         "; connect again, or give --server.");
}

}  // namespace

std::string session_key(const bus::BaseRequest& request, Exchange& exchange) {
    const Resolution resolved = exchange.services.registry.resolve(request.server, request.client_id);
    // The remaining kinds go on with the resolved key, which may be "". handle_disconnect calls
    // resolve itself instead of this function, because it can act on several sessions and accepts
    // one already gone.
    if (resolved.kind == Resolution::Kind::several || resolved.kind == Resolution::Kind::gone) refuse_resolution(resolved, request.client_id);
    return resolved.key;
}

// The time runs from this call, so a handler whose bound should cover its later steps calls it
// first, as handle_exec does. None means no deadline. The steady clock keeps a change of the
// system time from moving it; 2.5 seconds becomes a point 2500 ms ahead.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::optional<double> seconds) {
    if (!seconds) return std::nullopt;
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*seconds));
}

std::shared_ptr<Link> session_for(const std::string& server, const std::string& client, Exchange& exchange,
                                  const SessionWait& wait) {
    auto& registry = exchange.services.registry;
    // An open session is returned as it stands: neither the configuration nor the profile is read,
    // and wait plays no part.
    if (auto link = registry.find(server)) return link;
    ConnectParams params;
    const config::AppConfig config = config::load_config();
    LinkSettings settings{.server_name = server, .spare_channel = config.daemon.spare_channels};
    if (server.empty()) {
        const config::ConnectionSettings& saved = config.connection;
        // Checked ahead of require_target so that a client with nothing saved is told to connect
        // first. A saved host without a username still fails in require_target.
        if (saved.host.empty())
            throw RuntimeFailure("No session is open and no connection is saved; connect first.");
        params.host = saved.host;
        params.port = saved.port;
        params.username = saved.username;
        params.password = saved.password;
        params.hostkey_fingerprint = none_if_empty(saved.hostkey_fingerprint);
        params.identity_file = none_if_empty(saved.identity_file);
        params.sudo_password = none_if_empty(saved.sudo_password);
    } else {
        auto profile = profile_named(server);
        if (!profile) throw RuntimeFailure(inventory::profile_not_found_text(server));
        // params are still blank here, so host, port and login all come from the profile.
        complete_from_profile(params, settings, *profile);
    }
    require_target(params, server);
    // Logged before the attempt, so a connect that fails or hangs still shows which request asked
    // for it.
    exchange.log.info("Connecting session %r to %s:%d for a request of %s", server, params.host, params.port,
                      exchange.client.label);
    // The client whose request opened the session holds it, as a connect would.
    return registry.connect(server, params, settings, client, wait, false).link;
}

void handle_status(const bus::StatusRequest&, Exchange& exchange) {
    Json sessions = Json::object();
    for (auto& [key, link] : exchange.services.registry.sessions()) {
        Json record = link->status();
        // The holders are added to an object alone, because indexing another JSON type by name, a
        // string for instance, throws and would lose the whole status reply.
        if (record.is_object()) record["clients"] = exchange.services.registry.holders(key);
        sessions[key.empty() ? DIRECT_SESSION_NAME : key] = std::move(record);
    }
    exchange.sink.send(Json{{"type", "status"}, {"pid", static_cast<long long>(::getpid())}, {"sessions", sessions}});
}

void handle_connect(const bus::ConnectRequest& request, Exchange& exchange) {
    ConnectParams params{.host = request.host,
                         .port = request.port,
                         .username = request.username,
                         .password = request.password,
                         .hostkey_fingerprint = request.hostkey_fingerprint,
                         .identity_file = request.identity_file,
                         .sudo_password = request.sudo_password};
    // An empty text from the client means not given. It has to be cleared before the profile is
    // merged, or complete_from_profile would take it as set and leave the profile's fingerprint or
    // identity file unused.
    if (params.hostkey_fingerprint && params.hostkey_fingerprint->empty()) params.hostkey_fingerprint.reset();
    if (params.identity_file && params.identity_file->empty()) params.identity_file.reset();
    LinkSettings settings{.server_name = request.server,
                          .spare_channel = config::load_config().daemon.spare_channels};
    if (auto profile = profile_named(request.server)) complete_from_profile(params, settings, *profile);
    require_target(params, request.server);
    // The request's timeout starts counting here, after the configuration and the profile have
    // been read.
    const SessionWait wait{.deadline = deadline_after(request.timeout), .one_attempt = request.one_reconnect_attempt};
    auto connected = exchange.services.registry.connect(request.server, params, settings, request.client_id, wait);
    exchange.log.info("Session %r %s %s@%s:%d", request.server, connected.reused ? "reused for" : "connected to",
                      params.username, params.host, params.port);
    Json reply{{"type", "connected"}};
    // The result's own "type" is skipped so that the reply stays "connected". "server" is written
    // after the loop, so the requested name replaces one the result may hold.
    for (const auto& [key, value] : connected.result.items())
        if (key != "type") reply[key] = value;
    reply["server"] = request.server;
    exchange.sink.send(reply);
}

namespace {

// The disconnected reply: which sessions closed, and which stay open for the
// other clients that hold them. "sessions" (the names closed) is what a
// client ending all its work has always been told.
Json disconnected_reply(const SessionRegistry::Ended& ended, Exchange& exchange, const std::string& client) {
    Json closed = Json::array();
    // The log takes the raw key and the reply the shown name, so the direct session is "" in one
    // and "(direct)" in the other.
    for (const auto& key : ended.closed) {
        exchange.log.info("Session %r disconnected.", key);
        closed.push_back(session_name(key));
    }
    Json kept = Json::array();
    for (const auto& [key, others] : ended.kept) {
        exchange.log.info("Session %r stays open for %d other client(s) after %r let go of it.", key,
                          static_cast<int>(others), client);
        kept.push_back(Json{{"session", session_name(key)}, {"clients", others}});
    }
    return Json{{"type", "disconnected"}, {"sessions", closed}, {"closed", closed}, {"kept", kept}};
}

}  // namespace

void handle_disconnect(const bus::DisconnectRequest& request, Exchange& exchange) {
    // A client ends its own hold only: the SSH connection closes when no
    // client holds it any more. Done twice, or for a session it never held,
    // closes nothing and is still done.
    auto& registry = exchange.services.registry;
    const std::string& client = request.client_id;
    const Resolution resolved = registry.resolve(request.server, client);
    // Stays empty when the session was already gone; the client then gets a normal disconnected
    // reply with empty lists.
    SessionRegistry::Ended ended;
    // Refused before a hold is touched, so an ambiguous request changes nothing. every_session is
    // read for this case alone: when one session resolves, just that hold ends even if the flag is
    // set.
    if (resolved.kind == Resolution::Kind::several && !request.every_session) refuse_resolution(resolved, client);
    if (resolved.kind == Resolution::Kind::several || resolved.kind == Resolution::Kind::direct) {
        // A client ending all its work, or one that connected none (what it
        // holds its requests opened, the direct session among them).
        ended = registry.end_every_hold(client);
    } else if (resolved.kind == Resolution::Kind::gone) {
        // What runs under that name now is another session: it is not this client's to end.
        registry.release(resolved.key, client);
        exchange.log.info("Client %r let go of session %r, closed before.", client, resolved.key);
    } else {
        ended = registry.end_hold(resolved.key, client);
    }
    exchange.sink.send(disconnected_reply(ended, exchange, client));
}

// Reads the raw JSON because route sends this notice on before validate_request, so the fields
// have to be checked here. The secret has been checked by then.
void handle_invalidate_session(const Json& request, Exchange& exchange) {
    const auto host = request.find("host");
    const auto port = request.find("port");
    if (host == request.end() || !host->is_string() || host->get<std::string>().empty())
        throw InvalidArgument("invalidate_session needs a host (text).");
    // The port must be a JSON integer: 22 passes, while "22" and 22.0 are refused.
    if (port == request.end() || !port->is_number_integer())
        throw InvalidArgument("invalidate_session needs a port (integer).");
    // Sessions are matched by host and port, not by name, so one notice can end several. If none
    // matches, the loop logs nothing and the client still gets the same ok reply.
    const auto keys = exchange.services.registry.invalidate(host->get<std::string>(), port->get<int>());
    for (const auto& key : keys) exchange.log.info("Session %r invalidated.", key);
    exchange.sink.send(Json{{"type", "invalidate_session_ok"}});
}

}  // namespace quorvane::daemon
