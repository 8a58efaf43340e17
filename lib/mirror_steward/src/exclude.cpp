// Glob matching by code point, so that "?" and "[...]" take one character of a non-ASCII name.

#include "quorvane/mirror_steward/exclude.hpp"

#include <cstdint>

#include "quorvane/base/utf8.hpp"

namespace quorvane::mirror_steward {

namespace {

// Code points, so that "?" and "[...]" take one character of a non-ASCII name.
// Bytes that are not valid UTF-8 stay distinct units (0xDC00 + byte).
std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    // Stored patterns meet file names of any bytes: a sequence counts by its
    // shape, and a byte that starts none stays a unit of its own.
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Step step = code_point_at(s, i, Utf8Rule::by_shape);
        out += step.ok ? step.cp : static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(s[i]));
        i += step.length;
    }
    return out;
}

// Matches a "[...]" set starting at pattern[p] (the "["). Returns the index
// after the "]", or npos when the set is not closed (then "[" is literal).
std::size_t match_set(const std::u32string& pat, std::size_t p, char32_t c, bool& matched) {
    std::size_t i = p + 1;
    bool negate = false;
    if (i < pat.size() && (pat[i] == U'!' || pat[i] == U'^')) {
        negate = true;
        ++i;
    }
    bool hit = false;
    bool first = true;
    for (; i < pat.size(); first = false) {
        if (pat[i] == U']' && !first) {
            matched = hit != negate;
            return i + 1;
        }
        if (i + 2 < pat.size() && pat[i + 1] == U'-' && pat[i + 2] != U']') {
            if (pat[i] <= c && c <= pat[i + 2]) hit = true;
            i += 3;
        } else {
            if (pat[i] == c) hit = true;
            ++i;
        }
    }
    return std::u32string::npos;
}

bool match(const std::u32string& pat, const std::u32string& text) {
    std::size_t p = 0, t = 0;
    std::size_t star_p = std::u32string::npos, star_t = 0;
    while (t < text.size()) {
        if (p < pat.size()) {
            const char32_t pc = pat[p];
            if (pc == U'*') {
                star_p = ++p;
                star_t = t;
                continue;
            }
            if (pc == U'?') {
                ++p;
                ++t;
                continue;
            }
            if (pc == U'[') {
                bool matched = false;
                const std::size_t next = match_set(pat, p, text[t], matched);
                if (next != std::u32string::npos) {
                    if (matched) {
                        p = next;
                        ++t;
                        continue;
                    }
                } else if (text[t] == U'[') {
                    ++p;
                    ++t;
                    continue;
                }
            } else if (pc == text[t]) {
                ++p;
                ++t;
                continue;
            }
        }
        // Mismatch: let the last "*" take one more character.
        if (star_p == std::u32string::npos) return false;
        p = star_p;
        t = ++star_t;
    }
    while (p < pat.size() && pat[p] == U'*') ++p;
    return p == pat.size();
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) { return match(decode(pattern), decode(text)); }

bool matches_exclude(std::string_view relative_path, const std::vector<std::string>& patterns, bool is_directory) {
    if (patterns.empty()) return false;
    const std::u32string whole = decode(relative_path);
    const std::size_t slash = relative_path.rfind('/');
    const std::u32string last = slash == std::string_view::npos ? whole : decode(relative_path.substr(slash + 1));
    for (std::string_view pattern : patterns) {
        if (!pattern.empty() && pattern.back() == '/') {
            if (!is_directory) continue;
            pattern.remove_suffix(1);
        }
        if (pattern.empty()) continue;
        const std::u32string pat = decode(pattern);
        if (match(pat, whole) || match(pat, last)) return true;
    }
    return false;
}

}  // namespace quorvane::mirror_steward
