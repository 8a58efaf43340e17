// start-daemon, stop-daemon and restart-daemon: the daemon's life cycle, by
// its PID file and by whether it answers a ping.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "daemon_io.hpp"
#include "daemon_launch.hpp"
#include "handlers.hpp"
#include "output.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/bus/requests.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvane/runmark/runmark.hpp"

namespace quorvane::quorvadm {

namespace {

using namespace std::chrono_literals;

// Pauses before each readiness probe of a new daemon (3.0 s in all).
constexpr double PROBE_DELAYS_SECONDS[] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.5, 0.5, 0.5};
// How long a replaced daemon may take to finish before the new one starts.
constexpr auto OLD_DAEMON_EXIT_WAIT = 10s;
constexpr auto OLD_DAEMON_POLL = 10ms;
// A daemon that lost the lock to another start gives up within 5 s.
constexpr auto LOSER_EXIT_WAIT = 7s;

constexpr const char* NO_PID = "Error: Could not find daemon PID. Is the daemon running?";

void pause_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The TCP port the running daemon wrote, or none.
std::optional<std::int64_t> read_running_daemon_port() {
    try {
        const auto text = read_file_if_exists(bus::PORT_FILE());
        if (!text || !is_valid_utf8(*text)) return std::nullopt;
        return parse_int(strip_unicode(*text));
    } catch (const SystemFailure&) {
        return std::nullopt;
    }
}

// One place a daemon of this state directory may listen: a Unix socket, or
// TCP on host:port when path is empty.
struct Endpoint {
    std::string path;
    std::string host;
    int port = 0;
    bool operator==(const Endpoint&) const = default;
};

// A connection to the endpoint; a Unix socket only when its listener runs
// under our own uid, as everywhere the programs connect.
std::optional<bus::Socket> connect_endpoint(const Endpoint& at) {
    if (at.path.empty()) return bus::connect_to_daemon({.override = bus::DaemonOverride{at.host, at.port}});
    sockaddr_un addr{};
    if (at.path.size() >= sizeof addr.sun_path) return std::nullopt;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, at.path.c_str(), at.path.size() + 1);
    bus::Socket sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock || ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return std::nullopt;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid())
        return std::nullopt;
    return sock;
}

bool answers_ping(const Endpoint& at) {
    auto sock = connect_endpoint(at);
    if (!sock) return false;
    try {
        return bus::ping_daemon(sock->get(), PING_REPLY_SECONDS);
    } catch (const SystemFailure&) {
        return false;
    }
}

// The PID of the daemon answering at the endpoint, from its status reply; none
// when nothing answers or the reply names no PID.
std::optional<pid_t> answering_pid(const Endpoint& at) {
    auto sock = connect_endpoint(at);
    if (!sock) return std::nullopt;
    try {
        if (!bus::ping_daemon(sock->get(), PING_REPLY_SECONDS)) return std::nullopt;
        const Json status = bus::build_request(bus::StatusFields{.auth = bus::read_ipc_secret().value_or("")});
        const auto reply = exchange(sock->get(), status, PING_REPLY_SECONDS);
        if (!reply || member(*reply, "type") != "status") return std::nullopt;
        const Json pid = member(*reply, "pid");
        if (!pid.is_number_integer()) return std::nullopt;
        const auto value = pid.get<long long>();
        if (value <= 0 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
        return static_cast<pid_t>(value);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Every endpoint the programs may reach this state directory's daemon on, the
// socket first: a daemon there is alive whatever --daemon-port names. Then the
// endpoint the programs would use now, and the loopback port the daemon wrote.
std::vector<Endpoint> daemon_endpoints() {
    const config::AppConfig config = config::load_config();
    std::vector<Endpoint> out;
    auto add = [&](Endpoint e) {
        if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
    };
    if (bus::supports_uds())
        add({.path = config.daemon.socket_path.empty() ? bus::DEFAULT_SOCKET_PATH().string()
                                                       : config.daemon.socket_path});
    const bus::ConnectionTarget usual = bus::get_connection_target(&config);
    if (usual.mode == bus::ConnectionTarget::Mode::tcp) add({.host = usual.host, .port = usual.port});
    if (const auto port = read_running_daemon_port(); port && *port >= 1 && *port <= 65535)
        add({.host = std::string(protocol::DEFAULT_DAEMON_HOST), .port = static_cast<int>(*port)});
    return out;
}

bool daemon_is_alive() {
    for (const auto& at : daemon_endpoints())
        if (answers_ping(at)) return true;
    return false;
}

std::string pid_text(const std::optional<pid_t>& pid) {
    return pid && *pid != 0 ? std::to_string(*pid) : "unknown";
}

struct StopOutcome {
    std::optional<pid_t> pid;  // the process signalled
    std::string error;         // the line when none was
};

// Whether pid runs our daemon program for this state directory: a PID reused
// by another program, or by the daemon of another state directory, is not ours.
bool is_our_daemon(pid_t pid) {
    return runmark::is_alive_program(pid, daemon_program()) && runmark::holds_open(pid, config::DAEMON_LOCK_FILE());
}

// Sends SIGTERM to the daemon of the PID file, but only when it is ours.
StopOutcome signal_daemon() {
    const auto pid = config::get_pid();
    if (!pid || !is_our_daemon(*pid)) return {std::nullopt, NO_PID};
    if (::kill(*pid, SIGTERM) != 0)
        return {std::nullopt,
                "Error: Could not stop daemon (PID " + std::to_string(*pid) + "): " + std::strerror(errno)};
    print_line("Daemon (PID " + std::to_string(*pid) + ") sent SIGTERM.");
    return {*pid, {}};
}

// After SIGTERM the old daemon still disconnects its sessions and removes its
// files; a new one starts only when it is gone, or after the bound.
void wait_until_gone(pid_t pid) {
    const auto program = daemon_program();
    const auto deadline = std::chrono::steady_clock::now() + OLD_DAEMON_EXIT_WAIT;
    while (runmark::is_alive_program(pid, program) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(OLD_DAEMON_POLL);
}

// stop-daemon's work for the handlers that go on afterwards.
pid_t stop_daemon_or_fail() {
    StopOutcome outcome = signal_daemon();
    if (!outcome.pid) fail(outcome.error);
    return *outcome.pid;
}

struct Answer {
    enum class Kind { ours, other, none } kind = Kind::none;
    pid_t pid = 0;  // the answering daemon
};

// Probes the new daemon at its own endpoint until it answers. Only a daemon
// whose status names our child's PID counts: two starts at once launch two
// daemons, and the one that loses the state directory's lock exits while the
// other answers. A child that has ended stops the probes at once.
Answer wait_until_answering(DaemonChild& child, const Endpoint& at) {
    std::optional<pid_t> other;
    auto probe = [&]() -> std::optional<Answer> {
        const bool ended = !child.running();
        const auto pid = answering_pid(at);
        if (pid && *pid == child.pid() && !ended) return Answer{Answer::Kind::ours, *pid};
        if (pid && *pid != child.pid()) other = *pid;
        if (ended) return other ? Answer{Answer::Kind::other, *other} : Answer{};
        return std::nullopt;
    };
    for (double delay : PROBE_DELAYS_SECONDS) {
        pause_for(delay);
        if (auto answer = probe()) return *answer;
    }
    // Another daemon answers while ours still waits for the lock it holds:
    // ours gives up within its own bounded wait.
    const auto until = std::chrono::steady_clock::now() + LOSER_EXIT_WAIT;
    while (other && std::chrono::steady_clock::now() < until) {
        pause_for(0.1);
        if (!child.running()) {
            if (auto answer = probe()) return *answer;
        }
    }
    return {};
}

// The child's own words, each of its lines escaped as one line of ours.
std::string read_capture(const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    std::string text;
    try {
        text = strip_unicode(sanitize_utf8(read_file(*path)));
    } catch (const SystemFailure&) {
        return {};
    }
    std::string shown;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (start > 0) shown += '\n';
        shown += client::shown(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
    return shown;
}

// What start-daemon was asked for.
struct StartRequest {
    int port = 0;
    bool port_specified = false;  // --port given
    std::string log_level;
    bool foreground = false;
    bool force = false;
};

StartRequest start_request(const ParsedArgs& args, int daemon_port) {
    StartRequest start;
    const auto given_port = args.integer("port");
    start.port_specified = given_port.has_value();
    start.port = start.port_specified ? static_cast<int>(*given_port) : daemon_port;
    start.log_level = args.text("log_level").value_or("");
    if (start.log_level.empty()) start.log_level = "INFO";
    start.foreground = args.flag("foreground");
    start.force = args.flag("force");
    return start;
}

// A daemon that runs already ends the command when it is what was asked for
// (status 0) or listens elsewhere (refused); with --force it is stopped and
// waited for. Without one, a PID file of no daemon program is cleared.
void settle_running_daemon(const StartRequest& start) {
    if (daemon_is_alive()) {
        const auto running_port = read_running_daemon_port();
        if (!start.force) {
            if (!start.port_specified) {
                print_line("Daemon is already running (PID: " + pid_text(config::get_pid()) + ").");
                throw ProcessExit{0};
            }
            if (running_port && *running_port == start.port) {
                print_line("Daemon is already running on port " + std::to_string(start.port) +
                           " (PID: " + pid_text(config::get_pid()) + ").");
                throw ProcessExit{0};
            }
            fail("Error: Daemon already running on port " +
                 (running_port ? std::to_string(*running_port) : std::string("unknown")) +
                 "; use --force to restart on port " + std::to_string(start.port) + ", or run stop-daemon first.");
        }
        print_line("Stopping existing daemon (--force) ...");
        const StopOutcome stopped = signal_daemon();
        if (!stopped.pid) {
            warn(stopped.error);
            fail("Error: Restart failed: could not stop existing daemon. Check ~/.quorvane/daemon.log.");
        }
        wait_until_gone(*stopped.pid);
    } else if (const auto recorded = config::get_pid(); recorded && !runmark::is_alive_program(*recorded, daemon_program())) {
        // Stale only when no daemon program runs under that PID: one that
        // does not answer here may answer elsewhere, and stop-daemon needs it.
        config::clear_pid();
    }
}

// The socket the new daemon serves besides its port, where the platform has them.
std::optional<std::string> own_socket_path() {
    const config::AppConfig config = config::load_config();
    if (!bus::supports_uds()) return std::nullopt;
    return config.daemon.socket_path.empty() ? bus::DEFAULT_SOCKET_PATH().string() : config.daemon.socket_path;
}

void remove_capture(const LaunchResult& launch) {
    if (!launch.capture_path) return;
    std::error_code ignored;
    std::filesystem::remove(*launch.capture_path, ignored);
}

// The daemon writes the same PID file itself; either write is enough.
void record_pid(pid_t pid) {
    auto warn_no_pid_file = [](const Error& e) {
        warn("Warning: Daemon is running but could not write PID file (" + config::RUNMARK_FILE().string() +
             "): " + e.what() + ". stop-daemon may not work until the file is re-created.");
    };
    try {
        runmark::write_pid_atomically(pid, config::RUNMARK_FILE());
    } catch (const SystemFailure& e) {
        warn_no_pid_file(e);
    } catch (const InvalidArgument& e) {
        warn_no_pid_file(e);
    }
}

// Why the child never answered, with its own words when it left any.
[[noreturn]] void fail_to_start(DaemonChild& child, const LaunchResult& launch, int port) {
    const std::string captured = read_capture(launch.capture_path);
    std::string report;
    if (const auto code = child.exit_code())
        report = "Error: Daemon child process exited with code " + std::to_string(*code) + " before binding port " +
                 std::to_string(port) + ".\n";
    else
        report = "Error: Daemon process launched (PID: " + std::to_string(child.pid()) +
                 ", port: " + std::to_string(port) + ") but did not respond to ping within 3.5 seconds.\n";
    if (!captured.empty())
        report += "--- child stderr ---\n" + captured + "\n--- end child stderr ---\n(full log retained at: " +
                  launch.capture_path->string() + ")";
    else
        report += "Check ~/.quorvane/daemon.log for details.";
    fail(report);
}

}  // namespace

void cmd_start_daemon(const ParsedArgs& args, const std::string&, int daemon_port) {
    const StartRequest start = start_request(args, daemon_port);
    settle_running_daemon(start);
    const std::optional<std::string> socket_path = own_socket_path();

    // A port the user named must be had; the default one is every user's, and
    // the daemon may do without it.
    const bool port_named = start.port_specified || start.port != protocol::DEFAULT_DAEMON_PORT;
    LaunchResult launch = start_daemon_process(port_named ? std::optional<int>(start.port) : std::nullopt,
                                               start.log_level, start.foreground, socket_path);
    if (start.foreground) return;
    DaemonChild& child = *launch.child;

    const Endpoint own = socket_path ? Endpoint{.path = *socket_path}
                                     : Endpoint{.host = std::string(protocol::DEFAULT_DAEMON_HOST), .port = start.port};
    const Answer answer = wait_until_answering(child, own);
    if (answer.kind == Answer::Kind::other) {
        remove_capture(launch);
        print_line("Daemon is already running (PID: " + std::to_string(answer.pid) +
                   "); another start launched it meanwhile.");
        return;
    }
    if (answer.kind == Answer::Kind::ours) {
        record_pid(child.pid());
        print_line("Daemon started (PID: " + std::to_string(child.pid()) + ")");
        remove_capture(launch);
        return;
    }
    fail_to_start(child, launch, start.port);
}

void cmd_stop_daemon(const ParsedArgs&, const std::string&, int) { stop_daemon_or_fail(); }

void cmd_restart_daemon(const ParsedArgs& args, const std::string& daemon_host, int daemon_port) {
    print_line("Stopping daemon...");
    wait_until_gone(stop_daemon_or_fail());
    print_line("Starting daemon...");
    cmd_start_daemon(args, daemon_host, daemon_port);
}

}  // namespace quorvane::quorvadm
