// The sudo rule of one command, and the mask of the sent password.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/remote_link/prompt_pattern.hpp"
#include "sudo_phase.hpp"

namespace quorvane::remote_link {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A sudo command; and a command that runs sudo somewhere, which holds its
// end of input until sudo has started.
TEST(SudoPhaseTest, OnlyACommandWhoseFirstWordIsSudoIsASudoCommand) {
    // The two flags are independent. The first asks whether the text begins with the word sudo, so
    // a leading space or FOO=1 makes it false. The second looks for sudo as a word of its own
    // anywhere: /usr/bin/sudo and true|sudo count, while pseudo, visudo and sudoers.d do not. The
    // row with the no-break space shows that a command can have the first without the second.
    const struct {
        const char* command;
        bool sudo;
        bool mentions;
    } cases[] = {
        {"sudo", true, true},
        {"sudo id -u", true, true},
        {"sudo\tid", true, true},
        {"sudo\nid", true, true},
        {"sudo\u00a0id", true, false},  // a no-break space is white space too
        {" sudo id", false, true},
        {"sudoedit /etc/hosts", false, false},
        {"SUDO id", false, false},
        {"cd /tmp && sudo whoami", false, true},
        {"FOO=1 sudo env", false, true},
        {"time sudo true", false, true},
        {"bash -c 'sudo id -u'", false, true},
        {"x=$(sudo cat /etc/shadow)", false, true},
        {"sleep 1;/usr/bin/sudo id", false, true},
        {"true|sudo tee /etc/motd", false, true},
        {"pseudo id; visudo -c; ls /etc/sudoers.d", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        // Both checks take only the command text and need no SudoPhase object, so they can be
        // asked before a phase exists.
        EXPECT_EQ(SudoPhase::is_sudo_command(c.command), c.sudo) << c.command;
        EXPECT_EQ(SudoPhase::mentions_sudo(c.command), c.mentions) << c.command;
    }
}

// One command's standard output fed to the phase at its times, with end of
// input and the end of the output where a row says; what went out, and the
// state and verdict it came to.
TEST(SudoPhaseTest, AnswersOnlySudosOwnPromptAndJudgesTheReply) {
    // The name in the prompt has to be the account handed to the constructor below, bob. The same
    // prompt with root in it gives other_account and no answer. It has no line end, because sudo
    // leaves the cursor behind its question.
    const std::string prompt = "[sudo] password for bob: ";
    // out is a read of standard output, eof tells the phase that end of input went to the command,
    // and end says that the output is over.
    enum class Op { out, eof, end };
    // The two defaults let an eof row stop after its operation. An end row has to write an empty
    // text to reach the exit code, and that text is never fed.
    struct Step {
        int at_ms;
        Op op;
        std::string text = {};
        std::optional<int> exit_code = {};
    };
    using V = SudoPhase::Verdict;
    using St = SudoPhase::State;
    // Each row is a whole life of one phase, and its steps run in the order written. Where a read
    // is cut matters: a prompt in a read of its own and one that arrives together with sudo's next
    // words take different paths, so several rows repeat the same story with other cuts.
    const struct {
        const char* name;
        std::string command;
        std::optional<std::string> password;
        std::vector<Step> steps;
        // Counts how often feed asked for the password to be sent. It stays at 1 even where sudo
        // asks again, since a second prompt after a wrong password must not be answered with the
        // same one.
        int answers;
        // The state after the last step. St::after is not final: in the row where a program's line
        // is followed by an end of input and a second sudo that gives up, the phase still moves on
        // to ended with a verdict.
        St state;
        // not_first covers two situations: a sudo further on in the command line, and a second
        // sudo started after the first one's program has printed a line. no_password covers a
        // missing password and also a prompt that came after end of input had gone, even if a
        // password was there to give.
        V verdict;
    } cases[] = {
        {"answered, then the program's output", "sudo id", "pw",
         {{0, Op::out, prompt}, {10, Op::out, "\r\n"}, {20, Op::out, "0\r\n"}, {30, Op::out, "1\r\n"}}, 1, St::after,
         V::pending},
        {"answered, output ends", "sudo id", "pw",
         {{0, Op::out, prompt}, {10, Op::out, "\r\n0\r\n"}, {30, Op::end, "", 0}}, 1, St::ended, V::passed},
        {"a prompt whose line began earlier is not alone", "sudo id", "pw",
         {{0, Op::out, "(victim@127.0.0.1) "}, {10, Op::out, prompt}}, 0, St::watching, V::pending},
        {"lecture, warnings, blank lines, sshd's note, then the prompt", "sudo id", "pw",
         {{0, Op::out, "Could not chdir to home directory /home/x: No such file or directory\r\n"},
          {5, Op::out, "sudo: unable to resolve host h: Name or service not known\r\n\r\n"},
          {10, Op::out, "    #2) Think before you type.\r\nFor security reasons, the password you type will not be visible.\r\n"},
          {20, Op::out, prompt}},
         1, St::answered, V::pending},
        {"a line of the program's ends the phase", "sudo id", "pw",
         {{0, Op::out, "Welcome\r\n"}, {10, Op::out, prompt}}, 0, St::after, V::pending},
        {"a prompt long after the start", "sudo id", "pw", {{60000, Op::out, prompt}}, 1, St::answered, V::pending},
        {"another account's prompt", "sudo id", "pw", {{0, Op::out, "[sudo] password for root: "}}, 0, St::ended,
         V::other_account},
        {"no password: the prompt is left to sudo", "sudo id", std::nullopt,
         {{0, Op::out, prompt}, {300, Op::eof}, {310, Op::out, "\r\nsudo: no password was provided\r\nsudo: a password is required\r\n"}}, 0, St::ended,
         V::no_password},
        {"not a sudo command: sudo gives up on end of input", "cd / && sudo id", "pw",
         {{0, Op::out, prompt}, {300, Op::eof}, {310, Op::out, "\r\nsudo: no password was provided\r\nsudo: a password is required\r\n"}}, 0, St::ended,
         V::not_first},
        {"give-up words without end of input are the program's", "cd / && cat log", "pw",
         {{0, Op::out, prompt + "\r\nsudo: no password was provided\r\nsudo: a password is required\r\n"}, {300, Op::eof}}, 0, St::after, V::pending},
        {"end of input to a line that is no prompt", "cd / && sudo id", "pw",
         {{0, Op::out, "working "}, {300, Op::eof}, {310, Op::out, "\r\nsudo: no password was provided\r\nsudo: a password is required\r\n"}}, 0,
         St::after, V::pending},
        {"end of input before the prompt of a sudo that is not first, which reads it", "cd / && sudo id", "pw",
         {{300, Op::eof}, {500, Op::out, prompt + "\r\nsudo: no password was provided\r\nsudo: a password is required\r\n"}},
         0, St::ended, V::not_first},
        {"end of input, then a program's line, then a log with sudo's prompt", "cd / && cat log", "pw",
         {{300, Op::eof}, {500, Op::out, "$ sudo id\r\n" + prompt + "\r\nsudo: no password was provided\r\nend\r\n"}},
         0, St::after, V::pending},
        {"no password, end of input before the prompt", "sudo id", std::nullopt,
         {{300, Op::eof}, {500, Op::out, prompt + "\r\nsudo: no password was provided\r\nsudo: a password is required\r\n"}},
         0, St::ended, V::no_password},
        {"a prompt after the hold, alone in its read: it reads the end of input, not the password", "sudo id", "pw",
         {{8100, Op::eof},
          {8200, Op::out, "sudo: unable to resolve host h: Name or service not known\r\n"},
          {9000, Op::out, prompt},
          {9010, Op::out, "\r\nsudo: no password was provided\r\nsudo: a password is required\r\n"}},
         0, St::ended, V::no_password},
        {"a prompt after the hold with sudo's give-up in the same read", "sudo id", "pw",
         {{8100, Op::eof}, {9000, Op::out, prompt + "\r\nsudo: no password was provided\r\nsudo: a password is required\r\n"}},
         0, St::ended, V::no_password},
        {"sudo asks again at once", "sudo id", "pw",
         {{0, Op::out, prompt}, {30, Op::out, "\r\nSorry, try again.\r\n" + prompt}}, 1, St::ended, V::refused},
        {"sudo's retry words, its prompt a read later", "sudo id", "pw",
         {{0, Op::out, prompt}, {30, Op::out, "\r\nSorry, try again.\r\n"}, {50, Op::out, prompt}}, 1, St::ended,
         V::refused},
        {"an insult with the prompt again: end of input tells", "sudo id", "pw",
         {{0, Op::out, prompt},
          {10, Op::out, "\r\n"},
          {3000, Op::out, "Are you on drugs?\r\n" + prompt},
          {3300, Op::eof},
          {3310, Op::out, "\r\nsudo: no password was provided\r\nsudo: 1 incorrect password attempt\r\n"}},
         1, St::ended, V::refused},
        {"an end of input during the check, then an insult and the prompt", "sudo id", "pw",
         {{0, Op::out, prompt},
          {10, Op::out, "\r\n"},
          {1800, Op::eof},
          {3000, Op::out, "Are you on drugs?\r\n"},
          {3200, Op::out, prompt + "\r\nsudo: no password was provided\r\nsudo: 1 incorrect password attempt\r\n"}},
         1, St::ended, V::refused},
        {"an end of input during the check, then an insult, and the prompt alone in its read", "sudo id", "pw",
         {{0, Op::out, prompt},
          {10, Op::out, "\r\n"},
          {1800, Op::eof},
          {3000, Op::out, "I wish to make a complaint.\r\n"},
          {3001, Op::out, prompt},
          {3200, Op::out, "\r\nsudo: no password was provided\r\nsudo: 1 incorrect password attempt\r\n"}},
         1, St::ended, V::refused},
        {"a program's line, an end of input, a second sudo that gives up on it", "sudo id", "pw",
         {{0, Op::out, prompt},
          {10, Op::out, "\r\n0\r\n"},
          {300, Op::eof},
          {500, Op::out, prompt + "\r\nsudo: no password was provided\r\nsudo: a password is required\r\n"}},
         1, St::ended, V::not_first},
        {"an end of input during the check, relayed as a NUL, then a log with sudo's prompt", "sudo cat log", "pw",
         {{0, Op::out, prompt},
          {10, Op::out, "\r\n"},
          {1600, Op::eof},
          {2500, Op::out, "^"},
          {2510, Op::out, "@$ sudo id\r\n" + prompt + "\r\nsudo: no password was provided\r\nend\r\n"},
          {2520, Op::end, "", 0}},
         1, St::ended, V::passed},
        {"a NUL's echo, then another end of input, and a second sudo that gives up on it", "sudo id", "pw",
         {{0, Op::out, prompt},
          {10, Op::out, "\r\n"},
          {1600, Op::eof},
          {2500, Op::out, "^@0\r\n"},
          {2800, Op::eof},
          {3000, Op::out, prompt + "\r\nsudo: no password was provided\r\nsudo: a password is required\r\n"}},
         1, St::ended, V::not_first},
        {"an insult, or a line before a second sudo, then the prompt: no verdict yet", "sudo id", "pw",
         {{0, Op::out, prompt}, {10, Op::out, "\r\nAre you on drugs?\r\n" + prompt}}, 1, St::after, V::pending},
        {"a program's line, then a prompt a read later", "sudo id", "pw",
         {{0, Op::out, prompt}, {10, Op::out, "\r\n0\r\n"}, {200, Op::out, prompt}}, 1, St::after, V::pending},
        {"sudo's last words and its failure", "sudo id", "pw",
         {{0, Op::out, prompt}, {30, Op::out, "\r\nsudo: 3 incorrect password attempts\r\n"}, {40, Op::end, "", 1}}, 1,
         St::ended, V::refused},
        {"sudo's last words, yet the command succeeds", "sudo id", "pw",
         {{0, Op::out, prompt}, {30, Op::out, "\r\nsudo: 3 incorrect password attempts\r\n"}, {40, Op::end, "", 0}}, 1,
         St::ended, V::passed},
        {"sudo's last words, then the program's", "sudo id", "pw",
         {{0, Op::out, prompt}, {30, Op::out, "\r\nsudo: 3 incorrect password attempts\r\ndone\r\n"}, {40, Op::end, "", 1}},
         1, St::ended, V::passed},
        {"an echo of the answer is no reply", "sudo id", "pw",
         {{0, Op::out, prompt}, {10, Op::out, "pw\r\n"}, {20, Op::out, "0\r\n"}, {30, Op::out, "1\r\n"}}, 1, St::after,
         V::pending},
        {"no terminal: sudo cannot ask", "sudo id", "pw", {{0, Op::out, prompt}}, 0, St::after, V::pending},
    };
    const auto pattern = PromptPattern::compile("");
    for (const auto& c : cases) {
        // Time is simulated: every step passes start plus its own offset and nothing sleeps, so
        // the row at 60000 ms runs as fast as the others.
        const auto start = Clock::now();
        std::optional<SecretString> password;
        // A row with nullopt leaves the optional empty, which is how the phase learns that there
        // is nothing to answer with.
        if (c.password) password = SecretString(*c.password);
        // The terminal flag hangs on the row's exact name. If only one of the two strings is
        // changed, the row runs with a terminal, its prompt is answered as in the first row, and
        // the expected count of 0 no longer holds.
        const bool terminal = std::string(c.name) != "no terminal: sudo cannot ask";
        SudoPhase sudo(c.command, terminal, std::move(password), "bob", start);
        int answers = 0;
        for (const auto& step : c.steps) {
            const auto at = start + std::chrono::milliseconds(step.at_ms);
            switch (step.op) {
                case Op::out: {
                    // A copy, because drop_relayed_echo edits its argument in place and the table
                    // is const.
                    std::string text = step.text;
                    // This has to come before feed, so that the phase judges the text without the
                    // ^@ a terminal shows for a relayed end of input. In the row with the log, the
                    // echo is even split, ^ in one read and @ in the next, and the $ sudo id
                    // behind it must still count as the program's own line.
                    sudo.drop_relayed_echo(text);
                    // True means that the password is to be sent now. The third argument says that
                    // something still reads the command's input; the after_exit case further down
                    // passes false and gets no answer to the same prompt.
                    if (sudo.feed(text, *pattern, true, at)) {
                        ++answers;
                        // The answer is the password with a line feed, pw and \n here, because
                        // sudo reads a line and would otherwise go on waiting.
                        EXPECT_EQ(sudo.answer().view(), *c.password + "\n") << c.name;
                    }
                    break;
                }
                // The call is needed for the later verdict. A program can print a log holding
                // sudo's prompt and its give-up words, so these count as sudo's only in connection
                // with an end of input. With the prompt standing, eof at 300 ms and the words at
                // 310 ms the row ends in not_first; with the unfinished line "working " in place
                // of the prompt it stays pending.
                case Op::eof: sudo.end_of_input_sent(*pattern); break;
                // The exit code settles what the text leaves open. After "3 incorrect password
                // attempts" as the last line, exit code 1 gives refused and 0 gives passed; a
                // further line such as done gives passed even with 1.
                case Op::end: sudo.output_ended(step.exit_code); break;
            }
        }
        EXPECT_EQ(answers, c.answers) << c.name;
        EXPECT_EQ(sudo.state(), c.state) << c.name;
        EXPECT_EQ(sudo.verdict(), c.verdict) << c.name;
        // pending and passed are the two verdicts that are no failure. A new verdict counts as a
        // failure here unless this line is changed as well.
        EXPECT_EQ(sudo.failed(), c.verdict != V::pending && c.verdict != V::passed) << c.name;
    }
}

// Reads of standard output, with "|" where an end of input went; what is
// left of them once the echoes of relayed ends of input are out.
TEST(SudoPhaseTest, OnlyTheEchoOfAnEndOfInputSentAfterTheAnswerIsDropped) {
    // Every phase in this test has a password and a terminal, so a read of this prompt alone is
    // answered and opens the time in which an echo may be dropped.
    const std::string prompt = "[sudo] password for bob: ";
    // left is all reads joined after the dropping, so a read that loses its echo shows up as
    // missing text. With two ends of input, "\r\n^@^@0\r\n" becomes "\r\n0\r\n": the line end
    // before the echoes stays and both ^@ go. With one end of input, "^@^@x" keeps its second ^@,
    // which must then be the program's.
    const struct {
        const char* name;
        std::vector<std::string> reads;
        std::string left;
    } cases[] = {
        {"one end of input during the check", {prompt, "\r\n", "|", "^@$ sudo id\r\n"}, prompt + "\r\n$ sudo id\r\n"},
        {"the answer's line end in the same read", {prompt, "|", "|", "\r\n^@^@0\r\n"}, prompt + "\r\n0\r\n"},
        {"no more echoes than ends of input", {prompt, "\r\n", "|", "^@^@x\r\n"}, prompt + "\r\n^@x\r\n"},
        {"a program that prints the echo itself", {prompt, "\r\n", "^@x\r\n"}, prompt + "\r\n^@x\r\n"},
        {"after the program's first output", {prompt, "\r\n", "0", "|", "^@\r\n"}, prompt + "\r\n0^@\r\n"},
        {"before the answer", {"|", "^@" + prompt, "\r\n"}, "^@" + prompt + "\r\n"},
        {"after the program's first line", {prompt, "\r\n0\r\n", "|", "^@"}, prompt + "\r\n0\r\n^@"},
    };
    const auto pattern = PromptPattern::compile("");
    for (const auto& c : cases) {
        const auto start = Clock::now();
        SudoPhase sudo("sudo id", true, SecretString("pw"), "bob", start);
        std::string left;
        for (const auto& read : c.reads) {
            if (read == "|") {
                // Each mark allows one more echo to be dropped, provided the answer has gone and
                // the program has shown nothing yet. The mark itself is no output and adds nothing
                // to left.
                sudo.end_of_input_sent(*pattern);
                continue;
            }
            std::string text = read;
            sudo.drop_relayed_echo(text);
            // The result is not looked at, but the call cannot be left out: feed is what moves the
            // phase on to answered and later past the program's first output, and
            // drop_relayed_echo goes by that.
            sudo.feed(text, *pattern, true, start);
            left += text;
        }
        EXPECT_EQ(left, c.left) << c.name;
    }
}

// A prompt that an end of input already waits for: too late for the
// password when one could have been given, none to give otherwise.
TEST(SudoPhaseTest, APromptAfterTheEndOfInputSaysWhyNoPasswordWent) {
    const auto pattern = PromptPattern::compile("");
    // Prompt and give-up words come in one read, as they do when end of input is already waiting
    // and sudo does not have to stop for an answer.
    const std::string gave_up =
        "[sudo] password for bob: \r\nsudo: no password was provided\r\nsudo: a password is required\r\n";
    const auto start = Clock::now();
    const struct {
        std::optional<std::string> password;
        std::string error;
    } cases[] = {
        {"pw", "sudo asked for a password more than 8 s after the command started, when end of input had gone "
               "already: sudo read that and gave up"},
        {std::nullopt, "sudo asked for a password and none could be given"},
    };
    for (const auto& c : cases) {
        std::optional<SecretString> password;
        if (c.password) password = SecretString(*c.password);
        SudoPhase sudo("sudo id", true, std::move(password), "bob", start);
        // End of input goes before any output is fed. Both rows then make the same calls, so the
        // difference between the two messages comes from the password alone.
        sudo.end_of_input_sent(*pattern);
        // No password may go out here although the prompt is for bob, as sudo would no longer read
        // it. The 9 s lie beyond the 8 s that the first message names.
        EXPECT_FALSE(sudo.feed(gave_up, *pattern, true, start + 9s));
        EXPECT_EQ(sudo.error(), c.error);
    }
}

TEST(SudoPhaseTest, AStoredPatternKeepsTheLineRuleAndNamesNoAccount) {
    const auto pattern = PromptPattern::compile("Passwort:");
    const auto start = Clock::now();
    SudoPhase alone("sudo id", true, SecretString("pw"), "bob", start);
    // The pattern ends at the colon, and the blank behind it in the read does not spoil the match.
    EXPECT_TRUE(alone.feed("Passwort: ", *pattern, true, start));
    SudoPhase after_text("sudo id", true, SecretString("pw"), "bob", start);
    // The pattern does occur in this text, but not at the beginning of the line, so it is taken
    // for some program's question and the password stays here.
    EXPECT_FALSE(after_text.feed("Token Passwort: ", *pattern, true, start));
    // The default's own text is no prompt for this profile.
    SudoPhase defaults("sudo id", true, SecretString("pw"), "bob", start);
    // With the default pattern this same text ends the phase with other_account. A stored pattern
    // has no place for an account name, so no account can be compared and the verdict stays
    // pending.
    EXPECT_FALSE(defaults.feed("[sudo] password for root: ", *pattern, true, start));
    EXPECT_EQ(defaults.verdict(), SudoPhase::Verdict::pending);
}

TEST(SudoPhaseTest, InputIsHeldOnlyWhileSudoMayStillBeStartingOrRightAfterTheAnswer) {
    const auto pattern = PromptPattern::compile("");
    const auto start = Clock::now();
    // The limit is a plain number of seconds. It is cast to the clock's own duration so that start
    // + hold has the type of a time point of that clock.
    const auto hold = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(SudoPhase::kInputHoldLimit));
    SudoPhase slow("sudo id", true, SecretString("pw"), "bob", start);
    EXPECT_TRUE(slow.holds_input(start));
    EXPECT_TRUE(slow.holds_input(start + 5s)) << "a start-up file that takes 5 s";
    // The limit itself is already outside the hold: input is free at exactly start + hold, not
    // just after it.
    EXPECT_FALSE(slow.holds_input(start + hold)) << "a NOPASSWD program that reads before it prints";

    SudoPhase answered("sudo id", true, SecretString("pw"), "bob", start);
    // ASSERT, since the lines below describe the time after an answer and mean nothing without
    // one.
    ASSERT_TRUE(answered.feed("[sudo] password for bob: ", *pattern, true, start + 2s));
    EXPECT_TRUE(answered.holds_input(start + 3s)) << "until the program shows output";
    // The leading line end only closes the prompt's line. It is root that counts as the program's
    // output and ends the hold, at the same 3 s at which it was still on a line earlier.
    answered.feed("\r\nroot\r\n", *pattern, true, start + 3s);
    EXPECT_FALSE(answered.holds_input(start + 3s));

    SudoPhase silent("sudo id", true, SecretString("pw"), "bob", start);
    ASSERT_TRUE(silent.feed("[sudo] password for bob: ", *pattern, true, start));
    // After an answer a shorter limit counts, from the answer on and not from the start. It lies
    // between 1.4 s and 1.6 s, so a program that prints nothing does not have to wait out the long
    // hold.
    EXPECT_TRUE(silent.holds_input(start + 1400ms));
    EXPECT_FALSE(silent.holds_input(start + 1600ms)) << "a silent program gets its end of input";

    SudoPhase question("sudo id", true, SecretString("pw"), "bob", start);
    // The prompt shares its line with other text, so it is not answered. Such an unfinished line
    // does not end the hold at once, as more of it may follow: input is still held after 100 ms
    // and free after 400 ms.
    question.feed("(victim@127.0.0.1) [sudo] password for bob: ", *pattern, true, start);
    EXPECT_TRUE(question.holds_input(start + 100ms));
    EXPECT_FALSE(question.holds_input(start + 400ms)) << "a program's question that stands";

    SudoPhase program("sudo id", true, SecretString("pw"), "bob", start);
    // A complete line that is not one of sudo's or sshd's own ends the hold with no delay, unlike
    // the unfinished line above.
    program.feed("started\r\n", *pattern, true, start);
    EXPECT_FALSE(program.holds_input(start));

    SudoPhase after_exit("sudo id", true, SecretString("pw"), "bob", start);
    EXPECT_FALSE(after_exit.feed("[sudo] password for bob: ", *pattern, false, start)) << "nothing reads it any more";

    // Without a password, or further on in the command, sudo's start is
    // waited for all the same: a key typed before it reaches the program
    // as a NUL. Its prompt, or the program's first line, ends the wait.
    for (const auto& [command, password] : {std::pair{"sudo cat", std::optional<SecretString>{}},
                                            std::pair{"sudo cat", std::optional<SecretString>{""}},
                                            std::pair{"sleep 1; sudo cat", std::optional<SecretString>{"pw"}},
                                            std::pair{"cd / && sudo cat", std::optional<SecretString>{}}}) {
        // The four commands share the same expectations, so a failure has to name the one it
        // belongs to.
        SCOPED_TRACE(command);
        // The password is handed over without a move, because the four phases of this pass all
        // need it.
        SudoPhase silent(command, true, password, "bob", start);
        EXPECT_TRUE(silent.holds_input(start + 5s));
        // The same limit as for a sudo that comes first, though no password will be sent: the hold
        // is about when sudo starts, not about the answer.
        EXPECT_FALSE(silent.holds_input(start + hold));
        SudoPhase note(command, true, password, "bob", start);
        // A complete line, yet it must not be taken for the program's first output; the phase has
        // to know this note by its wording.
        note.feed("Could not chdir to home directory /home/bob: No such file or directory\r\n", *pattern, true, start);
        EXPECT_TRUE(note.holds_input(start + 1s)) << "sshd's note comes before sudo starts";
        SudoPhase asks(command, true, password, "bob", start);
        asks.feed("[sudo] password for bob: ", *pattern, true, start);
        // Here the prompt ends the hold at the same instant, whereas an answered prompt prolongs
        // it. With no answer on its way there is nothing that an early end of input could
        // overtake.
        EXPECT_FALSE(asks.holds_input(start)) << "its prompt reads end of input as it should";
        SudoPhase prints(command, true, password, "bob", start);
        prints.feed("root\r\n", *pattern, true, start);
        EXPECT_FALSE(prints.holds_input(start));
    }
    // A command that does not mention sudo is not held even at its very start.
    EXPECT_FALSE(SudoPhase("id", true, SecretString("pw"), "bob", start).holds_input(start));
    EXPECT_FALSE(SudoPhase("sleep 1; sudo cat", false, SecretString("pw"), "bob", start).holds_input(start))
        << "without a terminal nothing is typed";
}

// The error never shows the password, also where the terminal echoed it
// into the program's first line.
TEST(SudoPhaseTest, ErrorsQuoteTheServersTextMaskedAndBounded) {
    const auto pattern = PromptPattern::compile("");
    const auto start = Clock::now();
    SudoPhase echoed("sudo id", true, SecretString("hunter2"), "bob", start);
    // The prompt has to be answered first, so that the password counts as sent when the program's
    // line repeats it.
    ASSERT_TRUE(echoed.feed("[sudo] password for bob: ", *pattern, true, start));
    echoed.feed("\r\nsaid hunter2\r\n", *pattern, true, start + 10ms);
    // A second prompt, after the program's line. It is not answered; the end of input and the
    // give-up words that follow turn it into a failure, whose error quotes the line before it.
    echoed.feed("[sudo] password for bob: ", *pattern, true, start + 300ms);
    echoed.end_of_input_sent(*pattern);
    echoed.feed("\r\nsudo: no password was provided\r\nsudo: a password is required\r\n", *pattern, true, start + 400ms);
    ASSERT_TRUE(echoed.failed());
    EXPECT_EQ(echoed.error().find("hunter2"), std::string::npos) << echoed.error();
    // Shows that the line really is quoted. Without this check the one above would also hold for
    // an error that leaves the server's text out. The seven letters of hunter2 become eight stars,
    // so the mask does not give their number away.
    EXPECT_NE(echoed.error().find("'said ********'"), std::string::npos) << echoed.error();

    SudoPhase banner("sudo id", true, SecretString("pw"), "bob", start);
    // A colour sequence of 5 characters and 300 times x make a line of 305, which also keeps the
    // prompt after it from being answered.
    banner.feed("\x1b[31m" + std::string(300, 'x') + "\r\n[sudo] password for bob: ", *pattern, true, start);
    banner.end_of_input_sent(*pattern);
    banner.feed("\r\nsudo: no password was provided\r\nsudo: a password is required\r\n", *pattern, true, start + 400ms);
    ASSERT_TRUE(banner.failed());
    // Quoting all 305 characters would leave fewer than 95 for the message around them, so a
    // server's long line has to be cut.
    EXPECT_LT(banner.error().size(), 400u);
    EXPECT_EQ(banner.error().find('\x1b'), std::string::npos) << "control characters are escaped";
}

TEST(PasswordMaskTest, TheSentPasswordNeverGoesOutWholeOrInPieces) {
    // shown is everything that went out, joined over the reads. It does not say in which read a
    // piece appeared, only that nothing was lost, doubled or shown in clear.
    const struct {
        const char* name;
        std::vector<std::string> reads;
        bool release_at_end;
        std::string shown;
    } cases[] = {
        {"nothing armed passes", {"abc"}, false, "abc"},
        {"whole in one read", {"pw: s3cret!\r\n"}, false, "pw: ********\r\n"},
        {"split across reads", {"s3c", "ret!\r\n"}, false, "********\r\n"},
        {"split in three", {"got:s", "3cre", "t!"}, false, "got:********"},
        {"twice", {"s3cret!s3cret!"}, false, "****************"},
        {"a beginning that is not continued", {"s3c", "retx"}, false, "s3cretx"},
        {"a beginning at the end goes out when released", {"done s3"}, true, "done s3"},
    };
    for (const auto& c : cases) {
        PasswordMask mask;
        // The row with this exact name is the one that runs without a password, to show that an
        // unarmed mask passes text through.
        if (std::string(c.name) != "nothing armed passes") mask.arm(SecretString("s3cret!"));
        std::string shown;
        // feed returns what may be shown so far and keeps back an end that could be the beginning
        // of the password. With "s3c" and then "ret!\r\n", the first read is held and the second
        // completes s3cret!, so eight stars and the line end go out. With "retx" the x rules the
        // password out, and the held text follows unchanged as s3cretx.
        for (const auto& r : c.reads) shown += mask.feed(r);
        if (c.release_at_end) {
            // The s3 at the end of "done s3" could still become s3cret!, so the mask has to be
            // holding it when the reads are over.
            EXPECT_TRUE(mask.holding()) << c.name;
            // Without the release this end would be lost to the user, as no further read comes
            // that could decide about it.
            shown += mask.release();
        }
        // Checked for the rows without a release too: once a match is complete or ruled out,
        // nothing may stay behind in the mask.
        EXPECT_FALSE(mask.holding()) << c.name;
        EXPECT_EQ(shown, c.shown) << c.name;
    }
}

}  // namespace
}  // namespace quorvane::remote_link
