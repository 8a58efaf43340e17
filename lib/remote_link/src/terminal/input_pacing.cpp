// End of input on a quiet schedule, and the keys that take a pager through its text.

#include "terminal/input_pacing.hpp"

#include <algorithm>

namespace quorvane::remote_link {

namespace {

using Seconds = std::chrono::duration<double>;

// A count that no text reaches: less then shows every line that follows.
constexpr std::string_view LESS_REST = "999999j";
// The same with less's quit behind it: a text longer than the count would
// lose its rest to the quit, so the count is as large as less takes (an int).
constexpr std::string_view LESS_REST_QUIT = "999999999jq";
// less at the end of one of its files, and its key to the next one: a quit
// there would leave the files after it unshown.
constexpr std::string_view LESS_NEXT_FILE = "(END) - Next: ";
constexpr std::string_view LESS_NEXT = ":n";

bool all_digits(std::string_view text, std::size_t most) {
    return !text.empty() && text.size() <= most && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// busybox more's help, which it shows as its prompt where it has one.
constexpr std::string_view MORE_HELP = "(Enter:next line Space:next page Q:quit R:show the rest)";

bool is_more_prompt(std::string_view row) {
    if (row == MORE_HELP) return true;
    if (!row.starts_with("--More--")) return false;
    row.remove_prefix(8);
    if (row.empty()) return true;
    // busybox's: "--More-- " on a pipe, "--More-- (13% of 1092 bytes)" on a file.
    if (row.starts_with(' ')) {
        row.remove_prefix(1);
        if (row.empty() || row == MORE_HELP) return true;
        if (!row.starts_with('(') || !row.ends_with(" bytes)")) return false;
        row = row.substr(1, row.size() - 8);
        const auto of = row.find("% of ");
        return of != std::string_view::npos && all_digits(row.substr(0, of), 4) && all_digits(row.substr(of + 5), 20);
    }
    if (!row.starts_with('(') || !row.ends_with(')')) return false;
    row = row.substr(1, row.size() - 2);
    if (row.starts_with("Next file: ")) return row.size() > 11;
    if (row.size() < 2 || row.size() > 4 || !row.ends_with('%')) return false;
    return row.find_first_not_of("0123456789") == row.size() - 1;
}

}  // namespace

InputPacing::Pager InputPacing::prompt_of(const CursorRow& row) {
    // A pager leaves its cursor right after its prompt.
    if (!row.cursor_at_end()) return Pager::none;
    const bool all_reverse = row.all_reverse();
    if (row.any_reverse() && !all_reverse) return Pager::none;
    const std::string text = row.text();
    // A pager's page fills the rows above its prompt; a look-alike's need not.
    const bool screenful = row.rows_passed() >= row.rows() - 1;
    // The end of a text shows at once when it fits a screen; both pagers
    // highlight it on the channels' terminal.
    if (text == "(END)") return all_reverse ? Pager::at_end : Pager::none;
    if (is_more_prompt(text)) {
        if (text.starts_with("--More--(Next file: ") || screenful) return Pager::more_page;
        return Pager::none;
    }
    // less clears the rest of its prompt row; busybox's less clears the
    // row before it writes its prompt, and pages a screen at a time.
    const bool cleared = row.erased_after() || row.cleared_before();
    if (!cleared) return Pager::none;
    const Pager page = row.erased_after() ? Pager::less_page : Pager::less_screen;
    if (all_reverse && text.find_first_not_of(' ') != std::string::npos) {
        if (page == Pager::less_page && text.starts_with(LESS_NEXT_FILE) && text.size() > LESS_NEXT_FILE.size())
            return Pager::next_file;
        if (text.find("(END)") != std::string::npos) return Pager::at_end;
        return screenful ? page : Pager::none;
    }
    if (text == ":" && screenful) return page;
    return Pager::none;
}

InputPacing::InputPacing(bool terminal, PagerUse pagers, Clock::time_point start, int columns, int rows)
    : terminal_(terminal), last_output_(start), pagers_(pagers), row_(columns, rows) {}

InputPacing::Pager InputPacing::pager_shown(std::string_view output, int columns, int rows) {
    CursorRow row(columns, rows);
    row.feed(output);
    return prompt_of(row);
}

std::string_view InputPacing::typed(Key key) {
    switch (key) {
        case Key::end_of_input: return "\x04";  // VEOF, ^D
        case Key::pager_quit: return "q";
        case Key::more_page: return " ";
        case Key::less_rest: return LESS_REST;
        case Key::less_rest_quit: return LESS_REST_QUIT;
        case Key::less_next_file: return LESS_NEXT;
        case Key::none:
        case Key::channel_eof: break;
    }
    return {};
}

void InputPacing::output(std::string_view text, Clock::time_point now) {
    if (text.empty()) return;
    last_output_ = now;
    // A pager answers its key raw, starting at its prompt row's start (after
    // the bell that an earlier key may ring); a program that reads a line
    // echoes the key first. Sequences alone are the rest of the prompt,
    // written after it.
    if (paged_unanswered_) {
        const auto first = text.find_first_not_of('\a');
        if (first != std::string_view::npos && text[first] != '\r' && text[first] != '\x1b')
            paging_over_ = true;
        else if (text.find('\r') != std::string_view::npos)
            paged_unanswered_ = false;
    }
    // Once the quick ones are spent, every further one waits the long pause.
    pause_ = end_of_input_sent_ < QUICK_END_OF_INPUT ? QUIET : LONGEST_PAUSE;
    verdict_.reset();
    // A pager's prompt, and what a command waits at when nothing answers it.
    if (terminal_) row_.feed(text);
}

std::optional<std::string> InputPacing::prompt_row() const {
    if (!terminal_ || !row_.cursor_at_end()) return std::nullopt;
    std::string text = row_.text();
    if (text.find_first_not_of(' ') == std::string::npos) return std::nullopt;
    return text;
}

void InputPacing::judge_by_server() { by_server_ = true; }

void InputPacing::quit_with_rest() { quit_with_rest_ = true; }

void InputPacing::judge_by_prompt() {
    ++verdicts_;
    by_prompt_ = true;
}

bool InputPacing::needs_verdict() const {
    if (!terminal_ || !by_server_ || server_blind_ || by_prompt_ || verdict_ || paged_unanswered_ || paging_over_ ||
        verdicts_ >= VERDICT_LIMIT)
        return false;
    return pager_key(prompt_of(row_), PagerUse{true, true}) != Key::none;
}

void InputPacing::verdict(std::optional<PagerUse> pagers) {
    ++verdicts_;
    if (pagers)
        verdict_ = *pagers;
    else
        server_blind_ = true;
}

PagerUse InputPacing::pagers_now() const {
    if (by_prompt_) return PagerUse{true, true};
    if (!by_server_ || server_blind_) return pagers_;
    return verdict_.value_or(PagerUse{});
}

InputPacing::Key InputPacing::pager_key(Pager shown, PagerUse pagers) const {
    switch (shown) {
        case Pager::at_end:
            return pagers.any() && !quit_pending_ && quits_sent_ < PAGER_QUIT_LIMIT ? Key::pager_quit : Key::none;
        case Pager::more_page: return pagers.more && pages_sent_ < PAGER_PAGE_LIMIT ? Key::more_page : Key::none;
        case Pager::next_file: return pagers.less && pages_sent_ < PAGER_PAGE_LIMIT ? Key::less_next_file : Key::none;
        case Pager::less_page:
            if (!pagers.less || pages_sent_ >= PAGER_PAGE_LIMIT) return Key::none;
            return quit_with_rest_ && quits_sent_ < PAGER_QUIT_LIMIT ? Key::less_rest_quit : Key::less_rest;
        case Pager::less_screen: return pagers.less && pages_sent_ < PAGER_PAGE_LIMIT ? Key::more_page : Key::none;
        case Pager::none: break;
    }
    return Key::none;
}

InputPacing::Key InputPacing::next(Clock::time_point now, bool held) {
    if (!terminal_) {
        if (eof_sent_) return Key::none;
        eof_sent_ = true;
        return Key::channel_eof;
    }
    if (held) return Key::none;
    // The pager stays at its end after the quit that went with its rest:
    // from the next pass on it is judged as any end (a quit once it is
    // known to be a pager's), and until then it gets nothing.
    if (quit_pending_ && now - last_output_ >= Seconds(QUIET) && prompt_of(row_) == Pager::at_end) {
        quit_pending_ = false;
        return Key::none;
    }
    // A pager waits for its key once its prompt stands, and answers each
    // key with output: its keys need no silence. One that did not answer
    // the last gets no more.
    Key key = Key::none;
    if (const PagerUse pagers = pagers_now(); pagers.any() && !paged_unanswered_ && !paging_over_) {
        Pager shown = prompt_of(row_);
        // busybox's less names its text on its first page, at the end too:
        // a page key that brings the same name again found no more text.
        const std::string named = shown == Pager::less_screen && row_.all_reverse() ? row_.text() : std::string();
        if (!named.empty() && named == screen_named_) shown = Pager::at_end;
        key = pager_key(shown, pagers);
        if (key == Key::more_page) screen_named_ = named;
    }
    if (key == Key::pager_quit) {
        ++quits_sent_;
        paged_unanswered_ = true;
    } else if (key == Key::less_rest_quit) {
        ++pages_sent_;
        ++quits_sent_;
        quit_pending_ = true;
        paged_unanswered_ = true;
    } else if (key != Key::none) {
        ++pages_sent_;
        paged_unanswered_ = true;
    } else if (now - last_output_ >= Seconds(pause_) && end_of_input_sent_ < END_OF_INPUT_LIMIT) {
        key = Key::end_of_input;
        ++end_of_input_sent_;
        pause_ = end_of_input_sent_ < QUICK_END_OF_INPUT ? std::min(pause_ * 2, LONGEST_PAUSE) : LONGEST_PAUSE;
    } else {
        return Key::none;
    }
    last_output_ = now;
    // A pager's next prompt follows a page of its own; an end of input that
    // reaches a pager in the middle of its first page changes nothing there.
    if (key != Key::end_of_input) row_.restart_rows_passed();
    return key;
}

}  // namespace quorvane::remote_link
