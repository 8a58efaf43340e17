// The terminal's reading of output: the escape parser's actions, and the
// cursor's row they leave, each fed whole and a byte at a time.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/cursor_row.hpp"
#include "terminal/escape_parser.hpp"

namespace quorvane::remote_link {
namespace {

// The parser's actions written out: text as it is, a control as ^X, a
// sequence as [leader params intermediate final], sub-parameters after ':'.
class Record : public EscapeActions {
public:
    std::string seen;

    void print_ascii(std::string_view run) override { seen += run; }
    void print(char32_t code_point, std::string_view bytes) override {
        seen += "<U+" + std::to_string(static_cast<unsigned long>(code_point)) + ":" + std::string(bytes) + ">";
    }
    void control(char c) override { seen += "^" + std::string(1, static_cast<char>(c + '@')); }
    void csi(const CsiSequence& s) override {
        seen += "[";
        if (s.leader) seen += s.leader;
        for (std::size_t i = 0; i < s.count; ++i) {
            if (i > 0) seen += s.params[i].sub ? ":" : ";";
            if (s.params[i].given) seen += std::to_string(s.params[i].value);
        }
        if (s.intermediate) seen += s.intermediate;
        seen += s.final;
        seen += "]";
    }
};

std::string parsed(std::string_view bytes, bool byte_at_a_time) {
    EscapeParser parser;
    Record record;
    if (byte_at_a_time) {
        for (const char c : bytes) parser.feed(std::string_view(&c, 1), record);
    } else {
        parser.feed(bytes, record);
    }
    return record.seen;
}

TEST(EscapeParserTest, TextControlsAndSequencesAsATerminalReadsThem) {
    const struct {
        std::string bytes;
        std::string seen;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\r\nb\tc\bd\x07", "a^M^Jb^Ic^Hd^G"},
        {"\x1b[7m(END)\x1b[27m\x1b[K", "[7m](END)[27m][K]"},
        {"\x1b[m", "[m]"},
        {"\x1b[;7m", "[;7m]"},
        {"\x1b[38;5;7m", "[38;5;7m]"},
        {"\x1b[38:5:7m", "[38:5:7m]"},
        {"\x1b[38;2;1;2;3;48;5;9m", "[38;2;1;2;3;48;5;9m]"},
        {"\x1b[?1049h\x1b[?25l", "[?1049h][?25l]"},
        {"\x1b[2 q", "[2 q]"},
        {"\x1b[5;10H", "[5;10H]"},
        {"\x1b[99999999999C", "[65535C]"},  // bounded
        // A control inside a sequence is acted on; CAN and SUB end it.
        {"\x1b[1\r2K", "^M[12K]"},
        {"\x1b[12\x18K", "K"},
        // A leader after the first byte makes a sequence nobody acts on.
        {"\x1b[1?2hx", "x"},
        // Strings carry no text: a title ended by BEL or by ESC backslash.
        {"\x1b]0;title\x07x", "x"},
        {"\x1b]0;title\x1b\\x", "x"},
        {"\x1bPq#0;1\x1b\\x", "x"},
        // Character sets and other escapes show nothing.
        {"\x1b(Bx\x1b"
         "7y\x1b=z",
         "xyz"},
        // UTF-8, with what is broken replaced.
        {"\xc3\xa9", "<U+233:\xc3\xa9>"},
        {"\xe4\xb8\xad", "<U+20013:\xe4\xb8\xad>"},
        {"\xf0\x9f\x98\x80", "<U+128512:\xf0\x9f\x98\x80>"},
        {"\xe4\xb8x", "<U+65533:\xef\xbf\xbd>x"},
        {"\x80x", "<U+65533:\xef\xbf\xbd>x"},
        {"\xc0\xaf", "<U+65533:\xef\xbf\xbd><U+65533:\xef\xbf\xbd>"},
        {"\xe4\xb8\x1b[m", "<U+65533:\xef\xbf\xbd>[m]"},
        {"\xc2\x9b"
         "x",
         "x"},  // a C1 control shows nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsed(c.bytes, false), c.seen) << c.bytes;
        EXPECT_EQ(parsed(c.bytes, true), c.seen) << "a byte at a time: " << c.bytes;
    }
}

TEST(EscapeParserTest, ParametersPastTheLimitAreDropped) {
    std::string bytes = "\x1b[";
    for (int i = 0; i < 40; ++i) bytes += std::to_string(i) + ";";
    bytes += "m";
    EscapeParser parser;
    struct Count : Record {
        std::size_t count = 0;
        int last = -1;
        void csi(const CsiSequence& s) override {
            count = s.count;
            last = s.params[s.count - 1].value;
        }
    } record;
    parser.feed(bytes, record);
    EXPECT_EQ(record.count, CsiSequence::PARAM_LIMIT);
    EXPECT_EQ(record.last, 31);
}

struct Row {
    std::string text;
    bool cursor_at_end;
    bool all_reverse;
    bool any_reverse;
    bool erased_after;
    int rows_passed;
};

Row row_of(std::string_view output, bool byte_at_a_time, int columns = 10, int rows = 5) {
    CursorRow row(columns, rows);
    if (byte_at_a_time) {
        for (const char c : output) row.feed(std::string_view(&c, 1));
    } else {
        row.feed(output);
    }
    return {row.text(), row.cursor_at_end(), row.all_reverse(), row.any_reverse(), row.erased_after(), row.rows_passed()};
}

TEST(CursorRowTest, TheRowAsATerminalOfTenColumnsShowsIt) {
    const struct {
        const char* name;
        std::string output;
        Row row;
    } cases[] = {
        {"text", "abc", {"abc", true, false, false, false, 0}},
        {"lines", "a\r\nb\r\nc", {"c", true, false, false, false, 2}},
        {"rows passed stop at the screen's", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\nx", {"x", true, false, false, false, 5}},
        {"a carriage return leaves the row", "abc\r", {"abc", false, false, false, false, 0}},
        {"overwritten", "abcdef\rxy", {"xycdef", false, false, false, false, 0}},
        {"cleared to its end", "abcdef\rxy\x1b[K", {"xy", true, false, false, true, 0}},
        {"cleared from its start", "abcdef\x1b[3D\x1b[1K", {"    ef", false, false, false, false, 0}},
        {"cleared whole", "abc\x1b[2K", {"", false, false, false, false, 0}},
        {"the last column written waits to wrap", "0123456789", {"0123456789", false, false, false, false, 0}},
        {"the next character wraps", "0123456789x", {"x", true, false, false, false, 1}},
        {"a backspace at the last column stays on the row", "012345678 \bx", {"012345678x", false, false, false, false, 0}},
        {"reverse video", "\x1b[7m(END)\x1b[27m\x1b[K", {"(END)", true, true, true, true, 0}},
        {"reverse video in part", "a\x1b[7mb", {"ab", true, false, true, false, 0}},
        {"reset by SGR 0", "\x1b[7m\x1b[0ma", {"a", true, false, false, false, 0}},
        {"reset by an empty SGR", "\x1b[7m\x1b[ma", {"a", true, false, false, false, 0}},
        {"reverse after a reset in one list", "\x1b[0;7ma", {"a", true, true, true, false, 0}},
        // Colours are no attributes: their numbers are not read as 7 or 27.
        {"a 256-colour foreground of 7", "\x1b[38;5;7ma", {"a", true, false, false, false, 0}},
        {"a 256-colour background of 7", "\x1b[48;5;7ma", {"a", true, false, false, false, 0}},
        {"a true colour of 7;7;7", "\x1b[38;2;7;7;7ma", {"a", true, false, false, false, 0}},
        {"a colour with colons, then reverse", "\x1b[38:5:7;7ma", {"a", true, true, true, false, 0}},
        {"a colour does not end reverse", "\x1b[7m\x1b[38;5;27ma", {"a", true, true, true, false, 0}},
        {"a true colour, then reverse", "\x1b[38;2;0;0;27;7ma", {"a", true, true, true, false, 0}},
        // Wide characters take two columns, combining marks none.
        {"wide characters", "\xe4\xb8\xad\xe6\x96\x87", {"\xe4\xb8\xad\xe6\x96\x87", true, false, false, false, 0}},
        {"five wide characters fill the row", "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xadx", {"x", true, false, false, false, 1}},
        {"a wide character that does not fit starts the next row", "012345678\xe4\xb8\xad", {"\xe4\xb8\xad", true, false, false, false, 1}},
        {"half a wide character overwritten", "\xe4\xb8\xad\xe6\x96\x87\rab", {"ab\xe6\x96\x87", false, false, false, false, 0}},
        {"the second half overwritten", "\xe4\xb8\xad\x1b[2Gx", {" x", true, false, false, false, 0}},
        {"a combining mark joins its character", "e\xcc\x81x", {"e\xcc\x81x", true, false, false, false, 0}},
        {"cursor moves along the row", "abc\x1b[2D\x1b[Cx", {"abx", true, false, false, false, 0}},
        {"a move to another row", "1\r\n2\r\n\x1b[3;1Hx", {"x", true, false, false, false, 0}},
        // A move to the row the cursor is on, known from an earlier move,
        // stays on it: busybox's less moves to its prompt row after its page.
        {"a move to the row the cursor is on", "\x1b[1;1H1\r\n2\r\n3\r\nab\x1b[4;2Hx", {"ax", true, false, false, false, 3}},
        {"a page, then its prompt row by a move", "\x1b[0;0H1\r\n2\r\n3\r\n4\r\n\x1b[5;0H\x1b[K\x1b[7mf\x1b[m",
         {"f", true, true, true, false, 4}},
        {"rows past the last stay on the last", "\x1b[4;1H1\r\n2\r\n3\r\n\x1b[5;1Hx", {"x", true, false, false, false, 3}},
        {"a move up leaves what is known", "\x1b[1;1H1\r\n2\r\n\x1b[A\x1b[2;1Hx", {"x", true, false, false, false, 0}},
        {"a reverse index leaves what is known", "\x1b[1;1H1\r\n2\r\n\x1bM\x1b[3;1Hx", {"x", true, false, false, false, 0}},
        {"private modes change nothing", "ab\x1b[?25l", {"ab", true, false, false, false, 0}},
        {"a tab", "a\tb", {"a       b", true, false, false, false, 0}},
        // A screenful of lines goes by; what they set stays set.
        {"reverse set before the lines that go by", "\x1b[7m1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n(END)", {"(END)", true, true, true, false, 5}},
        {"reverse set among them", "1\r\n2\r\n3\r\n\x1b[7m4\r\n5\r\n6\r\n7\r\nx", {"x", true, true, true, false, 5}},
        {"lines that wrap", "0123456789012345\r\n2\r\n3\r\n4\r\n5\r\n6\r\nab", {"ab", true, false, false, false, 5}},
        {"a title with line ends in it", "\x1b]0;a\r\nb\r\nc\r\nd\r\ne\r\nf\x07x", {"x", true, false, false, false, 0}},
    };
    for (const auto& c : cases) {
        for (const bool split : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (split ? ", a byte at a time" : ", whole"));
            const Row row = row_of(c.output, split);
            EXPECT_EQ(row.text, c.row.text);
            EXPECT_EQ(row.cursor_at_end, c.row.cursor_at_end);
            EXPECT_EQ(row.all_reverse, c.row.all_reverse);
            EXPECT_EQ(row.any_reverse, c.row.any_reverse);
            EXPECT_EQ(row.erased_after, c.row.erased_after);
            EXPECT_EQ(row.rows_passed, c.row.rows_passed);
        }
    }
}

// Whether the row was cleared before what stands on it was written, as
// busybox's less clears its prompt row.
TEST(CursorRowTest, ARowClearedBeforeItsTextIsTold) {
    const struct {
        const char* output;
        bool cleared;
    } cases[] = {
        {"\x1b[K\x1b[7mf\x1b[m", true},
        {"abc\r\x1b[K:", true},
        {"abc\x1b[2K\r:", true},
        {"abc\x1b[K", false},   // cleared after its text, not before
        {"ab\x1b[1D\x1b[Kx", false},
        {"\x1b[Kab\r\nc", false},  // a new row
        {"\x1b[Kab\x1b[3;1Hc", false},
        {":", false},
    };
    for (const auto& c : cases) {
        CursorRow row(10, 5);
        row.feed(c.output);
        EXPECT_EQ(row.cleared_before(), c.cleared) << c.output;
    }
}

// Whatever two pieces an output comes in, the row is the one that a byte
// at a time leaves: a sequence or a character begun in the first piece
// goes on in the second.
TEST(CursorRowTest, AnOutputInTwoPiecesLeavesTheSameRow) {
    const std::string outputs[] = {
        "\x1b[7m1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n(END)\x1b[27m\x1b[K",
        "a\r\nb\r\n\x1b]0;t\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\x07x\r\n7\r\n8\r\n9\r\n0\r\n1\r\n:\x1b[K",
        "\xe4\xb8\xad\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n\xe4\xb8\xadx",
        "0123456789012345678901\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\x1b[7m\r\n--More--",
        // A screenful of rows before the last line end, one less, and one more.
        "1\r\n2\r\n3\r\n4\r\n5\r\n\x1b[7mabcdefghijkl",
        "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\nabcdefghijkl",
        "1\r\n2\r\n3\r\n4\r\nabcdefghijklmn\r\nxy",
        "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\nabcdefghijklmnop\r\nxy",
        // After a screenful, lines in a piece of any length; a wrapped line among them.
        "1\r\n2\r\n3\r\n4\r\n5\r\nabcdefghijklmnopqrstuvwxyz0123\r\nabcdefghijkl\r\nxy",
        "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\nabcdefghijkl\r\n\x1b[7mabcdefghijklm\r\nxy\x1b[27mz",
    };
    for (const auto& output : outputs) {
        const Row expected = row_of(output, true);
        for (std::size_t at = 0; at <= output.size(); ++at) {
            SCOPED_TRACE(::testing::PrintToString(output) + " cut at " + std::to_string(at));
            CursorRow row(10, 5);
            row.feed(std::string_view(output).substr(0, at));
            row.feed(std::string_view(output).substr(at));
            EXPECT_EQ(row.text(), expected.text);
            EXPECT_EQ(row.cursor_at_end(), expected.cursor_at_end);
            EXPECT_EQ(row.all_reverse(), expected.all_reverse);
            EXPECT_EQ(row.any_reverse(), expected.any_reverse);
            EXPECT_EQ(row.erased_after(), expected.erased_after);
            EXPECT_EQ(row.rows_passed(), expected.rows_passed);
        }
    }
}

TEST(CursorRowTest, ColumnWidths) {
    EXPECT_EQ(column_width(U'a'), 1);
    EXPECT_EQ(column_width(U'\u00e9'), 1);
    EXPECT_EQ(column_width(U'\u0301'), 0);
    EXPECT_EQ(column_width(U'\u4e2d'), 2);
    EXPECT_EQ(column_width(U'\uac00'), 2);
    EXPECT_EQ(column_width(U'\uff21'), 2);
    EXPECT_EQ(column_width(U'\U0001F600'), 2);
    EXPECT_EQ(column_width(U'\u2500'), 1);
}

}  // namespace
}  // namespace quorvane::remote_link
