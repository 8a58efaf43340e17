// ping and status: whether the daemon answers, and the report of its sessions.
// Both print everything on standard output, their failures included.

#include "daemon_io.hpp"
#include "handlers.hpp"
#include "output.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/bus/requests.hpp"
#include "quorvane/bus/secret.hpp"
#include "status_report.hpp"

namespace quorvane::quorvadm {

namespace {

[[noreturn]] void say_and_exit(const std::string& line, int status) {
    print_line(line);
    throw ProcessExit{status};
}

// A connection to the daemon, or none; a listener of another user at the
// endpoint ends the command with status 3, having sent it nothing.
std::optional<bus::Socket> reach_daemon() {
    bus::ConnectAttempt attempt = bus::try_connect_to_daemon();
    if (attempt.foreign()) say_and_exit("Error: " + attempt.message(), 3);
    if (!attempt.ok()) return std::nullopt;
    return std::move(attempt.value());
}

// What to run when nothing answers at the daemon's endpoint.
std::string start_step() {
    const bus::ConnectionTarget target = bus::get_connection_target(nullptr);
    if (target.mode == bus::ConnectionTarget::Mode::uds) return "Start it with: quorvadm start-daemon";
    return "Start it with: quorvadm start-daemon --port " + std::to_string(target.port) + ", or check that " +
           target.endpoint() + " is the daemon's address.";
}

bool answers_ping(int sock) {
    const auto reply = exchange(sock, bus::build_request(bus::PingFields{}), PING_REPLY_SECONDS);
    return reply && member(*reply, "type") == "pong";
}

}  // namespace

void cmd_ping(const ParsedArgs&, const std::string&, int) {
    auto sock = reach_daemon();
    if (!sock) say_and_exit("No response from daemon (cannot connect).\n" + start_step(), 3);
    if (!answers_ping(sock->get()))
        say_and_exit("No response from daemon.\nIt may be busy or stuck: see ~/.quorvane/daemon.log, or restart it "
                     "with: quorvadm restart-daemon",
                     2);
    print_line("Daemon is alive.");
}

void cmd_status(const ParsedArgs&, const std::string&, int) {
    const std::string secret = bus::read_secret().value_or("");
    auto sock = reach_daemon();
    if (!sock) {
        print_line("Daemon:     NOT RUNNING");
        return;
    }
    if (!answers_ping(sock->get())) {
        print_line("Daemon:     NOT RESPONDING");
        return;
    }
    const auto reply = exchange(sock->get(), bus::build_request(bus::StatusFields{.auth = secret}), PING_REPLY_SECONDS);
    if (!reply) {
        print_line("Daemon:     NOT RESPONDING");
        return;
    }
    std::string report = "Daemon:     RUNNING\n";
    if (member(*reply, "type") == "status") report += format_sessions(*reply);
    print_now(report);
}

}  // namespace quorvane::quorvadm
