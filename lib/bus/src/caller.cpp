// Reaching the daemon: the endpoint, the connect with its peer check, the ping and the session connects.

#include "quorvane/bus/caller.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "quorvane/base/console.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/escape.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/bus/platform.hpp"
#include "quorvane/bus/requests.hpp"
#include "quorvane/bus/secret.hpp"
#include "quorvane/inventory/servers.hpp"
#include "quorvane/protocol/protocol.hpp"

namespace quorvane::bus {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The host used when neither an override nor the configuration names one. It is a numeric address,
// so getaddrinfo can turn it into an address without a name lookup.
constexpr const char* LOOPBACK = "127.0.0.1";

// Written by the main thread before other threads exist, only read afterwards.
std::optional<DaemonOverride> g_cli_override;

// ---- connection attempts ----

// Why an attempt failed: an errno, or a text of its own (resolver, peer check).
struct AttemptError {
    // Counts only while text is empty: describe() prefers the text, and try_connect_to_daemon
    // looks at the errno only when there is no text.
    int err = 0;
    std::string text;
    bool foreign = false;  // the listener belongs to another user
    std::string describe() const { return text.empty() ? std::strerror(err) : text; }
};

// Splits seconds into whole seconds and microseconds, so 2.25 becomes 2 s and 250000 us. An
// all-zero timeval would mean "no time-out" to the socket options, so zero and negative values
// become 1 ms; the negated comparison catches NaN as well.
timeval to_timeval(double seconds) {
    if (!(seconds > 0)) seconds = 0.001;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
    // A positive value below one microsecond, such as 0.0000005, is cut to 0 s and 0 us above and
    // would turn the time-out off; it becomes 1 ms instead.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
    return tv;
}

void set_timeout(int fd, int option, const timeval& tv) { ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv); }

// A zero timeval lifts the limit again, so that the connect's time-out does not cut short later
// sends and receives on the same socket.
void clear_timeouts(int fd) {
    const timeval none{};
    set_timeout(fd, SO_SNDTIMEO, none);
    set_timeout(fd, SO_RCVTIMEO, none);
}

// Returns an empty Socket on failure, with the cause in error. The far end's user is checked
// before the socket is handed out, so the caller can send on it at once.
Socket connect_uds(const std::string& path, double timeout, AttemptError& error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit together with its terminating NUL, hence >= and not >: with the 108 bytes
    // that Linux gives sun_path, 107 characters is the longest path accepted.
    if (path.size() >= sizeof addr.sun_path) {
        error.err = ENAMETOOLONG;
        return {};
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    Socket sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        error.err = errno;
        return {};
    }
    // A blocking connect on a Unix socket waits for room in a full queue up to
    // the send time-out, then gives EAGAIN.
    set_timeout(sock.get(), SO_SNDTIMEO, to_timeval(timeout));
    int rc;
    // A signal can interrupt the wait for room in the queue before a connection exists, so the
    // call is simply made again.
    do rc = ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // EAGAIN would read as "Resource temporarily unavailable"; here it means that the send
        // time-out ran out, so it is reported as one.
        error.err = (errno == EAGAIN) ? ETIMEDOUT : errno;
        return {};
    }
    // Only a daemon of our own user may see the requests and the secret.
    ucred cred{};
    socklen_t len = sizeof cred;
    // For a connected Unix socket the kernel supplies these credentials itself, as they stood when
    // the listener called listen(), so the far end cannot state them falsely.
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        error.err = errno;
        return {};
    }
    if (cred.uid != ::geteuid()) {
        error.text = "the process listening on " + path + " runs under another user";
        return {};
    }
    clear_timeouts(sock.get());
    return sock;
}

// Waits for a non-blocking connect; 0 or the errno that ended it.
int finish_connect(int fd, Clock::time_point deadline) {
    // The time left is worked out anew in each round, so signals cannot stretch the wait past the
    // deadline. The cast drops fractions: with 0.9 ms left the count is 0 and the attempt has
    // timed out.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (rc == 0) return ETIMEDOUT;
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only says that the attempt is over, not how it ended. SO_ERROR holds the
        // outcome: 0 for a connection, otherwise the errno of the failure.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }
}

// Tries the resolved addresses under one shared deadline and returns a blocking socket whose far
// end has passed peer_is_own, or an empty one with the cause in error. The deadline is set before
// the lookup, which it cannot interrupt, but the time the lookup takes is gone from the connects.
Socket connect_tcp(const std::string& host, int port, double timeout, AttemptError& error) {
    if (port < 0 || port > 65535) {
        error.text = "port " + std::to_string(port) + " is out of range";
        return {};
    }
    const auto deadline =
        Clock::now() + std::chrono::microseconds(static_cast<long long>((timeout > 0 ? timeout : 0.001) * 1e6));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (gai != 0) {
        // EAI_SYSTEM means that the real cause is in errno; the other codes have texts of their
        // own, which strerror would not know.
        error.text = gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(gai);
        return {};
    }
    // Frees the address list on each way out of the function, the returns inside the loop
    // included.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    // The answer if the loop finds no address to try; a failed attempt overwrites it.
    error.err = ECONNREFUSED;
    // Every address in turn, as a resolver may give several; the last error counts.
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        // Non-blocking, so that connect returns at once and finish_connect can bound the wait with
        // poll; a blocking connect would follow the kernel's own, much longer limits.
        Socket sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (!sock) {
            error.err = errno;
            continue;
        }
        int err = 0;
        // After EINTR the connect carries on in the background just as after EINPROGRESS, so both
        // are waited for rather than started again.
        if (::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) != 0)
            err = (errno == EINPROGRESS || errno == EINTR) ? finish_connect(sock.get(), deadline) : errno;
        if (err != 0) {
            error.err = err;
            // The deadline is shared, so once it has run out the remaining addresses would have no
            // time left.
            if (err == ETIMEDOUT) break;
            continue;
        }
        // Anyone on this machine can listen on a loopback port: before the first
        // byte, make sure the far end is a socket of our own user.
        if (!peer_is_own(sock.get())) {
            // Makes try_connect_to_daemon report a refusal rather than an ordinary failure. The
            // search ends here, without trying further addresses, and the returning function
            // closes the socket.
            error.foreign = true;
            error.text = "the listener at " + host + ":" + std::to_string(port) +
                         " belongs to another user; nothing was sent to it";
            return {};
        }
        ::fcntl(sock.get(), F_SETFL, ::fcntl(sock.get(), F_GETFL) & ~O_NONBLOCK);
        // Without TCP_NODELAY a small frame could be held back until the far end has acknowledged
        // the one before it.
        const int one = 1;
        ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return sock;
    }
    return {};
}

// Takes the line without its newline. Throwing instead of calling exit unwinds the stack, so
// sockets held by the callers are closed on the way.
[[noreturn]] void fail_with(const std::string& line, int status) {
    write_console(stderr, line + "\n");
    throw ProcessExit{status};
}

// ---- connect requests ----

const Json* member(const Json& map, const char* key) {
    // The pointer leads into map and holds only while map is unchanged. A map that is not an
    // object has no members, so it gives null here too.
    auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// The fallback stands in for a missing member only: one that is present with the value null comes
// back as null.
Json member_or(const Json& map, const char* key, const Json& fallback) {
    const Json* v = member(map, key);
    return v ? *v : fallback;
}

// A value of the reply or the profile as its line shows it: nothing in it can
// drive the terminal, and DOMAIN\user reads as written.
std::string shown(const Json& value) { return escape_control(plain_form(value), Backslash::kept); }

// A daemon older than the request's bounds of its wait refuses them as
// unknown: the request then goes again without them, unbounded.
bool refused_wait_bounds(const Json& request, const Json& reply) {
    // The request is looked at as well as the message: once both bounds have been erased from it,
    // this returns false whatever the daemon answers, which ends the retry in exchange_connect.
    if (member_or(reply, "type", nullptr) != "error") return false;
    const std::string message = plain_form(member_or(reply, "message", ""));
    for (const char* key : {"timeout", "reconnect_wait"})
        if (request.contains(key) &&
            message.find("'" + std::string(key) + "': Extra inputs are not permitted") != std::string::npos)
            return true;
    return false;
}

// Sends the request and returns a "connected" reply; every other outcome ends
// with its error line and ProcessExit{2} (124 for the call's time-out).
Json exchange_connect(int sock, Json request, const ConnectCaller& caller) {
    // Runs at most twice, since the second request no longer holds the members that could be
    // refused. The request is this function's own copy, so erasing them leaves the caller's as it
    // was.
    std::optional<Json> reply;
    for (;;) {
        protocol::send_message(sock, request);
        if (caller.await_reply) caller.await_reply(sock);
        reply = protocol::recv_message(sock);
        if (!reply || !refused_wait_bounds(request, *reply)) break;
        request.erase("timeout");
        request.erase("reconnect_wait");
    }
    if (!reply) fail_with("Error: No response from daemon after connect request.", 2);
    const Json type = member_or(*reply, "type", nullptr);
    // The message may have several lines, so it is escaped line by line instead of through shown.
    if (type == "error")
        fail_with("Error: " + escape_control_by_line(plain_form(member_or(*reply, "message", "Unknown error")), "  ",
                                                     Backslash::kept),
                  member_or(*reply, "code", nullptr) == "TIMEOUT" ? protocol::TIMEOUT_EXIT_CODE : 2);
    if (type != "connected") fail_with("Error: Unexpected response type '" + shown(type) + "' after connect.", 2);
    return *reply;
}

// What the daemon reports goes before what was asked for. The fallbacks are evaluated even when
// the reply has the members, so the request must hold host, port and username.
void print_connected(const Json& reply, const Json& request, const std::string& server, const ConnectCaller& caller) {
    std::string line = "Connected to " + shown(member_or(reply, "host", request["host"])) + ":" +
                       shown(member_or(reply, "port", request["port"])) + " as " +
                       shown(member_or(reply, "username", request["username"]));
    if (!server.empty()) line += " (server: " + shown(server) + ")";
    line += ". Server key: " + shown(member_or(reply, "server_hostkey", "unknown")) + "\n";
    if (caller.say)
        caller.say(line);
    else
        (void)write_console(caller.line_on_stderr ? stderr : stdout, line);
}

}  // namespace

// ---- endpoint selection ----

std::string ConnectionTarget::endpoint() const {
    return mode == Mode::uds ? path : host + ":" + std::to_string(port);
}

std::filesystem::path DEFAULT_SOCKET_PATH() { return config::CONFIG_DIR() / "daemon.sock"; }
std::filesystem::path PORT_FILE() { return config::CONFIG_DIR() / "daemon.port"; }

bool supports_uds() { return platform().supports_uds(); }

// A missing, unreadable or non-numeric port file gives the default port. Only the range of int is
// checked here: 70000 is returned as it is, and connect_tcp then turns it down.
int read_daemon_port() {
    std::optional<std::string> text;
    try {
        text = read_file_if_exists(PORT_FILE(), 4096);
    } catch (const SystemFailure&) {
        return protocol::DEFAULT_DAEMON_PORT;
    }
    if (!text || !is_valid_utf8(*text)) return protocol::DEFAULT_DAEMON_PORT;
    const auto value = parse_int(strip_unicode(*text));
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        return protocol::DEFAULT_DAEMON_PORT;
    return static_cast<int>(*value);
}

// An override passed in wins over the one from set_cli_override, and either wins over the
// configuration, which is then not even loaded. Without an override, a platform with Unix sockets
// uses one and ignores tcp_host and tcp_port.
ConnectionTarget get_connection_target(const config::AppConfig* config,
                                       const std::optional<DaemonOverride>& override) {
    const auto& chosen = override ? override : g_cli_override;
    if (chosen) return ConnectionTarget::tcp(chosen->host, chosen->port);
    std::optional<config::AppConfig> loaded;
    // loaded owns the configuration read here, so the pointer stays good until the function
    // returns.
    if (!config) config = &loaded.emplace(config::load_config());
    const auto& daemon = config->daemon;
    if (supports_uds())
        return ConnectionTarget::uds(daemon.socket_path.empty() ? DEFAULT_SOCKET_PATH().string()
                                                                : daemon.socket_path);
    return ConnectionTarget::tcp(daemon.tcp_host.empty() ? LOOPBACK : daemon.tcp_host,
                                 daemon.tcp_port != 0 ? daemon.tcp_port : read_daemon_port());
}

std::optional<DaemonOverride> build_override(const std::optional<std::string>& daemon_host,
                                             const std::optional<int>& daemon_port,
                                             const config::AppConfig* config) {
    if (!daemon_host && !daemon_port) return std::nullopt;
    std::optional<config::AppConfig> loaded;
    if (!config) config = &loaded.emplace(config::load_config());
    const auto& daemon = config->daemon;
    DaemonOverride out;
    out.host = daemon_host ? *daemon_host : !daemon.tcp_host.empty() ? daemon.tcp_host : LOOPBACK;
    // A port given by the caller is taken as it is, even 0. In the configuration and in the port
    // file 0 counts as unset, and the search goes on to the next source.
    if (daemon_port)
        out.port = *daemon_port;
    else if (daemon.tcp_port != 0)
        out.port = daemon.tcp_port;
    else if (const int from_file = read_daemon_port(); from_file != 0)
        out.port = from_file;
    else
        out.port = protocol::DEFAULT_DAEMON_PORT;
    return out;
}

void set_cli_override(const std::optional<DaemonOverride>& override) { g_cli_override = override; }

// ---- reaching the daemon ----

Socket& ConnectAttempt::value() {
    if (!ok()) throw InvalidArgument("a failed connection attempt carries no socket");
    return std::get<Socket>(value_);
}

// The static empty string lets a successful attempt return a reference too, without one to a
// temporary.
const std::string& ConnectAttempt::message() const {
    static const std::string none;
    return ok() ? none : std::get<std::string>(value_);
}

ConnectAttempt try_connect_to_daemon(const ConnectOptions& options) {
    const ConnectionTarget target = get_connection_target(options.config, options.override);
    AttemptError error;
    Socket sock = target.mode == ConnectionTarget::Mode::uds
                      ? connect_uds(target.path, options.timeout, error)
                      : connect_tcp(target.host, target.port, options.timeout, error);
    if (sock) return ConnectAttempt::success(std::move(sock));
    // Tested first, because a foreign listener also sets a text and would otherwise end up in the
    // general failure at the bottom.
    if (error.foreign) return ConnectAttempt::refusal("Refusing to talk to the daemon endpoint: " + error.text + ".");
    if (error.text.empty() && error.err == ECONNREFUSED)
        return ConnectAttempt::failure("Connection refused at " + target.endpoint() + ". Is the daemon running?");
    if (error.text.empty() && error.err == ENOENT && target.mode == ConnectionTarget::Mode::uds)
        return ConnectAttempt::failure("Daemon socket not found. Start with: quorvadm start-daemon");
    return ConnectAttempt::failure("Cannot connect to daemon: " + error.describe());
}

// Drops the reason: a refusal and an ordinary failure both come back as none. Callers that must
// tell them apart use try_connect_to_daemon.
std::optional<Socket> connect_to_daemon(const ConnectOptions& options) {
    ConnectAttempt attempt = try_connect_to_daemon(options);
    if (!attempt.ok()) return std::nullopt;
    return std::move(attempt.value());
}

Socket require_daemon(const ConnectOptions& options) {
    ConnectAttempt attempt = try_connect_to_daemon(options);
    if (attempt.ok()) return std::move(attempt.value());
    // A refusal keeps its own message, since advice to start the daemon would not help while
    // another user holds the port.
    if (attempt.foreign()) fail_with("Error: " + attempt.message(), 3);
    const ConnectionTarget target = get_connection_target(nullptr, options.override);
    if (target.mode == ConnectionTarget::Mode::uds)
        fail_with("Error: Cannot connect to daemon at socket " + target.path +
                      ".\nStart it first with: quorvadm start-daemon",
                  3);
    if (options.override)
        fail_with("Error: Cannot connect to daemon at " + target.endpoint() +
                      ". Verify the daemon is running and the host/port are correct.",
                  3);
    fail_with("Error: Cannot connect to daemon at " + target.endpoint() +
                  ".\nStart it first with: quorvadm start-daemon",
              3);
}

// True only for a "pong". A missing reply, another type or, with receive_timeout, a passed
// deadline gives false; other system errors propagate. Without receive_timeout no deadline is set
// here.
bool ping_daemon(int sock, std::optional<double> receive_timeout) {
    protocol::send_message(sock, build_request(PingFields{}));
    std::optional<Json> reply;
    try {
        if (receive_timeout) {
            // One deadline for the whole reply, however it is trickled.
            const double seconds = std::isnan(*receive_timeout) ? 0.0 : std::clamp(*receive_timeout, 0.0, 1e9);
            // The clamp keeps the conversion to clock ticks from overflowing: 1e9 s is 1e18 ns,
            // within the roughly 9.2e18 of a signed 64-bit count. NaN and negative values become
            // 0.
            reply = protocol::recv_message(
                sock, Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        } else {
            reply = protocol::recv_message(sock);
        }
    } catch (const SystemFailure& e) {
        // The time-out leaves a half-read stream: the socket is done with.
        if (receive_timeout && e.error_code() == ETIMEDOUT) return false;
        throw;
    }
    if (!reply) return false;
    auto type = reply->find("type");
    return type != reply->end() && *type == "pong";
}

std::optional<std::string> read_ipc_secret() { return read_secret(); }

// ---- session connect requests ----

namespace {

// The saved settings and a profile name their members alike; an empty
// optional member is sent as null.
template <typename Settings>
ConnectFields connect_fields(const ConnectCaller& caller, const std::string& server, const Settings& s) {
    // The password is sent as it stands, even when empty; only the three members passed through
    // none_if_empty can become null.
    return ConnectFields{.auth = caller.auth_secret,
                         .client_id = caller.client_id,
                         .server = server,
                         .host = s.host,
                         .port = s.port,
                         .username = s.username,
                         .password = s.password,
                         .hostkey_fingerprint = none_if_empty(s.hostkey_fingerprint),
                         .identity_file = none_if_empty(s.identity_file),
                         .sudo_password = none_if_empty(s.sudo_password),
                         .timeout = caller.timeout,
                         .one_reconnect_attempt = caller.one_reconnect_attempt};
}

}  // namespace

void do_connect(int sock, const config::AppConfig& config, const ConnectCaller& caller) {
    const Json request = build_request(connect_fields(caller, caller.server_name, config.connection));
    const Json reply = exchange_connect(sock, request, caller);
    // The daemon's reply decides which server name is shown, and caller.server_name serves only
    // when the reply has no such member. A null there leaves the name out of the line.
    const Json server = member_or(reply, "server", caller.server_name);
    print_connected(reply, request, json_truthy(server) ? plain_form(server) : "", caller);
}

ConnectFields profile_connect_fields(const inventory::ServerProfile& profile, const ConnectCaller& caller) {
    return connect_fields(caller, profile.name, profile);
}

// Unlike do_connect, shows the profile's own name whatever server the reply mentions.
void do_connect_server(int sock, const inventory::ServerProfile& profile, const ConnectCaller& caller) {
    const Json request = build_request(profile_connect_fields(profile, caller));
    const Json reply = exchange_connect(sock, request, caller);
    print_connected(reply, request, profile.name, caller);
}

}  // namespace quorvane::bus
