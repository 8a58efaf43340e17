// RemoteLink::connect: the TCP connect, the host-key decision and the first authentication that applies.

#include <sys/stat.h>

#include "quorvane/remote_link/fingerprint_policy.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "quorvane/remote_link/transport.hpp"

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

// The methods the server still accepts, as sshd names them in
// AuthenticationMethods.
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
    return out.empty() ? "none that it names" : out;
}

// tried names what was offered ("the key", "the password", ...). A partial
// success (AuthenticationMethods asking for more than one method) and a
// refusal without the library's reason say what the server still accepts.
void check_auth(int rc, const Transport::Io& io, const std::string& tried) {
    if (rc == SSH_AUTH_SUCCESS) return;
    const char* text = ssh_get_error(io.session());
    const std::string reason = text ? text : "";
    if (rc == SSH_AUTH_ERROR)
        throw SSHError("CONN_FAILED",
                       "Connection failed: " +
                           (reason.empty() ? "the connection failed while " + tried + " was offered" : reason));
    if (rc == SSH_AUTH_PARTIAL)
        auth_failed(tried + " was accepted; the server also requires: " + methods_left(io));
    if (!reason.empty()) auth_failed(reason);
    auth_failed("the server refused " + tried + "; it accepts: " + methods_left(io));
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
            check_auth(ssh_userauth_publickey(io.session(), nullptr, key.key), io, "the certificate");
            return "certificate";
        }
        log.warning("cert_key_path provided but %s not found, falling back to other auth", cert_path);
    }
    if (non_empty(options.identity_file)) {
        KeyHolder key;
        // The password only unlocks the key; it is never offered to the server.
        load_private_key(*options.identity_file, options.password.empty() ? nullptr : options.password.c_str(), key);
        auto io = transport.io();
        check_auth(ssh_userauth_publickey(io.session(), nullptr, key.key), io, "the key");
        return "key";
    }
    if (!options.password.empty()) {
        auto io = transport.io();
        check_auth(ssh_userauth_password(io.session(), nullptr, options.password.c_str()), io, "the password");
        return "password";
    }
    // The agent's keys, then the user's usual key files.
    auto io = transport.io();
    check_auth(ssh_userauth_publickey_auto(io.session(), nullptr, nullptr), io,
               "a key of the agent or of the default key files");
    return "agent";
}

}  // namespace

Json RemoteLink::connect(const std::string& host, int port, const std::string& username,
                         const ConnectOptions& options) {
    std::lock_guard lock(_lock);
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
    std::shared_ptr<Transport> transport;
    try {
        transport = Transport::open(host, port, username, CONNECT_TIMEOUT);
    } catch (const LibsshError& e) {
        throw SSHError("CONN_FAILED", std::string("Connection failed: ") + e.what());
    }
    // The host key is decided after the key exchange and before anything
    // (a password included) is sent to the server.
    {
        KeyHolder key;
        {
            auto io = transport->io();
            if (ssh_get_server_publickey(io.session(), &key.key) != SSH_OK)
                throw SSHError("CONN_FAILED", "Connection failed: " + io.error());
        }
        policy.missing_host_key(host, key.key);
    }
    const std::string auth_method = authenticate(*transport, options, log);
    if (!transport->is_active()) throw SSHError("CONN_FAILED", "Transport unavailable after connect.");
    const std::string fingerprint = policy.actual_fingerprint().value_or("");

    _set_transport(transport);
    _connected = true;
    _stale = false;
    _host = host;
    _port = port;
    _username = username;
    _password = options.password;
    _sudo_password = _last_target->options.sudo_password;
    _hostkey_fingerprint = options.hostkey_fingerprint;
    _server_hostkey = fingerprint;
    _claim_identity = fingerprint;
    _connected_at = std::chrono::system_clock::now();
    {
        std::lock_guard metrics(_metrics_lock);
        _connection_uptime_start = Clock::now();
        _rtt_samples.clear();
        _last_rtt.reset();
    }
    _start_keepalive_monitor();

    if (options.agent_forwarding) {
        try {
            transport->enable_agent_forwarding();
            log.info("SSH agent forwarding enabled.");
        } catch (const std::exception& e) {
            log.warning("SSH agent forwarding failed: %s", e.what());
        }
    }
    log.info("Connected to %s:%d  fingerprint=%s  auth=%s  agent_fwd=%s", host, port, fingerprint, auth_method,
             options.agent_forwarding);
    _want_spare();
    return Json{{"host", host},
                {"port", port},
                {"username", username},
                {"server_hostkey", fingerprint},
                {"auth_method", auth_method},
                {"agent_forwarding", options.agent_forwarding}};
}

}  // namespace quorvane::remote_link
