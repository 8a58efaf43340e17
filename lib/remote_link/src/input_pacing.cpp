// End of input on a quiet schedule, and a pager's quit key.

#include "input_pacing.hpp"

#include <algorithm>

namespace quorvane::remote_link {

namespace {

using Seconds = std::chrono::duration<double>;

// Enough for any pager prompt line.
constexpr std::size_t kTailLimit = 256;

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

}  // namespace

InputPacing::InputPacing(bool terminal, Clock::time_point start) : terminal_(terminal), last_output_(start) {}

bool InputPacing::pager_at_end(std::string_view tail) {
    const std::string line = last_shown_line(tail);
    return line.find("(END)") != std::string::npos || line.rfind("--More--", 0) == 0;
}

void InputPacing::output(std::string_view text, Clock::time_point now) {
    if (text.empty()) return;
    last_output_ = now;
    pause_ = kQuiet;
    tail_.append(text);
    if (tail_.size() > kTailLimit) tail_.erase(0, tail_.size() - kTailLimit);
}

InputPacing::Key InputPacing::next(Clock::time_point now, bool held) {
    if (!terminal_) {
        if (eof_sent_) return Key::none;
        eof_sent_ = true;
        return Key::channel_eof;
    }
    if (held || now - last_output_ < Seconds(pause_)) return Key::none;
    Key key = Key::none;
    if (quits_sent_ < kPagerQuitLimit && pager_at_end(tail_)) {
        ++quits_sent_;
        key = Key::pager_quit;
    } else if (end_of_input_sent_ < kEndOfInputLimit) {
        ++end_of_input_sent_;
        key = Key::end_of_input;
    } else {
        return Key::none;
    }
    last_output_ = now;
    pause_ = std::min(pause_ * 2, kLongestPause);
    return key;
}

}  // namespace quorvane::remote_link
