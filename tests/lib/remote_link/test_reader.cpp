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
#include "scripted_channel.hpp"

namespace quorvane::remote_link {
namespace {

using testing::ScriptedChannel;
using Clock = std::chrono::steady_clock;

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

TEST(PromptPatternTest, DefaultPromptMustEndTheOutput) {
    const auto p = PromptPattern::compile("");
    EXPECT_EQ(p->source(), std::string(protocol::DEFAULT_SUDO_PROMPT_PATTERN));
    const struct {
        const char* text;
        bool answered;
    } cases[] = {
        {"[sudo] password for bob: ", true},
        {"motd\r\n[sudo] password for bob:", true},
        {"Password:", true},
        {"PASSWORD: \t", true},
        {"Password: is what this script prints\r\n", false},
        {"[sudo] password for bob: \r\n", false},
        {"sudo: a password is required\r\n", false},
        {"no prompt here", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(p->matches_at_end(c.text), c.answered) << c.text;
}

TEST(PromptPatternTest, LaterMatchThatEndsTheTextCounts) {
    const auto p = PromptPattern::compile("pass(word)?:");
    EXPECT_TRUE(p->matches_at_end("password: wrong\r\npass: "));
    EXPECT_TRUE(p->matches_at_end("é password:"));
}

TEST(PromptPatternTest, InvalidExpressionIsAnInvalidArgument) {
    EXPECT_THROW(PromptPattern::compile("([unclosed"), InvalidArgument);
}

// --- Channel reader -----------------------------------------------------------------

struct ReaderProbe {
    std::atomic<bool> alive{true};
    std::shared_ptr<const PromptPattern> prompt = PromptPattern::compile("");
    std::vector<std::string> learned;
    Logger log{"quorvane.ssh"};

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
        {"several chunks", std::string(10000, 'x'), 1},
        {"over the piece limit", std::string(OUTPUT_PIECE_LIMIT * 2 + 5, 'y'), 3},
        {"multi-byte over chunks and pieces", multibyte, 2},
    };
    for (const auto& c : cases) {
        ReaderProbe probe;
        auto ch = std::make_shared<ScriptedChannel>(
            std::vector{ScriptedChannel::out(0, c.text), ScriptedChannel::exit(0, 0), ScriptedChannel::close_(0)});
        const auto events = run_all(read_channel(ch, true, std::nullopt, false, std::nullopt, probe.context()));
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
    auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, "first\r\n"),
                                                            ScriptedChannel::out(600000, "second\r\n"),
                                                            ScriptedChannel::exit(600000, 0)});
    auto gen = read_channel(ch, true, std::nullopt, false, std::nullopt, probe.context());
    const auto first = gen.next();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["data"], "first\r\n");
}

TEST(ChannelReaderTest, SilentCommandGivesOneFinalEventInEitherMode) {
    for (bool realtime : {true, false}) {
        ReaderProbe probe;
        auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::exit(0, 3), ScriptedChannel::close_(0)});
        const auto events = run_all(read_channel(ch, realtime, std::nullopt, false, std::nullopt, probe.context()));
        ASSERT_EQ(events.size(), 1u);
        if (realtime)
            EXPECT_EQ(events[0], (Json{{"type", "done"}, {"exit_code", 3}}));
        else
            EXPECT_EQ(events[0], (Json{{"type", "result"}, {"stdout", ""}, {"stderr", ""}, {"exit_code", 3}}));
    }
}

TEST(ChannelReaderTest, CollectsBothStreamsWithoutRealtime) {
    ReaderProbe probe;
    auto ch = std::make_shared<ScriptedChannel>(std::vector{
        ScriptedChannel::out(0, "a"), ScriptedChannel::err(0, "E1"), ScriptedChannel::out(20, "b"),
        ScriptedChannel::err(20, "E2"), ScriptedChannel::exit(30, 7), ScriptedChannel::close_(30)});
    const auto events = run_all(read_channel(ch, false, std::nullopt, false, std::nullopt, probe.context()));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Json{{"type", "result"}, {"stdout", "ab"}, {"stderr", "E1E2"}, {"exit_code", 7}}));
}

TEST(ChannelReaderTest, AfterTheExitStatusStdoutComesBeforeStderrAndLateOutputIsKept) {
    ReaderProbe probe;
    // The exit status arrives first; output and EOF follow it.
    auto ch = std::make_shared<ScriptedChannel>(std::vector{
        ScriptedChannel::exit(0, 0), ScriptedChannel::err(0, "e"), ScriptedChannel::out(0, "o"),
        ScriptedChannel::out(50, "late"), ScriptedChannel::eof(60), ScriptedChannel::close_(70)});
    const auto events = run_all(read_channel(ch, true, std::nullopt, false, std::nullopt, probe.context()));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]["data"], "o");
    EXPECT_EQ(events[1]["data"], "e");
    EXPECT_EQ(events[2]["data"], "late");
    EXPECT_EQ(events[3]["exit_code"], 0);
}

TEST(ChannelReaderTest, ChannelClosedWithoutExitStatusEndsWithMinusOne) {
    ReaderProbe probe;
    auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, "x"), ScriptedChannel::close_(10)});
    const auto start = Clock::now();
    const auto events = run_all(read_channel(ch, true, std::nullopt, false, std::nullopt, probe.context()));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], (Json{{"type", "done"}, {"exit_code", -1}}));
}

TEST(ChannelReaderTest, Utf8SplitAcrossReadsComesOutWhole) {
    const std::string text = "aé€😀z";
    // Every split point of the text into two reads.
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
        ReaderProbe probe;
        auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, text.substr(0, cut)),
                                                                ScriptedChannel::out(30, text.substr(cut)),
                                                                ScriptedChannel::exit(40, 0), ScriptedChannel::close_(40)});
        const auto events = run_all(read_channel(ch, true, std::nullopt, false, std::nullopt, probe.context()));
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
        auto ch = std::make_shared<ScriptedChannel>(
            std::vector{ScriptedChannel::out(0, c.bytes), ScriptedChannel::exit(0, 0), ScriptedChannel::close_(0)});
        const auto events = run_all(read_channel(ch, false, std::nullopt, false, std::nullopt, probe.context()));
        EXPECT_EQ(events.back()["stdout"], c.expected);
    }
}

TEST(ChannelReaderTest, TimeoutZeroEndsAtOnceAndClosesTheChannel) {
    ReaderProbe probe;
    auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, "never read")});
    auto gen = read_channel(ch, true, 0, false, std::nullopt, probe.context());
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
    auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, "tick"), ScriptedChannel::out(1500, "late")});
    auto gen = read_channel(ch, true, 1, false, std::nullopt, probe.context());
    ASSERT_EQ(gen.next().value()["data"], "tick");
    const auto start = Clock::now();
    EXPECT_THROW(gen.next(), SSHError);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1300));
}

TEST(ChannelReaderTest, LostTransportEndsWithNotConnectedAndKeepsEarlierOutput) {
    ReaderProbe probe;
    auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, "before")});
    auto gen = read_channel(ch, true, std::nullopt, false, std::nullopt, probe.context());
    ASSERT_EQ(gen.next().value()["data"], "before");
    probe.alive = false;
    const auto start = Clock::now();
    try {
        gen.next();
        FAIL() << "expected NOT_CONNECTED";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code(), "NOT_CONNECTED");
        EXPECT_STREQ(e.what(), "SSH transport died during command execution.");
    }
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_GE(ch->closes(), 1);
}

TEST(ChannelReaderTest, AbandoningAtAnOutputEventClosesTheChannel) {
    ReaderProbe probe;
    auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, "first")});
    {
        auto gen = read_channel(ch, true, std::nullopt, false, std::nullopt, probe.context());
        ASSERT_TRUE(gen.next());
        EXPECT_EQ(ch->closes(), 0);
    }
    EXPECT_GE(ch->closes(), 1);
}

TEST(ChannelReaderTest, ACallerThatHasGoneEndsASilentCommandAndClosesItsChannel) {
    ReaderProbe probe;
    std::atomic<bool> gone{false};
    auto context = probe.context();
    context.abandoned = [&] { return gone.load(); };
    // Output, then silence: nothing more comes and the command never exits.
    auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, "tail line")});
    auto gen = read_channel(ch, true, std::nullopt, false, std::nullopt, context);
    ASSERT_EQ(gen.next().value()["data"], "tail line");
    gone = true;
    EXPECT_THROW(gen.next(), CommandAbandoned);
    EXPECT_GE(ch->closes(), 1);
}

// --- Sudo prompt -------------------------------------------------------------

constexpr const char* kEndOfInput = "\x04";

// What went to the command's input other than end-of-input characters.
std::vector<std::string> answers(const std::vector<std::string>& sent) {
    std::vector<std::string> kept;
    for (const auto& s : sent)
        if (s != kEndOfInput) kept.push_back(s);
    return kept;
}

struct PromptCase {
    const char* name;
    bool is_sudo;
    std::optional<std::string> password;
    std::vector<ScriptedChannel::Step> steps;
    std::vector<std::string> expected_answers;
    const char* expected_error;  // nullptr: the command ends by itself
};

TEST(ChannelReaderTest, SudoPromptTable) {
    using S = ScriptedChannel;
    constexpr const char* kNone = "sudo asked for a password and none could be given";
    constexpr const char* kRefused = "the sudo password was refused";
    // A prompt that is not answered ends the command long before these exits.
    const std::vector<PromptCase> cases = {
        {"prompt answered once", true, "pw", {S::out(0, "[sudo] password for bob: "), S::exit(40, 0), S::close_(40)}, {"pw\n"}, nullptr},
        {"prompt split over two reads", true, "pw",
         {S::out(0, "[sudo] pass"), S::out(30, "word for bob: "), S::exit(60, 0), S::close_(60)}, {"pw\n"}, nullptr},
        {"wrong password", true, "pw",
         {S::out(0, "Password:"), S::out(30, "\r\nSorry, try again.\r\nPassword:"), S::exit(3000, 1), S::close_(3000)},
         {"pw\n"}, kRefused},
        {"wrong password where sudo allows one try", true, "pw",
         {S::out(0, "Password:"), S::out(30, "\r\nsudo: 1 incorrect password attempt\r\n"), S::exit(40, 1),
          S::close_(40)},
         {"pw\n"}, kRefused},
        {"second prompt after the answer", true, "pw",
         {S::out(0, "[sudo] password for bob: "), S::out(30, "\r\n0\r\n[sudo] password for bob: "), S::exit(3000, 1),
          S::close_(3000)},
         {"pw\n"}, kNone},
        // sudo read end of input at its prompt: it failed for want of a password.
        {"sudo gave up on its own", false, "pw",
         {S::out(0, "[sudo] password for bob: \r\nsudo: no password was provided\r\n"), S::exit(10, 1),
          S::close_(10)},
         {}, kNone},
        {"sudo's words without a prompt before them", false, "pw",
         {S::out(0, "Dec 13 host sudo: no password was provided\r\n"), S::exit(10, 0), S::close_(10)}, {}, nullptr},
        {"prompt text in the middle of output", true, "pw",
         {S::out(0, "Password: is printed here\r\n"), S::exit(30, 0), S::close_(30)}, {}, nullptr},
        {"prompt-like text that more output follows at once", false, "pw",
         {S::out(0, "Password:"), S::out(50, " none\r\n"), S::exit(60, 0), S::close_(60)}, {}, nullptr},
        {"prompt on stderr", true, "pw", {S::err(0, "Password:"), S::exit(30, 0), S::close_(30)}, {}, nullptr},
        {"not a sudo command", false, "pw", {S::out(0, "Password:"), S::exit(3000, 0), S::close_(3000)}, {}, kNone},
        {"no password", true, std::nullopt, {S::out(0, "Password:"), S::exit(3000, 0), S::close_(3000)}, {}, kNone},
        {"empty password sends a lone line feed", true, "", {S::out(0, "Password:"), S::exit(30, 0), S::close_(30)}, {"\n"}, nullptr},
        {"prompt only after the exit status", true, "pw", {S::exit(0, 1), S::out(10, "Password:"), S::close_(20)}, {}, nullptr},
    };
    for (const auto& c : cases) {
        ReaderProbe probe;
        auto ch = std::make_shared<ScriptedChannel>(c.steps);
        std::vector<Json> events;
        std::optional<std::string> error;
        const auto start = Clock::now();
        try {
            for (auto& e : read_channel(ch, true, 10, c.is_sudo, c.password, probe.context())) events.push_back(e);
        } catch (const SSHError& e) {
            EXPECT_EQ(e.code(), "EXEC_FAILED") << c.name;
            error = e.what();
        }
        EXPECT_EQ(answers(ch->sent()), c.expected_answers) << c.name;
        EXPECT_EQ(probe.learned.size(), c.expected_answers.size()) << c.name;
        if (c.expected_error) {
            EXPECT_EQ(error.value_or("(no error)"), c.expected_error) << c.name;
            EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500)) << c.name << ": not ended at once";
            EXPECT_GE(ch->closes(), 1) << c.name;
            continue;
        }
        EXPECT_FALSE(error) << c.name << ": " << *error;
        // The prompt stays in the output.
        std::string all_out;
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
    auto gen = read_channel(ch, true, 5, true, "pw", probe.context());
    ASSERT_EQ(gen.next().value()["data"], "[sudo] pass");
    EXPECT_TRUE(answers(ch->sent()).empty());
    ASSERT_EQ(gen.next().value()["data"], "word for bob: ");
    EXPECT_EQ(answers(ch->sent()), std::vector<std::string>{"pw\n"});
    EXPECT_EQ(ch->sent_after_reads(), std::vector<std::size_t>{2});
    EXPECT_EQ(probe.learned, std::vector<std::string>{std::string(protocol::DEFAULT_SUDO_PROMPT_PATTERN)});
}

TEST(ChannelReaderTest, InputEndsAtOnceAndAgainWhenTheCommandGoesQuiet) {
    ReaderProbe probe;
    auto ch = std::make_shared<ScriptedChannel>(
        std::vector{ScriptedChannel::out(0, "first? "), ScriptedChannel::exit(1500, 0), ScriptedChannel::close_(1500)});
    run_all(read_channel(ch, true, 5, false, std::nullopt, probe.context()));
    const auto sent = ch->sent();
    ASSERT_GE(sent.size(), 2u);
    for (const auto& s : sent) EXPECT_EQ(s, kEndOfInput);
    EXPECT_EQ(ch->sent_after_reads().front(), 0u) << "the first goes out before anything is read";
    // Each unanswered one doubles the pause: a silent command is not flooded.
    EXPECT_LE(sent.size(), 4u);
}

TEST(ChannelReaderTest, SudoCommandGetsNoEndOfInputBeforeItsPromptIsAnswered) {
    // sudo would read a pending one as an empty answer and fail, and the
    // password would go to whatever reads next.
    ReaderProbe probe;
    auto ch = std::make_shared<ScriptedChannel>(std::vector{
        ScriptedChannel::out(0, "starting\r\n"), ScriptedChannel::out(900, "[sudo] password for bob: "),
        ScriptedChannel::out(950, "\r\n"), ScriptedChannel::out(1000, "0\r\n"), ScriptedChannel::exit(1700, 0),
        ScriptedChannel::close_(1700)});
    run_all(read_channel(ch, true, 5, true, "pw", probe.context()));
    const auto sent = ch->sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "pw\n");
    EXPECT_EQ(sent[1], kEndOfInput) << "input ends once what sudo runs has shown output";
    EXPECT_EQ(ch->sent_after_reads()[1], 4u);
}

TEST(ChannelReaderTest, FailedPasswordSendIsLoggedAndReadingGoesOn) {
    LogCapture capture;
    ReaderProbe probe;
    auto ch = std::make_shared<ScriptedChannel>(std::vector{ScriptedChannel::out(0, "Password:"),
                                                            ScriptedChannel::out(30, " more"),
                                                            ScriptedChannel::exit(40, 0), ScriptedChannel::close_(40)});
    ch->fail_sends();
    const auto events = run_all(read_channel(ch, false, 5, true, "pw", probe.context()));
    EXPECT_EQ(events.back()["stdout"], "Password: more");
    EXPECT_EQ(probe.learned.size(), 1u);  // the prompt counts as answered
    const auto warnings = capture.messages(LogLevel::warning, "quorvane.ssh");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Failed to send sudo password: ", 0), 0u);
}

// --- Bytes that are not text -----------------------------------------------------

TEST(ChannelReaderTest, FinalEventCountsReplacedBytesOnlyWhenThereAreAny) {
    for (const bool realtime : {true, false}) {
        ReaderProbe probe;
        auto ch = std::make_shared<ScriptedChannel>(std::vector{
            ScriptedChannel::out(0, "ok\xff\xfe"), ScriptedChannel::err(0, "\x80"), ScriptedChannel::exit(0, 0),
            ScriptedChannel::close_(0)});
        EXPECT_EQ(run_all(read_channel(ch, realtime, 5, false, std::nullopt, probe.context())).back()["replaced_bytes"], 3);

        auto clean = std::make_shared<ScriptedChannel>(
            std::vector{ScriptedChannel::out(0, "ok \xEF\xBF\xBD"), ScriptedChannel::exit(0, 0), ScriptedChannel::close_(0)});
        EXPECT_FALSE(run_all(read_channel(clean, realtime, 5, false, std::nullopt, probe.context()))
                         .back()
                         .contains("replaced_bytes"));
    }
}

TEST(ChannelReaderTest, BadArgumentsAreRefusedAtTheCall) {
    ReaderProbe probe;
    EXPECT_THROW(read_channel(nullptr, true, std::nullopt, false, std::nullopt, probe.context()), InvalidArgument);
    auto ch = std::make_shared<ScriptedChannel>(std::vector<ScriptedChannel::Step>{});
    EXPECT_THROW(read_channel(ch, true, -1, false, std::nullopt, probe.context()), InvalidArgument);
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
    EXPECT_FALSE(link->has_keepalive_monitor());
    const Json status = link->get_status();
    const Json expected = Json::parse(R"({"type": "status", "connected": false, "host": null, "port": null,
        "username": null, "connected_at": null, "server_hostkey": null,
        "quality": {"uptime_seconds": null, "reconnect_count": 0, "avg_rtt_ms": null, "last_rtt_ms": null,
                    "jitter_ms": null, "samples_count": 0}})");
    EXPECT_EQ(status, expected);
    EXPECT_EQ(status.dump(), expected.dump());  // key order too
}

TEST(RemoteLinkTest, DisconnectWithoutConnectionIsANoOp) {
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
    EXPECT_EQ(link->get_quality_metrics()["reconnect_count"], 1);
}

TEST(RemoteLinkTest, InvalidSudoPatternKeepsThePreviousExpression) {
    EXPECT_THROW(RemoteLink::create({.sudo_prompt_pattern = "(["}), InvalidArgument);
    auto link = RemoteLink::create({.sudo_prompt_pattern = "custom:"});
    EXPECT_THROW(link->set_sudo_pattern("(["), InvalidArgument);
    link->set_sudo_pattern("");  // back to the default
}

TEST(RemoteLinkTest, TimeoutGivenWronglyIsRefusedAtTheCall) {
    auto link = RemoteLink::create();
    EXPECT_THROW(link->execute("true", {.timeout = -5.0}), InvalidArgument);
    EXPECT_THROW(link->execute_stream("true", std::nan("")), InvalidArgument);
}

}  // namespace
}  // namespace quorvane::remote_link
