#pragma once

// For suites that silence a link under the real daemon: the daemon's
// keepalive and reconnect constants, set small through the environment that
// the tests' tuned daemon reads at its start, and a program's run with the
// time it took.

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/base/process.hpp"
#include "test_home.hpp"

namespace quorvane::testing {

inline void tune_daemon_links(int interval_s, int count_max, int attempts) {
    ::setenv("QUORVANE_TEST_KEEPALIVE_INTERVAL", std::to_string(interval_s).c_str(), 1);
    ::setenv("QUORVANE_TEST_KEEPALIVE_COUNT_MAX", std::to_string(count_max).c_str(), 1);
    ::setenv("QUORVANE_TEST_RECONNECT_MAX_ATTEMPTS", std::to_string(attempts).c_str(), 1);
    ::setenv("QUORVANE_TEST_RECONNECT_BASE_DELAY", "0.2", 1);
    ::setenv("QUORVANE_TEST_RECONNECT_MAX_DELAY", "0.5", 1);
}

struct TimedRun {
    ProcessResult result;
    std::chrono::steady_clock::duration took;
};

// The program and its arguments, run from the test's home, cut at 180 s.
inline TimedRun run_timed(std::vector<std::string> args) {
    const auto start = std::chrono::steady_clock::now();
    ProcessResult r = run_process(args, {.timeout = std::chrono::seconds(180), .cwd = test_home().string()});
    return {std::move(r), std::chrono::steady_clock::now() - start};
}

}  // namespace quorvane::testing
