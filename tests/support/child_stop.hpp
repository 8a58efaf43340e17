#pragma once

// Ends a child the tests started: SIGTERM, a grace period, then SIGKILL; the
// child is always reaped and pid set to -1.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace quorvane::testing {

inline void stop_child(pid_t& pid, std::chrono::milliseconds grace = std::chrono::seconds(2)) noexcept {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto step = std::chrono::milliseconds(10);
    for (auto waited = std::chrono::milliseconds(0); waited < grace; waited += step) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(step);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace quorvane::testing
