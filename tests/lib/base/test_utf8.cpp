#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/base/text.hpp"
#include "quorvane/base/utf8.hpp"

using namespace quorvane;

TEST(Utf8, ValidityLengthCodePointsAndUndecodableBytesAgreeOnEveryText) {
    const struct {
        std::string text;
        bool valid;
        std::u32string points;  // also gives the length
        std::string undecodable;
    } cases[] = {
        {"", true, U"", ""},
        {"caf\xc3\xa9", true, U"caf\u00e9", "caf\xc3\xa9"},
        {"a\xc3\xa9\xf0\x9f\x98\x80", true, U"a\u00e9\U0001F600", "a\xc3\xa9\xf0\x9f\x98\x80"},
        {"\xef\xbf\xbd", true, U"\uFFFD", "\xef\xbf\xbd"},  // a real U+FFFD is text
        {"\xc3", false, U"\uFFFD", "?"},                    // cut at the end
        {"a\xe2\x82z", false, U"a\uFFFD\uFFFDz", "a??z"},
        {"\xed\xa0\x80", false, U"\uFFFD\uFFFD\uFFFD", "???"},             // a surrogate
        {"\xc0\xaf", false, U"\uFFFD\uFFFD", "??"},                        // overlong
        {"\xf4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD", "????"},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << quoted_form(c.text);
        EXPECT_EQ(code_points(c.text), c.points) << quoted_form(c.text);
        EXPECT_EQ(utf8_length(c.text), c.points.size()) << quoted_form(c.text);
        EXPECT_EQ(replace_undecodable(c.text), c.undecodable) << quoted_form(c.text);
    }
}

// Each row: a text, where to step, and what each rule takes there. A step
// that is not ok takes the one byte.
TEST(Utf8, CodePointAtStepsByEachRule) {
    struct Take {
        bool ok;
        char32_t cp;
        std::size_t length;
    };
    const struct {
        std::string text;
        std::size_t at;
        Take strict, by_shape;
        const char* what;
    } cases[] = {
        {"a", 0, {true, U'a', 1}, {true, U'a', 1}, "ASCII"},
        {"x\xc3\xa9y", 1, {true, 0xe9, 2}, {true, 0xe9, 2}, "two bytes, mid-text"},
        {"\xe2\x80\xa8", 0, {true, 0x2028, 3}, {true, 0x2028, 3}, "three bytes"},
        {"\xf0\x9f\x98\x80", 0, {true, 0x1F600, 4}, {true, 0x1F600, 4}, "four bytes"},
        {"\xf4\x8f\xbf\xbf", 0, {true, 0x10FFFF, 4}, {true, 0x10FFFF, 4}, "the last code point"},
        {"\xc0\x8a", 0, {false, 0, 1}, {true, U'\n', 2}, "overlong line feed"},
        {"\xe0\x80\x8a", 0, {false, 0, 1}, {true, U'\n', 3}, "overlong in three"},
        {"\xed\xa0\x80", 0, {false, 0, 1}, {true, 0xD800, 3}, "a surrogate"},
        {"\xf4\x90\x80\x80", 0, {false, 0, 1}, {true, 0x110000, 4}, "past U+10FFFF"},
        {"\xf7\xbf\xbf\xbf", 0, {false, 0, 1}, {true, 0x1FFFFF, 4}, "the largest four-byte shape"},
        {"\xf8\x80\x80\x80\x80", 0, {false, 0, 1}, {false, 0, 1}, "a five-byte lead"},
        {"\xff", 0, {false, 0, 1}, {false, 0, 1}, "never in UTF-8"},
        {"\xa9", 0, {false, 0, 1}, {false, 0, 1}, "a stray continuation byte"},
        {"\xc3\xa9", 1, {false, 0, 1}, {false, 0, 1}, "inside a sequence"},
        {"\xe2\x82", 0, {false, 0, 1}, {false, 0, 1}, "cut short by the end"},
        {"\xe2\x82z", 0, {false, 0, 1}, {false, 0, 1}, "cut short by a letter"},
        {"\xc3\xa9\xe2", 2, {false, 0, 1}, {false, 0, 1}, "a lead byte last"},
    };
    for (const auto& c : cases) {
        for (const auto& [rule, want] :
             {std::pair{Utf8Rule::strict, c.strict}, std::pair{Utf8Rule::by_shape, c.by_shape}}) {
            const Utf8Step step = code_point_at(c.text, c.at, rule);
            const char* rule_name = rule == Utf8Rule::strict ? "strict" : "by shape";
            EXPECT_EQ(step.ok, want.ok) << c.what << ", " << rule_name;
            EXPECT_EQ(step.length, want.length) << c.what << ", " << rule_name;
            if (want.ok) {
                EXPECT_EQ(static_cast<std::uint32_t>(step.cp), static_cast<std::uint32_t>(want.cp))
                    << c.what << ", " << rule_name;
            }
        }
    }
    // The strict rule steps through a text as the validity check reads it.
    for (const std::string text : {"a\xc3\xa9\xf0\x9f\x98\x80", "a\xe2\x82z\xed\xa0\x80\xc0\xaf"}) {
        std::u32string points;
        for (std::size_t i = 0; i < text.size();) {
            const Utf8Step step = code_point_at(text, i);
            points += step.ok ? step.cp : U'\uFFFD';
            i += step.length;
        }
        EXPECT_EQ(points, code_points(text)) << quoted_form(text);
    }
}

TEST(Utf8, AppendWritesEachCodePointInItsShortestForm) {
    const struct {
        char32_t cp;
        std::string bytes;
    } cases[] = {
        {U'\0', std::string(1, '\0')},
        {0x7f, "\x7f"},
        {0x80, "\xc2\x80"},
        {0x7ff, "\xdf\xbf"},
        {0x800, "\xe0\xa0\x80"},
        {0xfffd, "\xef\xbf\xbd"},
        {0x10000, "\xf0\x90\x80\x80"},
        {0x10ffff, "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        append_utf8(out, c.cp);
        EXPECT_EQ(out, "x" + c.bytes) << static_cast<unsigned>(c.cp);
        EXPECT_EQ(code_points(c.bytes), std::u32string(1, c.cp));
    }
}

TEST(Utf8Decoder, CharacterSplitAcrossChunks) {
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
    // Every way of cutting the text in two, and one byte at a time.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        Utf8Decoder d;
        std::string out = d.feed(text.substr(0, cut));
        out += d.feed(text.substr(cut));
        out += d.finish();
        EXPECT_EQ(out, text) << "cut at " << cut;
    }
    Utf8Decoder d;
    std::string out;
    for (char c : text) out += d.feed(std::string(1, c));
    EXPECT_EQ(out + d.finish(), text);
}

// ASCII goes by in runs: a character or a bad byte at any place of a run
// (each offset within eight bytes) ends it where it stands.
TEST(Utf8Decoder, CharactersAmongAsciiRunsAtEveryOffset) {
    const std::string R = "\xef\xbf\xbd";
    for (std::size_t lead = 0; lead < 18; ++lead) {
        const std::string head(lead, 'a');
        const std::string text = head + "\xc3\xa9" + std::string(9, 'b') + "\xff" + "c" + "\xe2\x82\xac";
        const std::string expected = head + "\xc3\xa9" + std::string(9, 'b') + R + "c" + "\xe2\x82\xac";
        Utf8Decoder whole;
        EXPECT_EQ(whole.feed(text) + whole.finish(), expected) << "lead " << lead;
        Utf8Decoder bytewise;
        InvalidUtf8Counter counter;
        std::string out;
        for (char c : text) {
            out += bytewise.feed(std::string(1, c));
            counter.feed(std::string(1, c));
        }
        EXPECT_EQ(out + bytewise.finish(), expected) << "lead " << lead;
        EXPECT_EQ(counter.finish(), 1u) << "lead " << lead;
    }
}

TEST(Utf8Decoder, InvalidInputBecomesReplacement) {
    const std::string R = "\xef\xbf\xbd";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\xc3(", R + "("},
        {"\xff", R},
        {"\xed\xa0\x80", R + R + R},  // encoded surrogate
        {"\xf0\x80\x80", R + R + R},  // overlong
        {"\xe2\x82", R},              // truncated at the end: one replacement
        {"a\x80"
         "b",
         "a" + R + "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_utf8(c.in), c.out) << quoted_form(c.in);
        Utf8Decoder d;
        std::string out = d.feed(c.in);
        out += d.finish();
        EXPECT_EQ(out, c.out) << quoted_form(c.in);
    }
}

TEST(InvalidUtf8CounterTest, CountsTheBytesTheDecoderReplaces) {
    const struct {
        std::vector<std::string> pieces;
        std::uint64_t expected;
    } cases[] = {
        {{"plain text"}, 0},
        {{"\xEF\xBF\xBD"}, 0},      // a real U+FFFD is text
        {{"\xE2\x82", "\xAC"}, 0},  // a sequence split across pieces
        {{"\xF0\x9F", "\x98", "\x80"}, 0},
        {{"a\xff"
          "b"},
         1},
        {{"\xE2\x82"
          "A"},
         2},                    // a cut sequence counts whole
        {{"\xED\xA0\x80"}, 3},  // a surrogate is no text
        {{"\xC3"}, 1},          // held back, then counted at the end
        {{"\xC0\xAF", "\xF5"}, 3},
    };
    for (const auto& c : cases) {
        InvalidUtf8Counter counter;
        for (const auto& piece : c.pieces) counter.feed(piece);
        EXPECT_EQ(counter.finish(), c.expected) << ::testing::PrintToString(c.pieces);
    }
}

TEST(Utf8, CutsAndHeadsNeverSplitACharacter) {
    const std::string mixed = "a\xc3\xa9\xf0\x9f\x98\x80z";  // a é 😀 z: starts at 0, 1, 3, 7
    const struct {
        std::string text;
        std::size_t n;
        std::size_t cut;   // utf8_cut(text, n): bytes
        std::size_t head;  // utf8_head(text, n): n characters
    } cases[] = {
        {mixed, 0, 0, 0},
        {mixed, 1, 1, 1},
        {mixed, 2, 1, 3},  // inside é
        {mixed, 3, 3, 7},
        {mixed, 5, 3, 8},  // inside the 4-byte sequence; only four characters
        {mixed, 7, 7, 8},
        {mixed, 100, 8, 8},
        {"ab\xf0\x9f", 3, 2, 4},  // an incomplete sequence at the end
        {"ab\xf0\x9f", 4, 4, 4},  // the whole text is a cut
        {"\xff\x80"
         "b",
         1, 0, 2},               // a stray continuation byte goes with the invalid byte before it
        {"\x80\x80x", 1, 0, 2},  // leading continuation bytes: one character, no cut inside
        {"\x80\x80x", 2, 2, 3},
        {"", 3, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_cut(c.text, c.n), c.cut) << quoted_form(c.text) << " n=" << c.n;
        EXPECT_EQ(utf8_head(c.text, c.n), c.head) << quoted_form(c.text) << " n=" << c.n;
    }
    EXPECT_EQ(utf8_next(mixed, 0), 1u);
    EXPECT_EQ(utf8_next(mixed, 1), 3u);
    EXPECT_EQ(utf8_next(mixed, 2), 3u);  // from inside a character: the next one's start
    EXPECT_EQ(utf8_next(mixed, 3), 7u);
    EXPECT_EQ(utf8_next(mixed, 7), 8u);

    // A server's long run of continuation bytes is many characters, never one:
    // n characters are 4n bytes at most, whatever follows.
    const std::string run = "a" + std::string(5000, '\x80');
    EXPECT_EQ(utf8_next(run, 0), 4u);
    EXPECT_EQ(utf8_head(run, 200), 800u);
}
