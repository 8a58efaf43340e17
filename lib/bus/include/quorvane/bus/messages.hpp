#pragma once

// The IPC request models: one declared schema per request kind, validated before dispatch.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvane/base/record.hpp"
#include "quorvane/bus/requests.hpp"

namespace quorvane::bus {

using Json = nlohmann::ordered_json;

// Fields common to all IPC requests. Every request record keeps the validated
// values; repr() is the printable form, which never shows auth, password or
// sudo_password.
struct BaseRequest {
    std::string type;
    std::string server;
    std::string client_id;
    std::string auth;  // the shared secret

    const record::Record& record() const { return record_; }
    std::string repr() const { return record_.repr(); }

protected:
    explicit BaseRequest(record::Record r);
    record::Record record_;
};

// Each model: schema() is its declaration; validate() builds the record from a
// map or throws ValidationError (InvalidArgument when it is not a map).

// Daemon liveness check. No additional fields.
struct PingRequest : BaseRequest {
    static const record::Schema& schema();
    static PingRequest validate(const Json& map);

private:
    using BaseRequest::BaseRequest;
};

// Request daemon + session pool status.
struct StatusRequest : BaseRequest {
    static const record::Schema& schema();
    static StatusRequest validate(const Json& map);

private:
    using BaseRequest::BaseRequest;
};

// Establish an SSH connection to a server.
struct ConnectRequest : BaseRequest {
    std::string host;
    int port = 22;
    std::string username;
    std::string password;
    std::optional<std::string> hostkey_fingerprint;
    std::optional<std::string> identity_file;
    std::optional<std::string> sudo_password;
    // Seconds the connect step may wait, a session being reconnected
    // included (a command's time-out); none: no limit.
    std::optional<double> timeout;
    // A session being reconnected is waited for until the attempt running
    // now ends ("attempt", a transfer's), else until the reconnect's outcome.
    bool one_reconnect_attempt = false;

    static const record::Schema& schema();
    static ConnectRequest validate(const Json& map);

private:
    explicit ConnectRequest(record::Record r);
};

// A time limit above this many seconds (about 31 years) means no limit: no
// clock could reach it, and converting it would overflow.
inline constexpr double TIMEOUT_NO_LIMIT_ABOVE = 1e9;

// Execute a shell command on the remote server. timeout and wait_timeout are
// none when the request gives no limit or one above TIMEOUT_NO_LIMIT_ABOVE.
struct ExecRequest : BaseRequest {
    std::string command;
    ExecMode mode = ExecMode::realtime;
    std::optional<double> timeout;
    std::optional<std::string> sudo_password;
    bool wait = false;
    std::optional<double> wait_timeout;
    // The command runs a script whose first word is sudo, which takes its
    // password through SCRIPT_ASKPASS_ID_VARIABLE or SCRIPT_SUDO_PROMPT_VARIABLE.
    bool script_sudo = false;

    static const record::Schema& schema();
    static ExecRequest validate(const Json& map);

private:
    explicit ExecRequest(record::Record r);
};

// The members shared by upload and download (their schemas order the two
// paths differently).
struct TransferRequest : BaseRequest {
    std::string local_path;
    std::string remote_path;
    bool resume = false;
    std::string eol;

protected:
    explicit TransferRequest(record::Record r);
};

// Upload a local file to the remote server via SFTP.
struct UploadRequest : TransferRequest {
    static const record::Schema& schema();
    static UploadRequest validate(const Json& map);

private:
    using TransferRequest::TransferRequest;
};

// Download a remote file to the local machine via SFTP.
struct DownloadRequest : TransferRequest {
    // The caller's file-creation mask, which a new file lands under; none:
    // the daemon's user's.
    std::optional<std::uint32_t> umask;

    static const record::Schema& schema();
    static DownloadRequest validate(const Json& map);

private:
    explicit DownloadRequest(record::Record r);
};

// Disconnect an active SSH session. every_session (sent by done
// --stop-daemon without a server): every session the client connected.
struct DisconnectRequest : BaseRequest {
    bool every_session = false;

    static const record::Schema& schema();
    static DisconnectRequest validate(const Json& map);

private:
    explicit DisconnectRequest(record::Record r);
};

// Bidirectional directory sync request.
struct SyncRequest : BaseRequest {
    std::string local_dir;
    std::string remote_dir;
    SyncDirection direction = SyncDirection::upload;
    bool delete_extra = false;
    bool force = false;
    bool dry_run = false;
    std::optional<ChecksumChoice> checksum;  // none: both flags given, which contradict each other
    std::vector<std::string> excludes;
    // The caller's file-creation mask for a download; none: the daemon's user's.
    std::optional<std::uint32_t> umask;

    static const record::Schema& schema();
    static SyncRequest validate(const Json& map);

private:
    explicit SyncRequest(record::Record r);
};

using Request = std::variant<PingRequest, StatusRequest, ConnectRequest, ExecRequest, UploadRequest,
                             DownloadRequest, DisconnectRequest, SyncRequest>;

// One entry of the model table.
struct RequestModel {
    const record::Schema* schema;
    Request (*validate)(const Json& map);
    // The reply kinds that end an exchange this kind opens, besides "error",
    // which ends every exchange.
    std::vector<std::string_view> final_replies;
};

// Type text to model, fixed at start-up: ping, status, connect, exec, upload,
// download, disconnect, sync. invalidate_session has no model.
const std::map<std::string, RequestModel, std::less<>>& REQUEST_MODELS();

// The record of the request's kind, or none when the kind has no model (no
// type, a type that is not text, an unknown kind). A known kind with bad content
// throws ValidationError; a request that is not a map throws InvalidArgument.
std::optional<Request> validate_request(const Json& request);

// The reply kinds besides "error" that end an exchange opened by a request of
// this type: its model's, or the invalidate_session notice's own; none for a
// type without either.
const std::vector<std::string_view>& final_replies(std::string_view type);

// The printable form of any request record.
std::string repr(const Request& request);

}  // namespace quorvane::bus
