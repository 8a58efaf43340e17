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
// end of the output with the exit status, the helper's report, and time
// (quiet(), holds_input()). Beside the state, four columns of its own, each
// a named list below: the input hold (Hold), the give-up track (GiveUp), an
// end of input waiting in the terminal (eof_waiting), and, in the "^@"
// window, the relayed echoes still to take out. Rows hold in the order
// given; a row that names no change of a column leaves it as it was.
//
// | state     | on                                            | goes to                                |
// |-----------|-----------------------------------------------|----------------------------------------|
// | (start)   | sudo -A with a password                       | delegated                              |
// |           | a sudo command, a terminal, a password        | watching                               |
// |           | otherwise                                     | idle                                   |
// |           | (any state) on a terminal, sudo runs anywhere | hold until_sudo, else hold none        |
// |           |   in the command                              |                                        |
// | delegated | a line that is not blank                      | delegated, kept as the last line (the  |
// | (sudo -A: |                                               |   hold stays: a start-up file's line   |
// | the helper|                                               |   may come while sudo checks)          |
// | answers)  | a line that is not blank stands SETTLE        | delegated, hold none (the program's    |
// |           |   unended, hold until_sudo (quiet)            |   question: sudo has started it)       |
// |           | end of input sent                             | delegated (nothing is counted)         |
// |           | the output ends                               | judging, hold none; notes whether the  |
// |           |                                               |   status is 0, and otherwise whether   |
// |           |                                               |   the last line is "sudo: 1 incorrect  |
// |           |                                               |   password attempt"                    |
// | judging   | the helper's report: the path to the helper's | ended (helper_moved)                   |
// | (what did |   folder changed when sudo asked (whatever    |                                        |
// | the helper|   the status)                                 |                                        |
// | see?)     |   the path sudo ran it by is changed now      | ended (helper_changed)                 |
// |           |   (whatever the status)                       |                                        |
// |           |   anything else, status 0                     | ended (passed)                         |
// |           |   sudo asked again                            | ended (refused)                        |
// |           |   given once, and the last line said one try  | ended (refused_once)                   |
// |           |   another account asked                       | ended (other_account)                  |
// |           |   the password never arrived                  | ended (not_delivered)                  |
// |           |   given once otherwise, never asked, unknown  | ended (passed)                         |
// | idle and  | our prompt stands (watching; hold until_sudo  | hold none; then, running, no end of    |
// | watching  |   ends: sudo has started)                     |   input waiting, the login user's      |
// | (idle: no |                                               |   account: answered (answer sent),     |
// | password  |                                               |   hold nul_window                      |
// | goes: not |                                               |   (another account's, an end of input  |
// | a sudo    |                                               |   waiting, exited: its line's end      |
// | command,  |                                               |   tells)                               |
// | no        | a prompt by pattern stands alone on its line  | hold none; then, in watching without a |
// | terminal, |                                               |   token, the user's pattern, running,  |
// | none to   |                                               |   no end of input waiting: answered    |
// | give;     |                                               |   by pattern, hold nul_window          |
// | watching: | our prompt's line ends (watching): another    | ended (other_account)                  |
// | sudo may  |   account's                                   |                                        |
// | still ask |   while an end of input waited                | ended (late)                           |
// | on the    |   otherwise                                   | give-up prompt_read                    |
// | terminal) | a prompt by pattern's line ends while an end  | eof_waiting cleared; watching with the |
// |           |   of input waited                             |   user's pattern: ended (late); else   |
// |           |                                               |   give-up prompt_read                  |
// |           | a line ends, give-up prompt_standing          | give-up prompt_read                    |
// |           | a line ends that is not blank, give-up        | give-up gave_up when it is "sudo: no   |
// |           |   prompt_read                                 |   password was provided", else none    |
// |           | (then) a line that is not blank and not       | eof_waiting cleared, hold none         |
// |           |   sudo's own                                  |                                        |
// |           | end of input sent with nothing on the line    | eof_waiting                            |
// |           | end of input sent while a line stands: any in | give-up prompt_standing                |
// |           |   watching, a prompt by pattern in idle       |                                        |
// |           | the output ends, give-up gave_up, failing     | watching: ended (no_prompt); idle:     |
// |           |                                               |   ended (not_first where a password    |
// |           |                                               |   was there and the command does not   |
// |           |                                               |   begin with sudo, else no_password)   |
// |           | the output ends otherwise                     | ended (passed)                         |
// | answered  | the rest of the prompt's line (echo, line end)| answered: set aside, no reply          |
// | (the      | end of input sent                             | answered; in the "^@" window one more  |
// | password  |                                               |   echo to take out                     |
// | went)     | "^@" at the start of the first line after the | answered, taken out of the output, at  |
// |           |   answer's, echoes to take out                |   most as many as ends of input went;  |
// |           |                                               |   a read that ends inside one keeps    |
// |           |                                               |   its start for the next (take_held)   |
// |           | any other text there                          | answered, no echoes to take out        |
// |           | our prompt's line ends as it stood (or, by    | ended (refused)                        |
// |           |   pattern, as its prompt stood)               |                                        |
// |           | our prompt stands again SETTLE unchanged      | ended (refused); input is held while   |
// |           |   (quiet)                                     |   it stands                            |
// |           | a line that is not blank                      | answered, kept as the last line, hold  |
// |           |                                               |   none, no echoes to take out          |
// |           | the output ends: its last line is sudo's "N   | ended (refused)                        |
// |           |   incorrect password attempt(s)", failing     |                                        |
// |           | the output ends otherwise                     | ended (passed)                         |
// | ended     | nothing: the verdict is final                 | ended, hold none                       |
//
// Which columns each state reads; the others keep what they held and are
// not read again:
//   delegated: hold (until_sudo or none).   judging, ended: none (hold none).
//   idle, watching: hold (until_sudo or none), give-up, eof_waiting.
//   answered: hold (nul_window or none), the echoes (only in nul_window).
//
// sudo's give-up, watched in idle and watching: a prompt reads end of input
// (it stood when one went, or showed while one waited), then the next line
// is "sudo: no password was provided". The password goes only while a
// prompt stands at the end of what was read; every verdict follows from
// lines that ended, the order of the events, the exit status and the
// helper's report, so where a read split the output never changes one.
//
// End of input is held back (holds_input) while sudo may still be starting
// and in the first ANSWER_SILENCE of the "^@" window (Hold); the waits are
// in terminal_timing.hpp.
class SudoPhase {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr double INPUT_HOLD_LIMIT = timing::INPUT_HOLD_LIMIT;
    static constexpr double ANSWER_SILENCE = timing::ANSWER_SILENCE;
    static constexpr double SETTLE = timing::SETTLE;

    enum class State { delegated, judging, idle, watching, answered, ended };
    enum class Verdict {
        pending,         // not ended yet
        passed,          // sudo did not ask, or took the answer
        refused,         // sudo refused the answer
        refused_once,    // askpass: sudo asked once, and its last line says it refused (passwd_tries=1)
        no_password,     // sudo asked, no password could be given, and it gave up
        late,            // sudo asked only after an end of input had gone, and read that
        not_first,       // sudo asked in a command that does not begin with sudo, and gave up
        other_account,   // sudo asked for another account's password (targetpw, rootpw)
        no_prompt,       // sudo showed another prompt than ours, which nothing answered
        not_delivered,   // sudo asked its askpass helper, and the password never reached it
        helper_moved,    // sudo asked while the path to the helper's folder was changed: nothing was given
        helper_changed,  // sudo ran the helper by a path that is changed now: another program may have run
    };

    struct Setup {
        std::string_view command;                // as the user gave it
        bool terminal = true;                    // it runs on one: without, sudo cannot ask
        std::optional<SecretString> password;    // none or empty: none to give
        std::string login_user;                  // whose password ours may ask for; empty: anyone's
        std::string token;                       // of the prompt sudo was asked for; empty: not asked
        bool askpass = false;                    // sudo runs with -A and our helper
        bool script_sudo = false;                // the command runs a script that begins with such a sudo
    };
    SudoPhase(Setup setup, Clock::time_point start);

    // The command line begins with a sudo that is given the password: its
    // first command's program, or the one that direct runners run (nohup,
    // exec, env with assignments ...), after assignments alone (leading_sudo).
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
    // unchanged for SETTLE, is sudo asking again (refused); through
    // askpass, a question standing SETTLE ends the input hold. A read that
    // split a program's line right after the token decides nothing.
    void quiet(Clock::time_point now);
    // Output fed that feed() kept back (the start of a possible echo), for
    // the end of the output; empty once taken.
    std::string take_held();
    // An end-of-input character went to the terminal.
    void end_of_input_sent(const PromptPattern& pattern);
    // The output has ended, with the command's exit status when it has one.
    void output_ended(std::optional<int> exit_code);
    // In judging: what the helper did, as the keeper's "end" told it.
    void helper_reported(const AskpassReport& report);
    bool needs_report() const { return state_ == State::judging; }

    State state() const { return state_; }
    Verdict verdict() const { return verdict_; }
    bool failed() const { return verdict_ != Verdict::pending && verdict_ != Verdict::passed; }
    // The error text of a failed verdict; it quotes nothing the server printed.
    std::string error() const;
    // End of input waits while sudo may still be starting, in the first
    // ANSWER_SILENCE of the "^@" window, and while our prompt stands again.
    bool holds_input(Clock::time_point now) const;
    // The password and a line feed, to be wiped after sending.
    SecretString answer() const;

private:
    // sudo's give-up on a prompt that read end of input (idle and watching).
    enum class GiveUp {
        none,             // no prompt read end of input since sudo's last words
        prompt_standing,  // end of input went while this line stood: its end says it read it
        prompt_read,      // a prompt read end of input; sudo's next line tells whose it was
        gave_up,          // "sudo: no password was provided" came next
    };
    // Whether end of input may go to the terminal now (holds_input).
    enum class Hold {
        // sudo may still be starting: a key typed now waits in the terminal
        // and reaches its prompt, or, through askpass, reaches the program
        // as a NUL once sudo (use_pty) turns the terminal raw. Held until
        // sudo's prompt stands or (not through askpass, where no line tells
        // that sudo has read the password) a line that is not sudo's own
        // ends; input goes all the same once an unended line that is not
        // blank stood SETTLE (a program's question; through askpass from
        // then on), and from INPUT_HOLD_LIMIT after the start.
        until_sudo,
        // The "^@" window: from the answer until the first line after it
        // that is not blank (sudo's reply, or the program's first words).
        // No end of input may go in it: sudo still checks the password, the
        // key waits in the terminal, and sudo then relays it to the program
        // (use_pty) as a NUL, echoed "^@", or its prompt asking again reads
        // it. The window lasts as long as sudo's check, which may take
        // seconds; input is held only for its first ANSWER_SILENCE, so that
        // a program that prints nothing still gets end of input. An end of
        // input that goes later is counted, and its echo taken out of the
        // start of the reply. The window does not close when the hold's
        // time is over: only the reply closes it.
        nul_window,
        // Input goes as the pacing says (sudo asking again on our prompt
        // still holds it).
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
    Hold hold_;
    GiveUp give_up_ = GiveUp::none;
    Answered answered_ = Answered::by_token;
    // An end of input waits in the terminal for the next read.
    bool eof_waiting_ = false;
    // In the "^@" window, or through askpass before anything was printed:
    // ends of input sent whose echo sudo may still relay.
    int relayed_echoes_ = 0;
    // Through askpass: output that was not blank has come.
    bool printed_ = false;
    // A "^" that ended a read where such an echo may begin: it goes before the next.
    std::string held_echo_;
    // After the answer, or through askpass: the last line that was not blank.
    std::string last_line_;
    bool one_attempt_said_ = false;  // judging: the last line was "sudo: 1 incorrect password attempt"
    bool ended_well_ = false;        // judging: the command's status was 0
    std::string changed_;            // helper_moved, helper_changed: what changed, as the server said it
    std::string other_account_;  // the account our prompt named, when not the login user
};

}  // namespace quorvane::remote_link
