// The sudo phase of a command: answering its prompt once, and judging sudo's reply.

#include "sudo_answer.hpp"

#include <cctype>

#include "quorvane/remote_link/errors.hpp"

namespace quorvane::remote_link {

namespace {

using Seconds = std::chrono::duration<double>;

// sudo's words: before it asks again after a wrong password, when it gives
// up after the last wrong one, and when its prompt read end of input.
constexpr std::string_view kSudoRetry = "Sorry, try again.";
constexpr std::string_view kSudoAttempts = "sudo: ";
constexpr std::string_view kSudoAttemptsEnd = " incorrect password attempt";
constexpr std::string_view kSudoNoPassword = "sudo: no password was provided";

// Keeps the last limit code points of text.
void keep_tail(std::string& text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t pos = text.size();
    while (pos > 0) {
        std::size_t start = pos - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (++count > limit) {
            text.erase(0, pos);
            return;
        }
        pos = start;
    }
}

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

// What sudo itself prints before its prompt: its lecture, on first use, and
// the prompt itself.
constexpr std::string_view kLecture[] = {
    "We trust you have received the usual lecture from the local System",
    "Administrator. It usually boils down to these three things:",
    "#1) Respect the privacy of others.",
    "#2) Think before you type.",
    "#3) With great power comes great responsibility.",
};

bool is_sudos_own_line(std::string_view line, const PromptPattern& prompt) {
    if (prompt.matches_at_end(line)) return true;
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return true;
    line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
    for (const auto lecture : kLecture)
        if (line == lecture) return true;
    return false;
}

// Whether every complete line of text is blank or sudo's own; the line the
// text ends in is not complete yet.
bool only_sudos_own_lines(std::string_view text, const PromptPattern& prompt) {
    std::size_t start = 0;
    for (auto end = text.find_first_of("\r\n"); end != std::string_view::npos; end = text.find_first_of("\r\n", start)) {
        if (!is_sudos_own_line(text.substr(start, end - start), prompt)) return false;
        start = end + 1;
    }
    return true;
}

std::string_view skip_blank_lines(std::string_view text) {
    while (!text.empty() && (is_line_end(text.front()) || text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

bool has_content(std::string_view text) { return !skip_blank_lines(text).empty(); }

// "sudo: 3 incorrect password attempts", as sudo ends after the last try.
bool is_attempts_line(std::string_view line) {
    if (line.substr(0, kSudoAttempts.size()) != kSudoAttempts) return false;
    line.remove_prefix(kSudoAttempts.size());
    std::size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    if (digits == 0) return false;
    line.remove_prefix(digits);
    return line == kSudoAttemptsEnd || line == std::string(kSudoAttemptsEnd) + "s";
}

// sudo's word that its prompt read end of input, right after that prompt.
bool gave_up_after_prompt(std::string_view text, const PromptPattern& prompt) {
    const auto at = text.find(kSudoNoPassword);
    if (at == std::string_view::npos) return false;
    std::string_view before = text.substr(0, at);
    while (!before.empty() && is_line_end(before.back())) before.remove_suffix(1);
    return prompt.matches_at_end(before);
}

}  // namespace

SudoAnswer::SudoAnswer(bool is_sudo, std::optional<SecretString> password, Clock::time_point start)
    : state_(is_sudo ? State::watching : State::over),
      verdict_(is_sudo ? Verdict::pending : Verdict::passed),
      start_(start),
      last_output_(start) {
    if (is_sudo && password && !password->empty()) password_ = std::move(password);
}

SecretString SudoAnswer::answer() const {
    // Built in place (no reallocation leaves a copy behind); wiped when dropped.
    std::string line;
    line.reserve(password_->size() + 1);
    line.append(password_->view()).push_back('\n');
    return SecretString(std::move(line));
}

void SudoAnswer::finish(Verdict verdict, bool after_other_output) {
    ended_by_other_output_ = after_other_output;
    state_ = State::over;
    verdict_ = verdict;
    scan_.clear();
}

bool SudoAnswer::feed(std::string_view text, const PromptPattern& prompt, bool answer_allowed,
                      Clock::time_point now) {
    if (text.empty() || verdict_ == Verdict::refused || verdict_ == Verdict::no_password) return false;
    tail_.append(text);
    keep_tail(tail_, PROMPT_SCAN_LIMIT);
    if (state_ != State::over) {
        last_output_ = now;
        scan_.append(text);
        keep_tail(scan_, PROMPT_SCAN_LIMIT);
    }
    // sudo's reply to the answer first: asked again, it may have read end of
    // input at once.
    if (state_ == State::answered) {
        judge_after_answer(prompt, false);
        if (verdict_ == Verdict::refused) return false;
    }
    // Whatever ran it, a sudo that asked and read end of input has failed
    // for want of a password.
    if (gave_up_after_prompt(tail_, prompt)) {
        finish(Verdict::no_password);
        return false;
    }
    if (state_ != State::watching) {
        if (ended_by_other_output_ && password_ && prompt.matches_at_end(tail_)) prompt_came_late_ = true;
        return false;
    }
    const auto at = prompt.match_at_end(scan_);
    // A line that sudo did not print is the program's: sudo has let the
    // command through without asking, and what asks now is not sudo.
    if (!only_sudos_own_lines(at ? std::string_view(scan_).substr(0, *at) : std::string_view(scan_), prompt)) {
        finish(Verdict::passed, true);
        prompt_came_late_ = at && password_;
        return false;
    }
    if (!at || !password_ || !answer_allowed) return false;
    state_ = State::answered;
    answered_at_ = now;
    // The answered prompt must not count as sudo asking again.
    scan_.clear();
    return true;
}

void SudoAnswer::tick(const PromptPattern& prompt, Clock::time_point now) {
    const bool settled = has_content(scan_) && now - last_output_ >= Seconds(kSettle);
    if (state_ == State::watching) {
        // A prompt that stands unanswered waits for sudo to give up on the
        // end of input it gets.
        if (prompt.matches_at_end(scan_)) return;
        if (settled)
            finish(Verdict::passed, true);
        else if (now - start_ >= Seconds(kPhaseLimit))
            finish(Verdict::passed);
    } else if (state_ == State::answered) {
        if (settled)
            judge_after_answer(prompt, true);
        else if (now - answered_at_ >= Seconds(kPhaseLimit))
            input_released_ = true;
    }
}

void SudoAnswer::output_ended(const PromptPattern& prompt) {
    if (state_ == State::answered) judge_after_answer(prompt, true);
    if (state_ != State::over) finish(Verdict::passed);
}

// Only the text between the answer and sudo's next prompt or the program's
// first line decides: what the program prints later is its own.
void SudoAnswer::judge_after_answer(const PromptPattern& prompt, bool settled) {
    const std::string_view after = skip_blank_lines(scan_);
    if (after.empty()) return;
    const auto line_end = after.find_first_of("\r\n");
    const bool complete = line_end != std::string_view::npos;
    const std::string_view line = after.substr(0, line_end);
    // sudo asks again only after a wrong password.
    if (prompt.matches_at_end(line)) return finish(Verdict::refused);
    if (!complete && !settled) return;
    if (is_attempts_line(line)) return finish(Verdict::refused);
    if (line == kSudoRetry) {
        // sudo's prompt follows its retry line (and may have read end of
        // input at once); other output means the program printed those
        // words itself.
        const std::string_view rest = complete ? skip_blank_lines(after.substr(line_end)) : std::string_view{};
        const std::string_view next = rest.substr(0, rest.find_first_of("\r\n"));
        if (!next.empty() && prompt.matches_at_end(next)) return finish(Verdict::refused);
        if (rest.empty()) {
            if (settled) finish(Verdict::refused);
            return;
        }
        if (rest.find_first_of("\r\n") == std::string_view::npos && !settled) return;
    }
    finish(Verdict::passed);
}

}  // namespace quorvane::remote_link
