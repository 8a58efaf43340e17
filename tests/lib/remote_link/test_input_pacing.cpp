// What the reader types into a command: end of input on its schedule, and
// the keys that take a pager through its text, as steps at given times.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "input_pacing.hpp"

namespace quorvane::remote_link {
namespace {

using Clock = std::chrono::steady_clock;
using K = InputPacing::Key;
using P = InputPacing::Pager;

// One step of a timed script, in milliseconds from the start of the run. A step with output feeds
// that text and checks nothing, so its expected key and its held flag count only when output is
// empty.
struct Op {
    int at_ms;
    std::string output;  // empty: ask for the next key
    K expected = K::none;
    // Passed to next(). While it is true no key goes out, however long the silence: the sudo case
    // gets none at 1000 ms and end of input at 1001 ms, so the silence keeps counting meanwhile.
    bool held = false;
};

void play(bool terminal, const std::vector<Op>& ops, const char* name) {
    // Every time is computed from this one reading and handed in, so seconds of schedule are
    // checked without sleeping.
    const auto start = Clock::now();
    InputPacing input(terminal, start);
    for (const auto& op : ops) {
        const auto at = start + std::chrono::milliseconds(op.at_ms);
        if (!op.output.empty())
            input.output(op.output, at);
        else
            EXPECT_EQ(input.next(at, op.held), op.expected) << name << " at " << op.at_ms << " ms";
    }
}

TEST(InputPacingTest, KeysGoAfterSilenceOnTheirScheduleAndAPagerGetsItsKeys) {
    const std::string more_page = "1\r\n2\r\n\x1b[7m--More--(34%)\x1b[27m";
    // In the first case the pauses after a key grow: 540 ms suffices after the key at 260 (440
    // does not), then 1000, 2000 and 3000. Output restarts the count: the fifth question comes at
    // 1080, so 4070 (2990 ms later) is too early and 4090 (3010 ms) is not. A page key at 260 that
    // gets no answer is followed by end of input at 520, not by a second page key.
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
        {"a pager at its end is quit, twice at most",
         true,
         {{0, "line\r\n(END)"},
          {260, "", K::pager_quit},
          {300, "\a\r(END)"},
          {560, "", K::pager_quit},
          {600, "\a\r(END)"},
          {860, "", K::end_of_input}}},
        {"more is taken page by page, each key once it has answered the last",
         true,
         {{0, more_page},
          {260, "", K::more_page},
          {500, "", K::none},
          {510, "3\r\n4\r\n\x1b[7m--More--(67%)\x1b[27m"},
          {770, "", K::more_page},
          {800, "5\r\n\x1b[7m--More--\r\x1b[K(END)\x1b[27m"},
          {1060, "", K::pager_quit}}},
        {"less shows the rest at once, then quits",
         true,
         {{0, "a\r\nb\r\n:\x1b[K"},
          {200, "", K::none},
          {260, "", K::less_rest},
          {300, "c\r\n\x1b[7m(END)\x1b[27m\x1b[K"},
          {560, "", K::pager_quit}}},
        {"a page key left unanswered gets no more: end of input on its own pause",
         true,
         {{0, more_page},
          {260, "", K::more_page},
          {500, "", K::none},
          {520, "", K::end_of_input},
          {1030, "", K::end_of_input}}},
        {"held pagers too", true, {{0, more_page}, {300, "", K::none, true}, {301, "", K::more_page}}},
        {"without a terminal one channel EOF at once", false, {{0, "", K::channel_eof}, {5000, "", K::none}}},
    };
    // play() builds a new InputPacing for each case, so key counts and pauses do not carry over.
    for (const auto& c : cases) play(c.terminal, c.ops, c.name);
}

// A program that answers each end of input with a new question (a loop on
// read, a REPL that prints its prompt again) gets a bounded number: the
// quick ones, then one per long pause, sixteen in all.
TEST(InputPacingTest, AProgramThatLoopsOnEndOfInputGetsABoundedNumber) {
    const auto start = Clock::now();
    InputPacing input(true, start);
    std::vector<double> sent;  // seconds
    // Ten simulated minutes in steps of 10 ms. Sixteen keys need well under one of them, so the
    // rest of the time shows that no seventeenth follows.
    for (int ms = 0; ms < 10 * 60 * 1000; ms += 10) {
        const auto now = start + std::chrono::milliseconds(ms);
        if (input.next(now, false) != K::end_of_input) continue;
        sent.push_back(ms / 1000.0);
        // The answer lands between this poll and the next, so each end of input has been answered
        // before another can be considered.
        input.output("? ", now + std::chrono::milliseconds(5));
    }
    // Has to be an ASSERT: the lines below index into sent and would run past its end if too few
    // keys had gone out.
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(InputPacing::kEndOfInputLimit));
    EXPECT_LT(sent[InputPacing::kQuickEndOfInput - 1], 1.5) << "the quick ones come each after the short silence";
    // Starts at the first key after the quick ones, so the first gap measured is the one from the
    // last quick key to the first slow key.
    for (std::size_t i = InputPacing::kQuickEndOfInput; i < sent.size(); ++i)
        EXPECT_GE(sent[i] - sent[i - 1], InputPacing::kLongestPause) << i;
    // The size check above follows the constant wherever it goes; this one pins the number itself.
    EXPECT_EQ(InputPacing::kEndOfInputLimit, 16);
}

TEST(InputPacingTest, PagerPromptsAreKnownOnlyAtTheEndOfTheShownLine) {
    // What counts is the last line as the terminal would show it. In "--More--\r\x1b[K(END)" the
    // carriage return and the erase remove the first prompt, which leaves (END). After "(END)\r\n"
    // the shown line is empty, so the answer is none. A lone colon needs the erase sequence behind
    // it to count as less.
    const struct {
        const char* tail;
        P pager;
    } cases[] = {
        {"30\r\nf30 (END)", P::at_end},
        {"\x1b[7m(END)\x1b[27m\x1b[K", P::at_end},
        {"Manual page ls(1) line 1/213 (END) (press h for help or q to quit)", P::at_end},
        {"\x1b[7m--More--\r\x1b[K(END)\x1b[27m", P::at_end},  // more at the end of its text
        {"--More--(34%)", P::more_page},
        {"\x1b[7m--More--(34%)\x1b[27m", P::more_page},
        {"--More--", P::more_page},
        {"commit 12\r\n:\x1b[K", P::less_page},
        {"\x1b[7mf300\x1b[27m\x1b[K", P::less_page},  // less FILE's first prompt
        {"\x1b[7m Manual page ls(1) line 1 (press h for help or q to quit)\x1b[27m\x1b[K", P::less_page},
        {"commit 12\r\n:", P::none},  // not cleared: not less
        {"Enter a value:\x1b[K", P::none},
        {"\x1b[7mwarning\x1b[27m: disk nearly full\x1b[K", P::none},
        {"\x1b[K", P::none},
        {"the (END) of it\r\nmore", P::none},
        {"(END)\r\n", P::none},
        {"a --More-- b", P::none},
        {"", P::none},
    };
    for (const auto& c : cases) EXPECT_EQ(InputPacing::pager_shown(c.tail), c.pager) << c.tail;
}

// The channel's EOF is not a character, so it types nothing, just like none. In less, a number
// before j moves forward that many lines, so 999999j runs to the end of all but enormous texts.
TEST(InputPacingTest, EachKeyTypesItsOwnBytes) {
    EXPECT_EQ(InputPacing::typed(K::end_of_input), "\x04");
    EXPECT_EQ(InputPacing::typed(K::pager_quit), "q");
    EXPECT_EQ(InputPacing::typed(K::more_page), " ");
    EXPECT_EQ(InputPacing::typed(K::less_rest), "999999j");
    EXPECT_EQ(InputPacing::typed(K::channel_eof), "");
    EXPECT_EQ(InputPacing::typed(K::none), "");
}

}  // namespace
}  // namespace quorvane::remote_link
