#pragma once

// The daemon's command line: --port, --log-level, --socket-path.

#include <string>
#include <vector>

#include "lifetime.hpp"

namespace quorvane::daemon {

// A command line that cannot be used; what() is the reason.
class UsageError : public Error {
public:
    using Error::Error;
};

inline constexpr const char* USAGE =
    "usage: quorvane-daemon [--port PORT] [--log-level {DEBUG,INFO,WARNING,ERROR}] [--socket-path PATH]";

// The options of argv (without the program name); help is set for -h/--help.
DaemonOptions parse_options(const std::vector<std::string>& args, bool& help);

}  // namespace quorvane::daemon
