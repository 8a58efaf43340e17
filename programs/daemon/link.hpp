#pragma once

// What the daemon needs of one SSH session, behind an interface so the
// registry and the dispatcher can be driven by a fake in tests.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quorvane/base/generator.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/mirror_steward/sync.hpp"
#include "quorvane/remote_link/exec_options.hpp"
#include "quorvane/base/secret_string.hpp"

namespace quorvane::daemon {

// Everything one SSH connect uses. Holds passwords: never logged.
struct ConnectParams {
    std::string host;
    int port = 22;
    std::string username;
    SecretString password;
    std::optional<std::string> hostkey_fingerprint;
    std::optional<std::string> identity_file;
    std::optional<SecretString> sudo_password;
    std::optional<std::string> cert_key_path;
    bool agent_forwarding = false;

    // Host, port and user: what decides that a live session can be reused.
    bool same_target(const ConnectParams& other) const {
        return host == other.host && port == other.port && username == other.username;
    }
};

// Fixed when a session object is made.
struct LinkSettings {
    std::string server_name;          // profile a learned sudo prompt is saved under
    std::string sudo_prompt_pattern;  // learned earlier; empty: the default
    bool spare_channel = true;        // the configuration's daemon.spare_channels
};

struct ExecOrder {
    std::string command;
    // abandoned: true once the client that asked has gone; the command then stops.
    remote_link::ExecuteOptions options;
};

struct TransferOrder {
    std::string local_path;
    std::string remote_path;
    bool resume = false;
    // True once the client that asked has gone; the transfer then stops
    // between two pieces, and lets its target go only once nothing of it writes.
    std::function<bool()> abandoned;
    std::optional<std::uint32_t> umask;  // download: the caller's, else the daemon's user's (settled by the handler)
};

struct SyncOrder {
    mirror_steward::SyncOptions options;
    // Gets each progress reply; false once the client has gone.
    mirror_steward::ProgressFn progress;
    // True once the client has gone; asked between listings, which send nothing.
    mirror_steward::AbandonedFn abandoned;
};

// How a request waits for a session whose link is being reconnected.
struct SessionWait {
    std::optional<std::chrono::steady_clock::time_point> deadline;  // none: until the outcome
    // A transfer's: until the attempt running now ends, at most.
    bool one_attempt = false;
};

// A transfer's words for a link still being reconnected once its one
// attempt has passed: seen says so.
inline std::string nothing_transferred(const std::string& seen) {
    return seen + "; nothing was transferred. Run the transfer again once the link answers (quorvadm status shows it "
                  "connected).";
}

// What a wait for a session's link found.
struct LinkWait {
    enum class Kind {
        live,     // usable (revived, or it never died)
        pending,  // the wait ended while the link is still being reconnected: text says so
        dead,     // a reconnect with its own settings cannot help: a new handshake may
    };
    Kind kind = Kind::live;
    std::string text;
};

class Link {
public:
    virtual ~Link() = default;
    // The connect result: host, port, username, server_hostkey, ...
    virtual Json connect(const ConnectParams& params) = 0;
    virtual void disconnect() = 0;
    // Never waits on the network.
    virtual bool is_connected() = 0;
    // A dead link is reconnected with the settings it was connected with (a
    // reconnect running already is waited for), as wait says. A reconnect
    // that fails for a reason that may pass (the network) passes its error on.
    virtual LinkWait await_link(const SessionWait&) {
        return {is_connected() ? LinkWait::Kind::live : LinkWait::Kind::dead, {}};
    }
    // A session record for the status reply, link metrics under "quality".
    virtual Json status() = 0;
    // Session events up to and including the final one.
    virtual Generator<Json> execute(ExecOrder order) = 0;
    virtual Generator<Json> upload(TransferOrder order) = 0;
    virtual Generator<Json> download(TransferOrder order) = 0;
    // Synchronises a directory tree and returns the report.
    virtual Json sync(SyncOrder) { throw RuntimeFailure("sync is not available on this session"); }
};

class LinkFactory {
public:
    virtual ~LinkFactory() = default;
    virtual std::shared_ptr<Link> make(const LinkSettings& settings) = 0;
};

// Sessions over lib/remote_link.
std::shared_ptr<LinkFactory> remote_link_factory();

}  // namespace quorvane::daemon
