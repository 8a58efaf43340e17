#pragma once

// Waiting on an event in a test: poll a condition under a generous deadline
// rather than sleep for a time that assumes a fast machine.

#include <chrono>
#include <thread>

namespace quorvane::testing {

// The bound of a wait for an event that comes in a moment on an idle machine:
// a sanitizer build with every core busy can take seconds for it. A wait
// ends as soon as its event comes, so only a failing test waits this long.
inline constexpr std::chrono::seconds EVENT_LIMIT{30};

// Polls condition until it holds or limit has passed; whether it held. It is
// asked once more at the deadline, so a poller that overslept still sees an
// event that came in time.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = EVENT_LIMIT) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace quorvane::testing
