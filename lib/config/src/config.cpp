// Reading and writing config.json, refusing stored values its settings cannot hold.

#include "quorvane/config/config.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/config/kept_file.hpp"
#include "quorvane/runmark/runmark.hpp"

namespace quorvane::config {

namespace {

Logger& logger() {
    static Logger log("quorvane.config");
    return log;
}

std::string text_of(const Json& obj, const char* key, const std::string& fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    return plain_form(*it);
}

// An integer setting: a JSON integer or an integer text. Anything else keeps
// the fallback; an integer outside low..high is refused, never narrowed.
int int_of(const Json& obj, const char* where, const char* key, int fallback,
           std::int64_t low = std::numeric_limits<int>::min(), std::int64_t high = std::numeric_limits<int>::max()) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    std::optional<IntegerText> parsed;
    if (it->is_number_integer())
        parsed = parse_integer_text(it->dump());
    else if (it->is_string())
        parsed = parse_integer_text(it->get<std::string>());
    if (!parsed) return fallback;
    if (!parsed->value || *parsed->value < low || *parsed->value > high)
        throw ConfigValueError("Invalid " + std::string(where) + " in " + CONFIG_FILE().string() + ": must be " +
                               std::to_string(low) + ".." + std::to_string(high) + " (got: " + parsed->decimal + ")");
    return static_cast<int>(*parsed->value);
}

const Json& section(const Json& doc, const char* key) {
    static const Json empty = Json::object();
    auto it = doc.find(key);
    return (it != doc.end() && it->is_object()) ? *it : empty;
}

// The document in config.json, or an empty one when the file is missing or
// unusable. With keep_as, the read is stamped and *keep_as set when what was
// read may be kept: a file that drew a warning is not, so its warning comes
// again at each load, as it does for a fresh read.
Json read_document(const fs::path& path, bool for_write, std::optional<FileStamp>* keep_as = nullptr) {
    std::optional<std::string> text;
    std::optional<FileStamp> stamp;
    try {
        if (keep_as) {
            StampedText read = read_stamped(path);
            text = std::move(read.text);
            stamp = read.stamp;
        } else {
            text = read_file_if_exists(path);
        }
    } catch (const SystemFailure& e) {
        if (for_write) throw;
        logger().warning("Failed to read %s: %s", path.string(), e.message());
        return Json::object();
    }
    if (!text) {
        if (keep_as) *keep_as = stamp;
        return Json::object();
    }
    try {
        Json doc = parse_json(*text);
        if (doc.is_object()) {
            if (keep_as) *keep_as = stamp;
            return doc;
        }
    } catch (const ParseError&) {
    }
    if (for_write) {
        const fs::path aside = move_aside_corrupt(path);
        logger().warning("Malformed %s moved aside to %s", path.string(), aside.string());
    } else {
        logger().warning("Ignoring malformed %s", path.string());
    }
    return Json::object();
}

// The last configuration read, for callers that load it per request.
KeptFile<AppConfig>& kept_config() {
    static KeptFile<AppConfig> kept;
    return kept;
}

// Whatever this process writes to config.json, the kept copy goes with it.
struct DropKeptConfig {
    ~DropKeptConfig() { kept_config().drop(); }
};

}  // namespace

fs::path CONFIG_DIR() { return home_directory() / ".quorvane"; }
fs::path CONFIG_FILE() { return CONFIG_DIR() / "config.json"; }
fs::path SERVERS_FILE() { return CONFIG_DIR() / "servers.json"; }
fs::path PEER_TRUST_FILE() { return CONFIG_DIR() / "peer_trust"; }
fs::path RUNMARK_FILE() { return CONFIG_DIR() / "daemon.pid"; }
fs::path DAEMON_LOCK_FILE() { return CONFIG_DIR() / "daemon.lock"; }
fs::path KEYS_DIR() { return CONFIG_DIR() / "keys"; }
fs::path DEFAULT_POLICY_KEY_FILE() { return CONFIG_DIR() / "policy.key"; }
fs::path CA_DIR() { return CONFIG_DIR() / "ca"; }
fs::path CERTS_DIR() { return CONFIG_DIR() / "certs"; }
fs::path CA_KEY_FILE() { return CA_DIR() / "ca_key"; }
fs::path CA_PUB_FILE() { return fs::path(CA_KEY_FILE().string() + ".pub"); }

void ensure_config_dir() { ensure_private_directory(CONFIG_DIR()); }

bool AppConfig::sso_enabled() const {
    Json s = sso;
    if (s.is_string()) {
        try {
            s = parse_json(s.get<std::string>());
        } catch (const ParseError&) {
            return false;
        }
    }
    if (!s.is_object()) return false;
    auto it = s.find("enabled");
    return it != s.end() && it->is_boolean() && it->get<bool>();
}

AppConfig load_config() {
    const fs::path path = CONFIG_FILE();
    if (auto kept = kept_config().find(path)) return *kept;
    const std::uint64_t generation = kept_config().generation();
    std::optional<FileStamp> stamp;
    AppConfig c;
    c.raw = read_document(path, false, &stamp);
    const Json& doc = c.raw;

    const Json& conn = section(doc, "connection");
    c.connection.host = text_of(conn, "host", "");
    c.connection.port = int_of(conn, "connection port", "port", 22, 1, 65535);
    c.connection.username = text_of(conn, "username", "");
    c.connection.password = text_of(conn, "password", "");
    c.connection.hostkey_fingerprint = text_of(conn, "hostkey_fingerprint", "");
    c.connection.identity_file = text_of(conn, "identity_file", "");
    c.connection.sudo_password = text_of(conn, "sudo_password", "");

    const Json& daemon = section(doc, "daemon");
    c.daemon.tcp_host = text_of(daemon, "tcp_host", "");
    c.daemon.tcp_port = int_of(daemon, "daemon tcp_port", "tcp_port", 0, 0, 65535);
    c.daemon.socket_path = text_of(daemon, "socket_path", "");
    // Only an explicit false turns spares off.
    if (auto it = daemon.find("spare_channels"); it != daemon.end() && it->is_boolean())
        c.daemon.spare_channels = it->get<bool>();

    c.default_server = text_of(doc, "default_server", "");
    c.default_output_mode = text_of(doc, "default_output_mode", "");
    if (c.default_output_mode.empty()) c.default_output_mode = "realtime";
    c.recording_dir = text_of(doc, "recording_dir", "");
    c.recording_hmac_key_source = text_of(doc, "recording_hmac_key_source", "keyring");
    if (auto it = doc.find("rbac"); it != doc.end() && it->is_object()) c.rbac = *it;
    if (auto it = doc.find("sso"); it != doc.end() && (it->is_object() || it->is_string())) c.sso = *it;
    c.policy_dir = text_of(doc, "policy_dir", "");
    if (c.policy_dir.empty()) c.policy_dir = (CONFIG_DIR() / "policies").string();
    c.policy_encryption_key_source = text_of(doc, "policy_encryption_key_source", "");
    c.session_inactivity_timeout = int_of(doc, "session_inactivity_timeout", "session_inactivity_timeout", 0);
    c.max_sessions = int_of(doc, "max_sessions", "max_sessions", 10);
    c.max_concurrent_connects = int_of(doc, "max_concurrent_connects", "max_concurrent_connects",
                                       DEFAULT_MAX_CONCURRENT_CONNECTS, 1, 100000);

    const Json& pty = section(doc, "pty");
    c.pty.width = int_of(pty, "pty width", "width", c.pty.width);
    c.pty.height = int_of(pty, "pty height", "height", c.pty.height);
    c.pty.term = text_of(pty, "term", c.pty.term);
    // A value out of range has thrown above, so that load raises again.
    if (stamp) kept_config().keep(path, *stamp, std::make_shared<const AppConfig>(c), generation);
    return c;
}

void save_config(const AppConfig& c) {
    // Stored as given or not at all (the file layout would replace bad bytes).
    const std::pair<const char*, const std::string*> texts[] = {
        {"connection host", &c.connection.host},
        {"connection username", &c.connection.username},
        {"connection password", &c.connection.password},
        {"connection hostkey_fingerprint", &c.connection.hostkey_fingerprint},
        {"connection identity_file", &c.connection.identity_file},
        {"connection sudo_password", &c.connection.sudo_password},
        {"daemon tcp_host", &c.daemon.tcp_host},
        {"daemon socket_path", &c.daemon.socket_path},
        {"default_server", &c.default_server},
        {"recording_dir", &c.recording_dir},
        {"policy_dir", &c.policy_dir},
        {"pty term", &c.pty.term},
    };
    for (const auto& [what, text] : texts)
        if (!is_valid_utf8(*text)) throw InvalidArgument(std::string("The ") + what + " is not valid UTF-8");
    ensure_config_dir();
    const DropKeptConfig drop;  // also when a malformed file was moved aside and the write then failed
    // Keys written by a newer version (or by hand) are kept: start from the file.
    Json doc = read_document(CONFIG_FILE(), true);
    for (const auto& [k, v] : c.raw.items())
        if (!doc.contains(k)) doc[k] = v;

    auto put_section = [&](const char* key) -> Json& {
        if (!doc.contains(key) || !doc[key].is_object()) doc[key] = Json::object();
        return doc[key];
    };
    Json& conn = put_section("connection");
    conn["host"] = c.connection.host;
    conn["port"] = c.connection.port;
    conn["username"] = c.connection.username;
    conn["password"] = c.connection.password;
    conn["hostkey_fingerprint"] = c.connection.hostkey_fingerprint;
    conn["identity_file"] = c.connection.identity_file;
    // An empty sudo password is none: a "" in the file would be sent and
    // answered to the sudo prompt in place of the profile's password.
    conn["sudo_password"] = c.connection.sudo_password.empty() ? Json(nullptr) : Json(c.connection.sudo_password);

    Json& daemon = put_section("daemon");
    daemon["tcp_host"] = c.daemon.tcp_host;
    daemon["tcp_port"] = c.daemon.tcp_port;
    daemon["socket_path"] = c.daemon.socket_path;
    daemon["spare_channels"] = c.daemon.spare_channels;

    doc["default_server"] = c.default_server;
    doc["default_output_mode"] = c.default_output_mode;
    doc["recording_dir"] = c.recording_dir;
    doc["recording_hmac_key_source"] = c.recording_hmac_key_source;
    doc["rbac"] = c.rbac;
    doc["sso"] = c.sso;
    const std::string default_policy_dir = (CONFIG_DIR() / "policies").string();
    doc["policy_dir"] = c.policy_dir == default_policy_dir ? std::string() : c.policy_dir;
    doc["policy_encryption_key_source"] = c.policy_encryption_key_source;
    doc["session_inactivity_timeout"] = c.session_inactivity_timeout;
    doc["max_sessions"] = c.max_sessions;
    // Written only once set, so that files of earlier versions keep their shape.
    if (doc.contains("max_concurrent_connects") || c.max_concurrent_connects != DEFAULT_MAX_CONCURRENT_CONNECTS)
        doc["max_concurrent_connects"] = c.max_concurrent_connects;
    Json& pty = put_section("pty");
    pty["width"] = c.pty.width;
    pty["height"] = c.pty.height;
    pty["term"] = c.pty.term;

    atomic_replace(CONFIG_FILE(), to_pretty_json(doc), 0600, Sync::full);
}

std::optional<pid_t> get_pid() {
    std::optional<std::int64_t> pid;
    try {
        pid = runmark::read_pid(RUNMARK_FILE());
    } catch (const SystemFailure&) {
        return std::nullopt;
    }
    // is_alive refuses values beyond pid_t, so the cast below is exact.
    if (!pid || !runmark::is_alive(*pid)) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

bool is_daemon_running() { return get_pid().has_value(); }

void clear_pid() {
    if (::unlink(RUNMARK_FILE().c_str()) != 0 && errno != ENOENT)
        throw_errno("remove " + RUNMARK_FILE().string());
}

}  // namespace quorvane::config
