// Quoted and plain forms of values and the shortest float text.

#include "quorvane/base/text.hpp"

#include "quorvane/base/escape.hpp"
#include "quorvane/base/json.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>

#include "utf8_internal.hpp"

namespace quorvane {

using detail::decode_utf8;

namespace {

// Both ends are inclusive. A table of these must be ascending and free of overlaps, because
// is_printable() stops at the first range that lies above the code point.
struct Range {
    char32_t lo, hi;
};

// Characters that are not printed as themselves: controls, format characters,
// separators other than the space, surrogates, private use and noncharacters.
constexpr Range NOT_PRINTABLE[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x40000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

void append_escape(std::string& out, char32_t cp) {
    char buf[16];
    if (cp < 0x100)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
    else if (cp < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
    out += buf;
}

}  // namespace

bool is_printable(char32_t cp) {
    if ((cp & 0xFFFE) == 0xFFFE) return false;  // noncharacter in any plane
    for (const auto& r : NOT_PRINTABLE) {
        // The ranges ascend, so a code point below this one lies in a gap between ranges. For 'A'
        // (0x41) the first range ends at 0x1F and the second starts at 0x7F, which settles it as
        // printable.
        if (cp < r.lo) return true;
        if (cp <= r.hi) return false;
    }
    return true;
}

// Gives the text on one line between quotes, with whatever cannot be shown written as an escape.
// Valid printable characters keep their original bytes.
std::string quoted_form(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Double quotes are used only when they save escaping: it's becomes "it's", while a text
    // holding both kinds stays in single quotes and has its single quotes escaped.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(text.size() + 2);
    out += quote;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        int n = decode_utf8(text, i, cp);
        // A byte that does not decode is escaped by itself, and decoding resumes at the next byte,
        // so one bad byte does not swallow the valid text after it.
        if (n <= 0) {
            append_escape(out, static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        // Only the quote chosen as delimiter needs a backslash; the other kind passes through
        // unchanged.
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (!is_printable(cp)) {
            append_escape(out, cp);
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    out += quote;
    return out;
}

// The words are views into the caller's text and stay valid only as long as its storage does. Runs
// of blanks count as one separator, so no word is empty and a blank text gives an empty list.
std::vector<std::string_view> split_words(std::string_view text) {
    // Asked here rather than of a locale: building one costs a program start.
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::vector<std::string_view> words;
    for (std::size_t at = 0;;) {
        while (at < text.size() && blank(text[at])) ++at;
        if (at == text.size()) return words;
        std::size_t end = at;
        while (end < text.size() && !blank(text[end])) ++end;
        words.push_back(text.substr(at, end - at));
        at = end;
    }
}

// Takes the shortest digits that read back as the same double from to_chars, then places the point
// itself. 1234.5 arrives as 1.2345e+03, which gives digits 12345 and decpt 4. The result has a
// point or an exponent for every finite value, so 100 shows as 100.0 and stays distinct from an
// integer.
std::string format_float(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    // The sign is set aside so that the digit positions below count from the first digit. Negative
    // zero keeps its sign and gives -0.0.
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto epos = sci.find('e');
    std::string digits = sci.substr(0, epos);
    const int exp10 = std::stoi(sci.substr(epos + 1));
    if (digits.size() > 1) digits.erase(1, 1);  // drop the point
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int decpt = exp10 + 1;  // position of the point after the first digit run
    const int nd = static_cast<int>(digits.size());
    std::string out = sign;
    // Exponent form starts at 1e16 (decpt 17) and below 0.0001: 0.0001 has decpt -3 and stays
    // positional, 0.00001 has decpt -4 and becomes 1e-05.
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (nd > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        out += ebuf;
    } else if (decpt <= 0) {
        out += "0.";
        // For 0.0001 decpt is -3, so three zeros go between "0." and the digit 1.
        out.append(static_cast<std::size_t>(-decpt), '0');
        out += digits;
    } else if (decpt >= nd) {
        out += digits;
        // Zeros fill the places up to the point: 100 has the single digit 1 and decpt 3, so two
        // are added.
        out.append(static_cast<std::size_t>(decpt - nd), '0');
        out += ".0";
    } else {
        out += digits.substr(0, decpt);
        out += '.';
        out += digits.substr(decpt);
    }
    return out;
}

namespace {

// First code point (digit zero) of every block of ten decimal digits of
// Unicode general category Nd (Unicode 15.0).
constexpr char32_t DIGIT_ZEROS[] = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
    0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0};

// The digit value of a decimal digit of any script, or -1.
int digit_value(char32_t cp) {
    // Finds the last block starting at or below cp, which requires DIGIT_ZEROS to be ascending.
    // U+0665 lands on the block at 0x660 and gives 5; 'A' lands on 0x30, is 17 away and gives -1.
    auto it = std::upper_bound(std::begin(DIGIT_ZEROS), std::end(DIGIT_ZEROS), cp);
    if (it == std::begin(DIGIT_ZEROS)) return -1;
    char32_t zero = *(it - 1);
    return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

// Blanks around an integer text: Unicode white space except the information
// separators U+001C..U+001F.
bool is_integer_blank(char32_t cp) {
    return is_unicode_space(cp) && !(cp >= 0x1C && cp <= 0x1F);
}

// Declared ahead because repr_at() and plain_at() call each other for nested values.
std::string plain_at(const Json& value, int depth);

std::string repr_at(const Json& value, int depth) {
    if (value.is_string()) return quoted_form(value.get_ref<const std::string&>());
    return plain_at(value, depth);
}

// Deeper containers are shown as [...] / {...}, so no value can exhaust the stack.
constexpr int MAX_SHOWN_DEPTH = 512;

std::string plain_at(const Json& value, int depth) {
    // Only containers that still hold something are cut off. Empty ones print as usual, and
    // scalars match neither test and go on to the switch.
    if (depth >= MAX_SHOWN_DEPTH && !value.empty()) {
        if (value.is_array()) return "[...]";
        if (value.is_object()) return "{...}";
    }
    switch (value.type()) {
        case Json::value_t::null:
            return "None";
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        // Unsigned values have their own case so that those above the int64 maximum are not turned
        // negative.
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return format_float(value.get<double>());
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                // Elements use the quoted form even within a plain one: the array of "a" and 1
                // shows as ['a', 1], whereas a string on its own shows bare.
                out += repr_at(item, depth + 1);
            }
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, v] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += quoted_form(k) + ": " + repr_at(v, depth + 1);
            }
            return out + "}";
        }
        // Kinds without a case above, such as binary, use the JSON library's own text.
        default:
            return value.dump();
    }
}
}  // namespace

std::string repr_form(const Json& value) { return repr_at(value, 0); }

// Differs from repr_form() only when the value itself is a string, which is returned here without
// quotes or escapes.
std::string plain_form(const Json& value) { return plain_at(value, 0); }

// Includes U+001C to U+001F, which is_integer_blank() takes out again for integer texts.
bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Trims whole characters at both ends and leaves the middle untouched. A byte sequence that does
// not decode counts as content and stops the trimming on its side.
std::string strip_unicode(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    // Leading: walk forward.
    while (begin < end) {
        char32_t cp;
        int n = decode_utf8(text.substr(0, end), begin, cp);
        if (n <= 0 || !is_unicode_space(cp)) break;
        begin += n;
    }
    // Trailing: find the start of the last character and test it.
    while (end > begin) {
        const std::size_t start = begin + utf8_cut(text.substr(begin, end - begin), end - begin - 1);
        char32_t cp;
        int n = decode_utf8(text.substr(0, end), start, cp);
        // The decoded character must reach exactly to end. Otherwise stray bytes follow it, and
        // cutting at start would drop them as well.
        if (n <= 0 || start + n != end || !is_unicode_space(cp)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

// Accepts blanks around the number, one sign, digits of any script in DIGIT_ZEROS and single
// underscores. The decimal text is normalized to ASCII: " +0_07 " gives "7". Malformed text gives
// nullopt; a well-formed number too large for int64 still gives its decimal text, with value left
// empty.
std::optional<IntegerText> parse_integer_text(std::string_view text) {
    const std::u32string cps = code_points(text);
    std::size_t i = 0, end = cps.size();
    while (i < end && is_integer_blank(cps[i])) ++i;
    while (end > i && is_integer_blank(cps[end - 1])) --end;
    bool negative = false;
    // One sign at most is consumed here; a second one fails the digit test in the loop.
    if (i < end && (cps[i] == U'+' || cps[i] == U'-')) negative = cps[i++] == U'-';
    std::string digits;
    bool after_digit = false;
    for (; i < end; ++i) {
        if (cps[i] == U'_') {
            // Only between two digits, never doubled.
            if (!after_digit || i + 1 >= end || digit_value(cps[i + 1]) < 0) return std::nullopt;
            // Clearing this makes a following underscore fail, so 1_000 passes, while _1, 1__0 and
            // 1_ are refused.
            after_digit = false;
            continue;
        }
        int d = digit_value(cps[i]);
        if (d < 0) return std::nullopt;
        digits += static_cast<char>('0' + d);
        after_digit = true;
    }
    // Reached with no digits for an empty or blank text and for a lone sign.
    if (digits.empty()) return std::nullopt;
    // Drops leading zeros but keeps the last digit: "007" erases two, and for "000" the search
    // gives npos, so the min limits the erase to two and leaves "0".
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    // Done after the zeros are dropped, so that "-000" becomes "0" and not "-0".
    if (digits == "0") negative = false;

    IntegerText out{(negative ? "-" : "") + digits, std::nullopt};
    std::int64_t v;
    auto [ptr, ec] = std::from_chars(out.decimal.data(), out.decimal.data() + out.decimal.size(), v);
    // from_chars reports an error when the number is out of range: 9223372036854775808 is one too
    // many, so value stays empty while decimal keeps all its digits.
    if (ec == std::errc() && ptr == out.decimal.data() + out.decimal.size()) out.value = v;
    return out;
}


// The result is empty both for malformed text and for a number outside int64. Callers that must
// tell these apart need parse_integer_text().
std::optional<std::int64_t> parse_int(std::string_view text) {
    auto parsed = parse_integer_text(text);
    if (!parsed) return std::nullopt;
    return parsed->value;
}

namespace {

// Characters that reorder the text around them on a terminal that applies
// the bidirectional algorithm: a file name could show as another.
bool is_bidi_control(char32_t cp) { return (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069); }

}  // namespace

// Makes text fit to show on a terminal in a single line, leaving other characters readable. Unless
// backslashes are doubled, a real line end and a typed backslash followed by n come out the same.
std::string escape_control(std::string_view text, Backslash backslash) {
    std::string out;
    out.reserve(text.size());
    auto hex = [&out](unsigned value, int digits) {
        static const char* const HEX = "0123456789abcdef";
        out += digits == 2 ? "\\x" : "\\u";
        // Writes the highest hex digit first: for 0x1b with two digits the shifts are 4 and 0,
        // giving \x1b.
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
    };
    for (char32_t cp : code_points(text)) {
        switch (cp) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += backslash == Backslash::doubled ? "\\\\" : "\\";
                break;
            default:
                if (cp < 0x20 || cp == 0x7f) {
                    hex(static_cast<unsigned>(cp), 2);
                } else if ((cp >= 0x80 && cp < 0xa0) || is_bidi_control(cp)) {
                    hex(static_cast<unsigned>(cp), 4);
                } else {
                    append_utf8(out, cp);
                }
        }
    }
    return out;
}

// Escapes each line separately so that real line breaks survive, and puts the indent after every
// break but not before the first line. A text ending in a line end therefore ends with the indent.
std::string escape_control_by_line(std::string_view text, std::string_view indent, Backslash backslash) {
    std::string out;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        // On the last line end is npos, and the oversized length is clamped by substr to what
        // remains.
        out += escape_control(text.substr(start, end - start), backslash);
        if (end == std::string_view::npos) return out;
        out += '\n';
        out += indent;
        start = end + 1;
    }
}

// The value is copied once into shared, constant storage, so copies of the argument do not copy
// the whole Json tree.
FormatArg::FormatArg(const Json& j) : value_(std::make_shared<const Json>(j)) {}

Json FormatArg::json() const {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::shared_ptr<const Json>>)
                return *v;
            else
                return Json(v);
        },
        value_);
}

std::string FormatArg::as_plain() const {
    // A held string is returned directly; going through json() would give the same text after
    // building a Json value.
    if (auto s = std::get_if<std::string>(&value_)) return *s;
    return plain_form(json());
}

std::string FormatArg::as_repr() const {
    if (auto s = std::get_if<std::string>(&value_)) return quoted_form(*s);
    return repr_form(json());
}

// Text for %d. Booleans become 1 or 0 and floats lose their fraction toward zero, so -2.7 gives
// -2. Strings pass unchanged, and remaining kinds use the plain form.
std::string FormatArg::as_decimal() const {
    if (auto s = std::get_if<std::string>(&value_)) return *s;
    const Json j = json();
    if (j.is_boolean()) return j.get<bool>() ? "1" : "0";
    if (j.is_number_float()) {
        const double v = std::trunc(j.get<double>());
        // The bound lies just under the int64 maximum of about 9.22e18, because casting a double
        // outside the range is undefined. Larger values and NaN go to format_float(), so 1e19
        // shows as 1e+19.
        if (std::isfinite(v) && std::fabs(v) < 9.2e18) return std::to_string(static_cast<std::int64_t>(v));
        return format_float(v);
    }
    return plain_form(j);
}

// Replaces %s, %d and %r with the arguments in order and %% with a percent sign. Inserted text is
// not scanned again, so a percent sign inside an argument stays as it is. Arguments left over are
// ignored.
std::string format_template(std::string_view tmpl, std::initializer_list<FormatArg> args) {
    std::string out;
    out.reserve(tmpl.size() + 32);
    auto next = args.begin();
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        const char c = tmpl[i];
        if (c != '%' || i + 1 >= tmpl.size()) {
            out += c;
            continue;
        }
        const char d = tmpl[i + 1];
        if (d == '%') {
            out += '%';
            ++i;
            continue;
        }
        // An unknown conversion, or one with no argument left, is copied literally: the percent
        // sign here, its letter on the next pass. No argument is used up, so in "%x %s" the first
        // argument goes to %s.
        if ((d != 's' && d != 'd' && d != 'r') || next == args.end()) {
            out += c;
            continue;
        }
        if (d == 's') out += next->as_plain();
        if (d == 'd') out += next->as_decimal();
        if (d == 'r') out += next->as_repr();
        ++next;
        ++i;
    }
    return out;
}

}  // namespace quorvane
