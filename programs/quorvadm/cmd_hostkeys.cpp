// peer-trust and forget-host: the trusted host keys, listed and forgotten,
// and the daemon told to drop sessions that were checked against a forgotten key.

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "daemon_io.hpp"
#include "handlers.hpp"
#include "output.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/escape.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/bus/requests.hpp"
#include "quorvane/inventory/peer_trust.hpp"

namespace quorvane::quorvadm {

namespace {

constexpr double NOTICE_CONNECT_SECONDS = 2.0;
constexpr const char* NOTICE_NOT_TAKEN = "Note: live daemon sessions may persist until reconnect.";

// Tells the daemon to treat live sessions to host:port as stale. Best effort:
// anything short of an acknowledgement is one note on standard error.
void send_invalidate_notice(const std::string& host, std::int64_t port) {
    // The ordinary endpoint choice: the owner-only Unix socket where there is
    // one, the --daemon-host/--daemon-port override when given.
    bus::ConnectAttempt attempt = bus::try_connect_to_daemon({.timeout = NOTICE_CONNECT_SECONDS});
    if (!attempt.ok()) return;
    bus::Socket sock = std::move(attempt.value());
    const Json notice = bus::build_request(
        bus::InvalidateSessionFields{.auth = bus::read_ipc_secret().value_or(""), .host = host, .port = port});
    std::optional<Json> reply;
    try {
        reply = exchange(sock.get(), notice, NOTICE_REPLY_SECONDS);
    } catch (const SystemFailure&) {
        reply.reset();
    }
    if (!reply || member(*reply, "type") != "invalidate_session_ok") warn(NOTICE_NOT_TAKEN);
}

}  // namespace

void cmd_peer_trust(const ParsedArgs&, const std::string&, int) {
    const inventory::HostKeyMap store = inventory::list_peer_trust();
    if (store.empty()) {
        print_line("No peer trust.");
        return;
    }
    std::vector<std::pair<std::string, std::string>> entries(store.begin(), store.end());
    // Byte order of UTF-8 is code point order.
    std::sort(entries.begin(), entries.end());
    std::string out;
    // The store is a file anyone with our rights, or an import, may have written.
    for (const auto& [key, fingerprint] : entries)
        out += "  " + escape_control(key) + "  " + escape_control(fingerprint) + "\n";
    print_now(out);
}

void cmd_forget_host(const ParsedArgs& args, const std::string&, int) {
    const std::string target = args.text("target").value_or("");
    const std::size_t colon = target.rfind(':');
    if (colon == std::string::npos) fail("Error: Expected HOST:PORT format, got " + quoted_form(target));
    const std::string host = target.substr(0, colon);
    const auto parsed = parse_integer_text(target.substr(colon + 1));
    if (!parsed) fail("Error: Invalid port in " + quoted_form(target));
    // The same rule as every port argument: 1..65535, nothing clamped or cut.
    if (!parsed->value || *parsed->value < 1 || *parsed->value > 65535)
        fail("Error: Invalid port in " + quoted_form(target) + ": must be 1..65535 (got: " + parsed->decimal + ")", 2);
    const int port = static_cast<int>(*parsed->value);

    const bool removed = inventory::remove_host_key(host, port);
    print_line((removed ? "Removed host key for " : "No stored key for ") + target + ".");

    send_invalidate_notice(host, port);
}

}  // namespace quorvane::quorvadm
