// End of input on a quiet schedule, and the keys that take a pager through its text.

#include "input_pacing.hpp"

#include <algorithm>

namespace quorvane::remote_link {

namespace {

using Seconds = std::chrono::duration<double>;

// Enough for the parameters of any control sequence a pager writes.
constexpr std::size_t PARAMS_LIMIT = 32;

// A count that no text reaches: less then shows every line that follows.
constexpr std::string_view LESS_REST = "999999j";

bool is_more_prompt(std::string_view row) {
    if (!row.starts_with("--More--")) return false;
    row.remove_prefix(8);
    if (row.empty()) return true;
    if (!row.starts_with('(') || !row.ends_with(')')) return false;
    row = row.substr(1, row.size() - 2);
    if (row.starts_with("Next file: ")) return row.size() > 11;
    if (row.size() < 2 || row.size() > 4 || !row.ends_with('%')) return false;
    return row.find_first_not_of("0123456789") == row.size() - 1;
}

}  // namespace

void InputPacing::Screen::new_row() {
    row_.clear();
    wrap_pending_ = false;
    erased_after_ = false;
    if (rows_passed_ < rows_) ++rows_passed_;
}

void InputPacing::Screen::put(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // The rest of a character already placed.
    if ((byte & 0xC0) == 0x80) {
        // The cell just written: the one before the cursor, or under it at the last column.
        const std::size_t at = wrap_pending_ ? column_ : column_ - 1;
        if (column_ + (wrap_pending_ ? 1 : 0) > 0 && at < row_.size() && row_[at].size < 4)
            row_[at].bytes[row_[at].size++] = c;
        return;
    }
    if (wrap_pending_) {
        new_row();
        column_ = 0;
    }
    if (row_.size() <= column_) row_.resize(column_ + 1);
    row_[column_] = Cell{{c}, 1, standout_};
    erased_after_ = false;
    if (column_ + 1 >= static_cast<std::size_t>(columns_))
        wrap_pending_ = true;
    else
        ++column_;
}

void InputPacing::Screen::csi(char final) {
    // Parameters as numbers; a missing one is 0.
    std::vector<int> numbers{0};
    for (const char c : params_) {
        if (c == ';')
            numbers.push_back(0);
        else if (c >= '0' && c <= '9' && numbers.back() < 10000)
            numbers.back() = numbers.back() * 10 + (c - '0');
    }
    const bool private_mode = !params_.empty() && (params_[0] < '0' || params_[0] > ';');
    if (private_mode) return;
    const int count = std::max(numbers.front(), 1);
    switch (final) {
        case 'm':
            for (const int n : numbers) {
                if (n == 0 || n == 27) standout_ = false;
                if (n == 7) standout_ = true;
            }
            break;
        case 'K':
        case 'J':
            if (numbers.front() == 0) {
                if (row_.size() > column_) row_.resize(column_);
                erased_after_ = true;
            } else if (numbers.front() == 2 || final == 'J') {
                row_.clear();
            }
            wrap_pending_ = false;
            break;
        case 'C': column_ = std::min<std::size_t>(column_ + count, columns_ - 1); wrap_pending_ = false; break;
        case 'D': column_ = column_ > static_cast<std::size_t>(count) ? column_ - count : 0; wrap_pending_ = false; break;
        case 'G': column_ = std::min(count, columns_) - 1; wrap_pending_ = false; break;
        case 'A':
        case 'B':
        case 'H':
        case 'f':
            // Another row, at a place unknown here: no screen goes by.
            row_.clear();
            erased_after_ = false;
            wrap_pending_ = false;
            rows_passed_ = 0;
            if (final == 'H' || final == 'f')
                column_ = numbers.size() > 1 ? static_cast<std::size_t>(std::min(std::max(numbers[1], 1), columns_) - 1) : 0;
            break;
        default: break;
    }
}

void InputPacing::Screen::put_run(std::string_view run) {
    while (!run.empty()) {
        if (wrap_pending_) {
            new_row();
            column_ = 0;
        }
        const std::size_t count = std::min(run.size(), static_cast<std::size_t>(columns_) - column_);
        if (row_.size() < column_ + count) row_.resize(column_ + count);
        for (std::size_t k = 0; k < count; ++k) row_[column_ + k] = Cell{{run[k]}, 1, standout_};
        run.remove_prefix(count);
        column_ += count;
        if (column_ >= static_cast<std::size_t>(columns_)) {
            column_ = columns_ - 1;
            wrap_pending_ = true;
        }
    }
    erased_after_ = false;
}

void InputPacing::Screen::feed(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        // Plain ASCII text, the bulk of any output, a run at a time.
        if (parse_ == Parse::text && byte >= 0x20 && byte < 0x7F) {
            std::size_t end = i + 1;
            while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x20 && static_cast<unsigned char>(text[end]) < 0x7F)
                ++end;
            put_run(text.substr(i, end - i));
            i = end - 1;
            continue;
        }
        switch (parse_) {
            case Parse::escape:
                if (c == '[') {
                    parse_ = Parse::csi;
                    params_.clear();
                } else if (c == ']' || c == 'P' || c == '_' || c == '^') {
                    parse_ = Parse::string;  // up to BEL or ESC
                } else if (c == '(' || c == ')' || c == '*' || c == '+' || c == '#') {
                    parse_ = Parse::escape_next;
                } else {
                    parse_ = Parse::text;
                }
                continue;
            case Parse::escape_next: parse_ = Parse::text; continue;
            case Parse::csi:
                if (byte >= 0x40 && byte <= 0x7E) {
                    csi(c);
                    parse_ = Parse::text;
                } else if (params_.size() < PARAMS_LIMIT) {
                    params_.push_back(c);
                }
                continue;
            case Parse::string:
                if (c == '\a') parse_ = Parse::text;
                if (c == '\x1b') parse_ = Parse::escape;
                continue;
            case Parse::text: break;
        }
        switch (c) {
            case '\x1b': parse_ = Parse::escape; break;
            case '\r':
                column_ = 0;
                wrap_pending_ = false;
                break;
            case '\n': new_row(); break;
            case '\b':
                if (column_ > 0 && !wrap_pending_) --column_;
                wrap_pending_ = false;
                break;
            case '\t':
                column_ = std::min<std::size_t>((column_ / 8 + 1) * 8, columns_ - 1);
                wrap_pending_ = false;
                break;
            default:
                if (byte >= 0x20 && byte != 0x7F) put(c);
        }
    }
}

InputPacing::Pager InputPacing::Screen::prompt() const {
    // A pager leaves its cursor right after its prompt.
    if (row_.empty() || column_ != row_.size() || wrap_pending_) return Pager::none;
    std::string text;
    bool all_standout = true;
    bool any_standout = false;
    for (const auto& cell : row_) {
        text.append(cell.bytes, cell.size);
        all_standout = all_standout && cell.standout;
        any_standout = any_standout || cell.standout;
    }
    if (any_standout && !all_standout) return Pager::none;
    // less's page fills the rows above its prompt; a look-alike's does not.
    const bool screenful = rows_passed_ >= rows_ - 1;
    if (text == "(END)") return Pager::at_end;
    if (is_more_prompt(text)) {
        if (text.starts_with("--More--(Next file: ") || screenful) return Pager::more_page;
        return Pager::none;
    }
    // less clears the rest of its prompt row.
    if (!erased_after_) return Pager::none;
    if (all_standout && text.find_first_not_of(' ') != std::string::npos) {
        if (text.find("(END)") != std::string::npos) return Pager::at_end;
        return screenful ? Pager::less_page : Pager::none;
    }
    if (text == ":" && screenful) return Pager::less_page;
    return Pager::none;
}

InputPacing::InputPacing(bool terminal, Clock::time_point start, int columns, int rows)
    : terminal_(terminal), last_output_(start), screen_(std::max(columns, 2), std::max(rows, 2)) {}

InputPacing::Pager InputPacing::pager_shown(std::string_view output, int columns, int rows) {
    Screen screen(std::max(columns, 2), std::max(rows, 2));
    screen.feed(output);
    return screen.prompt();
}

std::string_view InputPacing::typed(Key key) {
    switch (key) {
        case Key::end_of_input: return "\x04";  // VEOF, ^D
        case Key::pager_quit: return "q";
        case Key::more_page: return " ";
        case Key::less_rest: return LESS_REST;
        case Key::none:
        case Key::channel_eof: break;
    }
    return {};
}

void InputPacing::output(std::string_view text, Clock::time_point now) {
    if (text.empty()) return;
    last_output_ = now;
    // A pager answers its key raw, starting at its prompt row's start; a
    // program that reads a line echoes the key first.
    if (paged_unanswered_ && text.front() != '\r') paging_over_ = true;
    paged_unanswered_ = false;
    // Once the quick ones are spent, every further one waits the long pause.
    pause_ = end_of_input_sent_ < QUICK_END_OF_INPUT ? QUIET : LONGEST_PAUSE;
    screen_.feed(text);
}

InputPacing::Key InputPacing::next(Clock::time_point now, bool held) {
    if (!terminal_) {
        if (eof_sent_) return Key::none;
        eof_sent_ = true;
        return Key::channel_eof;
    }
    if (held) return Key::none;
    const Seconds quiet = now - last_output_;
    Key key = Key::none;
    // A pager answers each key with output, so its keys need no longer
    // pause; one that did not answer the last gets no more.
    if (quiet >= Seconds(QUIET) && !paged_unanswered_ && !paging_over_) {
        switch (screen_.prompt()) {
            case Pager::at_end:
                if (quits_sent_ < PAGER_QUIT_LIMIT) key = Key::pager_quit;
                break;
            case Pager::more_page:
                if (pages_sent_ < PAGER_PAGE_LIMIT) key = Key::more_page;
                break;
            case Pager::less_page:
                if (pages_sent_ < PAGER_PAGE_LIMIT) key = Key::less_rest;
                break;
            case Pager::none: break;
        }
    }
    if (key == Key::pager_quit) {
        ++quits_sent_;
        paged_unanswered_ = true;
    } else if (key != Key::none) {
        ++pages_sent_;
        paged_unanswered_ = true;
    } else if (quiet >= Seconds(pause_) && end_of_input_sent_ < END_OF_INPUT_LIMIT) {
        key = Key::end_of_input;
        ++end_of_input_sent_;
        pause_ = end_of_input_sent_ < QUICK_END_OF_INPUT ? std::min(pause_ * 2, LONGEST_PAUSE) : LONGEST_PAUSE;
    } else {
        return Key::none;
    }
    last_output_ = now;
    // A pager's next prompt follows a page of its own; an end of input that
    // reaches a pager in the middle of its first page changes nothing there.
    if (key != Key::end_of_input) screen_.pager_key_typed();
    return key;
}

}  // namespace quorvane::remote_link
