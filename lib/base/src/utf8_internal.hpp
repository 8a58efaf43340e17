#pragma once

// The UTF-8 decoder shared by base's text routines.

#include <string_view>

namespace quorvane::detail {

// Decodes one sequence at s[i]. Returns its length when valid (cp set), -k when
// the first k bytes form a maximal invalid subpart, and 0 when the bytes up to
// the end of s are a valid but incomplete prefix.
int decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

}  // namespace quorvane::detail
