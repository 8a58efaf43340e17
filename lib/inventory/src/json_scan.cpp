// The validating JSON scanner that finds one store entry without building a tree.

#include "json_scan.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/text.hpp"

namespace quorvane::inventory::detail {

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    // Positions past the end read as 0, which is no continuation byte, so a sequence cut off by
    // the end of the text gives 0 without a separate length check.
    auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    auto cont = [](unsigned c) { return c >= 0x80 && c <= 0xBF; };
    const unsigned c0 = b(0);
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80 in two bytes, an
    // overlong form that UTF-8 forbids.
    if (c0 >= 0xC2 && c0 <= 0xDF) return cont(b(1)) ? 2 : 0;
    if (c0 >= 0xE0 && c0 <= 0xEF) {
        // The second byte has a narrower range after two lead bytes: after 0xE0 it starts at 0xA0
        // to shut out overlong forms, and after 0xED it stops at 0x9F to shut out the surrogates
        // U+D800 to U+DFFF.
        const unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
        return b(1) >= lo && b(1) <= hi && cont(b(2)) ? 3 : 0;
    }
    if (c0 >= 0xF0 && c0 <= 0xF4) {
        // Likewise 0xF0 needs at least 0x90, or the value would fit in three bytes, and 0xF4
        // allows at most 0x8F, which caps the result at U+10FFFF.
        const unsigned lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
        return b(1) >= lo && b(1) <= hi && cont(b(2)) && cont(b(3)) ? 4 : 0;
    }
    return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a plain run inside a string: quote, backslash, controls, non-ASCII.
struct StopTable {
    bool stop[256];
    constexpr StopTable() : stop() {
        for (int c = 0; c < 256; ++c) stop[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
    }
};
constexpr StopTable STOP;

}  // namespace

bool JsonScanner::fail(const char* what) {
    // The first failure wins: outer callers may call fail again with a vaguer message while
    // unwinding, and the text and byte position recorded closest to the error stay.
    if (error_.empty()) error_ = "invalid JSON at byte " + std::to_string(pos_) + ": " + what;
    return false;
}

char JsonScanner::peek() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return c;
        ++pos_;
    }
    return '\0';
}

bool JsonScanner::consume(char c) {
    // peek also gives '\0' at the end, so the position is tested as well; otherwise a '\0' asked
    // for at the end would count as found and push pos_ beyond the text.
    if (peek() != c || pos_ >= text_.size()) return false;
    ++pos_;
    return true;
}

// Reads four hex digits, the first being the most significant: "00e9" gives 0xE9. The caller has
// already stepped over the backslash and the 'u'.
bool JsonScanner::hex4(unsigned& out) {
    if (pos_ + 4 > text_.size()) return fail("truncated \\u escape");
    out = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = text_[pos_++];
        out <<= 4;
        if (c >= '0' && c <= '9') out |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') out |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') out |= static_cast<unsigned>(c - 'A' + 10);
        else return fail("bad \\u escape");
    }
    return true;
}

// Alternates between copying a plain run and handling the one byte that stopped it. Decoded text
// is appended to out, not assigned, so a caller that reuses a buffer must clear it first. With a
// null out the same checks run and nothing is stored.
bool JsonScanner::string(std::string* out) {
    if (peek() != '"') return fail("expected a string");
    ++pos_;
    const std::size_t n = text_.size();
    for (;;) {
        // Plain ASCII runs are the bulk of a store; copy them in one piece.
        const std::size_t start = pos_;
        const char* p = text_.data();
        while (pos_ < n && !STOP.stop[static_cast<unsigned char>(p[pos_])]) ++pos_;
        if (out) out->append(text_.data() + start, pos_ - start);
        if (pos_ >= n) return fail("unterminated string");
        const unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20) return fail("control character in string");
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence(text_, pos_);
            if (len == 0) return fail("ill-formed UTF-8");
            if (out) out->append(text_.data() + pos_, len);
            pos_ += len;
            continue;
        }
        // backslash
        if (++pos_ >= n) return fail("unterminated escape");
        const char e = text_[pos_++];
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(cp)) return false;
                // A surrogate is half of a UTF-16 pair and has no UTF-8 form of its own, so a low
                // half is refused here unless a high half came just before it and consumed it
                // below.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    unsigned lo = 0;
                    if (pos_ + 2 > n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                        return fail("high surrogate without its low half");
                    pos_ += 2;
                    if (!hex4(lo)) return false;
                    if (lo < 0xDC00 || lo > 0xDFFF) return fail("high surrogate without its low half");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                if (out) append_utf8(*out, cp);
                // The character is already in out, so this skips the append of plain below, which
                // would add a zero byte.
                continue;
            }
            default:
                return fail("bad escape");
        }
        if (out) *out += plain;
    }
}

// Follows the JSON number grammar by hand and leaves pos_ just behind the last character that
// belongs to the number. What comes next is for the caller to judge.
bool JsonScanner::number() {
    const std::size_t n = text_.size();
    const std::size_t start = pos_;
    bool exponent = false;
    if (pos_ < n && text_[pos_] == '-') ++pos_;
    if (pos_ >= n || !is_digit(text_[pos_])) return fail("bad number");
    // A leading zero stands alone. In "012" the scan stops after the 0, and the 1 left over is
    // then refused as a missing comma, a missing bracket or extra data.
    if (text_[pos_] == '0') {
        ++pos_;
    } else {
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < n && text_[pos_] == '.') {
        ++pos_;
        if (pos_ >= n || !is_digit(text_[pos_])) return fail("bad number");
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        exponent = true;
        ++pos_;
        if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= n || !is_digit(text_[pos_])) return fail("bad number");
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    // A number beyond the double range is refused, as the tree reader does.
    if (exponent || pos_ - start > 300) {
        // strtod_l needs a terminating zero, which a view into the middle of the document doesn't
        // have, hence the copy.
        const std::string token(text_.substr(start, pos_ - start));
        // In the C locale, whatever locale the program runs in.
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
        // 1e400 becomes infinity and is refused; a tiny value such as 1e-400 underflows towards
        // zero and passes.
        if (std::isinf(::strtod_l(token.c_str(), nullptr, c_locale))) return fail("number out of range");
    }
    return true;
}

bool JsonScanner::literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("unexpected character");
    pos_ += word.size();
    return true;
}

bool JsonScanner::key_and_colon() {
    if (!string(nullptr)) return false;
    if (!consume(':')) return fail("expected ':'");
    return true;
}

// Walks nested values with an explicit stack of open brackets. The outer loop reads the start of a
// value and the inner one closes whatever that value completes. On success pos_ is just behind the
// value's last character, with no trailing blanks taken, which lets callers cut out its exact
// text.
bool JsonScanner::value() {
    std::vector<char> open;  // '{' or '[' per open container
    for (;;) {
        const char c = peek();
        bool scalar = true;
        switch (c) {
            case '{':
                ++pos_;
                // An empty container leaves scalar true and is never pushed, so it is treated as a
                // finished value like a number or a string.
                if (consume('}')) break;
                open.push_back('{');
                if (!key_and_colon()) return false;
                scalar = false;
                break;
            case '[':
                ++pos_;
                if (consume(']')) break;
                open.push_back('[');
                scalar = false;
                break;
            case '"':
                if (!string(nullptr)) return false;
                break;
            case 't':
                if (!literal("true")) return false;
                break;
            case 'f':
                if (!literal("false")) return false;
                break;
            case 'n':
                if (!literal("null")) return false;
                break;
            default:
                if (c != '-' && !is_digit(c)) return fail(pos_ >= text_.size() ? "unexpected end" : "unexpected character");
                if (!number()) return false;
        }
        if (!scalar) continue;
        // A value is complete: close what it completes, or move to the next item.
        for (;;) {
            // For [1,{"a":2}] the 2 is followed by '}', which pops the object, then by ']', which
            // pops the array; the stack is then empty and the whole value is done.
            if (open.empty()) return true;
            const char close = open.back() == '{' ? '}' : ']';
            if (consume(',')) {
                // Inside an object a comma must be followed by a key and its colon before the next
                // value, so a trailing comma such as {"a":1,} fails here.
                if (open.back() == '{' && !key_and_colon()) return false;
                break;
            }
            if (!consume(close)) return fail("expected ',' or a closing bracket");
            open.pop_back();
        }
    }
}

ScanResult scan_top_members(std::string_view text,
                            const std::function<bool(const std::string& key, JsonScanner& s)>& read_value,
                            std::string& error) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        error = "Unexpected UTF-8 BOM (decode using utf-8-sig)";
        return ScanResult::malformed;
    }
    try {
        // Runs over the whole text before the scanner starts; its ParseError is turned into the
        // malformed result, so callers get one way of reporting bad input.
        check_json_shape(text);
    } catch (const ParseError& e) {
        error = e.what();
        return ScanResult::malformed;
    }
    JsonScanner s(text);
    auto malformed = [&] {
        error = s.error();
        return ScanResult::malformed;
    };
    if (s.peek() != '{') {
        // A top level of another kind is still checked to its end, so that not_object means
        // well-formed JSON and broken text is reported as malformed.
        if (!s.value()) return malformed();
        if (!s.at_end()) {
            s.fail("extra data after the value");
            return malformed();
        }
        return ScanResult::not_object;
    }
    s.consume('{');
    if (!s.consume('}')) {
        std::string key;
        for (;;) {
            // string() appends, so without this the second key would be glued to the first.
            key.clear();
            if (!s.string(&key)) return malformed();
            if (!s.consume(':')) {
                s.fail("expected ':'");
                return malformed();
            }
            // Moves past blanks so that read_value starts on the value's first character and a
            // position taken there marks its exact beginning.
            s.peek();
            if (!read_value(key, s)) {
                s.fail("bad value");
                return malformed();
            }
            if (s.consume(',')) continue;
            if (s.consume('}')) break;
            s.fail("expected ',' or '}'");
            return malformed();
        }
    }
    if (!s.at_end()) {
        s.fail("extra data after the value");
        return malformed();
    }
    return ScanResult::object;
}

ScanResult scan_top_members(std::string_view text, std::vector<MemberSpan>& members, std::string& error) {
    members.clear();
    const ScanResult r = scan_top_members(
        text,
        [&](const std::string& key, JsonScanner& s) {
            const std::size_t begin = s.pos();
            if (!s.value()) return false;
            // The span is a view into text, not a copy, so the members are usable only while the
            // caller keeps that buffer alive and unchanged.
            members.push_back({key, text.substr(begin, s.pos() - begin)});
            return true;
        },
        error);
    // An error can turn up after some members were collected; clearing them keeps a caller from
    // using part of a malformed document.
    if (r != ScanResult::object) members.clear();
    return r;
}

}  // namespace quorvane::inventory::detail
