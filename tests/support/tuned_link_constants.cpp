// The daemon's link constants (keepalive interval and tries, reconnect
// attempts and delays) from the environment, set before main: tests that
// wait through a link's silence run the daemon with them small.

#include <cstdlib>
#include <string>
#include <type_traits>

#include "quorvane/protocol/protocol.hpp"

namespace {

template <typename Value, typename Target>
void take(const char* name, Target& target) {
    const char* text = std::getenv(name);
    if (!text || !*text) return;
    if constexpr (std::is_same_v<Value, int>)
        target = std::stoi(text);
    else
        target = std::stod(text);
}

const bool taken = [] {
    using namespace quorvane::protocol;
    take<double>("QUORVANE_TEST_KEEPALIVE_INTERVAL", KEEP_ALIVE_INTERVAL);
    take<int>("QUORVANE_TEST_KEEPALIVE_COUNT_MAX", KEEPALIVE_COUNT_MAX);
    take<int>("QUORVANE_TEST_RECONNECT_MAX_ATTEMPTS", RECONNECT_MAX_ATTEMPTS);
    take<double>("QUORVANE_TEST_RECONNECT_BASE_DELAY", RECONNECT_BASE_DELAY);
    take<double>("QUORVANE_TEST_RECONNECT_MAX_DELAY", RECONNECT_MAX_DELAY);
    return true;
}();

}  // namespace
