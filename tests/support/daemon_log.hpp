#pragma once

// The daemon's log in the test's state directory, read as the daemon's own
// account of what happened: tests wait on its lines, not on the clock.

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "eventually.hpp"
#include "quorvane/config/config.hpp"

namespace quorvane::testing {

inline std::string daemon_log() {
    std::ifstream in(config::CONFIG_DIR() / "daemon.log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// How often text stands in the daemon's log.
inline int logged(const std::string& text) {
    const std::string log = daemon_log();
    int count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

inline bool wait_for_logged(const std::string& text, int times, std::chrono::seconds limit) {
    return eventually([&] { return logged(text) >= times; }, limit);
}

}  // namespace quorvane::testing
