#pragma once

// The state directory's paths and the saved configuration (config.json).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quorvane/base/errors.hpp"

namespace quorvane::config {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// State-directory paths. They follow $HOME at each call, so nothing is fixed
// before a program (or a test) has set its environment.
fs::path CONFIG_DIR();               // ~/.quorvane
fs::path CONFIG_FILE();              // config.json
fs::path SERVERS_FILE();             // servers.json
fs::path PEER_TRUST_FILE();          // peer_trust
fs::path RUNMARK_FILE();             // the daemon's PID file
fs::path DAEMON_LOCK_FILE();         // held open by the daemon for its whole life
fs::path KEYS_DIR();                 // policy signing keys
fs::path DEFAULT_POLICY_KEY_FILE();  // policy encryption key
fs::path CA_DIR();
fs::path CERTS_DIR();
fs::path CA_KEY_FILE();
fs::path CA_PUB_FILE();              // CA_KEY_FILE + ".pub"

// Creates the state directory (mode 0700) when missing.
void ensure_config_dir();

struct ConnectionSettings {
    std::string host;
    int port = 22;
    std::string username;
    std::string password;
    std::string hostkey_fingerprint;
    std::string identity_file;
    std::string sudo_password;
};

struct DaemonSettings {
    std::string tcp_host;
    int tcp_port = 0;
    std::string socket_path;
    // A spare session channel kept ready on each live session. It keeps the
    // connection in use, so a server's close of unused connections never
    // comes while the daemon holds the session: false for servers whose
    // administrators want idle connections closed.
    bool spare_channels = true;
};

struct PtySettings {
    int width = 120;
    int height = 40;
    std::string term = "xterm-256color";
};

inline constexpr int DEFAULT_MAX_CONCURRENT_CONNECTS = 64;

// The saved configuration. An empty text or 0 means "not set".
struct AppConfig {
    ConnectionSettings connection;
    DaemonSettings daemon;
    std::string default_server;
    std::string default_output_mode = "realtime";
    std::string recording_dir;
    std::string recording_hmac_key_source = "keyring";
    Json rbac = Json::object();
    Json sso = Json::object();  // a map, or its JSON text as a string
    std::string policy_dir;     // loaded as CONFIG_DIR/policies when unset
    std::string policy_encryption_key_source;
    int session_inactivity_timeout = 0;
    int max_sessions = 10;
    // SSH handshakes the daemon runs at once; the rest wait their turn, so a
    // large fleet does not overflow the servers' listen queues.
    int max_concurrent_connects = DEFAULT_MAX_CONCURRENT_CONNECTS;
    PtySettings pty;

    // The document as read, so that keys this version does not know survive a save.
    Json raw = Json::object();

    bool sso_enabled() const;
};

// A stored integer outside what its setting can hold (a port outside 1..65535,
// a value beyond int): the message names the setting, the file and the value.
class ConfigValueError : public DamagedFile {
public:
    using DamagedFile::DamagedFile;
};

// Reads config.json, or hands out a copy of what it last read while the file
// is unchanged (same file, size and times; see kept_file.hpp). A missing file
// gives the defaults, an unreadable or malformed one too, with a warning; an
// integer out of its range throws ConfigValueError rather than be cut to fit.
AppConfig load_config();

// Writes config.json atomically with mode 0600, keeping keys it does not know.
// A malformed file in the way is moved aside first. Errors pass to the caller.
void save_config(const AppConfig& config);

// The daemon process recorded in the PID file, when it is alive.
std::optional<pid_t> get_pid();
bool is_daemon_running();
// Removes the PID file; a missing file is fine, other errors pass on.
void clear_pid();

}  // namespace quorvane::config
