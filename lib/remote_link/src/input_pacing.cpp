// End of input on a quiet schedule, and the keys that take a pager through its text.

#include "input_pacing.hpp"

#include <algorithm>

namespace quorvane::remote_link {

namespace {

using Seconds = std::chrono::duration<double>;

// Enough for any pager prompt line.
constexpr std::size_t kTailLimit = 256;

// The sequences of the terminal type the channels ask for: less shows its
// prompts highlighted and clears the rest of their line.
constexpr std::string_view kHighlight = "\x1b[7m";
constexpr std::string_view kHighlightEnd = "\x1b[27m";
constexpr std::string_view kClearToEnd = "\x1b[K";

// A count that no text reaches: less then shows every line that follows.
constexpr std::string_view kLessRest = "999999j";

// The last line as the terminal shows it: escape sequences, bells and
// other control characters left out, a carriage return starting it anew.
std::string last_shown_line(std::string_view text) {
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') {
            line.clear();
        } else if (c == 0x1B) {
            // CSI: parameters up to a final byte in @..~; otherwise one character.
            if (i + 1 < text.size() && text[i + 1] == '[') {
                i += 2;
                while (i < text.size() && (static_cast<unsigned char>(text[i]) < 0x40 || text[i] == 0x7F)) ++i;
            } else {
                ++i;
            }
        } else if (c >= 0x20 && c != 0x7F) {
            line.push_back(static_cast<char>(c));
        }
    }
    const auto first = line.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    line.erase(line.find_last_not_of(' ') + 1);
    return line.substr(first);
}

// The last line's bytes as they came, sequences included.
std::string_view last_raw_line(std::string_view text) {
    const auto end = text.find_last_of("\r\n");
    return end == std::string_view::npos ? text : text.substr(end + 1);
}

}  // namespace

InputPacing::InputPacing(bool terminal, Clock::time_point start) : terminal_(terminal), last_output_(start) {}

InputPacing::Pager InputPacing::pager_shown(std::string_view tail) {
    const std::string line = last_shown_line(tail);
    if (line.find("(END)") != std::string::npos) return Pager::at_end;
    if (line.rfind("--More--", 0) == 0) return Pager::more_page;
    const std::string_view raw = last_raw_line(tail);
    if (!line.empty() && raw.ends_with(kClearToEnd) &&
        (line == ":" || (raw.starts_with(kHighlight) && raw.ends_with(std::string(kHighlightEnd) + std::string(kClearToEnd)))))
        return Pager::less_page;
    return Pager::none;
}

std::string_view InputPacing::typed(Key key) {
    switch (key) {
        case Key::end_of_input: return "\x04";  // VEOF, ^D
        case Key::pager_quit: return "q";
        case Key::more_page: return " ";
        case Key::less_rest: return kLessRest;
        case Key::none:
        case Key::channel_eof: break;
    }
    return {};
}

void InputPacing::output(std::string_view text, Clock::time_point now) {
    if (text.empty()) return;
    last_output_ = now;
    paged_unanswered_ = false;
    // Once the quick ones are spent, every further one waits the long pause.
    pause_ = end_of_input_sent_ < kQuickEndOfInput ? kQuiet : kLongestPause;
    tail_.append(text);
    if (tail_.size() > kTailLimit) tail_.erase(0, tail_.size() - kTailLimit);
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
    if (quiet >= Seconds(kQuiet) && !paged_unanswered_) {
        switch (pager_shown(tail_)) {
            case Pager::at_end:
                if (quits_sent_ < kPagerQuitLimit) key = Key::pager_quit;
                break;
            case Pager::more_page:
                if (pages_sent_ < kPagerPageLimit) key = Key::more_page;
                break;
            case Pager::less_page:
                if (pages_sent_ < kPagerPageLimit) key = Key::less_rest;
                break;
            case Pager::none: break;
        }
    }
    if (key == Key::pager_quit) {
        ++quits_sent_;
    } else if (key != Key::none) {
        ++pages_sent_;
        paged_unanswered_ = true;
    } else if (quiet >= Seconds(pause_) && end_of_input_sent_ < kEndOfInputLimit) {
        key = Key::end_of_input;
        ++end_of_input_sent_;
        pause_ = end_of_input_sent_ < kQuickEndOfInput ? std::min(pause_ * 2, kLongestPause) : kLongestPause;
    } else {
        return Key::none;
    }
    last_output_ = now;
    return key;
}

}  // namespace quorvane::remote_link
