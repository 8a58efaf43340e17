// Base64 in both alphabets, written once: libcrypto's decoder is lenient and
// the programs that need Base64 should not have to load it.
#include "quorvane/base/base64.hpp"

#include <algorithm>

namespace quorvane {

namespace {

constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_SAFE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned n = (unsigned char)bytes[i] << 16 | (rest == 2 ? (unsigned char)bytes[i + 1] << 8 : 0);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        if (rest == 2) out += alphabet[n >> 6 & 63];
        if (pad) out.append(3 - rest, '=');
    }
    return out;
}

int value_of(char c, const char* alphabet) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == alphabet[62]) return 62;
    if (c == alphabet[63]) return 63;
    return -1;
}

// Unpadded text: groups of four, the last of two or three characters for a
// final one or two bytes.
std::optional<std::string> decode(std::string_view text, const char* alphabet) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const std::size_t chars = std::min<std::size_t>(4, text.size() - i);
        unsigned n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const int v = j < chars ? value_of(text[i + j], alphabet) : 0;
            if (v < 0) return std::nullopt;
            n = n << 6 | unsigned(v);
        }
        out += char(n >> 16 & 0xff);
        if (chars > 2) out += char(n >> 8 & 0xff);
        if (chars > 3) out += char(n & 0xff);
        // Bits below the last byte must be zero, so that each text has one meaning.
        if ((chars == 3 && (n & 0xff) != 0) || (chars == 2 && (n & 0xffff) != 0)) return std::nullopt;
    }
    return out;
}

}  // namespace

std::string encode_base64(std::string_view bytes) { return encode(bytes, STANDARD, true); }

std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (text.ends_with("==")) pad = 2;
    else if (text.ends_with("=")) pad = 1;
    return decode(text.substr(0, text.size() - pad), STANDARD);
}

std::string encode_base64url(std::string_view bytes) { return encode(bytes, URL_SAFE, false); }

std::optional<std::string> decode_base64url(std::string_view text) { return decode(text, URL_SAFE); }

}  // namespace quorvane
