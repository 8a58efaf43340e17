// SessionLink::connect: the TCP connect, the host-key decision and the first authentication that applies.

#include <sys/stat.h>

#include "quorvane/base/escape.hpp"
#include "quorvane/remote_link/fingerprint_policy.hpp"
#include "quorvane/remote_link/session_link.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "session/auth_outcome.hpp"
#include "session/connection_follower.hpp"
#include "session/default_keys.hpp"

namespace quorvane::remote_link {

namespace {

// Seconds allowed for the TCP connect and for each blocking libssh call.
constexpr long CONNECT_TIMEOUT = 15;

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

bool is_regular_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct KeyHolder {
    ssh_key key = nullptr;
    ~KeyHolder() { ssh_key_free(key); }
};

[[noreturn]] void auth_failed(const std::string& text) { throw SSHError("AUTH_FAILED", "Authentication failed: " + text); }

// The library's reason may carry the server's own words (a disconnect
// message): they stay on their line.
std::string library_text(const std::string& text) { return escape_control(text, Backslash::kept); }

// What to give when what was at hand did not do.
constexpr const char* GIVE_KEY_OR_PASSWORD =
    "Give a key with -i KEY or a password with -P PASSWORD (to quorvadm connect, or saved in the server profile "
    "with quorvadm server add).";

// The methods the server still accepts, as sshd names them in
// AuthenticationMethods; empty before the server has named any.
std::string methods_left(const Transport::Io& io) {
    const int methods = ssh_userauth_list(io.session(), nullptr);
    const std::pair<int, const char*> names[] = {
        {SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
        {SSH_AUTH_METHOD_PASSWORD, "password"},
        {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
        {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
        {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"},
    };
    std::string out;
    for (const auto& [bit, name] : names)
        if (methods & bit) out += (out.empty() ? "" : ", ") + std::string(name);
    return out;
}

std::string accepts_clause(const std::string& methods) {
    return methods.empty() ? "" : "; it accepts: " + methods;
}

}  // namespace

SSHError auth_outcome(int rc, const std::string& reason, const std::string& methods, const std::string& tried,
                      const std::string& next_step) {
    if (rc == SSH_AUTH_ERROR)
        return SSHError("CONN_FAILED",
                        "Connection failed: " +
                            (reason.empty() ? "the connection failed while " + tried + " was offered" : reason));
    // libssh's answer when the server's reply did not come within the
    // connect's time-out: nothing was refused.
    if (rc == SSH_AUTH_AGAIN)
        return SSHError("CONN_FAILED", "Connection failed: the server did not answer " + tried +
                                           " within the connect's time-out");
    if (rc == SSH_AUTH_PARTIAL)
        return SSHError("AUTH_FAILED", "Authentication failed: " + tried + " was accepted; the server also requires: " +
                                           methods);
    if (methods.empty() && !reason.empty()) return SSHError("AUTH_FAILED", "Authentication failed: " + reason);
    return SSHError("AUTH_FAILED", "Authentication failed: the server refused " + tried + accepts_clause(methods) +
                                       (next_step.empty() ? "" : ". " + next_step));
}

namespace {

// tried names what was offered ("the key PATH", "the password", ...). A
// partial success (AuthenticationMethods asking for more than one method) and
// a refusal say what the server still accepts, when it has named it.
void check_auth(int rc, const Transport::Io& io, const std::string& tried, const std::string& next_step = "") {
    if (rc == SSH_AUTH_SUCCESS) return;
    const char* text = ssh_get_error(io.session());
    throw auth_outcome(rc, text ? library_text(text) : "", methods_left(io), tried, next_step);
}

// The last row: the agent's keys and the default key files. A login that
// could offer none of them says where it looked and what to give instead; the
// server is asked which methods it takes, so that the message names them.
void authenticate_with_default_keys(Transport& transport) {
    const DefaultKeys keys = find_default_keys();
    auto io = transport.io();
    if (keys.any()) {
        const int rc = ssh_userauth_publickey_auto(io.session(), nullptr, nullptr);
        // A server that has named its methods has refused something; one that
        // has not never saw a key (none could be loaded).
        if (rc != SSH_AUTH_DENIED || !methods_left(io).empty())
            return check_auth(rc, io, keys.offered(), "Give another key with -i KEY or a password with -P PASSWORD.");
    }
    const int rc = ssh_userauth_none(io.session(), nullptr);
    if (rc == SSH_AUTH_SUCCESS) return;
    if (rc == SSH_AUTH_ERROR) check_auth(rc, io, "a login without a key");
    const std::string methods = methods_left(io);
    auth_failed("no key could be offered: " + keys.why_none() + "." +
                (methods.empty() ? "" : " The server accepts: " + methods + ".") + " " + GIVE_KEY_OR_PASSWORD);
}

// A private key that cannot be loaded (missing, unreadable, wrong
// passphrase) is a credential problem, not a network one: AUTH_FAILED, so
// that nobody retries it.
void load_private_key(const std::string& path, const char* passphrase, KeyHolder& holder) {
    const int rc = ssh_pki_import_privkey_file(path.c_str(), passphrase, nullptr, nullptr, &holder.key);
    if (rc != SSH_OK) auth_failed("Could not load private key " + path + (passphrase ? " (wrong passphrase?)" : ""));
}

// Runs the first row of the authentication table whose material is at hand
// and returns its auth_method.
std::string authenticate(Transport& transport, const ConnectOptions& options, Logger& log) {
    if (non_empty(options.cert_key_path) && is_regular_file(*options.cert_key_path)) {
        const std::string cert_path = *options.cert_key_path + "-cert.pub";
        if (is_regular_file(cert_path)) {
            log.info("Using certificate auth: %s", *options.cert_key_path);
            KeyHolder key, cert;
            load_private_key(*options.cert_key_path, nullptr, key);
            if (ssh_pki_import_cert_file(cert_path.c_str(), &cert.key) != SSH_OK ||
                ssh_pki_copy_cert_to_privkey(cert.key, key.key) != SSH_OK)
                auth_failed("Could not load certificate " + cert_path);
            auto io = transport.io();
            check_auth(ssh_userauth_publickey(io.session(), nullptr, key.key), io, "the certificate " + cert_path);
            return "certificate";
        }
        log.warning("cert_key_path provided but %s not found, falling back to other auth", cert_path);
    }
    if (non_empty(options.identity_file)) {
        KeyHolder key;
        // The password only unlocks the key; it is never offered to the server.
        load_private_key(*options.identity_file, options.password.empty() ? nullptr : options.password.c_str(), key);
        auto io = transport.io();
        check_auth(ssh_userauth_publickey(io.session(), nullptr, key.key), io, "the key " + *options.identity_file);
        return "key";
    }
    if (!options.password.empty()) {
        auto io = transport.io();
        check_auth(ssh_userauth_password(io.session(), nullptr, options.password.c_str()), io, "the password");
        return "password";
    }
    authenticate_with_default_keys(transport);
    return "agent";
}

// The TCP connect and the key exchange.
std::shared_ptr<Transport> open_transport(const std::string& host, int port, const std::string& username) {
    try {
        return Transport::open(host, port, username, CONNECT_TIMEOUT, default_key_folder());
    } catch (const LibsshError& e) {
        throw SSHError("CONN_FAILED", "Connection failed: " + library_text(e.what()) + " (host " + host + ", port " +
                                          std::to_string(port) + ")");
    }
}

// The host key is decided after the key exchange and before anything (a
// password included) is sent to the server.
void decide_host_key(Transport& transport, FingerprintPolicy& policy, const std::string& host) {
    KeyHolder key;
    {
        auto io = transport.io();
        if (ssh_get_server_publickey(io.session(), &key.key) != SSH_OK)
            throw SSHError("CONN_FAILED", "Connection failed: " + library_text(io.error()));
    }
    policy.missing_host_key(host, key.key);
}

void forward_agent(Transport& transport, Logger& log) {
    try {
        transport.enable_agent_forwarding();
        log.info("SSH agent forwarding enabled.");
    } catch (const std::exception& e) {
        log.warning("SSH agent forwarding failed: %s", e.what());
    }
}

}  // namespace

Json SessionLink::connect(const std::string& host, int port, const std::string& username,
                          const ConnectOptions& options) {
    std::lock_guard lock(_lock);
    ++_connects;
    if (_connected) {
        log.info("Already connected — disconnecting first.");
        _close_transport();
    }
    log.info("Connecting to %s:%d as %s …", host, port, username);
    _last_target = ConnectTarget{.host = host, .port = port, .username = username, .options = options};
    // The login password stands in for a sudo password not given, but a key
    // login's empty one is no password at all.
    if (!options.sudo_password && !options.password.empty()) _last_target->options.sudo_password = options.password;

    FingerprintPolicy policy(options.hostkey_fingerprint, log, host, port);
    const std::shared_ptr<Transport> transport = open_transport(host, port, username);
    decide_host_key(*transport, policy, host);
    const std::string auth_method = authenticate(*transport, options, log);
    if (!transport->is_active()) throw SSHError("CONN_FAILED", "Transport unavailable after connect.");
    const std::string fingerprint = policy.actual_fingerprint().value_or("");

    record_connection(transport, *_last_target, fingerprint);
    _start_keepalive_monitor();
    if (options.agent_forwarding) forward_agent(*transport, log);
    log.info("Connected to %s:%d  fingerprint=%s  auth=%s  agent_fwd=%s", host, port, fingerprint, auth_method,
             options.agent_forwarding);
    // sudo's askpass helper first: the spare would hold a server's last
    // session slot. Without a stored sudo password, only once a command
    // brings one: nothing is written to a server that never needs it.
    if (_follower) _follower->connected(transport, _sudo_password && !_sudo_password->empty());
    want_spare();
    return Json{{"host", host},
                {"port", port},
                {"username", username},
                {"server_hostkey", fingerprint},
                {"auth_method", auth_method},
                {"agent_forwarding", options.agent_forwarding}};
}

void SessionLink::record_connection(std::shared_ptr<Transport> transport, const ConnectTarget& target,
                                    const std::string& fingerprint) {
    _set_transport(std::move(transport));
    _connected = true;
    _host = target.host;
    _port = target.port;
    _username = target.username;
    _password = target.options.password;
    _sudo_password = target.options.sudo_password;
    _hostkey_fingerprint = target.options.hostkey_fingerprint;
    _server_hostkey = fingerprint;
    _claim_identity = fingerprint;
    _connected_at = std::chrono::system_clock::now();
    {
        std::lock_guard named(_shown_mutex);
        _target_name = target.host + ":" + std::to_string(target.port);
        _shown = {.host = _host, .port = _port, .username = _username, .connected_at = _connected_at,
                  .server_hostkey = _server_hostkey};
    }
    {
        std::lock_guard metrics(_metrics_lock);
        _connection_uptime_start = Clock::now();
        _rtt_samples.clear();
        _last_rtt.reset();
    }
}

}  // namespace quorvane::remote_link
