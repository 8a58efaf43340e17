// start-daemon, stop-daemon and restart-daemon: the daemon's life cycle, by
// its PID file and by whether it answers a ping.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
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
#include "quorvane/config/config.hpp"
#include "quorvane/runmark/runmark.hpp"

namespace quorvane::quorvadm {

namespace {

using namespace std::chrono_literals;

// Pauses before each readiness probe of a new daemon (3.0 s in all).
constexpr double PROBE_DELAYS_SECONDS[] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.5, 0.5, 0.5};
// How long a replaced daemon may take to finish before the new one starts.
constexpr auto OLD_DAEMON_EXIT_WAIT = 10s;
constexpr auto OLD_DAEMON_POLL = 10ms;

constexpr const char* NO_PID = "Error: Could not find daemon PID. Is the daemon running?";

void pause_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

void print_error(const std::string& line) {
    std::cout.flush();
    std::cerr << line << std::endl;
}

// A ping on the daemon's usual endpoint, answered within the bound.
bool daemon_is_alive() {
    auto sock = bus::connect_to_daemon();
    if (!sock) return false;
    try {
        return bus::ping_daemon(sock->get(), PING_REPLY_SECONDS);
    } catch (const SystemFailure&) {
        return false;
    }
}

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

std::string pid_text(const std::optional<pid_t>& pid) {
    return pid && *pid != 0 ? std::to_string(*pid) : "unknown";
}

struct StopOutcome {
    std::optional<pid_t> pid;  // the process signalled
    std::string error;         // the line when none was
};

// Sends SIGTERM to the daemon of the PID file, but only when that process
// runs our daemon program: a PID reused by another program is never signalled.
StopOutcome signal_daemon() {
    const auto pid = config::get_pid();
    if (!pid || !runmark::is_alive_program(*pid, daemon_program())) return {std::nullopt, NO_PID};
    if (::kill(*pid, SIGTERM) != 0)
        return {std::nullopt,
                "Error: Could not stop daemon (PID " + std::to_string(*pid) + "): " + std::strerror(errno)};
    std::cout << "Daemon (PID " << *pid << ") sent SIGTERM." << std::endl;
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

// Probes the new daemon until it answers. Only a pong while our child still
// runs counts: a daemon on its way out must not pass for the new one.
bool wait_until_answering(DaemonChild& child) {
    for (double delay : PROBE_DELAYS_SECONDS) {
        pause_for(delay);
        auto sock = bus::connect_to_daemon();
        if (!sock) continue;
        bool pong = false;
        try {
            pong = bus::ping_daemon(sock->get(), PING_REPLY_SECONDS);
        } catch (const SystemFailure&) {
        }
        if (pong && child.running()) return true;
    }
    return false;
}

std::string read_capture(const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    try {
        return strip_unicode(sanitize_utf8(read_file(*path)));
    } catch (const SystemFailure&) {
        return {};
    }
}

}  // namespace

void cmd_start_daemon(const ParsedArgs& args, const std::string&, int daemon_port) {
    const auto given_port = args.integer("port");
    const bool port_specified = given_port.has_value();
    const int port = port_specified ? static_cast<int>(*given_port) : daemon_port;
    std::string log_level = args.text("log_level").value_or("");
    if (log_level.empty()) log_level = "INFO";
    const bool foreground = args.flag("foreground");
    const bool force = args.flag("force");

    if (daemon_is_alive()) {
        const auto running_port = read_running_daemon_port();
        if (!force) {
            if (!port_specified) {
                std::cout << "Daemon is already running (PID: " << pid_text(config::get_pid()) << ")." << std::endl;
                throw ProcessExit{0};
            }
            if (running_port && *running_port == port) {
                std::cout << "Daemon is already running on port " << port << " (PID: " << pid_text(config::get_pid())
                          << ")." << std::endl;
                throw ProcessExit{0};
            }
            fail("Error: Daemon already running on port " +
                 (running_port ? std::to_string(*running_port) : std::string("unknown")) +
                 "; use --force to restart on port " + std::to_string(port) + ", or run stop-daemon first.");
        }
        std::cout << "Stopping existing daemon (--force) ..." << std::endl;
        const StopOutcome stopped = signal_daemon();
        if (!stopped.pid) {
            print_error(stopped.error);
            fail("Error: Restart failed: could not stop existing daemon. Check ~/.quorvane/daemon.log.");
        }
        wait_until_gone(*stopped.pid);
    } else if (config::is_daemon_running()) {
        config::clear_pid();
    }

    const config::AppConfig config = config::load_config();
    std::optional<std::string> socket_path;
    if (bus::supports_uds())
        socket_path = config.daemon.socket_path.empty() ? bus::DEFAULT_SOCKET_PATH().string()
                                                        : config.daemon.socket_path;

    // A port the user named must be had; the default one is every user's, and
    // the daemon may do without it.
    const bool port_named = port_specified || port != protocol::DEFAULT_DAEMON_PORT;
    LaunchResult launch =
        start_daemon_process(port_named ? std::optional<int>(port) : std::nullopt, log_level, foreground, socket_path);
    if (foreground) return;
    DaemonChild& child = *launch.child;
    const std::string pid = std::to_string(child.pid());

    if (wait_until_answering(child)) {
        // The daemon writes the same file itself; either write is enough.
        auto warn = [](const Error& e) {
            print_error("Warning: Daemon is running but could not write PID file (" + config::RUNMARK_FILE().string() +
                        "): " + e.what() + ". stop-daemon may not work until the file is re-created.");
        };
        try {
            runmark::write_pid_atomically(child.pid(), config::RUNMARK_FILE());
        } catch (const SystemFailure& e) {
            warn(e);
        } catch (const InvalidArgument& e) {
            warn(e);
        }
        std::cout << "Daemon started (PID: " << pid << ")" << std::endl;
        if (launch.capture_path) {
            std::error_code ignored;
            std::filesystem::remove(*launch.capture_path, ignored);
        }
        return;
    }

    const std::string captured = read_capture(launch.capture_path);
    std::string report;
    if (const auto code = child.exit_code())
        report = "Error: Daemon child process exited with code " + std::to_string(*code) + " before binding port " +
                 std::to_string(port) + ".\n";
    else
        report = "Error: Daemon process launched (PID: " + pid + ", port: " + std::to_string(port) +
                 ") but did not respond to ping within 3.5 seconds.\n";
    if (!captured.empty())
        report += "--- child stderr ---\n" + captured + "\n--- end child stderr ---\n(full log retained at: " +
                  launch.capture_path->string() + ")";
    else
        report += "Check ~/.quorvane/daemon.log for details.";
    fail(report);
}

void cmd_stop_daemon(const ParsedArgs&, const std::string&, int) { stop_daemon_or_fail(); }

void cmd_restart_daemon(const ParsedArgs& args, const std::string& daemon_host, int daemon_port) {
    std::cout << "Stopping daemon..." << std::endl;
    wait_until_gone(stop_daemon_or_fail());
    std::cout << "Starting daemon..." << std::endl;
    cmd_start_daemon(args, daemon_host, daemon_port);
}

}  // namespace quorvane::quorvadm
