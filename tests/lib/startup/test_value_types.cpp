/*
 * Checks the converters that turn startup argument text into values: KEY=VALUE pairs, ports,
 * bounded integers, hostnames and profile names. The tests run tables of texts through a converter
 * and compare the result with the expected value or with the exact text of the ArgumentTypeError
 * it throws. A small helper turns that throw into a string, and the integer tables pick the kind
 * of comparison from the alternative their expected value holds. The tests share no state, so
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "quorvane/startup/startup.hpp"

using namespace quorvane::startup;

namespace {

// The rejection message of a conversion, or "" when it accepted the text.
template <typename F>
std::string rejection(F convert, std::string_view text) {
    // Another exception type is not caught here and fails the test. Since acceptance gives "", a
    // row that expects a message also fails when the converter wrongly takes the text.
    try {
        convert(text);
    } catch (const ArgumentTypeError& e) {
        return e.message();
    }
    return "";
}

// The type written in a row chooses the check: {"1", 1} holds an integer and expects a value,
// while a string in second place expects a rejection.
struct IntCase {
    std::string text;
    std::variant<std::int64_t, std::string> expected;  // value or message
};

template <typename F>
void check_ints(F convert, const std::vector<IntCase>& cases) {
    for (const auto& c : cases) {
        // get_if gives null when the message alternative is held, so the std::get in the other
        // branch cannot throw.
        if (const auto* value = std::get_if<std::int64_t>(&c.expected)) {
            EXPECT_EQ(convert(c.text), *value) << c.text;
        } else {
            EXPECT_EQ(rejection(convert, c.text), std::get<std::string>(c.expected)) << c.text;
        }
    }
}

}  // namespace

TEST(KvPairType, SplitsAtTheFirstEqualsSign) {
    EXPECT_EQ(kv_pair_type("K=a=b"), KeyValue("K", "a=b"));
    EXPECT_EQ(kv_pair_type("K="), KeyValue("K", ""));
    EXPECT_EQ(kv_pair_type("PATH=/usr/bin: x"), KeyValue("PATH", "/usr/bin: x"));
    EXPECT_EQ(kv_pair_type("K= v "), KeyValue("K", " v "));
}

TEST(KvPairType, Rejections) {
    // A missing '=' or an empty key quotes the whole text, but a blank in the key quotes the key
    // alone. The quotes turn double when the text holds a single one. "B=v" is a separate literal
    // because B is a hex digit and would otherwise join the escape before it.
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "must be KEY=VALUE (got 'abc')"},
        {"", "must be KEY=VALUE (got '')"},
        {"=x", "KEY must be non-empty (got '=x')"},
        {" K=v", "KEY must not contain whitespace (got ' K')"},
        {"K =v", "KEY must not contain whitespace (got 'K ')"},
        {"A\tB=v", "KEY must not contain whitespace (got 'A\\tB')"},
        {"A\xc2\xa0" "B=v", "KEY must not contain whitespace (got 'A\\xa0B')"},
        {"A\xe3\x80\x80=v", "KEY must not contain whitespace (got 'A\\u3000')"},
        {"A\x1f=v", "KEY must not contain whitespace (got 'A\\x1f')"},
        {"it's", "must be KEY=VALUE (got \"it's\")"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(rejection(kv_pair_type, text), message) << text;
}

TEST(PortType, IntegerTextsAndRange) {
    const std::string range = "must be 1..65535 (got: ";
    // Out-of-range numbers are reported in normal form, so " 065536 " reads 65536 and "-0" reads
    // 0, and thirty digits come back whole instead of overflowing. Texts that are no integer are
    // quoted as given.
    check_ints(port_type, {
        {"1", 1},
        {"65535", 65535},
        {"+22", 22},
        {" 22\t", 22},
        {"\xe3\x80\x80" "22\xc2\xa0", 22},  // ideographic space, no-break space
        {"2_2", 22},
        {"0022", 22},
        {"\xef\xbc\x98\xef\xbc\x90", 80},  // fullwidth 8 and 0
        {"\xd9\xa3", 3},                   // Arabic-Indic 3
        {"0", range + "0)"},
        {"-0", range + "0)"},
        {"65536", range + "65536)"},
        {" 065536 ", range + "65536)"},
        {"-1", range + "-1)"},
        {"123456789012345678901234567890", range + "123456789012345678901234567890)"},
        {"-123456789012345678901234567890", range + "-123456789012345678901234567890)"},
        {"abc", "must be an integer 1..65535 (got 'abc')"},
        {"", "must be an integer 1..65535 (got '')"},
        {"   ", "must be an integer 1..65535 (got '   ')"},
        {"2__2", "must be an integer 1..65535 (got '2__2')"},
        {"_22", "must be an integer 1..65535 (got '_22')"},
        {"22_", "must be an integer 1..65535 (got '22_')"},
        {"- 22", "must be an integer 1..65535 (got '- 22')"},
        {"22.0", "must be an integer 1..65535 (got '22.0')"},
        {"0x16", "must be an integer 1..65535 (got '0x16')"},
        {"2 2", "must be an integer 1..65535 (got '2 2')"},
        {"+", "must be an integer 1..65535 (got '+')"},
        {"\x1c" "22", "must be an integer 1..65535 (got '\\x1c22')"},  // separators are not blanks here
        {"22\n", 22},
    });
}

TEST(PositiveAndNonNegativeInt, Bounds) {
    // The two overflows differ: a huge negative number is still reported as below the bound with
    // its digits, while one above the 64-bit maximum gets the message for a non-integer.
    check_ints(positive_int_type, {
        {"1", 1},
        {"9223372036854775807", INT64_C(9223372036854775807)},
        {"0", "must be > 0 (got: 0)"},
        {"-5", "must be > 0 (got: -5)"},
        {"-99999999999999999999", "must be > 0 (got: -99999999999999999999)"},
        {"99999999999999999999", "must be a positive integer (got '99999999999999999999')"},
        {"1.5", "must be a positive integer (got '1.5')"},
    });
    check_ints(non_negative_int_type, {
        {"0", 0},
        {"00", 0},
        {"7_000", 7000},
        {"-1", "must be >= 0 (got: -1)"},
        {"x", "must be a non-negative integer (got 'x')"},
    });
}

TEST(HostnameType, AcceptsUnchangedAndRejectsInOrder) {
    for (const std::string& ok : std::vector<std::string>{"[::1]", "::1", "127.0.0.1", "build_01.example.org", "Host-A",
                           std::string(253, 'a')})
        EXPECT_EQ(hostname_type(ok), ok);

    const std::string bad_chars = "contains invalid characters (got ";
    const std::string too_long = "exceeds RFC 1035 max length of 253 chars";
    // The 254 blanks break two rules at once, which fixes the order of the tests. In the messages
    // a line feed is escaped, but a printable non-ASCII letter stays as it is.
    const std::pair<std::string, std::string> cases[] = {
        {"", "must be a non-empty hostname"},
        {std::string(254, 'a'), too_long},
        {std::string(254, ' '), too_long},  // length is tested before the characters
        {std::string(252, 'a') + "\xc3\xa9\xc3\xa9", too_long},  // counted in characters
        {" host", bad_chars + "' host')"},
        {"my host", bad_chars + "'my host')"},
        {"   ", bad_chars + "'   ')"},
        {"fe80::1%eth0", bad_chars + "'fe80::1%eth0')"},
        {"host\n", bad_chars + "'host\\n')"},
        {"h\xc3\xa9", bad_chars + "'h\xc3\xa9')"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(rejection(hostname_type, text), message) << text;
}

TEST(ProfileNameType, PatternOverTheWholeText) {
    for (const std::string& ok : std::vector<std::string>{"web-1", "a.b_c", ".", "..", "-lead", std::string(64, 'x')})
        EXPECT_EQ(profile_name_type(ok), ok);
    const std::string prefix = "profile name must match [A-Za-z0-9_.-]{1,64} (got ";
    // 64 characters pass above and 65 fail here. "web\n" guards against a match that stops before
    // a final line feed.
    const std::pair<std::string, std::string> cases[] = {
        {"", prefix + "'')"},
        {std::string(65, 'x'), prefix + "'" + std::string(65, 'x') + "')"},
        {"a/b", prefix + "'a/b')"},
        {"a b", prefix + "'a b')"},
        {"web\n", prefix + "'web\\n')"},
        {"caf\xc3\xa9", prefix + "'caf\xc3\xa9')"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(rejection(profile_name_type, text), message) << text;
}
