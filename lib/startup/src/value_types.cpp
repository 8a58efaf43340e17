#include <algorithm>
#include <charconv>
#include <iterator>

#include "quorvane/base/text.hpp"
#include "quorvane/startup/startup.hpp"

namespace quorvane::startup {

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

// An integer text's exact value as canonical decimal ("-" when negative, no
// leading zeros), plus the value itself when it fits 64 bits.
struct IntegerText {
    std::string decimal;
    std::optional<std::int64_t> value;
    bool negative() const { return decimal[0] == '-'; }
};

std::optional<IntegerText> parse_integer_text(std::string_view text) {
    const std::u32string cps = code_points(text);
    std::size_t i = 0, end = cps.size();
    while (i < end && is_integer_blank(cps[i])) ++i;
    while (end > i && is_integer_blank(cps[end - 1])) --end;
    bool negative = false;
    if (i < end && (cps[i] == U'+' || cps[i] == U'-')) negative = cps[i++] == U'-';
    std::string digits;
    bool after_digit = false;
    for (; i < end; ++i) {
        if (cps[i] == U'_') {
            // Only between two digits, never doubled.
            if (!after_digit || i + 1 >= end || digit_value(cps[i + 1]) < 0) return std::nullopt;
            after_digit = false;
            continue;
        }
        int d = digit_value(cps[i]);
        if (d < 0) return std::nullopt;
        digits += static_cast<char>('0' + d);
        after_digit = true;
    }
    if (digits.empty()) return std::nullopt;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    if (digits == "0") negative = false;

    IntegerText out{(negative ? "-" : "") + digits, std::nullopt};
    std::int64_t v;
    auto [ptr, ec] = std::from_chars(out.decimal.data(), out.decimal.data() + out.decimal.size(), v);
    if (ec == std::errc() && ptr == out.decimal.data() + out.decimal.size()) out.value = v;
    return out;
}

std::string got(std::string_view text) { return " (got " + quoted_form(text) + ")"; }

// Parses an integer text and checks it against [low, high] (high: none for no
// upper bound). A value beyond 64 bits that no bound refuses is reported as not
// an integer.
std::int64_t bounded_integer(std::string_view text, std::int64_t low,
                             std::optional<std::int64_t> high, const std::string& not_integer,
                             const std::string& out_of_range) {
    auto parsed = parse_integer_text(text);
    if (!parsed) throw ArgumentTypeError(not_integer + got(text));
    // A value beyond 64 bits is below any low bound when negative, above any
    // high bound otherwise.
    const bool too_low = parsed->value ? *parsed->value < low : parsed->negative();
    const bool too_high = high && (parsed->value ? *parsed->value > *high : !parsed->negative());
    if (too_low || too_high) {
        throw ArgumentTypeError(out_of_range + " (got: " + parsed->decimal + ")");
    }
    if (!parsed->value) throw ArgumentTypeError(not_integer + got(text));
    return *parsed->value;
}

bool is_ascii_alnum(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

}  // namespace

KeyValue kv_pair_type(std::string_view text) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) throw ArgumentTypeError("must be KEY=VALUE" + got(text));
    const std::string_view key = text.substr(0, eq);
    if (key.empty()) throw ArgumentTypeError("KEY must be non-empty" + got(text));
    for (char32_t cp : code_points(key)) {
        if (is_unicode_space(cp)) throw ArgumentTypeError("KEY must not contain whitespace" + got(key));
    }
    return {std::string(key), std::string(text.substr(eq + 1))};
}

int port_type(std::string_view text) {
    return static_cast<int>(
        bounded_integer(text, 1, 65535, "must be an integer 1..65535", "must be 1..65535"));
}

std::int64_t positive_int_type(std::string_view text) {
    return bounded_integer(text, 1, std::nullopt, "must be a positive integer", "must be > 0");
}

std::int64_t non_negative_int_type(std::string_view text) {
    return bounded_integer(text, 0, std::nullopt, "must be a non-negative integer", "must be >= 0");
}

std::string hostname_type(std::string_view text) {
    if (text.empty()) throw ArgumentTypeError("must be a non-empty hostname");
    const std::u32string cps = code_points(text);
    if (cps.size() > HOSTNAME_MAX) {
        throw ArgumentTypeError("exceeds RFC 1035 max length of " + std::to_string(HOSTNAME_MAX) +
                                " chars");
    }
    for (char32_t c : cps) {
        if (!is_ascii_alnum(c) && std::u32string_view(U"._:[]-").find(c) == std::u32string_view::npos)
            throw ArgumentTypeError("contains invalid characters" + got(text));
    }
    return std::string(text);
}

std::string profile_name_type(std::string_view text) {
    const bool ok = !text.empty() && text.size() <= PROFILE_NAME_MAX &&
                    std::all_of(text.begin(), text.end(), [](char c) {
                        return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_' ||
                               c == '.' || c == '-';
                    });
    if (!ok) throw ArgumentTypeError("profile name must match [A-Za-z0-9_.-]{1,64}" + got(text));
    return std::string(text);
}

}  // namespace quorvane::startup
