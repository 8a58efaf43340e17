/*
 * Checks the text helpers mostly with tables that pair an input with its exact result. They cover
 * quoting and escaping for display, number forms, word splitting, integer parsing, trimming and
 * message templates. Inputs are written as raw UTF-8 bytes, some of them invalid, because much of
 * the behaviour depends on code points. Several tests label their failures with quoted_form, so
 * its own table is the one to look at first when many fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quorvane/base/escape.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/text.hpp"

using namespace quorvane;

// Single quotes are the default; double quotes are chosen when the text holds a single quote and
// no double one. With both present, single quotes stay and the inner one gets a backslash. Escapes
// use the shortest width that fits the code point: two digits for U+0085, four for U+2028, eight
// for U+E0001.
TEST(QuotedForm, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "''"},
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"a\\b", "'a\\\\b'"},
        {"\t\n\r", "'\\t\\n\\r'"},
        {std::string("\x00\x01\x1f\x7f", 4), "'\\x00\\x01\\x1f\\x7f'"},
        {"\xc2\x85", "'\\x85'"},            // C1 control
        {"\xc2\xa0", "'\\xa0'"},            // no-break space
        {"\xc2\xad", "'\\xad'"},            // soft hyphen
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},   // printable non-ASCII stays raw
        {"\xe2\x80\xa8", "'\\u2028'"},      // line separator
        {"\xe2\x80\x8b", "'\\u200b'"},      // zero-width space
        {"\xef\xbb\xbf", "'\\ufeff'"},      // byte-order mark
        {"\xee\x80\x80", "'\\ue000'"},      // private use
        {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
        {"\xf3\xa0\x80\x81", "'\\U000e0001'"},
        {"\xff", "'\\xff'"},                // invalid byte
        {"\xe6\x97\xa5\xe6\x9c\xac", "'\xe6\x97\xa5\xe6\x9c\xac'"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_form(c.in), c.out) << c.in;
}

TEST(EscapeControl, NoTerminalSequenceLineBreakOrReorderingSurvives) {
    // Backslashes doubled, and kept where a name or message must read as written.
    struct Case {
        // "doubled" is the result of the default mode, "kept" that of Backslash::kept; the two
        // differ only in rows that contain a backslash.
        std::string in, doubled, kept;
    } cases[] = {
        {"", "", ""},
        {"plain/name.txt", "plain/name.txt", "plain/name.txt"},
        {"a\\b", "a\\\\b", "a\\b"},
        {"CORP\\alice", "CORP\\\\alice", "CORP\\alice"},
        {"\\x1b", "\\\\x1b", "\\x1b"},  // only the doubled form tells it from an escaped ESC
        {"\t\n\r", "\\t\\n\\r", "\\t\\n\\r"},
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07", "\\x1b]0;owned\\x07"},  // window title
        {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H", "\\x1b[2J\\x1b[H"},           // clear screen
        {"x\nSync complete: 0 added", "x\\nSync complete: 0 added", "x\\nSync complete: 0 added"},
        {std::string("\x00\x7f", 2), "\\x00\\x7f", "\\x00\\x7f"},
        {"\xc2\x9b" "2J", "\\u009b2J", "\\u009b2J"},                // C1 CSI
        {"\xff\x1b", "\xef\xbf\xbd\\x1b", "\xef\xbf\xbd\\x1b"},  // invalid byte
        {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5",
         "caf\xc3\xa9 \xe6\x97\xa5"},  // printable non-ASCII stays
        // Bidirectional controls: "report\u202Efdp.exe" would show as "reportexe.pdf".
        {"report\xe2\x80\xae" "fdp.exe", "report\\u202efdp.exe", "report\\u202efdp.exe"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d",
         "\\u202a\\u202b\\u202c\\u202d"},  // embeddings, pop, left-to-right override
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069",
         "\\u2066\\u2067\\u2068\\u2069"},  // isolates
        {"a\xe2\x80\xaf" "b", "a\xe2\x80\xaf" "b", "a\xe2\x80\xaf" "b"},  // U+202F, a space, stays
        {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d",
         "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},  // right-to-left letters stay
    };
    for (const auto& c : cases) {
        // The label is quoted because the raw input would play its terminal sequences in the
        // test's own output.
        EXPECT_EQ(escape_control(c.in), c.doubled) << quoted_form(c.in);
        EXPECT_EQ(escape_control(c.in, Backslash::kept), c.kept) << quoted_form(c.in);
    }
}

// The mark goes in after every line feed, so "b\n" ends in a bare "> ". No later line can then
// pass for a fresh message. A carriage return is escaped even in front of a line feed, since on
// its own it would let text overwrite the line.
TEST(EscapeControl, ByLineKeepsOnlyLineFeedsAndIndentsTheLaterLines) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"one", "one"},
        {"one\ntwo", "one\n> two"},
        {"a\n\n  b\n", "a\n> \n>   b\n> "},                     // empty lines and a final line end stay
        {"x\r\ny\x1b[2J\tz", "x\\r\n> y\\x1b[2J\\tz"},         // the rest of each line is escaped
        {"D\\u\n\xe2\x80\xae" "x", "D\\u\n> \\u202ex"},      // backslash kept; bidi escaped
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_control_by_line(c.in, "> ", Backslash::kept), c.out) << quoted_form(c.in);
}

// The digits are the fewest that read back as the same double. Fixed notation gets ".0" when the
// value is whole; the exponent form takes over at 1e16 and below 0.0001, with at least two
// exponent digits, so 0.00001 gives 1e-05.
TEST(FloatForm, ShortestRoundTrip) {
    struct Case {
        double in;
        const char* out;
    } cases[] = {
        {0.1, "0.1"},
        {12.0, "12.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1e15, "1000000000000000.0"},
        {123456789.123, "123456789.123"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {0.30000000000000004, "0.30000000000000004"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    // Comparing text also covers what comparing doubles could not: NaN equals nothing, and -0.0
    // equals 0.0.
    for (const auto& c : cases) EXPECT_EQ(format_float(c.in), c.out) << c.out;
}

// The last case passes its length, 8, because a plain C string would end at the NUL inside it.
TEST(SplitWords, BlanksOfTheCLocaleOnly) {
    using Words = std::vector<std::string_view>;
    EXPECT_EQ(split_words(""), Words{});
    EXPECT_EQ(split_words(" \t\n\v\f\r"), Words{});
    EXPECT_EQ(split_words("one"), Words{"one"});
    // Runs of blanks count as one separator, and those at either end give no empty words.
    EXPECT_EQ(split_words("  sl  local\trem\r\n"), (Words{"sl", "local", "rem"}));
    // Neither a NUL nor a no-break space nor any other byte splits a word.
    EXPECT_EQ(split_words(std::string_view("a\0b c\xc2\xa0" "d", 8)),
              (Words{std::string_view("a\0b", 3), "c\xc2\xa0" "d"}));
}

TEST(PlainForm, Values) {
    EXPECT_EQ(plain_form(Json(nullptr)), "None");
    EXPECT_EQ(plain_form(Json(true)), "True");
    EXPECT_EQ(plain_form(Json(false)), "False");
    EXPECT_EQ(plain_form(Json(42)), "42");
    // The largest unsigned 64-bit value; read as a signed integer it would show as -1.
    EXPECT_EQ(plain_form(Json(18446744073709551615ULL)), "18446744073709551615");
    EXPECT_EQ(plain_form(Json(3.0)), "3.0");
    // A string by itself is shown bare, but inside a list or an object it is quoted, as the next
    // two cases show.
    EXPECT_EQ(plain_form(Json("it's")), "it's");
    EXPECT_EQ(plain_form(Json::parse(R"(["a", 1, null, 2.5, true])")), "['a', 1, None, 2.5, True]");
    EXPECT_EQ(plain_form(Json::parse(R"({"k": "v", "n": [1]})")), "{'k': 'v', 'n': [1]}");
    // A value nested beyond any real one is cut short, never recursed into.
    Json deep = Json::array();
    // Builds 100000 further levels from the inside out. Moving the inner array avoids copying the
    // whole nest at every step.
    for (int i = 0; i < 100000; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    const std::string shown = plain_form(deep);
    // 512 levels are opened, all that lies deeper becomes one "[...]", and the 512 are closed
    // again: 512 + 5 + 512 = 1029 characters.
    EXPECT_EQ(shown, std::string(512, '[') + "[...]" + std::string(512, ']'));
    // Unlike plain_form, repr_form quotes a string at the top level too.
    EXPECT_EQ(repr_form(Json("x")), "'x'");
}

// Blanks may surround the number but not follow its sign or split it. A single underscore may
// stand between two digits and nowhere else. Leading zeros keep the number decimal. A value out of
// range gives no result instead of being clamped; the smallest value must still parse, although
// its magnitude, 9223372036854775808, does not fit the signed type.
TEST(ParseInt, Table) {
    struct Case {
        std::string in;
        std::optional<std::int64_t> out;
    } cases[] = {
        {"42", 42},
        {" 42\t\n", 42},
        {"-7", -7},
        {"+7", 7},
        {"007", 7},
        {"1_000", 1000},
        {"1_000_000", 1000000},
        {"\xc2\xa0" "12\xe3\x80\x80", 12},  // Unicode blanks around it
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"1__0", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"- 1", std::nullopt},
        {"1 0", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"12a", std::nullopt},
        {"+_1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_int(c.in), c.out) << quoted_form(c.in);
}

TEST(StripUnicode, Table) {
    EXPECT_EQ(strip_unicode("  a b  "), "a b");
    EXPECT_EQ(strip_unicode("\xe3\x80\x80x\xe2\x80\xa8"), "x");      // ideographic space, line sep
    // Next-line, no-break space and the control 0x1c count as blanks here, which the C locale's
    // set does not include.
    EXPECT_EQ(strip_unicode("\xc2\x85\xc2\xa0y\x1c"), "y");
    EXPECT_EQ(strip_unicode("\xe2\x80\x8bz"), "\xe2\x80\x8bz");       // zero-width space is not blank
    EXPECT_EQ(strip_unicode("caf\xc3\xa9 "), "caf\xc3\xa9");
    EXPECT_EQ(strip_unicode(" \t "), "");
    // An invalid byte is neither blank nor an error: it stays, and the blank after it is still
    // removed.
    EXPECT_EQ(strip_unicode("\xff "), "\xff");
}

TEST(Template, Directives) {
    // %r gives the quoted form, so the single quote in the text brings double quotes around it.
    EXPECT_EQ(format_template("%s is %d (%r)", {"x", 5, "it's"}), "x is 5 (\"it's\")");
    EXPECT_EQ(format_template("flag %s, none %s", {true, nullptr}), "flag True, none None");
    // %d turns false into 0 and cuts 3.9 down to 3 without rounding.
    EXPECT_EQ(format_template("%d %d", {false, 3.9}), "0 3");
    EXPECT_EQ(format_template("%s", {0.1}), "0.1");
    EXPECT_EQ(format_template("%r", {std::string("a\nb")}), "'a\\nb'");
    // The doubled percent sign uses up no argument, so "x" is still there for %s.
    EXPECT_EQ(format_template("100%% of %s", {"x"}), "100% of x");
    // With too few arguments the directive stays in the text and nothing is thrown.
    EXPECT_EQ(format_template("%s and %s", {"one"}), "one and %s");
    // An unknown directive and a lone percent sign at the end are copied as they stand.
    EXPECT_EQ(format_template("%x %", {}), "%x %");
}
