#pragma once

// When a command's sudo prompt is answered, and how sudo took the answer.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/base/secret_string.hpp"
#include "quorvane/remote_link/prompt_pattern.hpp"

namespace quorvane::remote_link {

// Follows the sudo phase of one command: the time before the program that
// sudo runs shows output, the only time sudo itself asks. The password goes
// to a prompt that ends the output in that phase, once, and never to a
// prompt after it: NOPASSWD or a valid ticket leave the next program's
// prompt (ssh, su, a database client) to whoever types into it. Only
// standard output is fed: on a terminal sudo's prompt arrives there.
class SudoAnswer {
public:
    using Clock = std::chrono::steady_clock;

    // Output that is not a prompt and that nothing follows for this long
    // ends the phase: sudo did not ask (seconds). sudo writes its lecture and
    // its prompt back to back.
    static constexpr double kSettle = 0.3;
    // No prompt within this long of the start ends the phase; silence this
    // long after the answer lets input go (a program that prints nothing),
    // while sudo's reply is still judged when it comes (a refusal may come
    // after a delay of seconds).
    static constexpr double kPhaseLimit = 1.5;

    enum class Verdict {
        pending,      // still in the phase
        passed,       // the phase is over: sudo did not ask, or took the answer
        refused,      // sudo refused the answer (it asked again or gave up)
        no_password,  // a sudo asked, could be given nothing, and gave up (any sudo of the command)
    };

    // is_sudo: the command begins with the word sudo. An empty password is
    // none: it is what a key login leaves, never what sudo wants.
    SudoAnswer(bool is_sudo, std::optional<SecretString> password, Clock::time_point start);

    // Standard output as it arrives. True when the password must be sent now
    // (answer() gives the line); answer_allowed is false once the command
    // has exited (a prompt then reads nothing).
    bool feed(std::string_view text, const PromptPattern& prompt, bool answer_allowed, Clock::time_point now);
    // The phase's ends that come with time; called at every pass.
    void tick(const PromptPattern& prompt, Clock::time_point now);
    // The command's output has ended: what followed the answer is all there is.
    void output_ended(const PromptPattern& prompt);

    // End of input is held back while sudo may still ask for a password that
    // can be given: sudo reads a pending one as an empty answer.
    bool holds_input() const {
        return password_ && (state_ == State::watching || (state_ == State::answered && !input_released_));
    }
    Verdict verdict() const { return verdict_; }
    // A prompt was left unanswered because other output came before it.
    bool prompt_came_late() const { return prompt_came_late_; }
    // The password and a line feed, to be wiped after sending.
    SecretString answer() const;

private:
    enum class State { watching, answered, over };
    void finish(Verdict verdict, bool after_other_output = false);
    void judge_after_answer(const PromptPattern& prompt, bool settled);

    State state_;
    Verdict verdict_ = Verdict::pending;
    bool input_released_ = false;
    bool prompt_came_late_ = false;
    bool ended_by_other_output_ = false;  // the phase ended unanswered, on output not sudo's
    std::optional<SecretString> password_;
    Clock::time_point start_;
    Clock::time_point last_output_;
    Clock::time_point answered_at_;
    std::string scan_;  // the phase's output since the start or the answer, its tail
    std::string tail_;  // the tail of all the output
};

}  // namespace quorvane::remote_link
