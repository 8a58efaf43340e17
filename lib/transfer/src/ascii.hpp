#pragma once

// ASCII-only lower-casing for the words and extensions transfer compares.

#include <string>
#include <string_view>

namespace quorvane::transfer {

// Lower-cases ASCII letters only: the words and extensions compared against
// are ASCII.
inline std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace quorvane::transfer
