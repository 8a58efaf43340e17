#pragma once

// The process-wide daemon endpoint override of the IPC client. It stands here
// until the IPC client library is part of the build; that library's
// build_override and set_cli_override replace these two then.

#include <optional>
#include <string>
#include <utility>

#include "quorvane/config/config.hpp"

namespace quorvane::quorvadm {

using DaemonEndpoint = std::pair<std::string, int>;

// None when neither value is given; otherwise the given host, else the
// configured daemon.tcp_host, else 127.0.0.1, and the given port, else the
// configured daemon.tcp_port, else the port in daemon.port, else 19222.
std::optional<DaemonEndpoint> build_override(const std::optional<std::string>& daemon_host,
                                             const std::optional<int>& daemon_port,
                                             const config::AppConfig& config);

void set_cli_override(std::optional<DaemonEndpoint> endpoint);
const std::optional<DaemonEndpoint>& cli_override();

}  // namespace quorvane::quorvadm
