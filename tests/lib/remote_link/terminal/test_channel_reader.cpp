// The engine's error type, the prompt expression and the channel reader,
// against a scripted channel.

#include <gtest/gtest.h>

#include <algorithm>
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
#include "link_test_access.hpp"
#include "terminal/input_pacing.hpp"
#include "terminal/pager_command.hpp"
#include "scripted_channel.hpp"
#include "session/session_events.hpp"
#include "sudo_transcripts.hpp"

namespace quorvane::remote_link {
namespace {

using testing::ManualClock;
using testing::ScriptedChannel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// --- SSHError ------------------------------------------------------------------

TEST(SSHErrorTest, CodeDecidesTransientAndTextIsTheMessage) {
    const struct {
        const char* code;
        bool transient;
    } cases[] = {{"CONN_FAILED", true},  {"NOT_CONNECTED", true},    {"AUTH_FAILED", false}, {"HOSTKEY_MISMATCH", false},
                 {"EXEC_FAILED", false}, {"TIMEOUT", false},         {"TRANSFER_FAILED", false}, {"SOMETHING_ELSE", false}};
    for (const auto& c : cases) {
        SSHError e(c.code, "Bad key");
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.transient(), c.transient) << c.code;
        EXPECT_STREQ(e.what(), "Bad key");
    }
}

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
        const auto p = PromptPattern::compile(source);
        EXPECT_EQ(p->source(), std::string(protocol::DEFAULT_SUDO_PROMPT_PATTERN));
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
    const auto p = PromptPattern::compile("pass(word)?:");
    EXPECT_TRUE(p->matches_at_end("password: wrong\r\npass: "));
    EXPECT_TRUE(p->matches_at_end("é password:"));
}

// The password goes only to a prompt alone on its line; the default's
// account is read from it.
TEST(PromptPatternTest, WholeLinePromptsAndTheAccountTheyName) {
    const auto defaults = PromptPattern::compile("");
    const auto stored = PromptPattern::compile("pass(word)?:");
    const struct {
        const PromptPattern* pattern;
        const char* line;
        std::optional<std::string> account;  // none: not a prompt alone on its line
    } cases[] = {
        {defaults.get(), "[sudo] password for bob: ", "bob"},
        {defaults.get(), "[SUDO] Password For Bob:\t", "Bob"},
        {defaults.get(), "[sudo] password for root:", "root"},
        {defaults.get(), " [sudo] password for bob: ", std::nullopt},
        {defaults.get(), "(victim@127.0.0.1) [sudo] password for bob: ", std::nullopt},
        {defaults.get(), "\x1b[2J\x1b[H[sudo] password for bob: ", std::nullopt},
        {defaults.get(), "[sudo] password for bob: more", std::nullopt},
        {stored.get(), "password: ", ""},
        {stored.get(), "Enter password: ", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = c.pattern->whole_line(c.line);
        EXPECT_EQ(found.has_value(), c.account.has_value()) << c.line;
        if (found && c.account) {
            EXPECT_EQ(found->account, *c.account) << c.line;
        }
    }
    EXPECT_TRUE(defaults->is_default());
    EXPECT_FALSE(stored->is_default());
    // The default's text as sessions learn it into profiles is no choice of the user's.
    EXPECT_TRUE(PromptPattern::compile(std::string(protocol::DEFAULT_SUDO_PROMPT_PATTERN))->is_default());
    EXPECT_TRUE(PromptPattern::compile(std::string(protocol::EARLIER_DEFAULT_SUDO_PROMPT_PATTERN))->is_default());
}

TEST(PromptPatternTest, InvalidExpressionIsAnInvalidArgument) {
    EXPECT_THROW(PromptPattern::compile("([unclosed"), InvalidArgument);
}

// --- Channel reader -----------------------------------------------------------------

// The reader's session and its clock: scripts play on a manual clock, so
// no case depends on how fast this machine is.
struct ReaderProbe {
    std::atomic<bool> alive{true};
    std::shared_ptr<const PromptPattern> prompt = PromptPattern::compile("");
    std::vector<std::string> learned;
    Logger log{"quorvane.ssh"};
    ManualClock clock;

    std::shared_ptr<ScriptedChannel> channel(std::vector<ScriptedChannel::Step> steps) {
        return std::make_shared<ScriptedChannel>(std::move(steps), &clock);
    }
    Generator<SessionEvent> read(std::shared_ptr<CommandChannel> ch, ReadOptions options) {
        options.clock = clock.fn();
        return read_channel(std::move(ch), std::move(options), context());
    }
    // Time on the reader's clock since the probe began.
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - begun);
    }
    Clock::time_point begun = clock.now();

    ReaderContext context() {
        ReaderContext c;
        c.transport_alive = [this] { return alive.load(); };
        c.prompt = [this] { return prompt; };
        c.learn = [this](const std::string& p) { learned.push_back(p); };
        c.log = &log;
        return c;
    }
};

std::vector<Json> run_all(Generator<SessionEvent> gen) {
    std::vector<Json> events;
    for (auto& e : gen) events.push_back(e);
    return events;
}

// The reader's events as a realtime caller sees them, or collected into one "result".
Generator<SessionEvent> in_mode(bool realtime, Generator<SessionEvent> events) {
    return realtime ? std::move(events) : collect_output(std::move(events));
}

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
    std::string multibyte;
    while (multibyte.size() < 300000) multibyte += "a\u00e9\u20ac\U0001F600\r\n";
    const struct {
        const char* what;
        std::string text;
        std::size_t events;
    } cases[] = {
        {"under a chunk", std::string(100, 'x'), 1},
        {"several chunks", std::string(READ_CHUNK * 3 + 7, 'x'), 1},
        {"over the piece limit", std::string(OUTPUT_PIECE_LIMIT * 2 + 5, 'y'), 3},
        {"multi-byte over chunks and pieces", multibyte, 2},
    };
    for (const auto& c : cases) {
        ReaderProbe probe;
        auto ch = probe.channel(
            std::vector{ScriptedChannel::out(0, c.text), ScriptedChannel::exit(0, 0), ScriptedChannel::close_(0)});
        const auto events = run_all(probe.read(ch, {}));
        ASSERT_EQ(events.size(), c.events + 1) << c.what;
        EXPECT_EQ(joined(events, "stdout"), c.text) << c.what;
        for (std::size_t i = 0; i < c.events; ++i)
            EXPECT_LE(events[i]["data"].get<std::string>().size(), OUTPUT_PIECE_LIMIT + 3) << c.what;
        EXPECT_EQ(events.back(), (Json{{"type", "done"}, {"exit_code", 0}})) << c.what;
        for (const auto& piece : ch->out_reads()) EXPECT_LE(piece.size(), READ_CHUNK) << c.what;
        EXPECT_GE(ch->closes(), 1);
    }
}

// A line of an interactive command goes as soon as the channel has nothing
// more: the reader never waits for more output to fill a piece.
TEST(ChannelReaderTest, AnInteractiveLineGoesBeforeTheCommandSaysMore) {
    ReaderProbe probe;
    auto ch = probe.channel(std::vector{ScriptedChannel::out(0, "first\r\n"),
                                                            ScriptedChannel::out(600000, "second\r\n"),
                                                            ScriptedChannel::exit(600000, 0)});
    auto gen = probe.read(ch, {});
    const auto first = gen.next();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["data"], "first\r\n");
}

TEST(ChannelReaderTest, SilentCommandGivesOneFinalEventInEitherMode) {
    for (bool realtime : {true, false}) {
        ReaderProbe probe;
        auto ch = probe.channel(std::vector{ScriptedChannel::exit(0, 3), ScriptedChannel::close_(0)});
        const auto events = run_all(in_mode(realtime, probe.read(ch, {})));
        ASSERT_EQ(events.size(), 1u);
        if (realtime)
            EXPECT_EQ(events[0], (Json{{"type", "done"}, {"exit_code", 3}}));
        else
            EXPECT_EQ(events[0], (Json{{"type", "result"}, {"stdout", ""}, {"stderr", ""}, {"exit_code", 3}}));
    }
}

TEST(ChannelReaderTest, CollectsBothStreamsWithoutRealtime) {
    ReaderProbe probe;
    auto ch = probe.channel(std::vector{
        ScriptedChannel::out(0, "a"), ScriptedChannel::err(0, "E1"), ScriptedChannel::out(20, "b"),
        ScriptedChannel::err(20, "E2"), ScriptedChannel::exit(30, 7), ScriptedChannel::close_(30)});
    const auto events = run_all(collect_output(probe.read(ch, {})));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Json{{"type", "result"}, {"stdout", "ab"}, {"stderr", "E1E2"}, {"exit_code", 7}}));
}

TEST(ChannelReaderTest, AfterTheExitStatusStdoutComesBeforeStderrAndLateOutputIsKept) {
    ReaderProbe probe;
    // The exit status arrives first; output and EOF follow it.
    auto ch = probe.channel(std::vector{
        ScriptedChannel::exit(0, 0), ScriptedChannel::err(0, "e"), ScriptedChannel::out(0, "o"),
        ScriptedChannel::out(50, "late"), ScriptedChannel::eof(60), ScriptedChannel::close_(70)});
    const auto events = run_all(probe.read(ch, {}));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]["data"], "o");
    EXPECT_EQ(events[1]["data"], "e");
    EXPECT_EQ(events[2]["data"], "late");
    EXPECT_EQ(events[3]["exit_code"], 0);
}

TEST(ChannelReaderTest, ChannelClosedWithoutExitStatusEndsWithMinusOne) {
    ReaderProbe probe;
    auto ch = probe.channel(std::vector{ScriptedChannel::out(0, "x"), ScriptedChannel::close_(10)});
    const auto events = run_all(probe.read(ch, {}));
    EXPECT_LT(probe.elapsed(), 500ms) << "no wait for an exit status that cannot come";
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], (Json{{"type", "done"}, {"exit_code", -1}}));
}

TEST(ChannelReaderTest, Utf8SplitAcrossReadsComesOutWhole) {
    const std::string text = "aé€😀z";
    // Every split point of the text into two reads.
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
        ReaderProbe probe;
        auto ch = probe.channel(std::vector{ScriptedChannel::out(0, text.substr(0, cut)),
                                                                ScriptedChannel::out(30, text.substr(cut)),
                                                                ScriptedChannel::exit(40, 0), ScriptedChannel::close_(40)});
        const auto events = run_all(probe.read(ch, {}));
        EXPECT_EQ(joined(events, "stdout"), text) << "cut at " << cut;
        for (const auto& e : events) {
            if (e["type"] == "output") {
                EXPECT_FALSE(e["data"].get<std::string>().empty());
            }
        }
    }
}

TEST(ChannelReaderTest, InvalidUtf8BecomesReplacementCharacters) {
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
        auto ch = probe.channel(
            std::vector{ScriptedChannel::out(0, c.bytes), ScriptedChannel::exit(0, 0), ScriptedChannel::close_(0)});
        const auto events = run_all(collect_output(probe.read(ch, {})));
        EXPECT_EQ(events.back()["stdout"], c.expected);
    }
}

// While the consumer has no room, nothing of the channel is read (its
// window holds the server back) and no silence is judged; the output comes
// whole once room comes, also output after the exit status. A hold still
// ends at the time-out, and with the caller's leaving.
TEST(ChannelReaderTest, HeldOutputIsLeftUnreadUntilRoomComesAndTheTimeOutStillEndsIt) {
    const std::string text(OUTPUT_PIECE_LIMIT * 3, 'z');
    const struct {
        const char* what;
        int held_passes;  // the room's first answers, which say no room
        std::optional<long long> timeout;
        bool leaves;
        const char* code;  // the error's; none: the command ends
    } cases[] = {
        {"room after a while", 50, std::nullopt, false, nullptr},
        {"room after the exit status came", 400, 60, false, nullptr},
        {"never room, with a time-out", 1 << 30, 2, false, "TIMEOUT"},
        {"never room, the caller leaves", 1 << 30, std::nullopt, true, nullptr},
    };
    for (const auto& c : cases) {
        ReaderProbe probe;
        auto ch = probe.channel(std::vector{ScriptedChannel::out(0, text.substr(0, 1000)),
                                            ScriptedChannel::out(10, text.substr(1000)), ScriptedChannel::exit(20, 3),
                                            ScriptedChannel::close_(20)});
        int asked = 0;
        bool reading_allowed = true;
        ReadOptions options{.timeout = c.timeout, .terminal = false};
        options.output_room = [&] {
            const bool room = asked >= c.held_passes;
            ++asked;
            reading_allowed = room;
            return room;
        };
        options.abandoned = [&, leaves = c.leaves] { return leaves && probe.elapsed() > std::chrono::seconds(3); };
        std::vector<Json> events;
        std::optional<std::string> code;
        bool abandoned = false;
        try {
            auto gen = probe.read(ch, std::move(options));
            while (auto e = gen.next()) {
                EXPECT_TRUE(reading_allowed || e->value("type", "") != "output") << c.what;
                events.push_back(*e);
            }
        } catch (const SSHError& e) {
            code = e.code();
        } catch (const CommandAbandoned&) {
            abandoned = true;
        }
        EXPECT_GT(ch->holds(), 0) << c.what;
        if (c.code) {
            EXPECT_EQ(code, c.code) << c.what;
            EXPECT_EQ(probe.elapsed(), std::chrono::seconds(*c.timeout)) << c.what;
            EXPECT_EQ(joined(events, "stdout"), "") << c.what;
        } else if (c.leaves) {
            EXPECT_TRUE(abandoned) << c.what;
            EXPECT_LE(probe.elapsed(), std::chrono::seconds(4)) << c.what;
        } else {
            EXPECT_FALSE(code) << c.what << ": " << code.value_or("");
            EXPECT_EQ(joined(events, "stdout"), text) << c.what;
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back(), (Json{{"type", "done"}, {"exit_code", 3}})) << c.what;
        }
        EXPECT_GE(ch->closes(), 1) << c.what;
    }
}

TEST(ChannelReaderTest, TimeoutZeroEndsAtOnceAndClosesTheChannel) {
    ReaderProbe probe;
    auto ch = probe.channel(std::vector{ScriptedChannel::out(0, "never read")});
    auto gen = probe.read(ch, {.timeout = 0});
    try {
        gen.next();
        FAIL() << "expected a time-out";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code(), "TIMEOUT");
        EXPECT_STREQ(e.what(), "Command timed out after 0 second(s).");
    }
    EXPECT_GE(ch->closes(), 1);
}

TEST(ChannelReaderTest, TimeoutCountsTheCallersTimeBetweenPulls) {
    ReaderProbe probe;
    auto ch = probe.channel(std::vector{ScriptedChannel::out(0, "tick"), ScriptedChannel::out(1500, "late")});
    auto gen = probe.read(ch, {.timeout = 1});
    ASSERT_EQ(gen.next().value()["data"], "tick");
    probe.clock.advance(1200ms);  // the caller takes its time
    try {
        gen.next();
        FAIL() << "expected a time-out";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code(), "TIMEOUT");
    }
    EXPECT_LT(probe.elapsed(), 1500ms) << "ended before the next output, at once";
}

TEST(ChannelReaderTest, LostTransportEndsWithNotConnectedAndKeepsEarlierOutput) {
    ReaderProbe probe;
    auto ch = probe.channel(std::vector{ScriptedChannel::out(0, "before")});
    auto gen = probe.read(ch, {});
    ASSERT_EQ(gen.next().value()["data"], "before");
    probe.alive = false;
    const auto start = probe.elapsed();
    try {
        gen.next();
        FAIL() << "expected NOT_CONNECTED";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code(), "NOT_CONNECTED");
        EXPECT_STREQ(e.what(), "SSH transport died during command execution.");
    }
    EXPECT_LT(probe.elapsed() - start, 300ms);
    EXPECT_GE(ch->closes(), 1);
}

TEST(ChannelReaderTest, AbandoningAtAnOutputEventClosesTheChannel) {
    ReaderProbe probe;
    auto ch = probe.channel(std::vector{ScriptedChannel::out(0, "first")});
    {
        auto gen = probe.read(ch, {});
        ASSERT_TRUE(gen.next());
        EXPECT_EQ(ch->closes(), 0);
    }
    EXPECT_GE(ch->closes(), 1);
}

TEST(ChannelReaderTest, ACallerThatHasGoneEndsASilentCommandAndClosesItsChannel) {
    ReaderProbe probe;
    std::atomic<bool> gone{false};
    // Output, then silence: nothing more comes and the command never exits.
    auto ch = probe.channel(std::vector{ScriptedChannel::out(0, "tail line")});
    auto gen = probe.read(ch, {.abandoned = [&] { return gone.load(); }});
    ASSERT_EQ(gen.next().value()["data"], "tail line");
    gone = true;
    EXPECT_THROW(gen.next(), CommandAbandoned);
    EXPECT_GE(ch->closes(), 1);
}

// --- The reader with a sudo prompt ----------------------------------------------

constexpr const char* END_OF_INPUT = "\x04";
// The token of the prompt that sudo was asked for, as SudoPrompt makes one.
const std::string TOKEN = "9d41c07be25a68f31c0d7e4a5b962f18";
const std::string OURS = TOKEN + " bob: ";

// What went to the command's input other than end-of-input characters.
std::vector<std::string> answers(const std::vector<std::string>& sent) {
    std::vector<std::string> kept;
    for (const auto& s : sent)
        if (s != END_OF_INPUT) kept.push_back(s);
    return kept;
}

// The output as the user sees it: sudo's usual words for our prompt.
std::string as_shown(std::string text) {
    const std::string rs = TOKEN + " bob: ]";
    for (auto at = text.find(rs); at != std::string::npos; at = text.find(rs, at)) text.replace(at, rs.size(), "authenticate]");
    for (auto at = text.find(TOKEN + " "); at != std::string::npos; at = text.find(TOKEN + " ", at))
        text.replace(at, TOKEN.size() + 1, "[sudo] password for ");
    return text;
}

struct PromptCase {
    const char* name;
    std::string command;
    std::optional<std::string> password;
    std::vector<ScriptedChannel::Step> steps;
    std::vector<std::string> expected_answers;
    std::string expected_error;  // empty: the command ends by itself
    bool token = true;           // sudo was asked for our prompt
};

constexpr const char* ONLY_FIRST =
    "the saved password is given only to the sudo that begins a command: "
    "write it as sudo sh -c 'cd /srv && make install'";

// Each rule of the sudo phase as the reader meets it: which prompt gets the
// password, and how the command ends. The login user is bob; end of input
// goes after a quarter second of quiet, so a give-up scripted 500 ms after
// a prompt follows it. A refusal must end the command before the script's
// exit at 9 s.
TEST(ChannelReaderTest, SudoPromptTable) {
    using S = ScriptedChannel;
    const std::string dflt = "[sudo] password for bob: ";
    const std::string& gave_up = testing::SUDO_GAVE_UP;
    const std::string& lecture = testing::SUDO_LECTURE;
    const std::string sudo_cmd = "sudo id -u";
    auto ends = [](int at, int code = 0) { return std::vector{S::exit(at, code), S::close_(at)}; };
    auto with = [](std::vector<S::Step> a, const std::vector<S::Step>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<PromptCase> cases = {
        {"our prompt answered once", sudo_cmd, "pw", with({S::out(0, OURS)}, ends(40)), {"pw\n"}, ""},
        {"our prompt split over two reads", sudo_cmd, "pw",
         with({S::out(0, TOKEN.substr(0, 10)), S::out(30, TOKEN.substr(10) + " bob: ")}, ends(60)), {"pw\n"}, ""},
        {"the whole lecture first", sudo_cmd, "pw", with({S::out(0, lecture), S::out(20, OURS)}, ends(60)), {"pw\n"}, ""},
        {"a PAM notice first", sudo_cmd, "pw",
         with({S::out(0, "Your password will expire in 3 days.\r\n"), S::out(20, OURS)}, ends(60)), {"pw\n"}, ""},
        {"sudo-rs's form of our prompt", sudo_cmd, "pw",
         with({S::out(0, "[sudo: " + TOKEN + " bob: ] Password: ")}, ends(40)), {"pw\n"}, ""},
        {"our prompt after five quiet seconds", sudo_cmd, "pw",
         with({S::out(5000, OURS), S::out(5050, "\r\n0\r\n")}, ends(5100)), {"pw\n"}, ""},
        // Text that only looks like sudo's prompt.
        {"sudo's words from another SSH server", sudo_cmd, "pw",
         with({S::out(0, dflt), S::out(3000, "\r\nPermission denied\r\n")}, ends(3010)), {}, ""},
        {"sudo's words after a carriage return", sudo_cmd, "pw",
         with({S::out(0, "\r" + dflt), S::out(3000, "\r\n")}, ends(3010)), {}, ""},
        {"NOPASSWD, then the program shows sudo's words", sudo_cmd, "pw",
         with({S::out(0, "root\r\n"), S::out(600, dflt)}, ends(700)), {}, ""},
        {"our prompt on stderr", sudo_cmd, "pw", with({S::err(0, OURS)}, ends(30)), {}, ""},
        {"our prompt only after the exit status", sudo_cmd, "pw", {S::exit(0, 1), S::out(10, OURS), S::close_(20)},
         {}, ""},
        // sudo gives up where no password goes.
        {"another prompt than ours", sudo_cmd, "pw", with({S::out(0, dflt), S::out(500, gave_up)}, ends(510, 1)), {},
         "sudo did not show the password prompt it was asked for, so no password was given (the password goes only to "
         "the prompt of the sudo that begins the command): sudoers' passprompt_override shows the site's prompt "
         "instead; a -p of the command's own inside quoted options (-S'p') cannot be replaced: write it apart (-S -p "
         "TEXT), or put a regular expression for its prompt into the server profile's \"sudo_prompt_pattern\" in "
         "servers.json (read when a command runs)"},
        {"sudo after cd", "cd /tmp && sudo whoami", "pw", with({S::out(0, dflt), S::out(500, gave_up)}, ends(510, 1)),
         {}, "sudo asked for a password in a command that does not begin with sudo; " + std::string(ONLY_FIRST), false},
        {"no password", sudo_cmd, std::nullopt, with({S::out(0, dflt), S::out(500, gave_up)}, ends(510, 1)), {},
         "sudo asked for a password and none could be given: give it with -P, or store the sudo password in the "
         "server profile (quorvadm server add ... --sudo-password)", false},
        {"an empty password is none", sudo_cmd, "", with({S::out(0, dflt), S::out(500, gave_up)}, ends(510, 1)), {},
         "sudo asked for a password and none could be given: give it with -P, or store the sudo password in the "
         "server profile (quorvadm server add ... --sudo-password)", false},
        {"targetpw asks for root", sudo_cmd, "pw", with({S::out(0, TOKEN + " root: "), S::out(500, gave_up)}, ends(9000)), {},
         "sudo asked for the password of 'root', not of the login user 'bob' (targetpw, rootpw or runaspw); the "
         "saved password is given only for the login user's own"},
        // The reply.
        {"wrong password: sudo asks again", sudo_cmd, "pw",
         with({S::out(0, OURS), S::out(30, "\r\nSorry, try again.\r\n" + OURS)}, ends(9000)), {"pw\n"},
         "the sudo password was refused"},
        {"wrong password: an insult, the prompt a read later", sudo_cmd, "pw",
         with({S::out(0, OURS), S::out(10, "\r\n"), S::out(600, "Are you on drugs?\r\n"), S::out(601, OURS)},
              ends(9000)),
         {"pw\n"}, "the sudo password was refused"},
        {"wrong password where sudo allows one try", sudo_cmd, "pw",
         {S::out(0, OURS), S::out(30, "\r\nsudo: 1 incorrect password attempt\r\n"), S::exit(40, 1), S::close_(40)},
         {"pw\n"}, "the sudo password was refused"},
        {"sudo's last words after its exit status", sudo_cmd, "pw",
         {S::out(0, OURS), S::out(10, "\r\n"), S::exit(30, 1), S::out(35, "sudo: 1 incorrect password attempt\r\n"),
          S::close_(40)},
         {"pw\n"}, "the sudo password was refused"},
        {"a successful command prints sudo's last words", sudo_cmd, "pw",
         with({S::out(0, OURS), S::out(30, "\r\nsudo: 3 incorrect password attempts\r\n")}, ends(50)), {"pw\n"}, ""},
        {"a failing command prints sudo's last words, then its own", sudo_cmd, "pw",
         with({S::out(0, OURS), S::out(30, "\r\nsudo: 3 incorrect password attempts\r\ndone\r\n")}, ends(50, 1)),
         {"pw\n"}, ""},
        {"a second sudo asks and gives up", "sudo id -u && sudo whoami", "pw",
         with({S::out(0, OURS), S::out(30, "\r\n0\r\n"), S::out(300, dflt), S::out(800, gave_up)}, ends(810, 1)),
         {"pw\n"}, ""},
        {"a program's output holds sudo's prompt and give-up", sudo_cmd, "pw",
         with({S::out(0, OURS), S::out(30, "\r\n"), S::out(60, "log:\r\n" + dflt + gave_up + "end\r\n")}, ends(90)),
         {"pw\n"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderProbe probe;
        auto ch = probe.channel(c.steps);
        std::vector<Json> events;
        std::optional<std::string> error;
        std::optional<SecretString> password;
        if (c.password) password = SecretString(*c.password);
        try {
            for (auto& e : probe.read(ch, {.timeout = 20,
                                           .command = c.command,
                                           .sudo_password = std::move(password),
                                           .login_user = "bob",
                                           .sudo_prompt_token = c.token ? TOKEN : ""}))
                events.push_back(e);
        } catch (const SSHError& e) {
            EXPECT_EQ(e.code(), "EXEC_FAILED");
            error = e.what();
        }
        EXPECT_EQ(answers(ch->sent()), c.expected_answers);
        EXPECT_EQ(probe.learned.size(), c.expected_answers.size());
        for (const auto& e : events) EXPECT_EQ(e.dump().find(TOKEN), std::string::npos) << e.dump();
        if (!c.expected_error.empty()) {
            EXPECT_EQ(error.value_or("(no error)"), c.expected_error);
            EXPECT_LT(probe.elapsed(), 9000ms) << "not ended at once";
            EXPECT_GE(ch->closes(), 1);
            continue;
        }
        EXPECT_FALSE(error) << *error;
        // sudo's usual words stand where it showed ours; nothing else changes.
        std::string all_out;
        for (const auto& step : c.steps)
            if (step.kind == ScriptedChannel::Kind::out) all_out += step.data;
        EXPECT_EQ(joined(events, "stdout"), as_shown(all_out));
    }
}

TEST(ChannelReaderTest, PasswordGoesOutAfterTheReadThatCompletesThePrompt) {
    ReaderProbe probe;
    auto ch = probe.channel(std::vector{ScriptedChannel::out(0, TOKEN.substr(0, 20)),
                                        ScriptedChannel::out(30, TOKEN.substr(20) + " bob: "),
                                        ScriptedChannel::exit(60, 0), ScriptedChannel::close_(60)});
    const auto events = run_all(probe.read(
        ch, {.timeout = 5, .command = "sudo id -u", .sudo_password = SecretString("pw"), .sudo_prompt_token = TOKEN}));
    ASSERT_EQ(answers(ch->sent()), std::vector<std::string>{"pw\n"});
    // However the two pieces were read (apart or together), the answer
    // followed the read that held the prompt's end, and no earlier one.
    const auto reads = ch->out_reads();
    std::string seen;
    std::size_t completing = 0;
    while (completing < reads.size() && seen.find(" bob: ") == std::string::npos) seen += reads[completing++];
    EXPECT_EQ(ch->sent_after_reads().front(), completing);
    // What a profile learns is the default's text, never the token.
    EXPECT_EQ(probe.learned, std::vector<std::string>{std::string(protocol::DEFAULT_SUDO_PROMPT_PATTERN)});
    EXPECT_EQ(joined(events, "stdout"), "[sudo] password for bob: ");
}

TEST(ChannelReaderTest, EndOfInputWaitsForSilenceAndIsBounded) {
    ReaderProbe probe;
    auto ch = probe.channel(
        std::vector{ScriptedChannel::out(0, "first? "), ScriptedChannel::exit(3000, 0), ScriptedChannel::close_(3000)});
    run_all(probe.read(ch, {.timeout = 10}));
    const auto sent = ch->sent();
    ASSERT_FALSE(sent.empty());
    for (const auto& s : sent) EXPECT_EQ(s, END_OF_INPUT);
    // A character typed before anybody reads would wait in the terminal.
    EXPECT_GE(ch->sent_after_reads().front(), 1u) << "the first goes out once the command has shown output";
    EXPECT_LE(sent.size(), static_cast<std::size_t>(InputPacing::END_OF_INPUT_LIMIT));
}

TEST(ChannelReaderTest, SudoCommandGetsNoEndOfInputBeforeItsPromptIsAnswered) {
    // sudo would read a pending one as an empty answer and fail, and the
    // password would go to whatever reads next. A slow shell start-up file
    // delays the prompt by seconds.
    for (const int prompt_at : {900, 5000}) {
        ReaderProbe probe;
        auto ch = probe.channel(std::vector{ScriptedChannel::out(prompt_at, OURS),
                                            ScriptedChannel::out(prompt_at + 50, "\r\n"),
                                            ScriptedChannel::out(prompt_at + 100, "0\r\n"),
                                            ScriptedChannel::exit(prompt_at + 800, 0),
                                            ScriptedChannel::close_(prompt_at + 800)});
        run_all(probe.read(ch, {.timeout = 20,
                                .command = "sudo id -u",
                                .sudo_password = SecretString("pw"),
                                .sudo_prompt_token = TOKEN}));
        const auto sent = ch->sent();
        ASSERT_GE(sent.size(), 2u) << prompt_at;
        EXPECT_EQ(sent[0], "pw\n") << prompt_at;
        EXPECT_EQ(sent[1], END_OF_INPUT) << "input ends once what sudo runs has shown output";
        EXPECT_GE(ch->sent_after_reads()[1], ch->sent_after_reads()[0] + 1);
    }
}

// A NOPASSWD sudo of a program that reads before it prints shows no prompt:
// its input still ends, once the hold for a slow start is over.
TEST(ChannelReaderTest, ASilentNopasswdSudoStillGetsEndOfInput) {
    ReaderProbe probe;
    auto ch = probe.channel(std::vector{ScriptedChannel::exit(30000, 0), ScriptedChannel::close_(30000)});
    run_all(probe.read(
        ch, {.timeout = 60, .command = "sudo cat", .sudo_password = SecretString("pw"), .sudo_prompt_token = TOKEN}));
    const auto sent = ch->sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], END_OF_INPUT);
}

// A password check slower than the hold after the answer: the end of input
// goes no sooner than ANSWER_SILENCE after the password, sudo relays it to
// the program as a NUL, and its echo at the start of the reply is not
// shown, however the reads split it.
TEST(ChannelReaderTest, AnEndOfInputRelayedDuringASlowCheckIsNotShown) {
    using S = ScriptedChannel;
    for (const bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
        ReaderProbe probe;
        auto ch = probe.channel(
            {S::out(0, OURS), S::out(10, "\r\n"), S::out(1800, "^@0\r\n"), S::exit(2500, 0), S::close_(2500)});
        if (bytewise) ch->read_at_most(1);
        const auto events = run_all(probe.read(ch, {.timeout = 20,
                                                    .command = "sudo id -u",
                                                    .sudo_password = SecretString("pw"),
                                                    .login_user = "bob",
                                                    .sudo_prompt_token = TOKEN}));
        const auto sent = ch->sent();
        const auto at = ch->sent_at();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[0], "pw\n");
        EXPECT_EQ(sent[1], END_OF_INPUT);
        EXPECT_GE(at[1] - at[0], 1500ms) << "no end of input right after the answer";
        EXPECT_LT(at[1], 1800ms);
        const std::string shown = joined(events, "stdout");
        if (!bytewise) {
            EXPECT_EQ(shown, "[sudo] password for bob: \r\n0\r\n");
        }
        EXPECT_TRUE(shown.ends_with("\r\n0\r\n")) << shown;
        EXPECT_EQ(shown.find("^@"), std::string::npos) << shown;
    }
}

// Where the terminal echoes what is typed (sudo -S), the echo shows as
// stars, however the reads split it; the program's own output is never
// changed, even where it holds the password's text.
TEST(ChannelReaderTest, OnlyTheEchoOfTheAnswerIsMasked) {
    const struct {
        const char* name;
        std::string password;
        std::vector<std::string> reads;  // after our prompt
        std::string shown;               // after sudo's words
    } cases[] = {
        {"sudo -S echoes", "s3cret!", {"s3c", "ret!\r\n", "got:s3cret!\r\nlast s3"}, "********\r\ngot:s3cret!\r\nlast s3"},
        {"root as the password", "root", {"\r\n", "uid=0(root) gid=0(root) groups=0(root)\r\n"},
         "\r\nuid=0(root) gid=0(root) groups=0(root)\r\n"},
        {"a two-letter password", "ab", {"\r\nabout a cabbage\r\n"}, "\r\nabout a cabbage\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderProbe probe;
        std::vector<ScriptedChannel::Step> steps{ScriptedChannel::out(0, OURS)};
        int at = 20;
        for (const auto& read : c.reads) steps.push_back(ScriptedChannel::out(at += 5, read));
        steps.push_back(ScriptedChannel::exit(3000, 0));
        steps.push_back(ScriptedChannel::close_(3000));
        auto ch = probe.channel(steps);
        const auto events = run_all(probe.read(ch, {.timeout = 20,
                                                    .command = "sudo -S sh",
                                                    .sudo_password = SecretString(c.password),
                                                    .login_user = "bob",
                                                    .sudo_prompt_token = TOKEN}));
        ASSERT_EQ(answers(ch->sent()), std::vector<std::string>{c.password + "\n"});
        EXPECT_EQ(joined(events, "stdout"), "[sudo] password for bob: " + c.shown);
    }
}

// The server is asked which program holds the terminal only once a pager's
// prompt stands (not per read), and again at each new prompt, checking the
// pager it named; its word decides; where it cannot be asked (no slot for
// the question), the prompt's own form does, whatever the line runs. A line
// that ends with a program that pages its own output is not asked about.
TEST(ChannelReaderTest, APagersPromptAsksTheServerWhoseItIs) {
    const std::string more_prompt = "\x1b[7m--More--\x1b[27m";
    std::string page;
    for (int i = 1; i <= 49; ++i) page += std::to_string(i) + "\r\n";
    const std::string pager_there = "=foreground=\n5,5 sh\n5,6 more\n=end=\n";
    const struct {
        const char* name;
        const char* command;
        std::optional<std::string> answer;
        std::string first_key;
    } rows[] = {
        {"a pager the line does not show", "./svc-list", pager_there, " "},
        {"a look-alike on a line that names git", "git --version; ./prog", "=foreground=\n5,5 sh\n5,7 prog\n=end=\n",
         END_OF_INPUT},
        {"no answer: the line's pager", "PAGER=more git log; echo over", std::nullopt, " "},
        {"no answer: no pager on the line", "./prog", std::nullopt, " "},
        {"the line ends with its pager", "cd repo && PAGER=more git log", "=foreground=\n5,5 sh\n5,7 prog\n=end=\n", " "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ReaderProbe probe;
        std::vector<ScriptedChannel::Step> steps;
        // A page in many reads, then the prompt; later the next page, as a
        // pager draws it after its key.
        for (int i = 0; i < 49; ++i) steps.push_back(ScriptedChannel::out(i, std::to_string(i + 1) + "\r\n"));
        steps.push_back(ScriptedChannel::out(50, more_prompt));
        steps.push_back(ScriptedChannel::out(100, "\r\x1b[K" + page + more_prompt));
        steps.push_back(ScriptedChannel::exit(3000, 0));
        steps.push_back(ScriptedChannel::close_(3000));
        auto ch = probe.channel(std::move(steps));
        std::vector<std::string> questions;
        run_all(probe.read(ch, {.timeout = 10,
                                .command = row.command,
                                .foreground_programs = [&](const std::string& question) {
                                    questions.push_back(question);
                                    return row.answer;
                                }}));
        const auto sent = ch->sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front(), row.first_key);
        if (pager_ends_line(row.command)) {
            EXPECT_TRUE(questions.empty());
            EXPECT_EQ(std::count(sent.begin(), sent.end(), " "), 2) << "each prompt gets its key";
            continue;
        }
        ASSERT_FALSE(questions.empty());
        EXPECT_EQ(questions.front(), "?");
        if (!row.answer) {
            EXPECT_EQ(questions.size(), 1u) << "a server that cannot be asked is asked once";
            EXPECT_EQ(std::count(sent.begin(), sent.end(), " "), 2) << "each prompt gets its key";
        } else if (row.first_key == " ") {
            // One question per prompt: the pager it named is checked at the next.
            EXPECT_EQ(questions, (std::vector<std::string>{"?", "check 5 6"}));
            std::vector<std::string> keys;
            for (const auto& typed : sent)
                if (typed != END_OF_INPUT) keys.push_back(typed);
            EXPECT_EQ(keys, (std::vector<std::string>{" ", " "}));
        }
    }
}

// A pager's prompt that the server cannot tell about, on a line that runs
// no pager, gets no key: the user hears why as it happens, and again in the
// time-out's words, whatever the cause (and only the cause that was).
TEST(ChannelReaderTest, APagersPromptTheServerCannotJudgeSaysWhyInTheTimeOut) {
    const std::string more_prompt = "\x1b[7m--More--\x1b[27m";
    std::string page;
    for (int i = 1; i <= 49; ++i) page += std::to_string(i) + "\r\n";
    const struct {
        const char* name;
        std::optional<std::string> answer;
        std::string why_not;  // the line's own word, where it gave no answer
        std::string said;
    } rows[] = {
        {"sudo holds the terminal, nothing behind it", "=foreground=\n5,5 sh\n5,6 sudo\n=end=\n", "",
         "tell which program showed it (a program that passes the terminal on (sudo, su, ssh ...) held it, and the "
         "server showed no terminal of its own behind it)"},
        {"no marker", "motd only\n", "", "tell which program showed it (the server named no program"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ReaderProbe probe;
        auto ch = probe.channel(std::vector{ScriptedChannel::out(0, page + more_prompt)});
        std::vector<std::string> warnings;
        auto gen = probe.read(ch, {.timeout = 2,
                                   .command = "./svc-list",
                                   .foreground_programs = [&](const std::string&) { return row.answer; },
                                   .foreground_why_not = [&] { return row.why_not; }});
        const std::string meanwhile = "a prompt like a pager's waited for a key, and the server could not " + row.said;
        try {
            while (auto e = gen.next())
                if ((*e)["type"] == "warning") warnings.push_back((*e)["message"]);
            FAIL() << "expected a time-out";
        } catch (const SSHError& e) {
            EXPECT_EQ(e.code(), "TIMEOUT");
            EXPECT_EQ(std::string(e.what()).rfind("Command timed out after 2 second(s). Meanwhile " + meanwhile, 0), 0u)
                << e.what();
            EXPECT_TRUE(std::string(e.what()).ends_with(", so no key went to it.")) << e.what();
            if (row.why_not.empty()) {
                EXPECT_EQ(std::string(e.what()).find("session"), std::string::npos) << "no session limit was the cause";
            }
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings.front().rfind("A" + meanwhile.substr(1), 0), 0u) << warnings.front();
        for (const auto& typed : ch->sent()) EXPECT_EQ(typed, END_OF_INPUT) << "no pager key";
    }
}

// A command quiet at what looks like a prompt, which nothing of ours
// answers, is named to the user after a while (a few times at most, once
// per quiet spell), and in its time-out's words; a command quiet after a
// line end is not.
TEST(ChannelReaderTest, AQuietPromptNothingAnswersIsNamed) {
    const struct {
        const char* name;
        std::string output;
        std::string later;
        std::optional<long long> timeout;
        bool named;
    } rows[] = {
        {"a question, no time-out", "Continue? [y/N] ", "\r\nagain? ", std::nullopt, true},
        {"a question, a long time-out", "Continue? [y/N] ", "\r\nagain? ", 200, true},
        {"lines ended", "building...\r\n", "linking...\r\n", 200, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ReaderProbe probe;
        // More a minute and a half in, then the end.
        auto ch = probe.channel({ScriptedChannel::out(0, row.output), ScriptedChannel::out(90'000, row.later),
                                 ScriptedChannel::exit(180'000, 0), ScriptedChannel::close_(180'000)});
        std::vector<std::string> warnings;
        for (auto& e : probe.read(ch, {.timeout = row.timeout, .command = "./ask"}))
            if (e["type"] == "warning") warnings.push_back(e["message"]);
        if (!row.named) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
            continue;
        }
        ASSERT_EQ(warnings.size(), 2u);
        EXPECT_EQ(warnings[0].rfind("The command has written nothing for 30 s and waited at 'Continue? [y/N] ' (its "
                                    "output's last row, the cursor right after it, as at a prompt), which got no key "
                                    "but end of input (",
                                    0),
                  0u)
            << warnings[0];
        EXPECT_NE(warnings[1].find("'again? '"), std::string::npos) << warnings[1];
        EXPECT_TRUE(warnings[0].ends_with(row.timeout ? "or times out." : "it waits until it ends.")) << warnings[0];
    }
    // The time-out names it, escaped as any text of the server's.
    ReaderProbe probe;
    auto ch = probe.channel({ScriptedChannel::out(0, "\x1b[7mp300.txt\x1b[m \xe2\x80\xae?")});
    try {
        run_all(probe.read(ch, {.timeout = 3, .command = "./ask"}));
        FAIL() << "expected a time-out";
    } catch (const SSHError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Command timed out after 3 second(s). It waited at 'p300.txt \\u202e?'", 0),
                  0u)
            << e.what();
    }    // Output a moment before the time-out (a progress count) was no wait.
    ReaderProbe busy;
    auto progress = busy.channel({ScriptedChannel::out(0, "10%"), ScriptedChannel::out(2'500, "\r90%")});
    try {
        run_all(busy.read(progress, {.timeout = 3, .command = "./copy"}));
        FAIL() << "expected a time-out";
    } catch (const SSHError& e) {
        EXPECT_STREQ(e.what(), "Command timed out after 3 second(s).");
    }
}

// Once the server has named the pager, each key to it has the line beat
// about it, and the next prompt takes the beats' word instead of a question:
// "changed" asks afresh, no word asks the check.
TEST(ChannelReaderTest, ThePagerTheServerNamedIsWatchedNotAskedAboutAtEachPage) {
    const std::string more_prompt = "\x1b[7m--More--\x1b[27m";
    std::string page;
    for (int i = 1; i <= 49; ++i) page += std::to_string(i) + "\r\n";
    const std::string pager_there = "=foreground=\n5,5 sh\n5,6 more\n=end=\n";
    const std::string taker_there = "=foreground=\n5,5 sh\n5,9 taker\n=end=\n";
    const struct {
        const char* name;
        ForegroundWatchWord word;
        std::vector<std::string> questions;
        std::vector<std::string> keys;  // pager keys typed, end of input left out
    } rows[] = {
        {"the pager still stands", ForegroundWatchWord::same, {"?"}, {" ", " ", " "}},
        // Each later prompt is then asked about afresh: no pager stands.
        {"another program took the terminal", ForegroundWatchWord::changed, {"?", "?", "?"}, {" "}},
        {"no word from the watch", ForegroundWatchWord::unknown, {"?", "check 5 6", "check 5 6"}, {" ", " ", " "}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ReaderProbe probe;
        std::vector<ScriptedChannel::Step> steps;
        steps.push_back(ScriptedChannel::out(0, page + more_prompt));
        steps.push_back(ScriptedChannel::out(100, "\r\x1b[K" + page + more_prompt));
        steps.push_back(ScriptedChannel::out(200, "\r\x1b[K" + page + more_prompt));
        steps.push_back(ScriptedChannel::exit(3000, 0));
        steps.push_back(ScriptedChannel::close_(3000));
        auto ch = probe.channel(std::move(steps));
        std::vector<std::string> questions;
        std::vector<std::string> watched;
        int beats = 0;
        run_all(probe.read(ch, {.timeout = 10,
                                .command = "./svc-list",
                                .foreground_programs =
                                    [&](const std::string& question) -> std::optional<std::string> {
                                        questions.push_back(question);
                                        // After a change, the terminal is the taker's.
                                        return questions.size() > 1 && question == "?" ? taker_there : pager_there;
                                    },
                                .foreground_watch = [&](const std::string& check) { watched.push_back(check); },
                                .foreground_beat =
                                    [&]() -> std::optional<Clock::time_point> {
                                        ++beats;
                                        return std::nullopt;
                                    },
                                .foreground_still = [&] { return row.word; }}));
        EXPECT_EQ(questions, row.questions);
        std::vector<std::string> keys;
        for (const auto& typed : ch->sent())
            if (typed != END_OF_INPUT) keys.push_back(typed);
        EXPECT_EQ(keys, row.keys);
        // Each page key went with a watch of the pager it was meant for,
        // whose beats the reader drives while the next page is awaited.
        EXPECT_EQ(watched, std::vector<std::string>(row.keys.size(), "check 5 6"));
        EXPECT_GE(beats, static_cast<int>(row.keys.size()));
    }
}

TEST(ChannelReaderTest, WithoutATerminalInputEndsWithOneChannelEof) {
    ReaderProbe probe;
    auto ch = probe.channel(
        std::vector{ScriptedChannel::out(0, "x"), ScriptedChannel::exit(1500, 0), ScriptedChannel::close_(1500)});
    run_all(probe.read(ch, {.timeout = 5, .command = "sudo id -u", .sudo_password = SecretString("pw"), .terminal = false}));
    EXPECT_TRUE(ch->sent().empty());
    EXPECT_EQ(ch->eofs(), 1);
}

TEST(ChannelReaderTest, FailedPasswordSendIsLoggedAndReadingGoesOn) {
    LogCapture capture;
    ReaderProbe probe;
    auto ch = probe.channel(std::vector{ScriptedChannel::out(0, TOKEN + " bob:"), ScriptedChannel::out(30, " more"),
                                        ScriptedChannel::exit(40, 0), ScriptedChannel::close_(40)});
    ch->fail_sends();
    const auto events = run_all(collect_output(probe.read(
        ch, {.timeout = 5, .command = "sudo id -u", .sudo_password = SecretString("pw"), .sudo_prompt_token = TOKEN})));
    EXPECT_EQ(events.back()["stdout"], "[sudo] password for bob:********");
    EXPECT_EQ(probe.learned.size(), 1u);  // the prompt counts as answered
    const auto warnings = capture.messages(LogLevel::warning, "quorvane.ssh");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Failed to send sudo password: ", 0), 0u);
}

// --- Bytes that are not text -----------------------------------------------------

TEST(ChannelReaderTest, FinalEventCountsReplacedBytesOnlyWhenThereAreAny) {
    for (const bool realtime : {true, false}) {
        ReaderProbe probe;
        auto ch = probe.channel(std::vector{
            ScriptedChannel::out(0, "ok\xff\xfe"), ScriptedChannel::err(0, "\x80"), ScriptedChannel::exit(0, 0),
            ScriptedChannel::close_(0)});
        EXPECT_EQ(run_all(in_mode(realtime, probe.read(ch, {.timeout = 5}))).back()["replaced_bytes"],
                  3);

        auto clean = probe.channel(
            std::vector{ScriptedChannel::out(0, "ok \xEF\xBF\xBD"), ScriptedChannel::exit(0, 0), ScriptedChannel::close_(0)});
        EXPECT_FALSE(run_all(in_mode(realtime, probe.read(clean, {.timeout = 5})))
                         .back()
                         .contains("replaced_bytes"));
    }
}

TEST(ChannelReaderTest, BadArgumentsAreRefusedAtTheCall) {
    ReaderProbe probe;
    EXPECT_THROW(probe.read(nullptr, {}), InvalidArgument);
    auto ch = probe.channel(std::vector<ScriptedChannel::Step>{});
    EXPECT_THROW(probe.read(ch, {.timeout = -1}), InvalidArgument);
}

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
    EXPECT_FALSE(has_keepalive_monitor(*link));
    const Json status = link->get_status();
    const Json expected = Json::parse(R"({"type": "status", "connected": false, "host": null, "port": null,
        "username": null, "connected_at": null, "server_hostkey": null,
        "quality": {"uptime_seconds": null, "reconnect_count": 0, "avg_rtt_ms": null, "last_rtt_ms": null,
                    "jitter_ms": null, "samples_count": 0}})");
    EXPECT_EQ(status, expected);
    EXPECT_EQ(status.dump(), expected.dump());  // key order too
}

TEST(RemoteLinkTest, RevivalBeforeAnyConnectFailsAndIsCounted) {
    struct OneAttempt {
        int saved = protocol::RECONNECT_MAX_ATTEMPTS.exchange(1);
        ~OneAttempt() { protocol::RECONNECT_MAX_ATTEMPTS = saved; }
    } one_attempt;
    auto link = RemoteLink::create();
    LogCapture capture;
    try {
        auto_reconnect(*link);
        FAIL();
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code(), "NOT_CONNECTED");
    }
    EXPECT_TRUE(capture.contains(LogLevel::warning, "Reconnect attempt 1/1 failed: [NOT_CONNECTED] No previous "
                                                    "connection credentials available for reconnect."));
    EXPECT_EQ(link->get_quality_metrics()["reconnect_count"], 1);
}

TEST(RemoteLinkTest, TimeoutGivenWronglyIsRefusedAtTheCall) {
    auto link = RemoteLink::create();
    EXPECT_THROW(link->execute("true", {.timeout = -5.0}), InvalidArgument);
    EXPECT_THROW(link->execute("true", {.mode = ExecMode::stream, .timeout = std::nan("")}), InvalidArgument);
}

}  // namespace
}  // namespace quorvane::remote_link
