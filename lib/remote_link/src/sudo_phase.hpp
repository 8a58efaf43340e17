#pragma once

// The sudo rule of one command: which prompt gets the password, and how sudo took it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/base/secret_string.hpp"
#include "quorvane/remote_link/prompt_pattern.hpp"

namespace quorvane::remote_link {

// The password goes to one prompt only: the first prompt of sudo in a
// command that begins with the word sudo, on a terminal, alone on its line,
// with nothing but sudo's own lines before it (its lecture, its "sudo: "
// warnings, blank lines, sshd's note on a missing home directory), and, for
// the default prompt, asking for the login user's own password. Whatever
// comes after the program's first line belongs to the program: NOPASSWD or
// a valid ticket leave its prompts (ssh, su, a database client) to whoever
// types into them. Only standard output is fed: on a terminal sudo's prompt
// arrives there.
//
// States and transitions (one command; "line" ends at LF or CR):
//
// | state     | meaning                          | input held            | on                                   | goes to                |
// |-----------|----------------------------------|-----------------------|--------------------------------------|------------------------|
// | watching  | sudo may still ask; only sudo's  | at most               | its prompt, a password, running      | answered (answer sent) |
// |           | own lines so far                 | kInputHoldLimit from  | its prompt, no password or exited    | after                  |
// |           |                                  | the start; not once   | a prompt for another account         | ended (other_account)  |
// |           |                                  | a line that is no     | a line that is not sudo's            | after                  |
// |           |                                  | prompt stood unended  |                                      |                        |
// |           |                                  | for kSettle           | its prompt after an end of input     | after (the prompt      |
// |           |                                  |                       |   that went to an empty line, with   |   reads it; sudo's     |
// |           |                                  |                       |   only sudo's lines since            |   give-up: no_password)|
// |           |                                  |                       | the output ends                      | ended (passed)         |
// | answered  | the password went; sudo's reply  | until the program's   | "Sorry, try again.", then the prompt | ended (refused)        |
// |           | is not in yet                    | first line, or        |   again                              |                        |
// |           |                                  | kAnswerSilence of     |                                      |                        |
// |           |                                  | silence               |                                      |                        |
// |           |                                  |                       | "sudo: N incorrect password          | ended (refused) when   |
// |           |                                  |                       |   attempt(s)" after at most one line |   the output ends on   |
// |           |                                  |                       |                                      |   it with a failure    |
// |           |                                  |                       | the program's lines, or the prompt   | after                  |
// |           |                                  |                       |   again otherwise (an insult before  |                        |
// |           |                                  |                       |   it, or a second sudo: end of input |                        |
// |           |                                  |                       |   tells them apart, see after)       |                        |
// |           |                                  |                       | the output ends                      | ended (passed)         |
// | after     | the phase is over: the program's | as in watching while  | a prompt that stood when end of      | ended: refused when    |
// |           | output, or not a sudo command    | sudo runs further on  |   input went (or that came after one |   sudo then counts the |
// |           | (or no terminal) from the start  | and only sudo's lines |   sent since the answer, which waits |   answer as a wrong    |
// |           |                                  | came, not once its    |   for it, or after one that          |   attempt ("sudo: N    |
// |           |                                  | prompt shows          |   went to an empty line, with only   |   incorrect password   |
// |           |                                  |                       |   sudo's lines since), then "sudo:   |   attempt(s)"), else   |
// |           |                                  |                       |   no password was provided" and      |                        |
// |           |                                  |                       |   sudo's next line                   |                        |
// |           |                                  |                       |                                      |   no_password or       |
// |           |                                  |                       |                                      |   not_first            |
// |           |                                  |                       | the output ends                      | ended (passed)         |
// | ended     | the verdict is final             | no                    | nothing                              |                        |
class SudoPhase {
public:
    using Clock = std::chrono::steady_clock;

    // End of input is held back from a command that runs sudo until sudo
    // has started: one typed before waits in the terminal, where sudo's
    // prompt reads it as an empty answer, or sudo, turning the terminal raw
    // to relay it, hands it to the program as a NUL. This long at most from
    // the exec on: a slow shell start-up file delays sudo, a NOPASSWD sudo
    // of a program that reads before it prints shows nothing (seconds).
    static constexpr double kInputHoldLimit = 8.0;
    // Silence this long after the answer lets input go (a program that
    // prints nothing); sudo's reply is still judged when it comes (seconds).
    static constexpr double kAnswerSilence = 1.5;
    // A line that is no prompt and stands unfinished this long is a
    // program's question (sudo writes its lines whole and its prompt in one
    // piece): input goes (seconds).
    static constexpr double kSettle = 0.3;

    enum class State { watching, answered, after, ended };
    enum class Verdict {
        pending,        // watching or answered
        passed,         // sudo did not ask, or took the answer
        refused,        // sudo refused the answer
        no_password,    // sudo asked, no password could be given, and it gave up
        not_first,      // sudo asked outside the one place the password goes, and gave up
        other_account,  // sudo asked for another account's password (targetpw, rootpw)
    };

    // command: the command line as sent; terminal: it runs on one (without,
    // sudo cannot ask and says so itself); password: none or empty means
    // none (an empty one is what a key login leaves, never what sudo wants);
    // login_user: the session's user, whom the default prompt must name
    // (empty: any name).
    SudoPhase(std::string_view command, bool terminal, std::optional<SecretString> password, std::string login_user,
              Clock::time_point start);

    // The command starts with the word sudo in lower case, followed by white
    // space or the end: nothing is trimmed first.
    static bool is_sudo_command(std::string_view command);
    // The word sudo stands somewhere in the command as a program's name
    // (after a separator or a slash, before white space). A word that only
    // looks like one costs no more than a held end of input.
    static bool mentions_sudo(std::string_view command);

    // Standard output as it arrives. True when the password must be sent now
    // (answer() gives the line); running is false once the command has
    // exited (a prompt then reads nothing).
    bool feed(std::string_view text, const PromptPattern& prompt, bool running, Clock::time_point now);
    // Takes out of standard output, before it is fed, the echoes at the
    // start of sudo's reply of ends of input that went while sudo checked
    // the password: sudo's use_pty then turns the user's terminal raw for the
    // program and relays them as NULs, which the program's terminal echoes as
    // "^@". They are the reader's keys, not the program's output, and they
    // wait for no prompt any more.
    void drop_relayed_echo(std::string& text);
    // An end-of-input character went to the terminal.
    void end_of_input_sent(const PromptPattern& prompt);
    // The output has ended, with the command's exit status when it has one.
    void output_ended(std::optional<int> exit_code);

    State state() const { return state_; }
    Verdict verdict() const { return verdict_; }
    bool failed() const {
        return verdict_ != Verdict::pending && verdict_ != Verdict::passed;
    }
    // The error text of a failed verdict. Names what the server printed only
    // in quoted, bounded form, the password masked.
    std::string error() const;
    // End of input waits while sudo may still be starting, and right after
    // the answer.
    bool holds_input(Clock::time_point now) const;
    // The password and a line feed, to be wiped after sending.
    SecretString answer() const;
    // Once the answer has gone: the password, so that an echo of it can be masked.
    const SecretString* sent_password() const { return sent_ ? &*password_ : nullptr; }

private:
    void line(std::string_view text, const PromptPattern& prompt);
    bool partial(const PromptPattern& prompt, bool running, Clock::time_point now);
    void to_after(std::string_view first_line);
    void end(Verdict verdict);
    bool asks_again_at_once() const;
    Verdict gave_up_verdict() const;
    void prompt_again(bool reads_eof);
    void prompt_read_waiting_eof();
    // The rest of the line being printed is a prompt already dealt with.
    void skip_rest_of_line();

    State state_;
    Verdict verdict_ = Verdict::pending;
    bool is_sudo_;
    // A command that runs sudo further on, on a terminal, before any line
    // that is not sudo's own or a prompt of sudo's.
    bool awaits_sudo_;
    std::optional<SecretString> password_;
    bool sent_ = false;
    std::string login_user_;
    Clock::time_point start_;
    Clock::time_point answered_at_;
    Clock::time_point last_output_;  // the latest read
    std::string line_;            // the line being printed
    bool line_whole_ = true;      // line_ starts at a line start (not cut for length)
    bool skip_line_ = false;      // the rest of the line is a prompt already dealt with
    // After the answer: sudo's reply so far.
    std::size_t reply_lines_ = 0;         // non-blank lines
    std::string reply_first_;             // the first of them
    bool attempts_seen_ = false;          // "sudo: N incorrect password attempt(s)"
    int ends_since_answer_ = 0;           // ends of input sent after the answer that may wait for a prompt
    // After the phase: a prompt stood when end of input went, and sudo said
    // it read no password.
    bool prompt_stood_ = false;
    bool gave_up_ = false;
    // Before the answer or without one: an end of input went with nothing on
    // the line to read it, and only sudo's own lines came since.
    bool eof_waiting_ = false;
    bool late_prompt_ = false;  // sudo asked only after that, while the phase was watching
    std::string first_other_;   // the first line that was not sudo's, masked and bounded
    std::string other_account_;  // the account another prompt asked for
};

// Replaces the sent password's bytes in the output by stars, also when they
// are split across reads: a tail that could begin it is held back until the
// next read or the release.
class PasswordMask {
public:
    static constexpr std::string_view kStars = "********";

    void arm(const SecretString& password) { password_ = password; }
    // The text that may go out now.
    std::string feed(std::string_view text);
    // What is held back, to go out as it is (no more output came).
    std::string release();
    bool holding() const { return !held_.empty(); }

private:
    SecretString password_;
    SecretString held_;
};

}  // namespace quorvane::remote_link
