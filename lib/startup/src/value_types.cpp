// The argument value types: ports, hosts, profile names, bounded integers and KEY=VALUE pairs.

#include <algorithm>
#include <iterator>

#include "quorvane/base/text.hpp"
#include "quorvane/startup/startup.hpp"

namespace quorvane::startup {

namespace {

// Checks the text of command-line values and returns typed results, or throws ArgumentTypeError
// with a message for the user. The integer types differ only in their bounds and messages and
// share one range check. The host and profile checks return their input unchanged. No state is
// kept between calls.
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
    // For a port, 70000 fails by its value and a 1 with thirty zeros by its sign, so both get the
    // range message.
    const bool too_high = high && (parsed->value ? *parsed->value > *high : !parsed->negative());
    if (too_low || too_high) {
        throw ArgumentTypeError(out_of_range + " (got: " + parsed->decimal + ")");
    }
    // Only a huge non-negative number without an upper bound gets here with no value; the
    // dereference below relies on this test.
    if (!parsed->value) throw ArgumentTypeError(not_integer + got(text));
    return *parsed->value;
}

bool is_ascii_alnum(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

}  // namespace

KeyValue kv_pair_type(std::string_view text) {
    // The first "=" splits, so "A=b=c" gives the key "A" and the value "b=c", and "A=" gives an
    // empty value. Only the key is checked further.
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
    // The cast loses nothing, as the result lies within 1..65535.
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
    // Length is counted in code points and tested before the characters, so an overlong name gets
    // the length message whatever it contains.
    if (cps.size() > HOSTNAME_MAX) {
        throw ArgumentTypeError("exceeds RFC 1035 max length of " + std::to_string(HOSTNAME_MAX) +
                                " chars");
    }
    for (char32_t c : cps) {
        // Colon and brackets let IPv6 literals such as "[::1]" through. This tests single
        // characters, not the structure of the name.
        if (!is_ascii_alnum(c) && std::u32string_view(U"._:[]-").find(c) == std::u32string_view::npos)
            throw ArgumentTypeError("contains invalid characters" + got(text));
    }
    return std::string(text);
}

std::string profile_name_type(std::string_view text) {
    const bool ok = !text.empty() && text.size() <= PROFILE_NAME_MAX &&
                    std::all_of(text.begin(), text.end(), [](char c) {
                        // Every byte of a non-ASCII UTF-8 character is 0x80 or above and fails
                        // here, so for an accepted name the byte length is also the character
                        // count.
                        return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_' ||
                               c == '.' || c == '-';
                    });
    // The message spells out the character set and the limit, so it has to change together with
    // the test above.
    if (!ok) throw ArgumentTypeError("profile name must match [A-Za-z0-9_.-]{1,64}" + got(text));
    return std::string(text);
}

}  // namespace quorvane::startup
