#pragma once

// The status report: a fixed text form that agents read line by line.

#include <string>

#include "daemon_io.hpp"

namespace quorvane::quorvadm {

// The lines after "Daemon:     RUNNING" for a "status" reply: one block per
// session of its `sessions` map, or the older flat form when that map is
// missing or empty.
std::string format_sessions(const Json& reply);

// "25h 1m 1s", "0m 59s": whole seconds, no day unit.
std::string format_uptime(double seconds);

}  // namespace quorvane::quorvadm
