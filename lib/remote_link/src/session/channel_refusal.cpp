// Which refusals of a channel open may pass by themselves.

#include "session/channel_refusal.hpp"

#include <cstdlib>
#include <string_view>

namespace quorvane::remote_link {

bool refusal_may_pass(const std::string& error) {
    constexpr std::string_view MARKER = "error (";
    const auto at = error.find(MARKER);
    if (at == std::string::npos || error.find("Channel opening failure") == std::string::npos) return false;
    const char* code = error.c_str() + at + MARKER.size();
    char* end = nullptr;
    const long value = std::strtol(code, &end, 10);
    return end != code && *end == ')' && (value == 2 || value == 4);
}

}  // namespace quorvane::remote_link
