#pragma once

// The requests a client sends: one struct of fields and one builder per kind,
// in the order of the models in messages.hpp. Members are declared in wire
// order, and build_request writes them in that order, so every client sends
// the same bytes for the same request; a flag declared last picks the one
// client's own layout that differs and is not sent itself. This part needs no validation code, so
// the short-lived programs link it without the model.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvane/protocol/exec_mode.hpp"

namespace quorvane::bus {

using Json = nlohmann::ordered_json;
using protocol::ExecMode;

// The exec mode as the wire spells it: "realtime" (true unless collected) and
// "stream". Read back, stream wins whatever realtime says.
struct ExecModeWire {
    bool realtime = true;
    bool stream = false;
};
ExecModeWire exec_mode_to_wire(ExecMode mode);
ExecMode exec_mode_from_wire(bool realtime, bool stream);

enum class SyncDirection { upload, download };

// "upload" or "download"; none for any other text.
std::string_view sync_direction_text(SyncDirection direction);
std::optional<SyncDirection> sync_direction_from_text(std::string_view text);

// How sync tells a changed file: automatic is the engine's default
// (modification time and size), always compares SHA-256 digests, never
// insists on time and size.
enum class ChecksumChoice { automatic, always, never };

// The choice as the wire spells it, two booleans "checksum" and "no_checksum".
// Both true contradict each other: that reads back as none, which the daemon
// refuses, and none is sent as both true.
struct ChecksumWire {
    bool checksum = false;
    bool no_checksum = false;
};
ChecksumWire checksum_to_wire(std::optional<ChecksumChoice> choice);
std::optional<ChecksumChoice> checksum_from_wire(bool checksum, bool no_checksum);

// The reply kinds that end the exchange a request opens, besides ERROR_REPLY,
// which ends every exchange; the replies before them are progress.
inline constexpr std::string_view ERROR_REPLY = "error";
inline constexpr std::array<std::string_view, 2> EXEC_FINAL_REPLIES{"done", "result"};
inline constexpr std::array<std::string_view, 1> TRANSFER_FINAL_REPLIES{"transfer_complete"};
inline constexpr std::array<std::string_view, 1> SYNC_FINAL_REPLIES{"sync_complete"};

// {"type": "ping"}, the only request that carries no secret.
struct PingFields {
    static constexpr std::string_view TYPE = "ping";
};

struct StatusFields {
    static constexpr std::string_view TYPE = "status";
    std::string auth;
};

struct ConnectFields {
    static constexpr std::string_view TYPE = "connect";
    std::string auth;
    std::string client_id;
    std::string server;
    std::optional<std::string> host;  // null when none was given; the daemon refuses it
    long long port = 22;
    std::optional<std::string> username;  // likewise
    std::string password;
    std::optional<std::string> hostkey_fingerprint;  // null: none
    std::optional<std::string> identity_file;        // null: none
    std::optional<std::string> sudo_password;        // null: none
    // The command line's direct connect leaves a missing sudo password out
    // instead of sending null; the daemon reads both alike.
    bool omit_missing_sudo_password = false;
    std::optional<double> timeout;       // sent only when set
    bool one_reconnect_attempt = false;  // sent only when set
};

struct ExecFields {
    static constexpr std::string_view TYPE = "exec";
    std::string auth;
    std::string command;
    std::string client_id;
    std::string server;
    ExecMode mode = ExecMode::realtime;        // "stream" is sent only when true
    // Seconds; null: no limit. Whole seconds go as an integer, what a
    // connect step left as a number with its fraction.
    std::optional<double> timeout;
    std::optional<std::string> sudo_password;  // null: none
    // The command runs a script (script mode) whose first word is sudo,
    // written to take the password from its environment: sent only when true.
    bool script_sudo = false;
};

struct UploadFields {
    static constexpr std::string_view TYPE = "upload";
    std::string local_path;
    std::string remote_path;
    bool resume = false;
    std::optional<std::string> eol;  // left out when none: the daemon takes "auto"
    std::string client_id;
    std::string server;
    std::string auth;
    // quorvrun's script upload sends the secret right after the type instead
    // of last; the daemon reads both alike.
    bool auth_first = false;
};

struct DownloadFields {
    static constexpr std::string_view TYPE = "download";
    std::string remote_path;
    std::string local_path;
    bool resume = false;
    std::optional<std::string> eol;  // left out when none: the daemon takes "auto"
    std::string client_id;
    std::string server;
    std::string auth;
    std::optional<long long> umask;  // the caller's file-creation mask; left out when none
};

struct DisconnectFields {
    static constexpr std::string_view TYPE = "disconnect";
    std::string auth;
    std::string client_id;
    std::string server;
    bool every_session = false;  // sent only when true
};

struct SyncFields {
    static constexpr std::string_view TYPE = "sync";
    std::string auth;
    std::string local_dir;
    std::string remote_dir;
    SyncDirection direction = SyncDirection::upload;
    bool delete_extra = false;  // the field "delete"
    bool force = false;
    bool dry_run = false;
    // none: --checksum and --no-checksum both given, handed on for the daemon to judge
    std::optional<ChecksumChoice> checksum = ChecksumChoice::automatic;
    std::vector<std::string> excludes;  // an empty list, never null
    std::string client_id;
    std::string server;
    std::optional<long long> umask;  // the caller's file-creation mask; left out when none
};

// A notice that live sessions to host:port are stale; it has no model, the
// daemon reads it field by field.
struct InvalidateSessionFields {
    static constexpr std::string_view TYPE = "invalidate_session";
    std::string auth;
    std::string host;
    long long port = 22;
};

Json build_request(const PingFields& fields);
Json build_request(const StatusFields& fields);
Json build_request(const ConnectFields& fields);
Json build_request(const ExecFields& fields);
Json build_request(const UploadFields& fields);
Json build_request(const DownloadFields& fields);
Json build_request(const DisconnectFields& fields);
Json build_request(const SyncFields& fields);
Json build_request(const InvalidateSessionFields& fields);

}  // namespace quorvane::bus
