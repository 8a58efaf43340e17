// A transfer's progress and warning events.

#include "files/transfer_events.hpp"

#include "quorvane/remote_link/session_link.hpp"
#include "session/session_events.hpp"

namespace quorvane::remote_link {

// Builds the JSON events a transfer yields and paces its progress reports. A true from due() uses
// up the turn: the next comes PROGRESS_INTERVAL later, and the first that long after construction.
// The event builders keep no state.
bool ProgressPace::due() {
    const auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration<double>(now - last_).count() < PROGRESS_INTERVAL) return false;
    // Moved only on a true answer; moving it on refusals would let frequent calls postpone the
    // event forever.
    last_ = now;
    return true;
}

// Says the partial file is gone, so verify_copy yields it only after drop_part() returned true.
Json resumed_mismatch_warning() {
    return Json{{"type", "warning"},
                {"message", "The resumed copy does not match the source: the bytes kept from the interrupted copy "
                            "are not the source's first bytes. Its partial file was removed; run the transfer again "
                            "to copy the whole file afresh."}};
}

Json transfer_progress_event(std::string_view direction, std::uint64_t transferred, std::uint64_t total) {
    // An empty source counts as done, avoiding a division by zero; 512 of 2048 bytes gives 25.0.
    const Json percent = total == 0 ? Json(100)
                                    : Json(round_places(static_cast<double>(transferred) / static_cast<double>(total) * 100, 1));
    return Json{{"type", "transfer_progress"},
                {"direction", direction},
                {"bytes_transferred", transferred},
                {"total_bytes", total},
                {"percent", percent}};
}

// Yielded without asking due(), so a copy shorter than the interval still reports 100 percent.
Json final_progress_event(std::string_view direction, std::uint64_t total) {
    return Json{{"type", "transfer_progress"},
                {"direction", direction},
                {"bytes_transferred", total},
                {"total_bytes", total},
                {"percent", 100.0}};
}

}  // namespace quorvane::remote_link
