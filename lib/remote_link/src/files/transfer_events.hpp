#pragma once

// The events a transfer reports beside its result: progress at a steady
// pace, and the warning of a resumed copy that did not match.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "quorvane/base/json.hpp"

namespace quorvane::remote_link {

inline constexpr double PROGRESS_INTERVAL = 0.5;  // seconds between transfer_progress events

// Whether a transfer's next progress event is due: at most one every
// SessionLink::PROGRESS_INTERVAL.
class ProgressPace {
public:
    bool due();

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

Json transfer_progress_event(std::string_view direction, std::uint64_t transferred, std::uint64_t total);
// "warning": a resumed copy did not match its source, and its partial file
// was removed. A source seen to change during the run fails it instead.
Json resumed_mismatch_warning();
Json final_progress_event(std::string_view direction, std::uint64_t total);

}  // namespace quorvane::remote_link
