#pragma once

// What log.cpp and log_sinks.cpp share: the facade's level and the backend
// that log_sinks.cpp installs.

#include <atomic>
#include <string>

#include "quorvane/base/log.hpp"

namespace quorvane::detail {

using Backend = void (*)(const std::string& logger, LogLevel level, const std::string& text);

// The lowest level any sink takes.
extern std::atomic<int> g_min_level;
// Null: log.cpp writes bare lines to standard error itself.
extern std::atomic<Backend> g_backend;
// What configure_program_logging runs once the backend has been set up.
extern std::atomic<void (*)()> g_program_logging;

}  // namespace quorvane::detail
