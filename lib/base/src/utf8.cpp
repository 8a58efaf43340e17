// UTF-8: the decoder every text routine of base shares, validity, counts,
// and the replacing decoders for text that arrives in pieces.

#include "quorvane/base/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "utf8_internal.hpp"

namespace quorvane {

namespace detail {

int decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) return -k;
        cp = (cp << 6) | (b & 0x3F);
    }
    return need + 1;
}

}  // namespace detail

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

using detail::decode_utf8;

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

Utf8Step code_point_at(std::string_view text, std::size_t i, Utf8Rule rule) {
    if (rule == Utf8Rule::strict) {
        char32_t cp;
        const int n = decode_utf8(text, i, cp);
        if (n <= 0) return {};
        return {.cp = cp, .length = static_cast<std::size_t>(n), .ok = true};
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) return {.cp = b, .length = 1, .ok = true};
    const std::size_t length = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3
                                                 : (b >> 3) == 0x1E  ? 4
                                                                     : 0;
    if (length == 0 || length > text.size() - i) return {};
    char32_t cp = b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if (!is_continuation(static_cast<char>(c))) return {};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {.cp = cp, .length = length, .ok = true};
}

std::string replace_undecodable(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        const int n = decode_utf8(bytes, i, cp);
        if (n <= 0) {
            out += '?';
            ++i;
        } else {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        int n = decode_utf8(bytes, i, cp);
        if (n <= 0) return false;
        i += n;
    }
    return true;
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        int n = decode_utf8(text, i, cp);
        if (n <= 0) {
            out += U'\uFFFD';
            ++i;
        } else {
            out += cp;
            i += static_cast<std::size_t>(n);
        }
    }
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        char32_t cp;
        int n = decode_utf8(text, i, cp);
        i += n > 0 ? n : 1;
    }
    return count;
}

std::size_t utf8_cut(std::string_view text, std::size_t n) {
    std::size_t cut = std::min(n, text.size());
    while (cut > 0 && cut < text.size() && is_continuation(text[cut])) --cut;
    return cut;
}

std::size_t utf8_next(std::string_view text, std::size_t i) {
    // No sequence is longer than four bytes: a longer run of continuation
    // bytes is more than one character, so n characters stay within 4n bytes.
    const std::size_t last = std::min(text.size(), i + 4);
    ++i;
    while (i < last && is_continuation(text[i])) ++i;
    return i;
}

std::size_t utf8_head(std::string_view text, std::size_t n) {
    std::size_t end = 0;
    for (; n > 0 && end < text.size(); --n) end = utf8_next(text, end);
    return end;
}

std::string sanitize_utf8(std::string_view bytes) {
    Utf8Decoder d;
    return d.feed(bytes, true);
}

namespace {

// Where the run of ASCII that starts at i ends: eight bytes at a time, as
// output is mostly ASCII and every byte of it passes here.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
    while (i + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        if (word & HIGH_BITS) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

}  // namespace

std::string Utf8Decoder::feed(std::string_view bytes, bool final) {
    std::string input;
    std::string_view s = bytes;
    if (!pending_.empty()) {
        input = std::move(pending_);
        input.append(bytes);
        pending_.clear();
        s = input;
    }
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII, most of any output, is copied by the run.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            const std::size_t end = ascii_run_end(s, i + 1);
            out.append(s.data() + i, end - i);
            i = end;
            continue;
        }
        char32_t cp;
        int n = decode_utf8(s, i, cp);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else if (n < 0) {
            append_utf8(out, REPLACEMENT);
            i += static_cast<std::size_t>(-n);
        } else if (!final) {
            pending_.assign(s.substr(i));
            break;
        } else {
            append_utf8(out, REPLACEMENT);
            break;
        }
    }
    return out;
}

void InvalidUtf8Counter::feed(std::string_view bytes) {
    std::string joined;
    std::string_view s = bytes;
    if (!pending_.empty()) {
        joined = std::move(pending_) + std::string(bytes);
        pending_.clear();
        s = joined;
    }
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            i = ascii_run_end(s, i + 1);
            continue;
        }
        char32_t cp;
        const int n = decode_utf8(s, i, cp);
        if (n > 0) {
            i += static_cast<std::size_t>(n);
        } else if (n < 0) {
            count_ += static_cast<std::uint64_t>(-n);
            i += static_cast<std::size_t>(-n);
        } else {
            pending_.assign(s.substr(i));
            break;
        }
    }
}

std::uint64_t InvalidUtf8Counter::finish() {
    count_ += pending_.size();
    pending_.clear();
    return count_;
}

}  // namespace quorvane
