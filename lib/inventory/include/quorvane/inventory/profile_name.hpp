#pragma once

// The one rule for the names of server profiles and server groups. Names are
// printed in lists and used as keys on the command line, so a stored name must
// be one that `server add` would take: no blanks, no line breaks, no control
// characters, no path parts.

#include <cstddef>
#include <string_view>

namespace quorvane::inventory {

inline constexpr std::size_t NAME_MAX_LENGTH = 64;
inline constexpr std::string_view NAME_RULE = "[A-Za-z0-9_.-]{1,64}";

// 1 to NAME_MAX_LENGTH characters of [A-Za-z0-9_.-].
constexpr bool is_valid_name(std::string_view name) {
    if (name.empty() || name.size() > NAME_MAX_LENGTH) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace quorvane::inventory
