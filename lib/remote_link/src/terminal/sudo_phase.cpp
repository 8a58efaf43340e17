// The sudo phase of a command: answering its prompt once, and judging sudo's reply.

#include "terminal/sudo_phase.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "quorvane/base/text.hpp"
#include "terminal/shell_words.hpp"

namespace quorvane::remote_link {

namespace {

using Seconds = std::chrono::duration<double>;

// Characters of an account name that an error may quote.
constexpr std::size_t QUOTE_LIMIT = 80;

// sudo's words when it gives up after the last wrong password, and when its
// prompt read end of input.
constexpr std::string_view SUDO_LINE_PREFIX = "sudo: ";
constexpr std::string_view SUDOEDIT_LINE_PREFIX = "sudoedit: ";
constexpr std::string_view SUDO_ATTEMPTS_END = " incorrect password attempt";
constexpr std::string_view SUDO_NO_PASSWORD = "sudo: no password was provided";
// sshd's word when the account's home directory is missing.
constexpr std::string_view NO_HOME_DIRECTORY = "Could not chdir to home directory ";
// How the program's terminal echoes a NUL.
constexpr std::string_view RELAYED_END_OF_INPUT = "^@";

// sudo's lecture, on first use (or always), all its lines.
constexpr std::string_view LECTURE[] = {
    "We trust you have received the usual lecture from the local System",
    "Administrator. It usually boils down to these three things:",
    "#1) Respect the privacy of others.",
    "#2) Think before you type.",
    "#3) With great power comes great responsibility.",
    "For security reasons, the password you type will not be visible.",
};

constexpr const char* REFUSED = "the sudo password was refused";
constexpr const char* REFUSED_ONCE =
    "the sudo password was refused, by sudo's last line alone (\"1 incorrect password attempt\"): sudo asked once, as "
    "with passwd_tries=1, and a second ask, which would prove it, cannot come; a program could print that line too";
constexpr const char* NO_PASSWORD =
    "sudo asked for a password and none could be given: give it with -P, or store the sudo password in the "
    "server profile (quorvadm server add ... --sudo-password)";
constexpr const char* NOT_DELIVERED =
    "sudo asked for the password through its askpass helper, and the password did not reach the server in time";
// Told when the command has ended, whatever its status: its password was
// placed by a check before it started, and sudo's askpass was refused or
// may have gone elsewhere after.
constexpr const char* HELPER_CHANGED_LEAD =
    "the folder of sudo's askpass helper on the server was moved or changed while the command ran, or another "
    "account could change the path to it then: ";
constexpr const char* HELPER_MOVED =
    "; the helper gave sudo no password, so what the command ran with sudo did not run (check the folders above the "
    "helper's for group or world write access and symbolic links)";
constexpr const char* HELPER_CHANGED =
    "; sudo ran its helper by that path, so it may have run another account's program in the helper's place, which "
    "could read the password (check the folders above the helper's for group or world write access and symbolic "
    "links, and consider the password known)";
constexpr const char* ONLY_FIRST =
    "the saved password is given only to the sudo that begins a command: "
    "write it as sudo sh -c 'cd /srv && make install'";
constexpr const char* NO_PROMPT =
    "sudo did not show the password prompt it was asked for, so no password was given (the password goes only to "
    "the prompt of the sudo that begins the command): sudoers' passprompt_override shows the site's prompt instead; "
    "a -p of the command's own inside quoted options (-S'p') cannot be replaced: write it apart (-S -p TEXT), or put "
    "a regular expression for its prompt into the server profile's \"sudo_prompt_pattern\" in servers.json (read "
    "when a command runs)";

std::string_view trimmed(std::string_view text) {
    // Every line of the output passes here: no look-up call per character.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool is_blank(std::string_view line) { return trimmed(line).empty(); }

bool starts_with(std::string_view text, std::string_view lead) { return text.substr(0, lead.size()) == lead; }

// What sudo (or sshd) prints before sudo's prompt.
bool is_sudos_own(std::string_view line) {
    line = trimmed(line);
    if (line.empty() || starts_with(line, SUDO_LINE_PREFIX) || starts_with(line, NO_HOME_DIRECTORY)) return true;
    return std::find(std::begin(LECTURE), std::end(LECTURE), line) != std::end(LECTURE);
}

// What follows "sudo: " (or "sudoedit: ") in one of sudo's own lines; none
// for any other line.
std::optional<std::string_view> sudos_words(std::string_view line) {
    line = trimmed(line);
    for (const auto lead : {SUDO_LINE_PREFIX, SUDOEDIT_LINE_PREFIX})
        if (starts_with(line, lead)) return line.substr(lead.size());
    return std::nullopt;
}

// N of "sudo: N incorrect password attempt(s)", as sudo ends after the
// last try; 0 for any other line.
int attempts_in(std::string_view line) {
    const auto words = sudos_words(line);
    if (!words) return 0;
    line = *words;
    std::size_t digits = 0;
    while (digits < line.size() && digits < 4 && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    if (digits == 0) return 0;
    const int count = std::stoi(std::string(line.substr(0, digits)));
    line.remove_prefix(digits);
    return line == SUDO_ATTEMPTS_END || line == std::string(SUDO_ATTEMPTS_END) + "s" ? count : 0;
}

bool is_attempts_line(std::string_view line) { return attempts_in(line) > 0; }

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

}  // namespace

template <typename OnLine>
void OutputLines::feed(std::string_view text, OnLine&& on_line) {
    if (text.empty()) return;
    // Every byte of the output passes here. The next CR and the next LF,
    // each looked for once and kept until passed, so that each byte is
    // scanned at most twice (find_first_of calls a look-up per byte).
    const auto next = [&](char c, std::size_t from) {
        const void* at = std::memchr(text.data() + from, c, text.size() - from);
        return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : text.size();
    };
    std::size_t next_cr = next('\r', 0);
    std::size_t next_lf = next('\n', 0);
    std::size_t start = 0;
    while (start < text.size()) {
        if (next_cr < start) next_cr = next('\r', start);
        if (next_lf < start) next_lf = next('\n', start);
        const std::size_t first = std::min(next_cr, next_lf);
        const auto end_at = first == text.size() ? std::string_view::npos : first;
        const std::string_view piece = text.substr(start, end_at == std::string_view::npos ? text.npos : end_at - start);
        if (!skipping_) {
            partial_.append(piece);
            // Its last LINE_LIMIT bytes, however the reads came.
            if (partial_.size() > LINE_LIMIT) {
                partial_.erase(0, partial_.size() - LINE_LIMIT);
                whole_ = false;
            }
        }
        if (end_at == std::string_view::npos) return;
        if (!skipping_) on_line(std::string_view(partial_), whole_);
        partial_.clear();
        whole_ = true;
        skipping_ = false;
        start = end_at + 1;
    }
}

bool SudoPhase::is_sudo_command(std::string_view command) { return sudo_word_at(command).has_value(); }

SudoPhase::SudoPhase(Setup setup, Clock::time_point start)
    : is_sudo_(setup.script_sudo || is_sudo_command(setup.command)),
      password_(none_if_empty(std::move(setup.password))),
      login_user_(std::move(setup.login_user)),
      start_(start),
      last_output_(start) {
    if (!setup.token.empty()) ours_.emplace(std::move(setup.token));
    // Without a terminal sudo cannot ask on it: it says so in its own
    // words. Through askpass it needs none.
    if (is_sudo_ && password_ && setup.askpass)
        state_ = State::delegated;
    else
        state_ = is_sudo_ && setup.terminal && password_ ? State::watching : State::idle;
    hold_ = setup.terminal && (is_sudo_ || runs_sudo(setup.command)) ? Hold::until_sudo : Hold::none;
}

SecretString SudoPhase::answer() const {
    // Built in place (no reallocation leaves a copy behind); wiped when dropped.
    std::string line;
    line.reserve(password_->size() + 1);
    line.append(password_->view()).push_back('\n');
    return SecretString(std::move(line));
}

bool SudoPhase::holds_input(Clock::time_point now) const {
    // sudo asks again: nothing of the input may reach that prompt.
    if (asked_again()) return true;
    switch (hold_) {
        case Hold::until_sudo:
            // A program's question stands on the line: no sudo prompt follows it.
            if (!is_blank(lines_.partial()) && now - last_output_ >= Seconds(SETTLE)) return false;
            return now - start_ < Seconds(INPUT_HOLD_LIMIT);
        // The window stays open after this: only sudo's reply closes it.
        case Hold::nul_window: return now - answered_at_ < Seconds(ANSWER_SILENCE);
        case Hold::none: break;
    }
    return false;
}

void SudoPhase::end(Verdict verdict) {
    state_ = State::ended;
    verdict_ = verdict;
    hold_ = Hold::none;
    relayed_echoes_ = 0;
}

bool SudoPhase::users_pattern(const PromptPattern& pattern) const { return !pattern.is_default(); }

bool SudoPhase::asked_again() const {
    return state_ == State::answered && answered_ == Answered::by_token && !lines_.skipping() &&
           ours_->account_in(lines_.partial());
}

void SudoPhase::quiet(Clock::time_point now) {
    if (asked_again() && now - last_output_ >= Seconds(SETTLE)) end(Verdict::refused);
    // Through askpass, a question that stood SETTLE is the program's (a
    // pager's prompt, most often): sudo has started it, and each of its
    // next prompts gets its key at once.
    if (state_ == State::delegated && hold_ == Hold::until_sudo && lines_.whole() && !is_blank(lines_.partial()) &&
        now - last_output_ >= Seconds(SETTLE))
        hold_ = Hold::none;
}

bool SudoPhase::feed(std::string& text, const PromptPattern& pattern, bool running, Clock::time_point now) {
    if (!held_echo_.empty()) {
        text.insert(0, held_echo_);
        held_echo_.clear();
    }
    // What stood until now is judged before the new text extends it.
    quiet(now);
    if (state_ == State::ended) return false;
    drop_relayed_echo(text);
    if (text.empty()) return false;
    if (state_ == State::delegated && !is_blank(text)) printed_ = true;
    last_output_ = now;
    lines_.feed(text, [&](std::string_view line_text, bool whole) {
        if (state_ != State::ended) line(line_text, whole, pattern);
    });
    if (state_ == State::ended) return false;
    return standing(pattern, running, now);
}

std::string SudoPhase::take_held() { return std::exchange(held_echo_, {}); }

// A line that has ended; not whole: cut for length, so no prompt. Every
// verdict comes from here or from the end of the output, so that where a
// read split the output changes none.
void SudoPhase::line(std::string_view text, bool whole, const PromptPattern& pattern) {
    if (state_ == State::delegated) {
        // No line ends the hold here: a start-up file's may come while sudo
        // still checks the password, which nothing on the terminal shows.
        if (is_blank(text)) return;
        last_line_ = bounded(trimmed(text), QUOTE_LIMIT);
        return;
    }
    if (state_ == State::answered) {
        // An echo of a relayed end of input that a split kept in is no word of sudo's.
        while (text.starts_with(RELAYED_END_OF_INPUT)) text.remove_prefix(RELAYED_END_OF_INPUT.size());
        if (answered_ == Answered::by_pattern && whole && pattern.whole_line(text)) return end(Verdict::refused);
        // Our prompt stood again at the end of its line, and the line ended
        // with what it read.
        if (answered_ == Answered::by_token && whole && ours_->account_in(text)) return end(Verdict::refused);
        if (is_blank(text)) return;
        last_line_ = bounded(trimmed(text), QUOTE_LIMIT);
        // sudo's reply, or the program's first words: the "^@" window closes.
        hold_ = Hold::none;
        relayed_echoes_ = 0;
        return;
    }
    // Our prompt's line ended without the answer: it read something else.
    if (state_ == State::watching && ours_ && whole) {
        if (auto account = ours_->account_in(text)) {
            if (!login_user_.empty() && !account->empty() && !same_name(*account, login_user_)) {
                other_account_ = bounded(*account, QUOTE_LIMIT);
                return end(Verdict::other_account);
            }
            // The end of input that waited is what it read.
            if (eof_waiting_) return end(Verdict::late);
            give_up_ = GiveUp::prompt_read;
            return;
        }
    }
    // A prompt by its text that an end of input waited for has read it.
    if (eof_waiting_ && whole && pattern.whole_line(text)) {
        eof_waiting_ = false;
        if (state_ == State::watching && users_pattern(pattern)) return end(Verdict::late);
        give_up_ = GiveUp::prompt_read;
        return;
    }
    // The line that stood when end of input went has ended: it read that.
    if (give_up_ == GiveUp::prompt_standing) {
        give_up_ = GiveUp::prompt_read;
        return;
    }
    if (is_blank(text)) return;
    if (give_up_ == GiveUp::prompt_read)
        give_up_ = trimmed(text) == SUDO_NO_PASSWORD ? GiveUp::gave_up : GiveUp::none;
    if (!is_sudos_own(text)) {
        // sudo has started, or the program before it printed: that one's keys are its own.
        eof_waiting_ = false;
        if (hold_ == Hold::until_sudo) hold_ = Hold::none;
    }
}

// The line being printed at the end of the output so far: whether the
// password goes now. Nothing else is decided here, only when lines end.
bool SudoPhase::standing(const PromptPattern& pattern, bool running, Clock::time_point now) {
    if (state_ == State::delegated || lines_.skipping()) return false;
    const std::string& part = lines_.partial();
    // Our prompt standing again is judged by quiet() or by its line's end:
    // a program's line that holds the token (ps, a log) goes on at once.
    if (state_ == State::answered) return false;
    if (state_ == State::watching && ours_) {
        if (auto account = ours_->account_in(part)) {
            // sudo has started: its prompt reads end of input as it should.
            if (hold_ == Hold::until_sudo) hold_ = Hold::none;
            // Another account's, or a prompt that reads the end of input that
            // waits (the password typed after it would go to whatever reads
            // next), or nothing reads it any more: its line's end tells.
            const bool others = !login_user_.empty() && !account->empty() && !same_name(*account, login_user_);
            if (others || eof_waiting_ || !running) return false;
            return answer_now(Answered::by_token, now);
        }
    }
    if (!lines_.whole() || !pattern.whole_line(part)) return false;
    if (hold_ == Hold::until_sudo) hold_ = Hold::none;
    // The stored pattern only where sudo was not asked for our prompt.
    if (state_ != State::watching || ours_ || !users_pattern(pattern) || eof_waiting_ || !running) return false;
    return answer_now(Answered::by_pattern, now);
}

bool SudoPhase::answer_now(Answered how, Clock::time_point now) {
    state_ = State::answered;
    answered_ = how;
    answered_at_ = now;
    hold_ = Hold::nul_window;
    // The rest of the prompt's line (an echo of the answer, its line end)
    // is not sudo's reply.
    lines_.skip_rest();
    return true;
}

void SudoPhase::drop_relayed_echo(std::string& text) {
    if (relayed_echoes_ == 0 || (!lines_.skipping() && !lines_.partial().empty())) return;
    if (state_ != State::delegated && (state_ != State::answered || hold_ != Hold::nul_window)) return;
    std::size_t at = 0;
    // The answer's line ends first.
    if (lines_.skipping()) {
        at = text.find_first_of("\r\n");
        if (at == std::string::npos) return;
    }
    at = std::min(text.find_first_not_of("\r\n", at), text.size());
    while (relayed_echoes_ > 0 && std::string_view(text).substr(at, RELAYED_END_OF_INPUT.size()) == RELAYED_END_OF_INPUT) {
        text.erase(at, RELAYED_END_OF_INPUT.size());
        --relayed_echoes_;
    }
    if (at == text.size()) return;
    // A read that ends inside an echo: the rest comes with the next.
    if (relayed_echoes_ > 0 && RELAYED_END_OF_INPUT.starts_with(std::string_view(text).substr(at))) {
        held_echo_ = text.substr(at);
        text.erase(at);
        return;
    }
    // The reply has begun: every end of input that waited was relayed at once.
    relayed_echoes_ = 0;
}

void SudoPhase::end_of_input_sent(const PromptPattern& pattern) {
    if (state_ == State::delegated) {
        // Through askpass no prompt shows when sudo turns the terminal raw
        // (use_pty): one that goes before it (a start slower than the hold)
        // waits in the terminal, and sudo relays it to the program as a
        // NUL, echoed "^@" before the program's first words.
        if (!printed_) ++relayed_echoes_;
        return;
    }
    if (state_ == State::answered) {
        if (hold_ == Hold::nul_window) ++relayed_echoes_;
        return;
    }
    if (state_ == State::ended || lines_.skipping()) return;
    const std::string& part = lines_.partial();
    // Nothing stands on the line to read it: it waits in the terminal.
    if (is_blank(part)) {
        eof_waiting_ = true;
        return;
    }
    // A prompt stands and reads it; sudo's next words say whether it was its own.
    if (state_ == State::watching || (lines_.whole() && pattern.whole_line(part))) give_up_ = GiveUp::prompt_standing;
}

void SudoPhase::output_ended(std::optional<int> exit_code) {
    if (state_ == State::ended || state_ == State::judging) return;
    const bool failed = exit_code && *exit_code != 0;
    if (state_ == State::delegated) {
        // Whatever failed, only the helper's record tells whether sudo
        // refused: the output's words may be any program's. It is read on
        // a good end too: a changed path is told whatever the status.
        ended_well_ = exit_code == 0;
        std::string_view last = last_line_;
        if (!is_blank(lines_.partial())) last = lines_.partial();
        one_attempt_said_ = !ended_well_ && attempts_in(last) == 1;
        state_ = State::judging;
        hold_ = Hold::none;
        return;
    }
    if (state_ == State::answered) {
        std::string_view last = last_line_;
        std::string_view part = lines_.partial();
        while (part.starts_with(RELAYED_END_OF_INPUT)) part.remove_prefix(RELAYED_END_OF_INPUT.size());
        if (!lines_.skipping() && !is_blank(part)) last = part;
        return end(failed && is_attempts_line(last) ? Verdict::refused : Verdict::passed);
    }
    if (give_up_ == GiveUp::gave_up && failed) {
        if (state_ == State::watching) return end(Verdict::no_prompt);
        return end(password_ && !is_sudo_ ? Verdict::not_first : Verdict::no_password);
    }
    end(Verdict::passed);
}

void SudoPhase::helper_reported(const AskpassReport& report) {
    if (state_ != State::judging) return;
    if (report.kind == AskpassReport::Kind::moved || report.kind == AskpassReport::Kind::changed) {
        changed_ = report.what.substr(0, 4200);
        return end(report.kind == AskpassReport::Kind::moved ? Verdict::helper_moved : Verdict::helper_changed);
    }
    // The command's own status stands.
    if (ended_well_) return end(Verdict::passed);
    switch (report.kind) {
        // sudo asks again after a wrong answer: that alone says refused.
        case AskpassReport::Kind::asked_again: return end(Verdict::refused);
        // Asked once: passed, the command's own status stands, unless sudo
        // may ask only once (passwd_tries=1) and its last line says so.
        case AskpassReport::Kind::given:
            if (one_attempt_said_) return end(Verdict::refused_once);
            break;
        case AskpassReport::Kind::other_account:
            other_account_ = bounded(report.account, QUOTE_LIMIT);
            return end(Verdict::other_account);
        case AskpassReport::Kind::missing: return end(Verdict::not_delivered);
        // sudo never asked: the words were the program's. Or nothing is
        // known: the command's own status stands.
        case AskpassReport::Kind::unused:
        case AskpassReport::Kind::unknown:
        // Judged above.
        case AskpassReport::Kind::moved:
        case AskpassReport::Kind::changed: break;
    }
    end(Verdict::passed);
}

std::string SudoPhase::error() const {
    switch (verdict_) {
        case Verdict::refused: return REFUSED;
        case Verdict::refused_once: return REFUSED_ONCE;
        case Verdict::no_password: return NO_PASSWORD;
        case Verdict::late:
            return "sudo asked for a password more than " + std::to_string(static_cast<int>(INPUT_HOLD_LIMIT)) +
                   " s after the command started, when end of input had gone already: sudo read that and gave up";
        case Verdict::not_first:
            return std::string("sudo asked for a password in a command that does not begin with sudo; ") + ONLY_FIRST;
        case Verdict::other_account:
            return "sudo asked for the password of " + quoted_form(other_account_) + ", not of the login user " +
                   quoted_form(login_user_) + " (targetpw, rootpw or runaspw); the saved password is given only for "
                                              "the login user's own";
        case Verdict::no_prompt: return NO_PROMPT;
        case Verdict::not_delivered: return NOT_DELIVERED;
        case Verdict::helper_moved:
        case Verdict::helper_changed: {
            const std::string what = changed_.empty() ? std::string("a folder on the way to it changed")
                                                      : askpass_change_words(changed_);
            return HELPER_CHANGED_LEAD + what + (verdict_ == Verdict::helper_moved ? HELPER_MOVED : HELPER_CHANGED);
        }
        case Verdict::pending:
        case Verdict::passed: break;
    }
    return {};
}

}  // namespace quorvane::remote_link
