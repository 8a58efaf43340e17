// The engine's error type, the prompt expression and the channel reader,
// against a scripted channel.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "quorvane/base/log.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvane/remote_link/channel_reader.hpp"
#include "quorvane/remote_link/errors.hpp"
#include "quorvane/remote_link/prompt_pattern.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "input_pacing.hpp"
#include "scripted_channel.hpp"
#include "session_support.hpp"
#include "sudo_answer.hpp"

namespace quorvane::remote_link {
namespace {

using testing::ScriptedChannel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// --- SSHError ------------------------------------------------------------------

TEST(SSHErrorTest, CodeDecidesTransientAndTextIsTheMessage) {
    // The last row is a code outside the known set: an unknown code must count as permanent, so
    // that nothing is retried on the strength of a code nobody has classified.
    const struct {
        const char* code;
        bool transient;
    } cases[] = {{"CONN_FAILED", true},  {"NOT_CONNECTED", true},    {"AUTH_FAILED", false}, {"HOSTKEY_MISMATCH", false},
                 {"EXEC_FAILED", false}, {"TIMEOUT", false},         {"TRANSFER_FAILED", false}, {"SOMETHING_ELSE", false}};
    for (const auto& c : cases) {
        SSHError e(c.code, "Bad key");
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.transient(), c.transient) << c.code;
        // what() returns a C string, so it needs the comparison by content; EXPECT_EQ on two
        // character pointers would compare addresses.
        EXPECT_STREQ(e.what(), "Bad key");
    }
}

// Single quotes are the rule. Text that holds a single quote is put in double quotes instead of
// being escaped, and a newline is written as backslash and n, so the representation stays on one
// line.
TEST(SSHErrorTest, RepresentationQuotesLikeTheMessagesDo) {
    EXPECT_EQ(SSHError("AUTH_FAILED", "Bad key").repr(), "SSHError(code='AUTH_FAILED', message='Bad key')");
    EXPECT_EQ(SSHError("TIMEOUT", "").repr(), "SSHError(code='TIMEOUT', message='')");
    EXPECT_EQ(SSHError("X", "it's").repr(), "SSHError(code='X', message=\"it's\")");
    EXPECT_EQ(SSHError("X", "a\nb").repr(), "SSHError(code='X', message='a\\nb')");
    EXPECT_EQ(SSHError("X", "").what(), std::string());
}

// --- Prompt expression -----------------------------------------------------------

TEST(PromptPatternTest, DefaultIsSudosOwnPromptAndMustEndTheOutput) {
    // A profile that learned the earlier default reads it as today's.
    for (const std::string& source : {std::string(), std::string(protocol::EARLIER_DEFAULT_SUDO_PROMPT_PATTERN)}) {
        // Both the empty source and the earlier default are replaced while compiling, so source()
        // returns today's expression and not the text passed in. Code that stores source()
        // therefore stores the current default.
        const auto p = PromptPattern::compile(source);
        EXPECT_EQ(p->source(), std::string(protocol::DEFAULT_SUDO_PROMPT_PATTERN));
        // Blanks and tabs after the colon are allowed and case is ignored, but a line end after
        // the prompt rules it out: sudo waits on the prompt's own line, so text that has moved on
        // is no longer a question.
        const struct {
            const char* text;
            bool answered;
        } cases[] = {
            {"[sudo] password for bob: ", true},
            {"motd\r\n[sudo] password for bob:", true},
            {"[SUDO] PASSWORD FOR BOB: \t", true},
            {"Password:", false},
            {"bob@10.0.0.5's password: ", false},
            {"Enter password: ", false},
            {"[sudo] password for bob: \r\n", false},
            {"sudo: a password is required\r\n", false},
            {"no prompt here", false},
            {"", false},
        };
        for (const auto& c : cases) EXPECT_EQ(p->matches_at_end(c.text), c.answered) << c.text;
    }
}

TEST(PromptPatternTest, LaterMatchThatEndsTheTextCounts) {
    // The first match here, "password:" at the start, is followed by more text, and "pass:"
    // further on ends it. A search that gave up after its first match would miss the prompt.
    const auto p = PromptPattern::compile("pass(word)?:");
    EXPECT_TRUE(p->matches_at_end("password: wrong\r\npass: "));
    // The two-byte character in front of the match checks that text outside ASCII does not disturb
    // the search.
    EXPECT_TRUE(p->matches_at_end("é password:"));
}

TEST(PromptPatternTest, InvalidExpressionIsAnInvalidArgument) {
    EXPECT_THROW(PromptPattern::compile("([unclosed"), InvalidArgument);
}

// --- Channel reader -----------------------------------------------------------------

struct ReaderProbe {
    // Read through the context's callback while a command runs, so a test can set it to false
    // between two pulls to play a lost transport.
    std::atomic<bool> alive{true};
    // An empty source compiles to the default sudo prompt, which is what the prompts in the tests
    // below are written for.
    std::shared_ptr<const PromptPattern> prompt = PromptPattern::compile("");
    // One entry for each prompt the reader reports as answered, which lets the tests count answers
    // apart from what was sent.
    std::vector<std::string> learned;
    // The log tests filter their captured messages by this same name.
    Logger log{"quorvane.ssh"};

    // The callbacks capture this and the log goes in as a bare pointer, so the probe must outlive
    // the generator that uses the context. Declare the probe first: locals are destroyed in
    // reverse order.
    ReaderContext context() {
        ReaderContext c;
        c.transport_alive = [this] { return alive.load(); };
        c.prompt = [this] { return prompt; };
        c.learn = [this](const std::string& p) { learned.push_back(p); };
        c.log = &log;
        return c;
    }
};

// Pulls until the generator ends. If the reader throws, the events gathered so far are lost with
// the local vector, so a test that needs them after an error has to loop by itself.
std::vector<Json> run_all(Generator<SessionEvent> gen) {
    std::vector<Json> events;
    for (auto& e : gen) events.push_back(e);
    return events;
}

// The reader's events as a realtime caller sees them, or collected into one "result".
Generator<SessionEvent> in_mode(bool realtime, Generator<SessionEvent> events) {
    // Just one branch of the conditional runs, so the generator is moved from once although the
    // line names it twice.
    return realtime ? std::move(events) : collect_output(std::move(events));
}

// The type is tested first because the final event has no stream key; the short circuit keeps the
// lookup away from it.
std::string joined(const std::vector<Json>& events, const std::string& stream) {
    std::string text;
    for (const auto& e : events)
        if (e["type"] == "output" && e["stream"] == stream) text += e["data"].get<std::string>();
    return text;
}

// What is ready is read by the chunk (prompts are searched per read) and
// sent as one event up to the piece limit, whole and in order, also when
// multi-byte characters straddle the reads.
TEST(ChannelReaderTest, ReadyOutputGoesAsFewLargeEventsReadByTheChunk) {
    // One round is 1 + 2 + 3 + 4 + 2 = 12 bytes, so the loop stops at exactly 300000. Characters
    // of every UTF-8 length occur, which makes it likely that a cut lands inside one.
    std::string multibyte;
    while (multibyte.size() < 300000) multibyte += "a\u00e9\u20ac\U0001F600\r\n";
    const struct {
        const char* what;
        std::string text;
        // Output events alone; the final done event comes on top, hence the + 1 in the size check.
        std::size_t events;
    } cases[] = {
        {"under a chunk", std::string(100, 'x'), 1},
        {"several chunks", std::string(10000, 'x'), 1},
        {"over the piece limit", std::string(OUTPUT_PIECE_LIMIT * 2 + 5, 'y'), 3},
        {"multi-byte over chunks and pieces", multibyte, 2},
    };
    for (const auto& c : cases) {
        ReaderProbe probe;
        // Every step is due at 0 ms, so the whole text is ready at the first read and the number
        // of events depends on the limits, not on timing.
        auto ch = std::make_shared<ScriptedChannel>(
            std::vector{ScriptedChannel::out(0, c.text), ScriptedChannel::exit(0, 0), ScriptedChannel::close_(0)});
        const auto events = run_all(read_channel(ch, {}, probe.context()));
        // Has to stop the test when it fails, since the loop below indexes events by the expected
        // count.
        ASSERT_EQ(events.size(), c.events + 1) << c.what;
        EXPECT_EQ(joined(events, "stdout"), c.text) << c.what;
        // A UTF-8 character has at most four bytes, so completing one that straddles the cut adds
        // no more than three. That is the slack allowed over the piece limit.
        for (std::size_t i = 0; i < c.events; ++i)
            EXPECT_LE(events[i]["data"].get<std::string>().size(), OUTPUT_PIECE_LIMIT + 3) << c.what;
        // Comparing the whole object also shows that no further key, such as replaced_bytes, was
        // added for valid text.
        EXPECT_EQ(events.back(), (Json{{"type", "done"}, {"exit_code", 0}})) << c.what;
        // Checks the reads and not the events: a large event must be put together from reads of at
        // most one chunk, because the prompt is searched for after each read.
        for (const auto& piece : ch->out_reads()) EXPECT_LE(piece.size(), READ_CHUNK) << c.what;
        // At least once, since closing a channel repeatedly is allowed.
        EXPECT_GE(ch->closes(), 1);
    }
}

// A line of an interactive command goes as soon as the channel has nothing
// more: the reader never waits for more output to fill a piece.
TEST(ChannelReaderTest, AnInteractiveLineGoesBeforeTheCommandSaysMore) {
    ReaderProbe probe;
    // The second line is due after ten minutes. A reader that waited to fill its piece would hang
    // here, so a prompt return of the first event is the proof.
    auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, "first\r\n"),
                                                            ScriptedChannel::out(600000, "second\r\n"),
                                                            ScriptedChannel::exit(600000, 0)});
    // The generator is left unfinished on purpose; the test needs no more than its first event.
    auto gen = read_channel(ch, {}, probe.context());
    const auto first = gen.next();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["data"], "first\r\n");
}

TEST(ChannelReaderTest, SilentCommandGivesOneFinalEventInEitherMode) {
    // A command without output still has to report its exit status. Collected, the streams are
    // there as empty strings, so a caller need not test for missing keys.
    for (bool realtime : {true, false}) {
        ReaderProbe probe;
        auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::exit(0, 3), ScriptedChannel::close_(0)});
        const auto events = run_all(in_mode(realtime, read_channel(ch, {}, probe.context())));
        ASSERT_EQ(events.size(), 1u);
        if (realtime)
            EXPECT_EQ(events[0], (Json{{"type", "done"}, {"exit_code", 3}}));
        else
            EXPECT_EQ(events[0], (Json{{"type", "result"}, {"stdout", ""}, {"stderr", ""}, {"exit_code", 3}}));
    }
}

TEST(ChannelReaderTest, CollectsBothStreamsWithoutRealtime) {
    ReaderProbe probe;
    // The output alternates between the streams in time. The collected result keeps the order
    // within each stream, "ab" and "E1E2", but not the order between them.
    auto ch = std::make_shared<ScriptedChannel>(std::vector{
        ScriptedChannel::out(0, "a"), ScriptedChannel::err(0, "E1"), ScriptedChannel::out(20, "b"),
        ScriptedChannel::err(20, "E2"), ScriptedChannel::exit(30, 7), ScriptedChannel::close_(30)});
    const auto events = run_all(collect_output(read_channel(ch, {}, probe.context())));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Json{{"type", "result"}, {"stdout", "ab"}, {"stderr", "E1E2"}, {"exit_code", 7}}));
}

TEST(ChannelReaderTest, AfterTheExitStatusStdoutComesBeforeStderrAndLateOutputIsKept) {
    ReaderProbe probe;
    // The exit status arrives first; output and EOF follow it.
    auto ch = std::make_shared<ScriptedChannel>(std::vector{
        ScriptedChannel::exit(0, 0), ScriptedChannel::err(0, "e"), ScriptedChannel::out(0, "o"),
        ScriptedChannel::out(50, "late"), ScriptedChannel::eof(60), ScriptedChannel::close_(70)});
    // The status arrives at 0 ms, yet reading goes on to the end of the channel. Of what is ready
    // at once, stdout goes first although stderr was scripted first, then the output of 50 ms, and
    // the done event comes last with the status kept from the start.
    const auto events = run_all(read_channel(ch, {}, probe.context()));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]["data"], "o");
    EXPECT_EQ(events[1]["data"], "e");
    EXPECT_EQ(events[2]["data"], "late");
    EXPECT_EQ(events[3]["exit_code"], 0);
}

TEST(ChannelReaderTest, ChannelClosedWithoutExitStatusEndsWithMinusOne) {
    ReaderProbe probe;
    // No exit step at all: the close at 10 ms is the only sign that the command is over, and -1
    // stands for the missing status.
    auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, "x"), ScriptedChannel::close_(10)});
    const auto start = Clock::now();
    const auto events = run_all(read_channel(ch, {}, probe.context()));
    // The bound shows that the reader ends on the close itself instead of waiting long for a
    // status that cannot come.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], (Json{{"type", "done"}, {"exit_code", -1}}));
}

TEST(ChannelReaderTest, Utf8SplitAcrossReadsComesOutWhole) {
    // The text has 1 + 2 + 3 + 4 + 1 = 11 bytes, so the loop tries ten cuts, those between
    // characters as well as those inside each multi-byte one.
    const std::string text = "aé€😀z";
    // Every split point of the text into two reads.
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
        ReaderProbe probe;
        // With cut 2 the first part is "a" and the first byte of é. That byte has to be held back
        // until the second part arrives 30 ms later, or both halves would come out as replacement
        // characters.
        auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, text.substr(0, cut)),
                                                                ScriptedChannel::out(30, text.substr(cut)),
                                                                ScriptedChannel::exit(40, 0), ScriptedChannel::close_(40)});
        const auto events = run_all(read_channel(ch, {}, probe.context()));
        EXPECT_EQ(joined(events, "stdout"), text) << "cut at " << cut;
        for (const auto& e : events) {
            if (e["type"] == "output") {
                // Bytes that are held back must not show up as an output event without text.
                EXPECT_FALSE(e["data"].get<std::string>().empty());
            }
        }
    }
}

TEST(ChannelReaderTest, InvalidUtf8BecomesReplacementCharacters) {
    // The literals are split before "b" because a hexadecimal escape takes every hex digit that
    // follows: "\xffb" would be read as a single, too large character. In the last row two bytes
    // of one unfinished character give one replacement, not two.
    const struct {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},  // cut off at the end of the output
        {"\xE2\x82", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        ReaderProbe probe;
        auto ch = std::make_shared<ScriptedChannel>(
            std::vector{ScriptedChannel::out(0, c.bytes), ScriptedChannel::exit(0, 0), ScriptedChannel::close_(0)});
        const auto events = run_all(collect_output(read_channel(ch, {}, probe.context())));
        EXPECT_EQ(events.back()["stdout"], c.expected);
    }
}

TEST(ChannelReaderTest, TimeoutZeroEndsAtOnceAndClosesTheChannel) {
    ReaderProbe probe;
    auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, "never read")});
    // The call itself succeeds even with a limit of zero; the time-out is raised by the first
    // pull, which is why only next() is inside the try block.
    auto gen = read_channel(ch, {.timeout = 0}, probe.context());
    try {
        gen.next();
        // Reached when next() returns instead of throwing; without it the test would pass silently
        // in that case.
        FAIL() << "expected a time-out";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code(), "TIMEOUT");
        // The message gives the limit in whole seconds, as passed in.
        EXPECT_STREQ(e.what(), "Command timed out after 0 second(s).");
    }
    EXPECT_GE(ch->closes(), 1);
}

TEST(ChannelReaderTest, TimeoutCountsTheCallersTimeBetweenPulls) {
    ReaderProbe probe;
    // The second output is due at 1500 ms, after the limit of one second, so the second pull can
    // end only by the time-out.
    auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, "tick"), ScriptedChannel::out(1500, "late")});
    auto gen = read_channel(ch, {.timeout = 1}, probe.context());
    ASSERT_EQ(gen.next().value()["data"], "tick");
    const auto start = Clock::now();
    EXPECT_THROW(gen.next(), SSHError);
    // The bound of 1300 ms lies between the limit and the late output, which tells an end by the
    // clock from one caused by new data.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1300));
}

TEST(ChannelReaderTest, LostTransportEndsWithNotConnectedAndKeepsEarlierOutput) {
    ReaderProbe probe;
    // The script has neither an exit nor a close, so after the first event the channel is simply
    // silent and the transport check is what has to end the command.
    auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, "before")});
    auto gen = read_channel(ch, {}, probe.context());
    ASSERT_EQ(gen.next().value()["data"], "before");
    // Changed between two pulls, when the first event has already been handed out; output
    // delivered before the loss stays with the caller.
    probe.alive = false;
    const auto start = Clock::now();
    try {
        gen.next();
        FAIL() << "expected NOT_CONNECTED";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code(), "NOT_CONNECTED");
        EXPECT_STREQ(e.what(), "SSH transport died during command execution.");
    }
    // The reader has to look at the transport while it waits, not just when data arrives.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_GE(ch->closes(), 1);
}

TEST(ChannelReaderTest, AbandoningAtAnOutputEventClosesTheChannel) {
    ReaderProbe probe;
    auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, "first")});
    {
        // The inner block ends the generator's life while it is paused at an output event. Its
        // destruction must close the channel, for the caller will not pull again; until then the
        // channel has to stay open.
        auto gen = read_channel(ch, {}, probe.context());
        ASSERT_TRUE(gen.next());
        EXPECT_EQ(ch->closes(), 0);
    }
    EXPECT_GE(ch->closes(), 1);
}

TEST(ChannelReaderTest, ACallerThatHasGoneEndsASilentCommandAndClosesItsChannel) {
    ReaderProbe probe;
    // Declared before the generator, whose options hold a lambda that refers to it.
    std::atomic<bool> gone{false};
    // Output, then silence: nothing more comes and the command never exits.
    auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, "tail line")});
    // The transport stays alive and no time-out is given here, so the caller's absence is the
    // condition that ends the silent command. The reader has to ask for it while waiting, because
    // no output will wake it.
    auto gen = read_channel(ch, {.abandoned = [&] { return gone.load(); }}, probe.context());
    ASSERT_EQ(gen.next().value()["data"], "tail line");
    gone = true;
    EXPECT_THROW(gen.next(), CommandAbandoned);
    EXPECT_GE(ch->closes(), 1);
}

// --- The sudo phase ----------------------------------------------------------

// One command's standard output fed to the sudo phase at its times, ticks
// between; what went out and what the phase concluded.
TEST(SudoAnswerTest, AnswersOnlySudosPromptInItsPhaseAndJudgesTheReply) {
    const std::string prompt = "[sudo] password for bob: ";
    struct Step {
        int at_ms;
        std::string out;  // empty: a tick
    };
    using V = SudoAnswer::Verdict;
    // A refusal is judged by what surrounds sudo's words. "Sorry, try again." followed by the
    // prompt or by silence means refused, but followed by "1" and "2" it is the program's own
    // output and means passed. Likewise "3 incorrect password attempts" counts only with "sudo: "
    // in front. Any line before the prompt means no answer at all.
    const struct {
        const char* name;
        bool is_sudo;
        // Without a value there is no password, and an empty string is treated the same way: both
        // rows expect no answer and the verdict no_password.
        std::optional<std::string> password;
        std::vector<Step> steps;
        // How often feed() asked for the password to be sent. No row expects more than one, even
        // where sudo asks again.
        int answers;
        V verdict;
    } cases[] = {
        {"answered, then the program's output", true, "pw", {{0, prompt}, {10, "\r\n"}, {20, "0\r\n"}}, 1, V::passed},
        {"prompt split over two reads", true, "pw", {{0, "[sudo] pass"}, {30, "word for bob: "}, {40, "\r\nroot\r\n"}}, 1,
         V::passed},
        {"the lecture before the prompt", true, "pw",
         {{0,
           "\r\nWe trust you have received the usual lecture from the local System\r\nAdministrator. It usually boils "
           "down to these three things:\r\n\r\n    #1) Respect the privacy of others.\r\n    #2) Think before you "
           "type.\r\n    #3) With great power comes great responsibility.\r\n\r\n"},
          {20, prompt},
          {30, "\r\n0\r\n"}},
         1,
         V::passed},
        {"a silent program after the answer", true, "pw", {{0, prompt}, {10, "\r\n"}, {1600, ""}, {9000, "0\r\n"}}, 1,
         V::passed},
        {"a refusal after sudo's delay", true, "pw",
         {{0, prompt}, {10, "\r\n"}, {1600, ""}, {2500, "sudo: 1 incorrect password attempt\r\n"}}, 1, V::refused},
        {"NOPASSWD: the program's own prompt later", true, "pw", {{0, "root\r\n"}, {400, ""}, {500, prompt}}, 0,
         V::passed},
        {"NOPASSWD: the program's line and its prompt at once", true, "pw", {{0, "started\r\n" + prompt}}, 0,
         V::passed},
        {"NOPASSWD: the program's prompt after a carriage return", true, "pw", {{0, "Loading...\r" + prompt}}, 0,
         V::passed},
        {"a start-up file's line before sudo's prompt", true, "pw", {{0, "Welcome\r\n"}, {20, prompt}}, 0,
         V::passed},
        {"no prompt in time, then one", true, "pw", {{1600, ""}, {1700, prompt}}, 0, V::passed},
        {"a prompt sudo does not show", true, "pw", {{0, "[sudo] Passwort f\u00fcr bob: "}, {400, ""}}, 0, V::passed},
        {"wrong: sudo asks again", true, "pw", {{0, prompt}, {30, "\r\nSorry, try again.\r\n" + prompt}}, 1,
         V::refused},
        {"wrong: sudo asks again a read later", true, "pw",
         {{0, prompt}, {30, "\r\nSorry, try again.\r\n"}, {40, ""}, {50, prompt}}, 1, V::refused},
        {"wrong: sudo asks again and reads the end of input sent meanwhile", true, "pw",
         {{0, prompt},
          {10, "\r\n"},
          {1600, ""},
          {2500, "Sorry, try again.\r\n" + prompt + "\r\nsudo: no password was provided\r\n"}},
         1, V::refused},
        {"wrong: sudo's last try", true, "pw", {{0, prompt}, {30, "\r\nsudo: 3 incorrect password attempts\r\n"}}, 1,
         V::refused},
        {"sudo's retry words and nothing after them", true, "pw", {{0, prompt}, {30, "\r\nSorry, try again.\r\n"}, {400, ""}},
         1, V::refused},
        {"the program prints sudo's words", true, "pw",
         {{0, prompt}, {30, "\r\n3 incorrect password attempts\r\n1\r\n"}, {40, "Sorry, try again.\r\n"}}, 1, V::passed},
        {"the program's first line is sudo's retry words", true, "pw",
         {{0, prompt}, {30, "\r\nSorry, try again.\r\n1\r\n2\r\n"}}, 1, V::passed},
        {"no password: sudo gives up", true, std::nullopt,
         {{0, prompt}, {300, "\r\nsudo: no password was provided\r\n"}}, 0, V::no_password},
        {"an empty password is none", true, "", {{0, prompt}, {300, "\r\nsudo: no password was provided\r\n"}}, 0,
         V::no_password},
        {"a sudo later in the command gives up", false, "pw",
         {{0, "started\r\n"}, {400, ""}, {500, prompt}, {800, "\r\nsudo: no password was provided\r\n"}}, 0,
         V::no_password},
        {"not a sudo command", false, "pw", {{0, prompt}, {300, "done\r\n"}}, 0, V::passed},
    };
    for (const auto& c : cases) {
        const auto pattern = PromptPattern::compile("");
        const auto start = Clock::now();
        // Handed over by move below, so the expected answer is built from the table's own copy.
        std::optional<SecretString> password;
        if (c.password) password = SecretString(*c.password);
        SudoAnswer sudo(c.is_sudo, std::move(password), start);
        int answers = 0;
        for (const auto& step : c.steps) {
            const auto at = start + std::chrono::milliseconds(step.at_ms);
            // An empty step skips feed() and goes straight to the tick, which is how time passes
            // without output. The true says that the command still reads its input.
            if (!step.out.empty() && sudo.feed(step.out, *pattern, true, at)) {
                ++answers;
                // The newline is part of the answer: it plays the Enter key that ends the line
                // sudo is reading.
                EXPECT_EQ(sudo.answer().view(), *c.password + "\n") << c.name;
            }
            // Follows every step, fed or not, since some conclusions depend on time alone, such as
            // the retry words at 30 ms with nothing after them by 400 ms.
            sudo.tick(*pattern, at);
        }
        EXPECT_EQ(answers, c.answers) << c.name;
        EXPECT_EQ(sudo.verdict(), c.verdict) << c.name;
        // Once a case has run its course the command's input must be free again, whatever the
        // verdict; input held for good would leave a program that reads to end of input waiting.
        EXPECT_FALSE(sudo.holds_input()) << c.name;
    }
}

TEST(SudoAnswerTest, InputIsHeldOnlyWhileAnAnswerableSudoMayStillAsk) {
    const auto pattern = PromptPattern::compile("");
    const auto start = Clock::now();
    SudoAnswer with(true, SecretString("pw"), start);
    // Held from the start, before any output: an end of input sent now would wait in the terminal
    // and be taken as sudo's answer.
    EXPECT_TRUE(with.holds_input());
    ASSERT_TRUE(with.feed("[sudo] password for bob: ", *pattern, true, start));
    EXPECT_TRUE(with.holds_input()) << "until the program shows output";
    // The line end alone could be sudo's echo after the password; the word after it shows that the
    // program is running, and so the hold ends.
    with.feed("\r\nroot\r\n", *pattern, true, start + 10ms);
    EXPECT_FALSE(with.holds_input());

    SudoAnswer silent(true, SecretString("pw"), start);
    ASSERT_TRUE(silent.feed("[sudo] password for bob: ", *pattern, true, start));
    // The hold on a silent program ends between 1400 and 1600 ms after the answer. The verdict
    // stays open longer than the hold, so a refusal that sudo delays is still recognised.
    silent.tick(*pattern, start + 1400ms);
    EXPECT_TRUE(silent.holds_input());
    silent.tick(*pattern, start + 1600ms);
    EXPECT_FALSE(silent.holds_input()) << "a silent program gets its end of input";
    EXPECT_EQ(silent.verdict(), SudoAnswer::Verdict::pending) << "sudo's reply may still come";

    SudoAnswer after_exit(true, SecretString("pw"), start);
    // The false marks a command that has already exited, so the same prompt that was answered
    // above gets no password.
    EXPECT_FALSE(after_exit.feed("[sudo] password for bob: ", *pattern, false, start)) << "nothing reads it any more";
    // A hold makes sense only when an answer is possible. It takes both a sudo command and a
    // non-empty password; each of these three objects lacks one of them.
    EXPECT_FALSE(SudoAnswer(true, std::nullopt, start).holds_input());
    EXPECT_FALSE(SudoAnswer(true, SecretString(""), start).holds_input());
    EXPECT_FALSE(SudoAnswer(false, SecretString("pw"), start).holds_input());
}

// --- The reader with a sudo prompt ----------------------------------------------

constexpr const char* kEndOfInput = "\x04";

// What went to the command's input other than end-of-input characters.
std::vector<std::string> answers(const std::vector<std::string>& sent) {
    std::vector<std::string> kept;
    // Compares a std::string with a C string, so it goes by content. How many end-of-input
    // characters go out depends on timing, and leaving them out keeps the expected lists exact.
    for (const auto& s : sent)
        if (s != kEndOfInput) kept.push_back(s);
    return kept;
}

// One scripted command run through the whole reader, where the sudo table above feeds the phase
// directly.
struct PromptCase {
    const char* name;
    bool is_sudo;
    std::optional<std::string> password;
    std::vector<ScriptedChannel::Step> steps;
    // Each with its newline. The length of the list is also the expected number of learned
    // prompts.
    std::vector<std::string> expected_answers;
    const char* expected_error;  // nullptr: the command ends by itself
};

TEST(ChannelReaderTest, SudoPromptTable) {
    using S = ScriptedChannel;
    // Compared with what() letter for letter, as is the text below, so a change of wording in the
    // reader has to be made here too.
    constexpr const char* kNone = "sudo asked for a password and none could be given";
    constexpr const char* kRefused = "the sudo password was refused";
    // Sent on stdout in most rows. The row that sends it on stderr expects no answer, as does the
    // one where it arrives after the exit status.
    const std::string prompt = "[sudo] password for bob: ";
    // A refusal ends the command long before these exits.
    const std::vector<PromptCase> cases = {
        {"prompt answered once", true, "pw", {S::out(0, prompt), S::exit(40, 0), S::close_(40)}, {"pw\n"}, nullptr},
        {"prompt split over two reads", true, "pw",
         {S::out(0, "[sudo] pass"), S::out(30, "word for bob: "), S::exit(60, 0), S::close_(60)}, {"pw\n"}, nullptr},
        {"wrong password", true, "pw",
         {S::out(0, prompt), S::out(30, "\r\nSorry, try again.\r\n" + prompt), S::exit(3000, 1), S::close_(3000)},
         {"pw\n"}, kRefused},
        {"wrong password where sudo allows one try", true, "pw",
         {S::out(0, prompt), S::out(30, "\r\nsudo: 1 incorrect password attempt\r\n"), S::exit(40, 1), S::close_(40)},
         {"pw\n"}, kRefused},
        {"sudo's last words after its exit status", true, "pw",
         {S::out(0, prompt), S::exit(30, 1), S::out(35, "\r\nsudo: 1 incorrect password attempt\r\n"), S::close_(40)},
         {"pw\n"}, kRefused},
        {"sudo's words printed by the program", true, "pw",
         {S::out(0, prompt), S::out(30, "\r\n3 incorrect password attempts\r\n1\r\n"), S::out(40, "Sorry, try again.\r\n"),
          S::exit(50, 0), S::close_(50)},
         {"pw\n"}, nullptr},
        {"no password: sudo gives up on end of input", true, std::nullopt,
         {S::out(0, prompt), S::out(300, "\r\nsudo: no password was provided\r\n"), S::exit(310, 1), S::close_(310)}, {},
         kNone},
        {"an empty password is none", true, "",
         {S::out(0, prompt), S::out(300, "\r\nsudo: no password was provided\r\n"), S::exit(310, 1), S::close_(310)}, {},
         kNone},
        {"a start-up file's text, then sudo's prompt", true, "pw",
         {S::out(0, "Welcome\r\n"), S::out(20, prompt), S::out(300, "\r\nsudo: no password was provided\r\n"),
          S::exit(310, 1), S::close_(310)},
         {},
         "sudo asked for a password after the command had printed other text (a shell start-up file that prints?), "
         "and the password goes only to a prompt that comes first"},
        {"sudo's words without a prompt before them", true, std::nullopt,
         {S::out(0, "Dec 13 host sudo: no password was provided\r\n"), S::exit(10, 0), S::close_(10)}, {}, nullptr},
        {"NOPASSWD, then the program shows a prompt", true, "pw",
         {S::out(0, "root\r\n"), S::out(600, prompt), S::exit(700, 0), S::close_(700)}, {}, nullptr},
        {"a prompt look-alike followed by more work", false, "pw",
         {S::out(0, "Password: "), S::out(1000, "after\r\n"), S::exit(1010, 0), S::close_(1010)}, {}, nullptr},
        {"prompt text in the middle of output", true, "pw",
         {S::out(0, "[sudo] password for bob: is printed here\r\n"), S::exit(30, 0), S::close_(30)}, {}, nullptr},
        {"prompt on stderr", true, "pw", {S::err(0, prompt), S::exit(30, 0), S::close_(30)}, {}, nullptr},
        {"not a sudo command", false, "pw", {S::out(0, prompt), S::exit(300, 0), S::close_(300)}, {}, nullptr},
        {"prompt only after the exit status", true, "pw", {S::exit(0, 1), S::out(10, prompt), S::close_(20)}, {}, nullptr},
    };
    for (const auto& c : cases) {
        // A new probe for every row, since learned would otherwise add up across the table.
        ReaderProbe probe;
        auto ch = std::make_shared<ScriptedChannel>(c.steps);
        std::vector<Json> events;
        std::optional<std::string> error;
        const auto start = Clock::now();
        std::optional<SecretString> password;
        if (c.password) password = SecretString(*c.password);
        try {
            // The generator is a temporary of the range-for and lives until the loop is left, by
            // its end or by an exception. Events that came before an error stay in the vector
            // outside the try block.
            for (auto& e : read_channel(ch, {.timeout = 10, .is_sudo = c.is_sudo, .sudo_password = std::move(password)},
                                        probe.context()))
                events.push_back(e);
        } catch (const SSHError& e) {
            EXPECT_EQ(e.code(), "EXEC_FAILED") << c.name;
            error = e.what();
        }
        EXPECT_EQ(answers(ch->sent()), c.expected_answers) << c.name;
        // A prompt is learned exactly when it has been answered; one that was only seen, or that
        // got no password, must not be stored.
        EXPECT_EQ(probe.learned.size(), c.expected_answers.size()) << c.name;
        if (c.expected_error) {
            EXPECT_EQ(error.value_or("(no error)"), c.expected_error) << c.name;
            // In the wrong-password row the command itself would exit at 3000 ms, so staying under
            // 2500 ms shows that the reader ended it on the refusal and did not wait for the exit.
            EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500)) << c.name << ": not ended at once";
            EXPECT_GE(ch->closes(), 1) << c.name;
            // The checks below are for commands that end by themselves; after an error the output
            // may be incomplete.
            continue;
        }
        // The dereference is evaluated only when the check fails, which is when error holds a
        // value.
        EXPECT_FALSE(error) << c.name << ": " << *error;
        // The prompt stays in the output.
        std::string all_out;
        // The expected output is put together from the script, so it contains the prompt too:
        // answering a prompt must not remove it from what the caller sees.
        for (const auto& step : c.steps)
            if (step.kind == ScriptedChannel::Kind::out) all_out += step.data;
        EXPECT_EQ(joined(events, "stdout"), all_out) << c.name;
    }
}

TEST(ChannelReaderTest, PasswordGoesOutAfterTheReadThatCompletesThePrompt) {
    ReaderProbe probe;
    auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, "[sudo] pass"),
                                                            ScriptedChannel::out(30, "word for bob: "),
                                                            ScriptedChannel::exit(60, 0), ScriptedChannel::close_(60)});
    // The events do not matter here; the generator is run to its end so that the channel's records
    // are complete.
    run_all(read_channel(ch, {.timeout = 5, .is_sudo = true, .sudo_password = SecretString("pw")}, probe.context()));
    ASSERT_EQ(answers(ch->sent()), std::vector<std::string>{"pw\n"});
    // However the two pieces were read (apart or together), the answer
    // followed the read that held the prompt's end, and no earlier one.
    const auto reads = ch->out_reads();
    // Adds up the reads until the prompt's end has been seen. If the two pieces were read apart,
    // completing is 2, if together it is 1, and the password must have gone out after exactly that
    // many reads.
    std::string seen;
    std::size_t completing = 0;
    while (completing < reads.size() && seen.find("for bob: ") == std::string::npos) seen += reads[completing++];
    EXPECT_EQ(ch->sent_after_reads().front(), completing);
    // What is learned is the expression that matched, not the prompt's text, which holds a user
    // name.
    EXPECT_EQ(probe.learned, std::vector<std::string>{std::string(protocol::DEFAULT_SUDO_PROMPT_PATTERN)});
}

TEST(ChannelReaderTest, EndOfInputWaitsForSilenceAndIsBounded) {
    ReaderProbe probe;
    // Nobody answers the question and the exit comes after 3 seconds. On the schedule of the
    // pacing tests, with keys by 0.26, 0.8 and 1.8 seconds, about three ends of input fit in.
    auto ch = std::make_shared<ScriptedChannel>(
        std::vector{ScriptedChannel::out(0, "first? "), ScriptedChannel::exit(3000, 0), ScriptedChannel::close_(3000)});
    run_all(read_channel(ch, {.timeout = 10}, probe.context()));
    const auto sent = ch->sent();
    // front() on an empty record would be undefined, so the test must stop here if nothing went
    // out.
    ASSERT_FALSE(sent.empty());
    for (const auto& s : sent) EXPECT_EQ(s, kEndOfInput);
    // A character typed before anybody reads would wait in the terminal.
    EXPECT_GE(ch->sent_after_reads().front(), 1u) << "the first goes out once the command has shown output";
    EXPECT_LE(sent.size(), static_cast<std::size_t>(InputPacing::kEndOfInputLimit));
}

TEST(ChannelReaderTest, SudoCommandGetsNoEndOfInputBeforeItsPromptIsAnswered) {
    // sudo would read a pending one as an empty answer and fail, and the
    // password would go to whatever reads next.
    ReaderProbe probe;
    // The prompt comes after 900 ms, far longer than the short silence after which an end of input
    // would normally go. Only the hold keeps that character from going out ahead of the password.
    auto ch = std::make_shared<ScriptedChannel>(std::vector{
        ScriptedChannel::out(900, "[sudo] password for bob: "), ScriptedChannel::out(950, "\r\n"),
        ScriptedChannel::out(1000, "0\r\n"), ScriptedChannel::exit(1700, 0), ScriptedChannel::close_(1700)});
    run_all(read_channel(ch, {.timeout = 5, .is_sudo = true, .sudo_password = SecretString("pw")}, probe.context()));
    const auto sent = ch->sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "pw\n");
    EXPECT_EQ(sent[1], kEndOfInput) << "input ends once what sudo runs has shown output";
    // At least one read lies between the two sends, so the end of input follows output of the
    // program and is not sent straight behind the password.
    EXPECT_GE(ch->sent_after_reads()[1], ch->sent_after_reads()[0] + 1);
}

TEST(ChannelReaderTest, WithoutATerminalInputEndsWithOneChannelEof) {
    ReaderProbe probe;
    // The command lives for 1500 ms, long enough for a repeated EOF to show up in the count. An
    // EOF closes the input for good, so a second one would have no meaning.
    auto ch = std::make_shared<ScriptedChannel>(
        std::vector{ScriptedChannel::out(0, "x"), ScriptedChannel::exit(1500, 0), ScriptedChannel::close_(1500)});
    // The sudo options are set as well, to show that without a terminal they neither delay the EOF
    // nor cause a password to be sent.
    run_all(read_channel(ch, {.timeout = 5, .is_sudo = true, .sudo_password = SecretString("pw"), .terminal = false},
                         probe.context()));
    EXPECT_TRUE(ch->sent().empty());
    EXPECT_EQ(ch->eofs(), 1);
}

TEST(ChannelReaderTest, FailedPasswordSendIsLoggedAndReadingGoesOn) {
    // Set up before the reader runs, so that the warning is caught.
    LogCapture capture;
    ReaderProbe probe;
    auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, "[sudo] password for bob:"),
                                                            ScriptedChannel::out(30, " more"),
                                                            ScriptedChannel::exit(40, 0), ScriptedChannel::close_(40)});
    // From here on sending fails, which hits the password. That must not end the command: its
    // output and its exit status are still read.
    ch->fail_sends();
    const auto events = run_all(
        collect_output(read_channel(ch, {.timeout = 5, .is_sudo = true, .sudo_password = SecretString("pw")},
                                    probe.context())));
    EXPECT_EQ(events.back()["stdout"], "[sudo] password for bob: more");
    EXPECT_EQ(probe.learned.size(), 1u);  // the prompt counts as answered
    const auto warnings = capture.messages(LogLevel::warning, "quorvane.ssh");
    // Exactly one, so the failed send is not tried again when " more" arrives.
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a test for the prefix;
    // the rest of the message is the cause and is left open.
    EXPECT_EQ(warnings[0].rfind("Failed to send sudo password: ", 0), 0u);
}

// --- Bytes that are not text -----------------------------------------------------

TEST(ChannelReaderTest, FinalEventCountsReplacedBytesOnlyWhenThereAreAny) {
    // The count has to survive collecting as well, so both forms of the final event are checked.
    for (const bool realtime : {true, false}) {
        ReaderProbe probe;
        // Two bad bytes on stdout and one on stderr: the count of 3 covers both streams together.
        auto ch = std::make_shared<ScriptedChannel>(std::vector{
            ScriptedChannel::out(0, "ok\xff\xfe"), ScriptedChannel::err(0, "\x80"), ScriptedChannel::exit(0, 0),
            ScriptedChannel::close_(0)});
        EXPECT_EQ(run_all(in_mode(realtime, read_channel(ch, {.timeout = 5}, probe.context()))).back()["replaced_bytes"],
                  3);

        // The command itself sends a valid replacement character here. It is ordinary text and not
        // a replaced byte, so the key must be missing altogether and not be 0.
        auto clean = std::make_shared<ScriptedChannel>(
            std::vector{ScriptedChannel::out(0, "ok \xEF\xBF\xBD"), ScriptedChannel::exit(0, 0), ScriptedChannel::close_(0)});
        EXPECT_FALSE(run_all(in_mode(realtime, read_channel(clean, {.timeout = 5}, probe.context())))
                         .back()
                         .contains("replaced_bytes"));
    }
}

// The exceptions come from the call itself, with no pull. A check made inside the generator's body
// might not show until somebody asked for the first event.
TEST(ChannelReaderTest, BadArgumentsAreRefusedAtTheCall) {
    ReaderProbe probe;
    EXPECT_THROW(read_channel(nullptr, {}, probe.context()), InvalidArgument);
    auto ch = std::make_shared<ScriptedChannel>(std::vector<ScriptedChannel::Step>{});
    EXPECT_THROW(read_channel(ch, {.timeout = -1}, probe.context()), InvalidArgument);
}

// Cutting turns 0.5 into 0, and a limit of 0 ends a command at once. No value stays no value. NaN
// needs a check of its own, because every comparison with it is false and a test for less than
// zero would let it through; infinity has no whole number to be cut to.
TEST(WholeSecondsTest, CutsTowardZeroAndRefusesNonsense) {
    EXPECT_EQ(whole_seconds(2.9), 2);
    EXPECT_EQ(whole_seconds(0.5), 0);
    EXPECT_EQ(whole_seconds(std::nullopt), std::nullopt);
    EXPECT_THROW(whole_seconds(-1.0), InvalidArgument);
    EXPECT_THROW(whole_seconds(std::nan("")), InvalidArgument);
    EXPECT_THROW(whole_seconds(std::numeric_limits<double>::infinity()), InvalidArgument);
}

// --- Session object without a connection -----------------------------------------

TEST(RemoteLinkTest, NewSessionReportsNothingConnected) {
    auto link = RemoteLink::create();
    EXPECT_FALSE(link->is_connected());
    EXPECT_FALSE(link->has_keepalive_monitor());
    const Json status = link->get_status();
    // Keys without a value are present as null, so a client can rely on the full set. The two
    // counters start at 0 instead, since nothing counted is a known value.
    const Json expected = Json::parse(R"({"type": "status", "connected": false, "host": null, "port": null,
        "username": null, "connected_at": null, "server_hostkey": null,
        "quality": {"uptime_seconds": null, "reconnect_count": 0, "avg_rtt_ms": null, "last_rtt_ms": null,
                    "jitter_ms": null, "samples_count": 0}})");
    EXPECT_EQ(status, expected);
    EXPECT_EQ(status.dump(), expected.dump());  // key order too
}

TEST(RemoteLinkTest, DisconnectWithoutConnectionIsANoOp) {
    // The debug line is the only visible effect of the call, so the capture has to be in place
    // before it.
    LogCapture capture;
    auto link = RemoteLink::create();
    link->disconnect();
    EXPECT_TRUE(capture.contains(LogLevel::debug, "disconnect() called but not connected — no-op."));
}

TEST(RemoteLinkTest, ReconnectBeforeAnyConnectFailsAndIsCounted) {
    auto link = RemoteLink::create();
    try {
        link->reconnect();
        FAIL();
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code(), "NOT_CONNECTED");
        EXPECT_STREQ(e.what(), "No previous connection credentials available for reconnect.");
    }
    // The attempt is counted even though it failed before any connection was tried; a new session
    // reports 0.
    EXPECT_EQ(link->get_quality_metrics()["reconnect_count"], 1);
}

TEST(RemoteLinkTest, InvalidSudoPatternKeepsThePreviousExpression) {
    // A bad expression is refused while the session is being created, so no object with an
    // unusable prompt can come out of create().
    EXPECT_THROW(RemoteLink::create({.sudo_prompt_pattern = "(["}), InvalidArgument);
    auto link = RemoteLink::create({.sudo_prompt_pattern = "custom:"});
    // The refused expression leaves the session usable: the next call on the same object goes
    // through.
    EXPECT_THROW(link->set_sudo_pattern("(["), InvalidArgument);
    link->set_sudo_pattern("");  // back to the default
}

// The session is not connected, yet the error is InvalidArgument: the time-out is checked ahead of
// the connection. For the stream this happens at the call, with no event pulled.
TEST(RemoteLinkTest, TimeoutGivenWronglyIsRefusedAtTheCall) {
    auto link = RemoteLink::create();
    EXPECT_THROW(link->execute("true", {.timeout = -5.0}), InvalidArgument);
    EXPECT_THROW(link->execute_stream("true", {.timeout = std::nan("")}), InvalidArgument);
}

}  // namespace
}  // namespace quorvane::remote_link
