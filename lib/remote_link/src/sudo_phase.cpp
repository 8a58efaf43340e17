// The sudo phase of a command: answering its prompt once, and judging sudo's reply.

#include "sudo_phase.hpp"

#include <algorithm>
#include <cctype>

#include "quorvane/base/text.hpp"

namespace quorvane::remote_link {

namespace {

using Seconds = std::chrono::duration<double>;

// A line this long is no prompt and no line of sudo's; only its tail is kept.
constexpr std::size_t kLineLimit = 1024;
// Characters of the server's text that an error may quote.
constexpr std::size_t kQuoteLimit = 80;

// sudo's words: before it asks again after a wrong password, when it gives
// up after the last wrong one, and when its prompt read end of input.
constexpr std::string_view kSudoRetry = "Sorry, try again.";
constexpr std::string_view kSudoLinePrefix = "sudo: ";
constexpr std::string_view kSudoAttemptsEnd = " incorrect password attempt";
constexpr std::string_view kSudoNoPassword = "sudo: no password was provided";
// sshd's word when the account's home directory is missing.
constexpr std::string_view kNoHomeDirectory = "Could not chdir to home directory ";
// How the program's terminal echoes a NUL.
constexpr std::string_view kRelayedEndOfInput = "^@";

// sudo's lecture, on first use (or always), all its lines.
constexpr std::string_view kLecture[] = {
    "We trust you have received the usual lecture from the local System",
    "Administrator. It usually boils down to these three things:",
    "#1) Respect the privacy of others.",
    "#2) Think before you type.",
    "#3) With great power comes great responsibility.",
    "For security reasons, the password you type will not be visible.",
};

constexpr const char* kRefused = "the sudo password was refused";
constexpr const char* kNoPassword = "sudo asked for a password and none could be given";
constexpr const char* kOnlyFirst =
    "the saved password is typed only for a command that begins with sudo, at sudo's first prompt: "
    "write it as sudo sh -c 'cd /srv && make install'";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool is_blank(std::string_view line) { return trimmed(line).empty(); }

bool starts_with(std::string_view text, std::string_view lead) { return text.substr(0, lead.size()) == lead; }

// What sudo (or sshd) prints before sudo's prompt.
bool is_sudos_own(std::string_view line) {
    line = trimmed(line);
    if (line.empty() || starts_with(line, kSudoLinePrefix) || starts_with(line, kNoHomeDirectory)) return true;
    return std::find(std::begin(kLecture), std::end(kLecture), line) != std::end(kLecture);
}

// "sudo: 3 incorrect password attempts", as sudo ends after the last try.
bool is_attempts_line(std::string_view line) {
    line = trimmed(line);
    if (!starts_with(line, kSudoLinePrefix)) return false;
    line.remove_prefix(kSudoLinePrefix.size());
    std::size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    if (digits == 0) return false;
    line.remove_prefix(digits);
    return line == kSudoAttemptsEnd || line == std::string(kSudoAttemptsEnd) + "s";
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// At most limit characters (code points) of text.
std::string bounded(std::string_view text, std::size_t limit) {
    const std::size_t head = utf8_head(text, limit);
    return head < text.size() ? std::string(text.substr(0, head)) + "..." : std::string(text);
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

}  // namespace

bool SudoPhase::is_sudo_command(std::string_view command) {
    if (command.substr(0, 4) != "sudo") return false;
    if (command.size() == 4) return true;
    // The first code point of the rest; U+FFFD when it is not text.
    return is_unicode_space(code_points(command.substr(4, 4)).front());
}

bool SudoPhase::mentions_sudo(std::string_view command) {
    constexpr std::string_view kWord = "sudo";
    for (auto at = command.find(kWord); at != std::string_view::npos; at = command.find(kWord, at + 1)) {
        const bool starts = at == 0 || std::string_view(" \t\r\n;&|(){}`'\"/!").find(command[at - 1]) != std::string_view::npos;
        const auto after = at + kWord.size();
        const bool ends = after == command.size() || std::string_view(" \t\r\n").find(command[after]) != std::string_view::npos;
        if (starts && ends) return true;
    }
    return false;
}

SudoPhase::SudoPhase(std::string_view command, bool terminal, std::optional<SecretString> password,
                     std::string login_user, Clock::time_point start)
    : is_sudo_(is_sudo_command(command)),
      awaits_sudo_(terminal && !is_sudo_ && mentions_sudo(command)),
      login_user_(std::move(login_user)),
      start_(start) {
    // Without a terminal sudo cannot ask: it says so in its own words.
    state_ = is_sudo_ && terminal ? State::watching : State::after;
    password_ = none_if_empty(std::move(password));
}

SecretString SudoPhase::answer() const {
    // Built in place (no reallocation leaves a copy behind); wiped when dropped.
    std::string line;
    line.reserve(password_->size() + 1);
    line.append(password_->view()).push_back('\n');
    return SecretString(std::move(line));
}

bool SudoPhase::holds_input(Clock::time_point now) const {
    if (state_ == State::watching || awaits_sudo_) {
        // A program's question stands on the line: no sudo prompt follows it.
        if (!is_blank(line_) && now - last_output_ >= Seconds(kSettle)) return false;
        return now - start_ < Seconds(kInputHoldLimit);
    }
    return state_ == State::answered && reply_lines_ == 0 && now - answered_at_ < Seconds(kAnswerSilence);
}

void SudoPhase::end(Verdict verdict) {
    state_ = State::ended;
    verdict_ = verdict;
    line_.clear();
}

void SudoPhase::to_after(std::string_view first_line) {
    state_ = State::after;
    if (!first_other_.empty() || is_blank(first_line)) return;
    std::string line(trimmed(first_line));
    // An echo of the answer is the password itself.
    if (sent_) replace_all(line, password_->view(), PasswordMask::kStars);
    first_other_ = bounded(line, kQuoteLimit);
}

// The prompt again right after sudo's retry words.
bool SudoPhase::asks_again_at_once() const {
    return attempts_seen_ || (reply_lines_ == 1 && reply_first_ == kSudoRetry);
}

// A prompt after the answer. An insult before it reads like a program's
// line before a second sudo's prompt: what sudo says when the prompt reads
// end of input tells them apart. reads_eof: an end of input sent since the
// answer waits for it or ended its line already; else the next one will.
void SudoPhase::prompt_again(bool reads_eof) {
    if (asks_again_at_once()) return end(Verdict::refused);
    to_after(reply_first_);
    if (reads_eof) prompt_stood_ = true;
}

bool SudoPhase::feed(std::string_view text, const PromptPattern& prompt, bool running, Clock::time_point now) {
    if (text.empty() || state_ == State::ended) return false;
    last_output_ = now;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end_at = text.find_first_of("\r\n", start);
        const std::string_view piece = text.substr(start, end_at == std::string_view::npos ? text.npos : end_at - start);
        if (!skip_line_) {
            // From one character back: the echo may be split across reads.
            const std::size_t from = line_.empty() ? 0 : line_.size() - 1;
            line_.append(piece);
            // An echo that came in two reads was not dropped, but it tells the same.
            if (state_ == State::answered && line_.find(kRelayedEndOfInput, from) != std::string::npos)
                ends_since_answer_ = 0;
            if (line_.size() > kLineLimit) {
                line_.erase(0, line_.size() - kLineLimit / 2);
                line_whole_ = false;
            }
        }
        if (end_at == std::string_view::npos) break;
        if (skip_line_)
            skip_line_ = false;
        else
            line(line_, prompt);
        if (state_ == State::ended) return false;
        line_.clear();
        line_whole_ = true;
        start = end_at + 1;
    }
    return partial(prompt, running, now);
}

void SudoPhase::line(std::string_view text, const PromptPattern& prompt) {
    const bool sudos_own = is_sudos_own(text);
    // sudo has started, or the program before it printed: that one's keys are its own.
    if (!sudos_own) awaits_sudo_ = false;
    // A prompt line after an end of input that nothing read (nothing but
    // sudo's own lines came since) was ended by that end of input.
    if (eof_waiting_ && state_ != State::answered && prompt.whole_line(text)) return prompt_read_waiting_eof();
    if (!sudos_own) eof_waiting_ = false;
    switch (state_) {
        case State::watching:
            // A prompt line that is complete already was read by something else.
            if (is_sudos_own(text) || prompt.whole_line(text)) return;
            return to_after(text);
        case State::answered:
            if (is_blank(text)) return;
            if (attempts_seen_) return to_after(reply_first_);
            // A prompt line that is complete already was answered by end of
            // input: sudo's only if one went since the answer.
            if (prompt.whole_line(text)) {
                if (ends_since_answer_ == 0) return to_after(reply_first_.empty() ? text : reply_first_);
                return prompt_again(true);
            }
            if (reply_lines_ <= 1 && is_attempts_line(text)) {
                attempts_seen_ = true;
                ++reply_lines_;
                return;
            }
            if (reply_lines_ == 0) {
                reply_first_ = std::string(trimmed(text));
                reply_lines_ = 1;
                return;
            }
            return to_after(reply_first_);
        case State::after:
            if (!prompt_stood_ || is_blank(text)) return;
            // sudo's next words: a retry counts the answer as a wrong attempt.
            if (gave_up_) return end(sent_ && is_attempts_line(text) ? Verdict::refused : gave_up_verdict());
            // sudo's words when its prompt read end of input.
            if (trimmed(text) == kSudoNoPassword) {
                gave_up_ = true;
                return;
            }
            prompt_stood_ = false;
            return;
        case State::ended: return;
    }
}

// The line being printed, when it may be sudo's prompt; true when the
// password must go now.
bool SudoPhase::partial(const PromptPattern& prompt, bool running, Clock::time_point now) {
    if (skip_line_ || !line_whole_) return false;
    if (state_ == State::answered) {
        if (!prompt.whole_line(line_)) return false;
        // An end of input that went during a slow check waits in the
        // terminal: this prompt reads it, and sudo's next words say so.
        const bool reads_eof = ends_since_answer_ > 0;
        prompt_again(reads_eof);
        if (reads_eof && state_ == State::after) skip_rest_of_line();
        return false;
    }
    if (state_ != State::watching && state_ != State::after) return false;
    const auto found = prompt.whole_line(line_);
    if (!found) return false;
    // sudo has started; its prompt reads end of input as it should.
    awaits_sudo_ = false;
    if (state_ == State::watching && prompt.is_default() && !login_user_.empty() &&
        !same_name(found->account, login_user_)) {
        other_account_ = bounded(found->account, kQuoteLimit);
        end(Verdict::other_account);
        return false;
    }
    // The end of input that waits is what the prompt reads: the password
    // typed after it would go to whatever reads next.
    if (eof_waiting_) {
        prompt_read_waiting_eof();
        skip_rest_of_line();
        return false;
    }
    if (state_ != State::watching) return false;
    if (!password_ || !running) {
        // Left to sudo, which says so itself when it gives up.
        to_after({});
        return false;
    }
    state_ = State::answered;
    sent_ = true;
    answered_at_ = now;
    // The rest of the prompt's line (an echo of the answer, its line end)
    // is not sudo's reply.
    skip_rest_of_line();
    return true;
}

void SudoPhase::skip_rest_of_line() {
    line_.clear();
    skip_line_ = true;
}

void SudoPhase::prompt_read_waiting_eof() {
    eof_waiting_ = false;
    // While watching, a password that could have been given came too late.
    if (state_ == State::watching) {
        late_prompt_ = password_.has_value();
        to_after({});
    }
    prompt_stood_ = true;
}

void SudoPhase::drop_relayed_echo(std::string& text) {
    if (state_ != State::answered || ends_since_answer_ == 0 || reply_lines_ != 0 || (!skip_line_ && !line_.empty()))
        return;
    std::size_t at = 0;
    // The answer's line ends first.
    if (skip_line_) {
        at = text.find_first_of("\r\n");
        if (at == std::string::npos) return;
    }
    at = std::min(text.find_first_not_of("\r\n", at), text.size());
    int dropped = 0;
    while (dropped < ends_since_answer_ && std::string_view(text).substr(at, kRelayedEndOfInput.size()) == kRelayedEndOfInput) {
        text.erase(at, kRelayedEndOfInput.size());
        ++dropped;
    }
    // Every end of input that waited was relayed at once.
    if (dropped > 0) ends_since_answer_ = 0;
}

void SudoPhase::end_of_input_sent(const PromptPattern& prompt) {
    if (state_ == State::answered) ++ends_since_answer_;
    // Nothing stands on the line to read it: it waits in the terminal.
    if ((state_ == State::watching || state_ == State::after) && !skip_line_ && is_blank(line_)) eof_waiting_ = true;
    if (state_ != State::after || skip_line_ || !line_whole_ || !prompt.whole_line(line_)) return;
    prompt_stood_ = true;
    skip_rest_of_line();
}

void SudoPhase::output_ended(std::optional<int> exit_code) {
    if (state_ == State::ended) return;
    if (gave_up_) return end(gave_up_verdict());
    // sudo ended with its failure right after its last words.
    const bool gave_up = state_ == State::answered && attempts_seen_ && is_blank(line_) && exit_code && *exit_code != 0;
    end(gave_up ? Verdict::refused : Verdict::passed);
}

SudoPhase::Verdict SudoPhase::gave_up_verdict() const {
    return password_ && !late_prompt_ ? Verdict::not_first : Verdict::no_password;
}

std::string SudoPhase::error() const {
    switch (verdict_) {
        case Verdict::refused: return kRefused;
        case Verdict::no_password:
            if (late_prompt_)
                return "sudo asked for a password more than " + std::to_string(static_cast<int>(kInputHoldLimit)) +
                       " s after the command started, when end of input had gone already: sudo read that and gave up";
            return kNoPassword;
        case Verdict::not_first:
            if (!is_sudo_) return std::string("sudo asked for a password in a command that does not begin with sudo; ") + kOnlyFirst;
            if (!first_other_.empty())
                return "sudo asked for a password after the command had printed " + quoted_form(first_other_) + "; " +
                       kOnlyFirst;
            return std::string("sudo asked for a password again; ") + kOnlyFirst;
        case Verdict::other_account:
            return "sudo asked for the password of " + quoted_form(other_account_) + ", not of the login user " +
                   quoted_form(login_user_) + " (targetpw, rootpw or runaspw); the saved password is typed only for "
                   "the login user's own";
        case Verdict::pending:
        case Verdict::passed: break;
    }
    return {};
}

std::string PasswordMask::feed(std::string_view text) {
    if (password_.empty()) return std::string(text);
    std::string all;
    all.reserve(held_.size() + text.size());
    all.append(held_.view()).append(text);
    held_.clear();
    replace_all(all, password_.view(), kStars);
    // A tail that may be the password's beginning waits for what follows.
    const std::string_view pw = password_.view();
    for (std::size_t k = std::min(pw.size() - 1, all.size()); k > 0; --k) {
        if (std::string_view(all).substr(all.size() - k) == pw.substr(0, k)) {
            held_ = SecretString(std::string_view(all).substr(all.size() - k));
            OPENSSL_cleanse(all.data() + all.size() - k, k);
            all.resize(all.size() - k);
            break;
        }
    }
    return all;
}

std::string PasswordMask::release() {
    std::string rest = held_.str();
    held_.clear();
    return rest;
}

}  // namespace quorvane::remote_link
