#pragma once

// The client side of the IPC channel: where the daemon listens, reaching it, and the session requests.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "quorvane/bus/requests.hpp"
#include "quorvane/bus/socket.hpp"
#include "quorvane/bus/socket_table.hpp"  // peer_is_own, the check of every TCP connect
#include "quorvane/config/config.hpp"

namespace quorvane::inventory {
struct ServerProfile;
}

namespace quorvane::bus {

// ---- Where the daemon listens -------------------------------------------

// An explicit daemon endpoint; always TCP.
struct DaemonOverride {
    std::string host;
    int port = 0;
    bool operator==(const DaemonOverride&) const = default;
};

struct ConnectionTarget {
    enum class Mode { uds, tcp };
    Mode mode = Mode::uds;
    std::string path;  // uds
    std::string host;  // tcp
    int port = 0;      // tcp, as its source holds it

    static ConnectionTarget uds(std::string path) { return {Mode::uds, std::move(path), {}, 0}; }
    static ConnectionTarget tcp(std::string host, int port) { return {Mode::tcp, {}, std::move(host), port}; }
    // The socket path, or host:port.
    std::string endpoint() const;
    bool operator==(const ConnectionTarget&) const = default;
};

// daemon.sock and daemon.port in the state directory.
std::filesystem::path DEFAULT_SOCKET_PATH();
std::filesystem::path PORT_FILE();

// First match: the override argument, the process-wide override, the Unix
// socket of the configuration (where the platform has them), TCP from the
// configuration with daemon.port standing in for an unset port. config null:
// loaded afresh (only when it is needed).
ConnectionTarget get_connection_target(const config::AppConfig* config = nullptr,
                                       const std::optional<DaemonOverride>& override = std::nullopt);

// The override meant by --daemon-host / --daemon-port; none when neither was
// given. A missing half comes from the configuration, then daemon.port (a
// port file holding 0 gives 19222), then 19222.
std::optional<DaemonOverride> build_override(const std::optional<std::string>& daemon_host,
                                             const std::optional<int>& daemon_port,
                                             const config::AppConfig* config = nullptr);

// Installs (or with none clears) the process-wide override. Call from the main
// thread before any other thread starts.
void set_cli_override(const std::optional<DaemonOverride>& override);

// The port in daemon.port, or DEFAULT_DAEMON_PORT when it is missing,
// unreadable or not a decimal integer. Not range-checked.
int read_daemon_port();

bool supports_uds();

// ---- Reaching the daemon --------------------------------------------------

struct ConnectOptions {
    double timeout = 3.0;  // bounds the connection attempt only
    const config::AppConfig* config = nullptr;
    std::optional<DaemonOverride> override;
};

// A connected socket, or the text that says why there is none.
class ConnectAttempt {
public:
    static ConnectAttempt success(Socket sock) { return ConnectAttempt(std::move(sock)); }
    static ConnectAttempt failure(std::string message) { return ConnectAttempt(std::move(message)); }
    // A listener of another user was found at the endpoint; nothing was sent.
    static ConnectAttempt refusal(std::string message) {
        ConnectAttempt a(std::move(message));
        a.foreign_ = true;
        return a;
    }

    bool ok() const noexcept { return std::holds_alternative<Socket>(value_); }
    // The socket of a success; InvalidArgument on a failure.
    Socket& value();
    // The text of a failure; empty for a success.
    const std::string& message() const;
    // The failure is a refusal: the endpoint belongs to another user.
    bool foreign() const noexcept { return foreign_; }

private:
    explicit ConnectAttempt(Socket s) : value_(std::move(s)) {}
    explicit ConnectAttempt(std::string m) : value_(std::move(m)) {}
    std::variant<Socket, std::string> value_;
    bool foreign_ = false;
};

// One connection attempt. The socket of a success is blocking with no time-out;
// its peer has been checked to be of our own uid: on a Unix socket by its
// credentials, over TCP by peer_is_own (a refusal otherwise). System errors of the attempt become failure texts; errors of the endpoint
// resolution propagate.
ConnectAttempt try_connect_to_daemon(const ConnectOptions& options = {});

// The socket, or none.
std::optional<Socket> connect_to_daemon(const ConnectOptions& options = {});

// The socket, or the error message on standard error and ProcessExit{3}; a
// refusal is that one line.
Socket require_daemon(const ConnectOptions& options = {});

// Sends {"type": "ping"} and reads one reply: true for a "pong". With a
// receive_timeout (seconds) a daemon that never answers within it is a false;
// without one the wait is unbounded. Connection and framing errors propagate.
bool ping_daemon(int sock, std::optional<double> receive_timeout = std::nullopt);

// The shared secret (read_secret), or none.
std::optional<std::string> read_ipc_secret();

// ---- Session connect requests --------------------------------------------

struct ConnectCaller {
    std::string client_id;
    std::string server_name;  // do_connect only
    std::string auth_secret;
    // The success line goes to standard error: for a connect made on the way
    // to a command or transfer, whose own output standard output is.
    bool line_on_stderr = false;
    // What the connect request carries of the call's waits (ConnectFields).
    std::optional<double> timeout;
    bool one_reconnect_attempt = false;
    // Runs after the request went out and before its reply is read (a
    // program's notice that it waits for the server).
    std::function<void(int sock)> await_reply;
    // Writes the success line (its line feed included) the program's own
    // way, which decides what a failed write means; none: written as is,
    // a failure ignored.
    std::function<void(std::string_view line)> say;
};

// Sends a connect request built from the saved connection settings and reads
// the reply: a success line on standard output (see line_on_stderr), or an
// error line on standard error and ProcessExit{2} (124 when the caller's
// timeout passed first). The socket stays open and the caller's.
void do_connect(int sock, const config::AppConfig& config, const ConnectCaller& caller = {});

// The connect request for a resolved server profile: server is the profile's
// name, its empty optional settings go as null.
ConnectFields profile_connect_fields(const inventory::ServerProfile& profile, const ConnectCaller& caller);

// The same from a resolved server profile; server is the profile's name.
void do_connect_server(int sock, const inventory::ServerProfile& profile, const ConnectCaller& caller = {});

}  // namespace quorvane::bus
