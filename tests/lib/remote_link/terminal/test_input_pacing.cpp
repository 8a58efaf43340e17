// What the reader types into a command: end of input on its schedule, and
// the keys that take a pager through its text, as steps at given times.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "terminal/input_pacing.hpp"

namespace quorvane::remote_link {
namespace {

using Clock = std::chrono::steady_clock;
using K = InputPacing::Key;
using P = InputPacing::Pager;

constexpr PagerUse NO_PAGER{};
constexpr PagerUse EITHER{true, true};
constexpr PagerUse LESS{true, false};
constexpr PagerUse MORE{false, true};

struct Op {
    int at_ms;
    std::string output;  // empty: ask for the next key
    K expected = K::none;
    bool held = false;
};

void play(bool terminal, PagerUse pagers, const std::vector<Op>& ops, const std::string& name, bool quit_with_rest = false) {
    const auto start = Clock::now();
    InputPacing input(terminal, pagers, start);
    if (quit_with_rest) input.quit_with_rest();
    for (const auto& op : ops) {
        const auto at = start + std::chrono::milliseconds(op.at_ms);
        if (!op.output.empty())
            input.output(op.output, at);
        else
            EXPECT_EQ(input.next(at, op.held), op.expected) << name << " at " << op.at_ms << " ms";
    }
}

// The bytes less and more write on the channels' terminal (vt220, 220
// columns, 50 rows), as they were read from them under a pseudo-terminal.

// Lines from..to as seq prints them, each ended as the terminal shows it.
std::string numbered(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += std::to_string(i) + "\r\n";
    return text;
}

// less's first page: the lines above its prompt on the last row.
std::string less_page(const std::string& prompt) { return "\r" + numbered(1, 49) + prompt; }
const std::string LESS_COLON = ":\x1b[K";
const std::string LESS_END = "\x1b[7m(END)\x1b[27m\x1b[K";
// less echoes a count typed at its prompt, then shows the lines.
const std::string LESS_COUNT =
    "\r\x1b[K:\x1b[K9\x08" "9\x1b[K9\x08" "9\x1b[K9\x08" "9\x1b[K9\x08" "9\x1b[K9\x08" "9\x1b[K9\x08" "9\r\x1b[K";
const std::string MAN_FIRST = "\x1b[7m Manual page ls(1) line 1 (press h for help or q to quit)\x1b[27m\x1b[K";
const std::string MAN_END = "\x1b[7m Manual page ls(1) line 165/213 (END) (press h for help or q to quit)\x1b[27m\x1b[K";
// A line of 700 characters: less lets the terminal wrap it, writing a
// blank and a backspace at each row's end.
std::string less_long_line(char first) {
    const std::string x219(219, 'x'), x220(220, 'x');
    return std::string(1, first) + x219 + " \b" + x220 + " \b" + x220 + " \b" + std::string(41, 'x');
}
std::string less_long_page() {
    std::string text = "\r";
    for (int i = 0; i < 12; ++i) text += less_long_line('a') + "\r\n";
    return text + "a" + std::string(219, 'x') + " \b\x1b[7mlong\x1b[27m\x1b[K";
}
std::string more_page(int from, int to, const std::string& share) {
    return (from == 1 ? "" : "\r" + std::to_string(from) + "\x1b[K\r\n") + numbered(from == 1 ? 1 : from + 1, to) +
           "\x1b[7m--More--" + share + "\x1b[27m";
}
const std::string MORE_END = "\x1b[7m--More--\r\x1b[K(END)\x1b[27m";
// busybox's less: each page drawn from the top, row by row, then its
// prompt on a row cleared before it; busybox's more: its prompt after the
// page, its file's share in bytes where it has a file.
std::string bb_less_page(int from, int to, const std::string& prompt, int fillers = 0) {
    std::string text = "\x1b[0;0H";
    for (int i = from; i <= to; ++i) text += "\x1b[K" + std::to_string(i) + "\r\n";
    for (int i = 0; i < fillers; ++i) text += "\x1b[K~\r\n";
    return text + "\x1b[50;0H\x1b[K" + prompt;
}
std::string bb_named(const std::string& name) { return "\x1b[7m" + name + "\x1b[m"; }
std::string bb_more_page(int from, int to, const std::string& prompt) {
    return (from == 1 ? "" : "\r" + std::string(28, ' ') + "\r") + numbered(from, to) + prompt;
}
const std::string QUIT_REPLY = "\r\x1b[K";

TEST(InputPacingTest, KeysGoAfterSilenceOnTheirScheduleAndAPagerGetsItsKeys) {
    const std::string first_more = more_page(1, 49, "(16%)");
    const struct {
        const char* name;
        bool terminal;
        std::vector<Op> ops;
    } cases[] = {
        {"nothing at once, then on a doubling pause, then on the long one",
         true,
         {{0, "", K::none},
          {200, "", K::none},
          {260, "", K::end_of_input},
          {700, "", K::none},
          {800, "", K::end_of_input},
          {1700, "", K::none},
          {1800, "", K::end_of_input},
          {3700, "", K::none},
          {3800, "", K::end_of_input},
          {6700, "", K::none},
          {6800, "", K::end_of_input}}},
        {"five questions: four at once, the fifth after the long pause",
         true,
         {{0, "q1? "},
          {260, "", K::end_of_input},
          {270, "q2? "},
          {530, "", K::end_of_input},
          {540, "q3? "},
          {800, "", K::end_of_input},
          {810, "q4? "},
          {1070, "", K::end_of_input},
          {1080, "q5? "},
          {1340, "", K::none},
          {4070, "", K::none},
          {4090, "", K::end_of_input}}},
        {"output restarts the silence and the pause",
         true,
         {{260, "", K::end_of_input}, {300, "prompt? "}, {500, "", K::none}, {560, "", K::end_of_input}}},
        {"held while sudo may ask", true, {{1000, "", K::none, true}, {1001, "", K::end_of_input}}},
        {"less on a pipe (git log): the rest as soon as its prompt stands, then quit",
         true,
         {{0, less_page(LESS_COLON)},
          {1, "", K::less_rest},
          {2, "", K::none},
          {300, LESS_COUNT + numbered(50, 300) + LESS_END},
          {301, "", K::pager_quit},
          {600, QUIT_REPLY},
          {860, "", K::end_of_input}}},
        {"less FILE, its name highlighted as the prompt",
         true,
         {{0, less_page("\x1b[7mf300\x1b[27m\x1b[K")},
          {260, "", K::less_rest},
          {300, LESS_COUNT + numbered(50, 300) + LESS_END},
          {560, "", K::pager_quit}}},
        {"less of two files: the next at the end of the first, the quit at the end of the last",
         true,
         {{0, less_page("\x1b[7mf300 (file 1 of 2)\x1b[27m\x1b[K")},
          {1, "", K::less_rest},
          {300, LESS_COUNT + numbered(50, 300) + "\x1b[7m(END) - Next: f2\x1b[27m\x1b[K"},
          {301, "", K::less_next_file},
          {400, "\r\x1b[K \x1b[K:\x08:\x1b[Kn\x08n...skipping...\r\n" + numbered(1, 49) + "\x1b[7mf2 (file 2 of 2)\x1b[27m\x1b[K"},
          {401, "", K::less_rest},
          {600, LESS_COUNT + numbered(50, 300) + LESS_END},
          {601, "", K::pager_quit}}},
        {"man's prompt", true, {{0, less_page(MAN_FIRST)}, {260, "", K::less_rest}, {300, LESS_COUNT + "text\r\n" + MAN_END}, {560, "", K::pager_quit}}},
        {"less with lines that wrap", true, {{0, less_long_page()}, {260, "", K::less_rest}}},
        {"less of a short text shows its end at once", true, {{0, "\r" + numbered(1, 30) + "\x1b[7mf30 (END)\x1b[27m\x1b[K"}, {260, "", K::pager_quit}}},
        {"two pagers one after the other are each quit, twice at most",
         true,
         {{0, "\r" + numbered(1, 30) + "\x1b[7mf30 (END)\x1b[27m\x1b[K"},
          {260, "", K::pager_quit},
          {270, QUIT_REPLY + "\r" + numbered(1, 30) + "\x1b[7mf30 (END)\x1b[27m\x1b[K"},
          {530, "", K::pager_quit},
          {540, QUIT_REPLY + "\r" + numbered(1, 30) + "\x1b[7mf30 (END)\x1b[27m\x1b[K"},
          {800, "", K::end_of_input}}},
        {"more is taken page by page, each key once it has answered the last, then quit",
         true,
         {{0, first_more},
          {1, "", K::more_page},
          {200, "", K::none},
          {210, more_page(50, 98, "(33%)")},
          {211, "", K::more_page},
          {400, "\r99\x1b[K\r\n" + numbered(100, 148) + MORE_END},
          {401, "", K::pager_quit}}},
        {"more on a pipe shows no share",
         true,
         {{0, more_page(1, 49, "")}, {260, "", K::more_page}, {270, more_page(50, 98, "")}, {530, "", K::more_page}}},
        {"more's next file", true, {{0, "1\r\n\x1b[7m--More--(Next file: f300)\x1b[27m"}, {260, "", K::more_page}}},
        {"a page key left unanswered gets no more: end of input on its own pause",
         true,
         {{0, first_more},
          {260, "", K::more_page},
          {500, "", K::none},
          {520, "", K::end_of_input},
          {1030, "", K::end_of_input}}},
        {"held pagers too", true, {{0, first_more}, {300, "", K::none, true}, {301, "", K::more_page}}},
        {"an end of input that went while less wrote its first page",
         true,
         {{0, "\r" + numbered(1, 20)}, {260, "", K::end_of_input}, {270, numbered(21, 49) + LESS_COLON}, {530, "", K::less_rest}}},
        {"an end of input that less reads after its prompt rings its bell before the answer",
         true,
         {{0, less_page(LESS_COLON)},
          {1, "", K::less_rest},
          {2, "\a\r\x1b[K:\x1b[K"},
          {3, "", K::none},  // the key still waits in less's input
          {4, LESS_COUNT + numbered(50, 300) + LESS_END},
          {5, "", K::pager_quit}}},
        {"the rest of a prompt's sequences after its key is no answer",
         true,
         {{0, numbered(1, 49) + "\x1b[7m--More--(16%)"},
          {1, "", K::more_page},
          {2, "\x1b[27m"},
          {3, "", K::none},
          {4, more_page(50, 98, "(33%)")},
          {5, "", K::more_page}}},
        {"without a terminal one channel EOF at once", false, {{0, "", K::channel_eof}, {5000, "", K::none}}},
    };
    for (const auto& c : cases) play(c.terminal, EITHER, c.ops, c.name);
}

// A program that answers each end of input with a new question (a loop on
// read, a REPL that prints its prompt again) gets a bounded number: the
// quick ones, then one per long pause, sixteen in all.
TEST(InputPacingTest, AProgramThatLoopsOnEndOfInputGetsABoundedNumber) {
    const auto start = Clock::now();
    InputPacing input(true, NO_PAGER, start);
    std::vector<double> sent;  // seconds
    for (int ms = 0; ms < 10 * 60 * 1000; ms += 10) {
        const auto now = start + std::chrono::milliseconds(ms);
        if (input.next(now, false) != K::end_of_input) continue;
        sent.push_back(ms / 1000.0);
        input.output("? ", now + std::chrono::milliseconds(5));
    }
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(InputPacing::END_OF_INPUT_LIMIT));
    EXPECT_LT(sent[InputPacing::QUICK_END_OF_INPUT - 1], 1.5) << "the quick ones come each after the short silence";
    for (std::size_t i = InputPacing::QUICK_END_OF_INPUT; i < sent.size(); ++i)
        EXPECT_GE(sent[i] - sent[i - 1], InputPacing::LONGEST_PAUSE) << i;
    EXPECT_EQ(InputPacing::END_OF_INPUT_LIMIT, 16);
}

// Only a prompt that a pager writes, as it stands on the terminal's last
// row with the cursor after it; a line that merely holds its words, or a
// short text before less's ":", is no pager's.
TEST(InputPacingTest, PagerPromptsAreKnownOnlyInThePagersOwnForm) {
    const std::string screen = "\r" + numbered(1, 49);
    const struct {
        std::string output;
        P pager;
    } cases[] = {
        {less_page(LESS_COLON), P::less_page},
        {less_page("\x1b[7mf300\x1b[27m\x1b[K"), P::less_page},
        {less_page(MAN_FIRST), P::less_page},
        {less_long_page(), P::less_page},
        {"\r" + numbered(1, 30) + "\x1b[7mf30 (END)\x1b[27m\x1b[K", P::at_end},
        {"\r" + numbered(1, 30) + "\x1b[7mf30 (file 1 of 2) (END) - Next: f300\x1b[27m\x1b[K", P::at_end},
        {LESS_COUNT + numbered(50, 300) + LESS_END, P::at_end},
        {"text\r\n" + MAN_END, P::at_end},
        {"\r\x1b[K\x07\r\x1b[K" + LESS_END, P::at_end},  // a count at the end rings the bell
        {more_page(1, 49, "(16%)"), P::more_page},
        {more_page(1, 49, ""), P::more_page},
        {numbered(1, 49) + "--More--(42%)", P::more_page},
        {"1\r\n\x1b[7m--More--(Next file: f300)\x1b[27m", P::more_page},
        {numbered(1, 5) + MORE_END, P::at_end},
        {bb_less_page(1, 49, bb_named("p300.txt")), P::less_screen},
        {bb_less_page(1, 49, bb_named("standard input")), P::less_screen},
        {bb_less_page(50, 98, ":"), P::less_screen},
        {bb_less_page(1, 30, bb_named("f30"), 19), P::less_screen},
        {bb_less_page(252, 300, bb_named("(END)")), P::at_end},
        {bb_more_page(1, 49, "--More-- (13% of 1092 bytes)"), P::more_page},
        {bb_more_page(50, 98, "--More-- (106% of 1092 bytes)"), P::more_page},
        {bb_more_page(1, 49, "--More-- "), P::more_page},
        {bb_more_page(1, 49, "(Enter:next line Space:next page Q:quit R:show the rest)"), P::more_page},
        {bb_more_page(1, 49, "--More-- (Enter:next line Space:next page Q:quit R:show the rest)"), P::more_page},
        // Look-alikes.
        {bb_less_page(1, 10, bb_named("p300.txt")), P::none},   // no page above it
        {"\x1b[0;0H" + numbered(1, 49) + "\x1b[40;0H\x1b[K:", P::none},  // not the row the page ended on
        {screen + "\x1b[K:x", P::none},
        {screen + "--More-- (13% of bytes)", P::none},
        {screen + "--More-- (13% of 1092 bytes) ", P::none},
        {screen + "--More--  ", P::none},
        {"--More-- (13% of 1092 bytes)", P::none},
        {"Value\r\n" + LESS_COLON, P::none},
        {numbered(1, 10) + "\x1b[7mf300\x1b[27m\x1b[K", P::none},
        {screen + ":", P::none},                                  // not cleared
        {screen + ":\x1b[K\r", P::none},                         // the cursor not after it
        {screen + "Enter a value:\x1b[K", P::none},
        {screen + "\x1b[7mwarning\x1b[27m: disk nearly full\x1b[K", P::none},
        {screen + "\x1b[K", P::none},
        {"--More-- continue? ", P::none},
        {screen + "--More-- continue? ", P::none},
        {screen + "--More--(42%) ", P::none},                     // a key's echo after it
        {screen + "--More--(4x%)", P::none},
        {"--More--(42%)", P::none},                               // no page above it
        {"--More--", P::none},
        {"menu\r\nmysql> (END)", P::none},
        {"\x1b[7mmysql> (END)\x1b[27m", P::none},               // not cleared to its end
        {"the (END) of it\r\nmore", P::none},
        {"(END)\r\n", P::none},
        {"(END)", P::none},                                       // not highlighted
        {"a --More-- b", P::none},
        {"", P::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InputPacing::pager_shown(c.output), c.pager) << c.output;
        // Whatever splits the reads, the same screen: a byte at a time.
        InputPacing input(true, EITHER, Clock::now());
        const auto at = Clock::now() + std::chrono::seconds(1);
        for (const char byte : c.output) input.output(std::string_view(&byte, 1), Clock::now());
        const K key = input.next(at, false);
        const K expected = c.pager == P::none                                    ? K::end_of_input
                           : c.pager == P::at_end                                ? K::pager_quit
                           : c.pager == P::more_page || c.pager == P::less_screen ? K::more_page
                                                                                   : K::less_rest;
        EXPECT_EQ(key, expected) << "a byte at a time: " << c.output;
    }
}

// busybox's less pages a screen a key, to its "(END)"; a text that fits
// its screen keeps its name as its prompt, and a key that brings the name
// back found no more. busybox's more pages to its text's end, and ends.
TEST(InputPacingTest, BusyboxPagersGetAKeyAPageAndTheirQuit) {
    const std::string p300 = bb_named("p300.txt");
    play(true, LESS,
         {{0, bb_less_page(1, 49, p300)},
          {1, "", K::more_page},
          {2, bb_less_page(50, 98, ":")},
          {3, "", K::more_page},
          {4, bb_less_page(99, 147, ":")},
          {5, "", K::more_page},
          {6, bb_less_page(252, 300, bb_named("(END)"))},
          {7, "", K::pager_quit},
          {8, "\x1b[50;0H\x1b[K"},
          {9, "", K::none}},
         "a long text");
    const std::string piped = bb_named("standard input");
    play(true, LESS,
         {{0, bb_less_page(1, 30, piped, 19)},
          {1, "", K::more_page},
          {2, bb_less_page(1, 30, piped, 19)},
          {3, "", K::pager_quit}},
         "a text that fits its screen");
    play(true, MORE,
         {{0, bb_more_page(1, 49, "--More-- ")},
          {1, "", K::more_page},
          {2, bb_more_page(50, 98, "--More-- ")},
          {3, "", K::more_page},
          {4, "\r         \r99\r\n100\r\n"},
          {5, "", K::none}},
         "more on a pipe");
}

// Where the server cannot be asked, a pager's own prompt gets its keys,
// whatever the line runs; a look-alike prompt in no pager's form gets end
// of input, and one that echoes its key gets no more.
TEST(InputPacingTest, WhereTheServerCannotBeAskedThePromptDecides) {
    const struct {
        const char* name;
        std::string output;
        K key;
    } cases[] = {
        {"less", less_page(LESS_COLON), K::less_rest},
        {"more", more_page(1, 49, "(16%)"), K::more_page},
        {"busybox's less", bb_less_page(1, 49, bb_named("p300.txt")), K::more_page},
        {"a pager's end", numbered(1, 5) + LESS_END, K::pager_quit},
        {"a question", numbered(1, 60) + "Continue? [y/N] ", K::none},
        {"more's words after a few lines", numbered(1, 3) + "--More--", K::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        InputPacing input(true, NO_PAGER, start);
        input.judge_by_server();
        input.output(c.output, start);
        if (input.needs_verdict()) input.judge_by_prompt();
        EXPECT_FALSE(input.needs_verdict());
        EXPECT_EQ(input.next(start + std::chrono::milliseconds(1), false), c.key);
    }
    // Judged by its prompt from then on: the next prompt asks nothing.
    const auto start = Clock::now();
    InputPacing input(true, NO_PAGER, start);
    input.judge_by_server();
    input.output(more_page(1, 49, "(16%)"), start);
    ASSERT_TRUE(input.needs_verdict());
    input.judge_by_prompt();
    EXPECT_EQ(input.next(start, false), K::more_page);
    input.output(more_page(49, 98, "(32%)"), start);
    EXPECT_FALSE(input.needs_verdict());
    EXPECT_EQ(input.next(start, false), K::more_page);
    // A key echoed ends the paging.
    input.output(" ", start);
    input.output("\r\n" + more_page(1, 49, "(16%)"), start);
    EXPECT_EQ(input.next(start + std::chrono::milliseconds(1), false), K::none);
}

// What a quiet command shows where its output ends, as at a prompt.
TEST(InputPacingTest, ThePromptRowIsWhereTheCursorStandsAfterText) {
    const struct {
        std::string output;
        std::optional<std::string> row;
    } cases[] = {
        {"Continue? [y/N] ", "Continue? [y/N] "},
        {bb_less_page(1, 49, bb_named("p300.txt")), "p300.txt"},
        {"done\r\n", std::nullopt},
        {"abc\r", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        InputPacing input(true, NO_PAGER, Clock::now());
        input.output(c.output, Clock::now());
        EXPECT_EQ(input.prompt_row(), c.row) << c.output;
    }
    InputPacing plain(false, NO_PAGER, Clock::now());
    plain.output("Continue? ", Clock::now());
    EXPECT_EQ(plain.prompt_row(), std::nullopt);
}

// Programs that are no pagers get end of input, as any other program: one
// whose line holds a pager's words gets no key at all; one that shows a
// pager's very prompt and reads a line echoes the key, and gets no more.
TEST(InputPacingTest, LookAlikesGetEndOfInputAndNoPagerKeys) {
    const struct {
        const char* name;
        std::vector<Op> ops;
    } cases[] = {
        {"--More-- and a question", {{0, "--More-- continue? "}, {260, "", K::end_of_input}, {300, "\r\n--More-- continue? "}, {560, "", K::end_of_input}}},
        {"a menu ending in (END)", {{0, "1) a\r\n2) b\r\nmysql> (END)"}, {260, "", K::end_of_input}, {300, "\r\nmysql> (END)"}, {560, "", K::end_of_input}}},
        {"a value asked after a colon cleared to its end", {{0, "Value\r\n:\x1b[K"}, {260, "", K::end_of_input}}},
        {"more's prompt, then a line read: its echo ends the paging",
         {{0, numbered(1, 49) + "--More--(42%)"},
          {260, "", K::more_page},
          {270, " "},
          {530, "", K::end_of_input},
          {540, "\r\n" + numbered(1, 49) + "--More--(42%)"},
          {800, "", K::end_of_input}}},
        {"(END) highlighted alone, then a line read",
         {{0, LESS_END}, {1, "", K::pager_quit}, {270, "q"}, {530, "", K::end_of_input}, {540, "\r\n" + LESS_END}, {800, "", K::end_of_input}}},
        {"(END) alone", {{0, "(END)"}, {1, "", K::none}, {260, "", K::end_of_input}}},
    };
    for (const auto& c : cases) play(true, EITHER, c.ops, c.name);
}

// Keys go only to the prompts of the pagers that the command runs: a
// command that runs none gets end of input whatever it shows, after a few
// lines or a screenful; less's prompt is no more's, and more's no less's.
TEST(InputPacingTest, OnlyThePagersTheCommandRunsGetKeys) {
    const struct {
        const char* name;
        std::string prompt;
    } shapes[] = {
        {"(END)", "(END)"},
        {"a highlighted (END) cleared to its end", LESS_END},
        {"--More--", "--More--"},
        {"--More--(50%)", "--More--(50%)"},
        {"a highlighted --More--", "\x1b[7m--More--\x1b[27m"},
        {"a colon cleared to its end", LESS_COLON},
        {"a highlighted row cleared to its end", "\x1b[7mf300\x1b[27m\x1b[K"},
    };
    for (const auto& shape : shapes) {
        for (const int lines : {3, 60}) {
            const std::string output = numbered(1, lines) + shape.prompt;
            const std::string name = std::string(shape.name) + " after " + std::to_string(lines) + " lines";
            play(true, NO_PAGER, {{0, output}, {1, "", K::none}, {260, "", K::end_of_input}, {270, "\r\n" + output},
                                  {530, "", K::end_of_input}},
                 name);
        }
    }
    play(true, LESS, {{0, more_page(1, 49, "(16%)")}, {1, "", K::none}, {260, "", K::end_of_input}}, "more's prompt to less");
    play(true, MORE, {{0, less_page(LESS_COLON)}, {1, "", K::none}, {260, "", K::end_of_input}}, "less's prompt to more");
    play(true, MORE, {{0, more_page(1, 49, "(16%)")}, {1, "", K::more_page}}, "more's prompt to more");
    play(true, LESS, {{0, less_page(LESS_COLON)}, {1, "", K::less_rest}}, "less's prompt to less");
    // Either pager's end is its end.
    play(true, MORE, {{0, numbered(1, 5) + MORE_END}, {1, "", K::pager_quit}}, "more's end");
    play(true, LESS, {{0, numbered(1, 5) + LESS_END}, {1, "", K::pager_quit}}, "less's end");
}

// Where the server is asked, its word on the prompt shown decides: a pager
// the line does not show gets its keys, a look-alike on a line that names a
// pager gets end of input; where it cannot tell, the line decides for the
// rest of the command.
TEST(InputPacingTest, TheServersWordOnThePromptDecides) {
    const struct {
        const char* name;
        PagerUse line;
        std::string output;
        std::optional<PagerUse> verdict;
        K key;  // right after the verdict
    } cases[] = {
        {"less the line does not show", NO_PAGER, less_page(LESS_COLON), EITHER, K::less_rest},
        {"more the line does not show", NO_PAGER, more_page(1, 49, ""), EITHER, K::more_page},
        {"a pager's end", NO_PAGER, numbered(1, 5) + LESS_END, EITHER, K::pager_quit},
        {"--More-- on a line that names git", EITHER, more_page(1, 49, "(50%)"), NO_PAGER, K::none},
        {"(END) after a real pager", EITHER, numbered(1, 60) + LESS_END, NO_PAGER, K::none},
        {"a colon on a line that names man", EITHER, less_page(LESS_COLON), NO_PAGER, K::none},
        {"the server cannot tell: the line's pager", LESS, less_page(LESS_COLON), std::nullopt, K::less_rest},
        {"the server cannot tell: no pager on the line", NO_PAGER, less_page(LESS_COLON), std::nullopt, K::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        InputPacing input(true, c.line, start);
        input.judge_by_server();
        input.output(c.output, start);
        ASSERT_TRUE(input.needs_verdict());
        // Nothing is typed before the server has its say.
        EXPECT_EQ(input.next(start + std::chrono::milliseconds(1), false), K::none);
        input.verdict(c.verdict);
        EXPECT_FALSE(input.needs_verdict());
        EXPECT_EQ(input.next(start + std::chrono::milliseconds(2), false), c.key);
        // What gets no key gets end of input once quiet.
        if (c.key == K::none) {
            EXPECT_EQ(input.next(start + std::chrono::milliseconds(260), false), K::end_of_input);
        }
    }
}

// A verdict holds for the prompt it was given on: each new prompt is asked
// about again, no question goes while a key waits for its answer or for
// text that is no prompt, and a server that cannot tell is not asked again.
TEST(InputPacingTest, EachPromptIsJudgedOnceAndOnlyPromptsAreJudged) {
    const auto start = Clock::now();
    const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
    InputPacing input(true, NO_PAGER, start);
    input.judge_by_server();
    input.output(numbered(1, 60), at(0));
    EXPECT_FALSE(input.needs_verdict());
    input.output("\x1b[7m--More--(50%)\x1b[27m", at(1));
    ASSERT_TRUE(input.needs_verdict());
    input.verdict(EITHER);
    EXPECT_EQ(input.next(at(2), false), K::more_page);
    EXPECT_FALSE(input.needs_verdict());  // the key waits for its answer
    input.output(more_page(49, 98, "(99%)").substr(0, 40), at(3));
    EXPECT_FALSE(input.needs_verdict());
    input.output(more_page(49, 98, "(99%)").substr(40), at(4));
    ASSERT_TRUE(input.needs_verdict());  // the next prompt is asked about again
    input.verdict(NO_PAGER);
    EXPECT_EQ(input.next(at(5), false), K::none);
    // The end of input that a look-alike gets brings its next prompt.
    EXPECT_EQ(input.next(at(300), false), K::end_of_input);
    input.output("\r\n" + more_page(1, 49, ""), at(301));
    ASSERT_TRUE(input.needs_verdict());
    input.verdict(std::nullopt);
    EXPECT_EQ(input.next(at(302), false), K::none);
    input.output("\r\n" + more_page(1, 49, ""), at(303));
    EXPECT_FALSE(input.needs_verdict());  // the line decides from now on
    // Without a terminal, nothing is asked.
    InputPacing plain(false, NO_PAGER, start);
    plain.judge_by_server();
    plain.output(less_page(LESS_COLON), at(0));
    EXPECT_FALSE(plain.needs_verdict());
}

// Where nothing of the line reads the terminal after its pager, less's
// quit goes with its rest: its end then gets nothing, unless it still
// stands once the line has been quiet a while (the pager kept it), and is
// then quit as any end. Only less's page prompt gets it.
TEST(InputPacingTest, WhereThePagerEndsTheLineItsQuitGoesWithItsRest) {
    const struct {
        const char* name;
        std::vector<Op> ops;
    } cases[] = {
        {"less by name: its end gets nothing, then end of input as for any quiet command",
         {{0, less_page(LESS_COLON)},
          {1, "", K::less_rest_quit},
          {200, LESS_COUNT + numbered(50, 300) + LESS_END},
          {201, "", K::none},
          {300, QUIT_REPLY},
          {560, "", K::end_of_input}}},
        {"an end that stays: nothing, then one pass later its quit",
         {{0, less_page(LESS_COLON)},
          {1, "", K::less_rest_quit},
          {200, LESS_COUNT + numbered(50, 300) + LESS_END},
          {449, "", K::none},
          {451, "", K::none},
          {452, "", K::pager_quit},
          {460, QUIT_REPLY},
          {720, "", K::end_of_input}}},
        {"a page prompt again after it: the rest and a quit once more, then the rest alone",
         {{0, less_page(LESS_COLON)},
          {1, "", K::less_rest_quit},
          {200, LESS_COUNT + numbered(50, 300) + LESS_COLON},
          {201, "", K::less_rest_quit},
          {400, LESS_COUNT + numbered(301, 600) + LESS_COLON},
          {401, "", K::less_rest}}},
        {"more's page keeps its space", {{0, more_page(1, 49, "(16%)")}, {1, "", K::more_page}}},
        {"busybox's less keeps its space",
         {{0, bb_less_page(1, 49, bb_named("f300"))}, {1, "", K::more_page}}},
    };
    for (const auto& c : cases) play(true, EITHER, c.ops, c.name, true);
}

TEST(InputPacingTest, EachKeyTypesItsOwnBytes) {
    EXPECT_EQ(InputPacing::typed(K::end_of_input), "\x04");
    EXPECT_EQ(InputPacing::typed(K::pager_quit), "q");
    EXPECT_EQ(InputPacing::typed(K::more_page), " ");
    EXPECT_EQ(InputPacing::typed(K::less_rest), "999999j");
    // A count less takes as an int, which no text reaches before its quit.
    EXPECT_EQ(InputPacing::typed(K::less_rest_quit), "999999999jq");
    EXPECT_EQ(InputPacing::typed(K::less_next_file), ":n");
    EXPECT_EQ(InputPacing::typed(K::channel_eof), "");
    EXPECT_EQ(InputPacing::typed(K::none), "");
}

}  // namespace
}  // namespace quorvane::remote_link
