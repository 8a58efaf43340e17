/*
 * Works out which daemon endpoint the command line asks for and holds one such endpoint for the
 * whole process. build_override only computes a value from the arguments, the configuration and
 * the port file; nothing takes effect until set_cli_override stores it, and cli_override then
 * hands out a reference to the stored value.
 */
#include "daemon_override.hpp"

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/protocol/protocol.hpp"

namespace quorvane::quorvadm {

namespace {

std::optional<DaemonEndpoint> g_override;

// The port the running daemon wrote; the default port when there is no usable one.
int read_daemon_port() {
    // A missing file, a read failure, unreadable text or a number such as 70000 all end at the
    // default port. Zero passes the range check and is replaced in build_override.
    try {
        auto text = read_file_if_exists(config::CONFIG_DIR() / "daemon.port");
        if (text) {
            auto port = parse_int(*text);
            if (port && *port >= 0 && *port <= 65535) return static_cast<int>(*port);
        }
    } catch (const SystemFailure&) {
    }
    return protocol::DEFAULT_DAEMON_PORT;
}

}  // namespace

std::optional<DaemonEndpoint> build_override(const std::optional<std::string>& daemon_host,
                                             const std::optional<int>& daemon_port,
                                             const config::AppConfig& config) {
    if (!daemon_host && !daemon_port) return std::nullopt;
    std::string host = daemon_host                         ? *daemon_host
                       : !config.daemon.tcp_host.empty() ? config.daemon.tcp_host
                                                         : std::string(protocol::DEFAULT_DAEMON_HOST);
    // The port file is read only when neither the argument nor the configuration names a port. A
    // given port of 0 counts as given, skips both other sources and becomes the default on the
    // next line.
    int port = daemon_port ? *daemon_port : config.daemon.tcp_port != 0 ? config.daemon.tcp_port : read_daemon_port();
    if (port == 0) port = protocol::DEFAULT_DAEMON_PORT;
    return DaemonEndpoint{host, port};
}

// Replaces the whole stored value; passing none clears it.
void set_cli_override(std::optional<DaemonEndpoint> endpoint) { g_override = std::move(endpoint); }

const std::optional<DaemonEndpoint>& cli_override() { return g_override; }

}  // namespace quorvane::quorvadm
