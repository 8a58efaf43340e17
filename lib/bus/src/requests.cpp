// The request builders: each writes its kind's members in wire order.
#include "quorvane/bus/requests.hpp"

#include <cmath>

namespace quorvane::bus {

namespace {

// Builds the outgoing JSON for each request kind and converts enums to and from their wire form.
// Each build_request overload starts from opened, which writes type first, and then assigns
// members in the order they are to appear, so moving an assignment changes the message. Some
// optional members are left out when unset and others are sent as null; the difference is part of
// each message's shape. The from_wire functions undo the to_wire ones and are what the request
// models use when reading.
template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

template <typename Fields>
Json opened() {
    Json request = Json::object();
    request["type"] = std::string(Fields::TYPE);
    return request;
}

}  // namespace

// collected gives false/false, realtime gives true/false and stream gives true/true, so stream
// implies realtime on the wire.
ExecModeWire exec_mode_to_wire(ExecMode mode) {
    return {.realtime = mode != ExecMode::collected, .stream = mode == ExecMode::stream};
}

// stream is tested first and wins whatever realtime says, so false/true also reads as stream.
ExecMode exec_mode_from_wire(bool realtime, bool stream) {
    if (stream) return ExecMode::stream;
    return realtime ? ExecMode::realtime : ExecMode::collected;
}

std::string_view sync_direction_text(SyncDirection direction) {
    return direction == SyncDirection::download ? "download" : "upload";
}

std::optional<SyncDirection> sync_direction_from_text(std::string_view text) {
    if (text == "upload") return SyncDirection::upload;
    if (text == "download") return SyncDirection::download;
    return std::nullopt;
}

// Packs four states into two booleans: always is true/false, never is false/true, automatic is
// false/false, and no choice at all is true/true. checksum_from_wire reverses each of them.
ChecksumWire checksum_to_wire(std::optional<ChecksumChoice> choice) {
    if (!choice) return {.checksum = true, .no_checksum = true};
    return {.checksum = *choice == ChecksumChoice::always, .no_checksum = *choice == ChecksumChoice::never};
}

std::optional<ChecksumChoice> checksum_from_wire(bool checksum, bool no_checksum) {
    // Both flags set must be tested before either one alone, or an absent choice would read as
    // always.
    if (checksum && no_checksum) return std::nullopt;
    if (checksum) return ChecksumChoice::always;
    return no_checksum ? ChecksumChoice::never : ChecksumChoice::automatic;
}

Json build_request(const PingFields&) { return opened<PingFields>(); }

Json build_request(const StatusFields& f) {
    Json r = opened<StatusFields>();
    r["auth"] = f.auth;
    return r;
}

Json build_request(const ConnectFields& f) {
    Json r = opened<ConnectFields>();
    r["auth"] = f.auth;
    r["client_id"] = f.client_id;
    r["server"] = f.server;
    r["host"] = or_null(f.host);
    r["port"] = f.port;
    r["username"] = or_null(f.username);
    r["password"] = f.password;
    r["hostkey_fingerprint"] = or_null(f.hostkey_fingerprint);
    r["identity_file"] = or_null(f.identity_file);
    // A missing password is sent as null unless omit_missing_sudo_password is set, in which case
    // the member is left out. A password that is present is always sent.
    if (f.sudo_password || !f.omit_missing_sudo_password) r["sudo_password"] = or_null(f.sudo_password);
    if (f.timeout) r["timeout"] = *f.timeout;
    // Sent only when it differs from the schema's default of "outcome".
    if (f.one_reconnect_attempt) r["reconnect_wait"] = "attempt";
    return r;
}

Json build_request(const ExecFields& f) {
    Json r = opened<ExecFields>();
    r["auth"] = f.auth;
    r["command"] = f.command;
    r["client_id"] = f.client_id;
    r["server"] = f.server;
    const ExecModeWire mode = exec_mode_to_wire(f.mode);
    r["realtime"] = mode.realtime;
    if (mode.stream) r["stream"] = true;
    // Unlike connect, exec always writes timeout, as null when there is none. Whole values go out
    // as integers, so 30.0 becomes 30 while 2.5 stays 2.5. The 1e15 bound keeps the cast within
    // the range of long long; larger values and infinities stay floating point.
    if (!f.timeout)
        r["timeout"] = nullptr;
    else if (*f.timeout == std::floor(*f.timeout) && std::fabs(*f.timeout) < 1e15)
        r["timeout"] = static_cast<long long>(*f.timeout);
    else
        r["timeout"] = *f.timeout;
    r["sudo_password"] = or_null(f.sudo_password);
    if (f.script_sudo) r["script_sudo"] = true;
    return r;
}

Json build_request(const UploadFields& f) {
    Json r = opened<UploadFields>();
    // auth_first moves only the position of auth, before the paths or at the very end; it is
    // written exactly once either way.
    if (f.auth_first) r["auth"] = f.auth;
    r["local_path"] = f.local_path;
    r["remote_path"] = f.remote_path;
    r["resume"] = f.resume;
    if (f.eol) r["eol"] = *f.eol;
    r["client_id"] = f.client_id;
    r["server"] = f.server;
    if (!f.auth_first) r["auth"] = f.auth;
    return r;
}

Json build_request(const DownloadFields& f) {
    Json r = opened<DownloadFields>();
    r["remote_path"] = f.remote_path;
    r["local_path"] = f.local_path;
    r["resume"] = f.resume;
    if (f.eol) r["eol"] = *f.eol;
    r["client_id"] = f.client_id;
    r["server"] = f.server;
    r["auth"] = f.auth;
    // Tests presence, not value, so a mask of 0 is still sent.
    if (f.umask) r["umask"] = *f.umask;
    return r;
}

Json build_request(const DisconnectFields& f) {
    Json r = opened<DisconnectFields>();
    r["auth"] = f.auth;
    r["client_id"] = f.client_id;
    r["server"] = f.server;
    if (f.every_session) r["every_session"] = true;
    return r;
}

Json build_request(const SyncFields& f) {
    Json r = opened<SyncFields>();
    r["auth"] = f.auth;
    r["local_dir"] = f.local_dir;
    r["remote_dir"] = f.remote_dir;
    r["direction"] = sync_direction_text(f.direction);
    r["delete"] = f.delete_extra;
    r["force"] = f.force;
    r["dry_run"] = f.dry_run;
    // Both flags are written even when false, so the receiver sees the full pair and can tell all
    // four states apart.
    const ChecksumWire checksum = checksum_to_wire(f.checksum);
    r["checksum"] = checksum.checksum;
    r["no_checksum"] = checksum.no_checksum;
    r["excludes"] = f.excludes.empty() ? Json::array() : Json(f.excludes);
    r["client_id"] = f.client_id;
    r["server"] = f.server;
    if (f.umask) r["umask"] = *f.umask;
    return r;
}

Json build_request(const InvalidateSessionFields& f) {
    Json r = opened<InvalidateSessionFields>();
    r["auth"] = f.auth;
    r["host"] = f.host;
    r["port"] = f.port;
    return r;
}

}  // namespace quorvane::bus
