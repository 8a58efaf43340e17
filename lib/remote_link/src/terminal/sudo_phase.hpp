#pragma once

// The sudo rule of one command: which prompt gets the password, and how sudo took it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/base/secret_string.hpp"
#include "quorvane/remote_link/prompt_pattern.hpp"
#include "terminal/sudo_askpass.hpp"
#include "terminal/sudo_prompt.hpp"
#include "terminal/terminal_timing.hpp"

namespace quorvane::remote_link {

// Standard output cut into lines ("line" ends at LF or CR): the lines that
// ended, and the one being printed, bounded (a longer one keeps its tail and
// counts as cut). Its rest may be set aside: the line of an answered prompt
// is the prompt and its echo, nobody's words.
class OutputLines {
public:
    // Calls on_line with each line that text ends, in order.
    template <typename OnLine>
    void feed(std::string_view text, OnLine&& on_line);  // defined in sudo_phase.cpp
    // The line being printed so far (empty while its rest is set aside).
    const std::string& partial() const { return partial_; }
    // It starts where its line starts (not cut for length, not set aside).
    bool whole() const { return whole_ && !skipping_; }
    bool skipping() const { return skipping_; }
    // The rest of the line being printed is set aside.
    void skip_rest() {
        partial_.clear();
        skipping_ = true;
    }

private:
    static constexpr std::size_t LINE_LIMIT = 1024;
    std::string partial_;
    bool whole_ = true;
    bool skipping_ = false;
};

// The sudo rule of one command. Where sudo takes -A (sudo_askpass.hpp) the
// password never passes through the terminal: sudo fetches it from its
// askpass helper, and the phase only judges sudo's end, with what the
// helper reports as evidence. Elsewhere (a sudo without -A, the command's
// own -S or -A, no place for the helper) the password goes to one prompt
// only: the one that sudo, asked with -p, shows with the token made for
// this command (SudoPrompt), in a command whose first word is sudo, on a
// terminal, while the command runs and no end of input waits in the
// terminal for the prompt to read. Text that only looks like sudo's prompt
// never gets it. Where sudo was not asked for our prompt (a -p of the
// command's own inside quoted options, which cannot be taken out), a pattern the user stored in the profile is answered by its text, a
// prompt alone on its line; without one nothing is answered.
//
// The whole machine. Events: lines of standard output (the line being
// printed at the end of a read counts as standing), end of input sent, the
// end of the output with the exit status, and the helper's report. Beside
// the state, three columns of its own: the input hold (until_sudo,
// after_answer, none: see holds_input), an end of input waiting in the
// terminal (eof_waiting), and the relayed "^@" echoes to take out.
//
// | state     | meaning                         | on                                          | goes to                 |
// |-----------|---------------------------------|---------------------------------------------|-------------------------|
// | delegated | sudo -A: the helper answers     | a line: the last one is kept; one that is   | delegated, hold none    |
// |           |                                 |   not sudo's own ends the hold              |                         |
// |           |                                 | the output ends with status 0               | ended (passed)          |
// |           |                                 | the output ends otherwise                   | judging                 |
// | judging   | what did the helper see?        | the helper's report: sudo asked again       | ended (refused)         |
// |           |                                 |   given once, and the last line was "sudo:  | ended (refused_once)    |
// |           |                                 |   1 incorrect password attempt"             |                         |
// |           |                                 |   another account asked                     | ended (other_account)   |
// |           |                                 |   the password never arrived                | ended (not_delivered)   |
// |           |                                 |   the helper's folder changed               | ended (helper_moved)    |
// |           |                                 |   given once, never asked, none             | ended (passed)          |
// | idle      | no password goes: not a sudo    | a prompt by text stands when end of input   | idle, give-up           |
// |           | command, no terminal, none      |   goes, or shows while one waits            |                         |
// |           |                                 | the output ends, sudo gave up, failing      | ended: no_password, or  |
// |           |                                 |                                             |   not_first             |
// |           |                                 | the output ends otherwise                   | ended (passed)          |
// | watching  | sudo may still ask on the       | our prompt stands, running, no end of input | answered (answer sent), |
// |           | terminal                        |   waiting                                   |   hold after_answer     |
// |           |                                 | our prompt's line ends unanswered: for      | ended (other_account)   |
// |           |                                 |   another account                           |                         |
// |           |                                 |   while an end of input waited              | ended (late)            |
// |           |                                 | no token asked: the stored pattern's prompt | answered (answer sent)  |
// |           |                                 |   stands alone on its line                  |                         |
// |           |                                 | end of input goes with nothing on the line  | watching, eof_waiting   |
// |           |                                 | a line that is not sudo's own               | watching, hold none,    |
// |           |                                 |                                             |   eof_waiting cleared   |
// |           |                                 | the output ends, sudo gave up, failing      | ended (no_prompt)       |
// |           |                                 | the output ends otherwise                   | ended (passed)          |
// | answered  | the password went               | our prompt's line ends as it stood (or,     | ended (refused)         |
// |           |                                 |   answered by pattern, as its prompt), or   |                         |
// |           |                                 |   our prompt stands SETTLE unchanged (quiet;|                         |
// |           |                                 |   input is held while it stands)            |                         |
// |           |                                 | end of input goes                           | answered, one more "^@" |
// |           |                                 |                                             |   echo to take out      |
// |           |                                 | "^@" right after the answer's line end,     | answered, taken out of  |
// |           |                                 |   while the hold is after_answer            |   the output            |
// |           |                                 | a line that is not blank                    | answered, hold none     |
// |           |                                 | the output ends: its last line is sudo's    | ended (refused)         |
// |           |                                 |   "N incorrect password attempt(s)" and the |                         |
// |           |                                 |   command failed                            |                         |
// |           |                                 | the output ends otherwise                   | ended (passed)          |
// | ended     | the verdict is final            | nothing                                     |                         |
//
// sudo's give-up, watched in idle and watching (GiveUp): a prompt reads end
// of input (it stood when one went, or showed while one waited), then the
// next line is "sudo: no password was provided". The password goes only
// while a prompt stands at the end of what was read; every verdict follows
// from lines that ended, the order of the events, the exit status and the
// helper's report, so where a read split the output never changes one.
//
// End of input is held back (holds_input) while sudo may still be starting
// (until its prompt or a line that is not its own, INPUT_HOLD_LIMIT at
// most) and right after the answer (ANSWER_SILENCE); the waits are in
// terminal_timing.hpp.
class SudoPhase {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr double INPUT_HOLD_LIMIT = timing::INPUT_HOLD_LIMIT;
    static constexpr double ANSWER_SILENCE = timing::ANSWER_SILENCE;
    static constexpr double SETTLE = timing::SETTLE;

    enum class State { delegated, judging, idle, watching, answered, ended };
    enum class Verdict {
        pending,        // not ended yet
        passed,         // sudo did not ask, or took the answer
        refused,        // sudo refused the answer
        refused_once,   // askpass: sudo asked once, and its last line says it refused (passwd_tries=1)
        no_password,    // sudo asked, no password could be given, and it gave up
        late,           // sudo asked only after an end of input had gone, and read that
        not_first,      // sudo asked in a command that does not begin with sudo, and gave up
        other_account,  // sudo asked for another account's password (targetpw, rootpw)
        no_prompt,      // sudo showed another prompt than ours, which nothing answered
        not_delivered,  // sudo asked its askpass helper, and the password never reached it
        helper_moved,   // the helper's folder changed on the server: nothing was placed
    };

    struct Setup {
        std::string_view command;                // as the user gave it
        bool terminal = true;                    // it runs on one: without, sudo cannot ask
        std::optional<SecretString> password;    // none or empty: none to give
        std::string login_user;                  // whose password ours may ask for; empty: anyone's
        std::string token;                       // of the prompt sudo was asked for; empty: not asked
        bool askpass = false;                    // sudo runs with -A and our helper
        bool script_sudo = false;                // the command runs a script whose first word is sudo
    };
    SudoPhase(Setup setup, Clock::time_point start);

    // The command's first word is sudo in lower case (blanks and line ends
    // before it are no word), followed by white space or the end.
    static bool is_sudo_command(std::string_view command);

    // Standard output as it arrives. Takes out of it first the echoes of
    // ends of input that went while sudo checked the password (sudo relays
    // them to the program's terminal as NULs, shown "^@": the reader's keys,
    // not the program's output). True when the password must be sent now
    // (answer() gives the line); running is false once the command has
    // exited (a prompt then reads nothing). pattern: the session's current
    // prompt expression; a stored one that is not the default is the user's.
    bool feed(std::string& text, const PromptPattern& pattern, bool running, Clock::time_point now);
    // No output came until now: our prompt, standing again after the answer
    // unchanged for SETTLE, is sudo asking again (refused). A read that
    // split a program's line right after the token decides nothing.
    void quiet(Clock::time_point now);
    // An end-of-input character went to the terminal.
    void end_of_input_sent(const PromptPattern& pattern);
    // The output has ended, with the command's exit status when it has one.
    void output_ended(std::optional<int> exit_code);
    // In judging: what the helper did, as "--end" told it.
    void helper_reported(const AskpassReport& report);
    bool needs_report() const { return state_ == State::judging; }

    State state() const { return state_; }
    Verdict verdict() const { return verdict_; }
    bool failed() const { return verdict_ != Verdict::pending && verdict_ != Verdict::passed; }
    // The error text of a failed verdict; it quotes nothing the server printed.
    std::string error() const;
    // End of input waits while sudo may still be starting, and right after the answer.
    bool holds_input(Clock::time_point now) const;
    // The password and a line feed, to be wiped after sending.
    SecretString answer() const;

private:
    enum class GiveUp {
        none,             // no prompt read end of input since sudo's last words
        prompt_standing,  // end of input went while this line stood: its end says it read it
        prompt_read,      // a prompt read end of input; sudo's next line tells whose it was
        gave_up,          // "sudo: no password was provided" came next
    };
    enum class Hold {
        until_sudo,    // until sudo's prompt or a line that is not sudo's own, at most INPUT_HOLD_LIMIT
        after_answer,  // until sudo's reply, at most ANSWER_SILENCE
        none,
    };
    enum class Answered {
        by_token,    // our prompt
        by_pattern,  // a prompt alone on its line that the user's stored pattern matched
    };

    void line(std::string_view text, bool whole, const PromptPattern& pattern);
    bool standing(const PromptPattern& pattern, bool running, Clock::time_point now);
    bool asked_again() const;
    bool answer_now(Answered how, Clock::time_point now);
    void drop_relayed_echo(std::string& text);
    void end(Verdict verdict);
    bool users_pattern(const PromptPattern& pattern) const;

    State state_;
    Verdict verdict_ = Verdict::pending;
    bool is_sudo_;
    std::optional<SecretString> password_;
    std::string login_user_;
    std::optional<SudoPrompt> ours_;
    Clock::time_point start_;
    Clock::time_point answered_at_;
    Clock::time_point last_output_;
    OutputLines lines_;
    // Input: held until sudo has started (its prompt, or a line that is not
    // its own), or, after the answer, until sudo's reply; then not.
    Hold hold_;
    GiveUp give_up_ = GiveUp::none;
    Answered answered_ = Answered::by_token;
    // An end of input waits in the terminal for the next read.
    bool eof_waiting_ = false;
    // Ends of input sent since the answer whose echo sudo may still relay.
    int relayed_echoes_ = 0;
    // After the answer, or through askpass: the last line that was not blank.
    std::string last_line_;
    bool one_attempt_said_ = false;  // judging: the last line was "sudo: 1 incorrect password attempt"
    std::string other_account_;  // the account our prompt named, when not the login user
};

}  // namespace quorvane::remote_link
