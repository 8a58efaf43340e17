#pragma once

// What the reader types into a waiting command: end of input, and the keys
// that take a pager through its text and out of it.

#include <chrono>
#include <string>
#include <string_view>

#include "terminal_timing.hpp"

namespace quorvane::remote_link {

// A command's input ends as from /dev/null. Without a terminal one channel
// EOF says so. On a terminal a channel EOF ends nothing, the terminal's
// end-of-file character does, for one read each; one typed before anybody
// reads waits in the terminal, and a program that turns the terminal raw
// (sudo relaying to a terminal of its own) reads it as a NUL. So each goes
// only once the command has gone quiet: the first few after a pause that
// doubles each time, so that a script's questions are each answered at
// once; the rest after a long pause each, up to a bound, so that a program
// that loops on them gets few and a script of many questions still ends.
// A pager gets the key that shows the rest of its text, and its quit key
// once it shows the end.
class InputPacing {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr double kQuiet = timing::kQuiet;                // seconds of silence before the first key
    static constexpr double kLongestPause = timing::kLongestPause;  // seconds; every pause once the quick ones are spent
    static constexpr int kQuickEndOfInput = 4;    // per command: after kQuiet of silence, doubling
    static constexpr int kEndOfInputLimit = 16;   // per command, the quick ones included
    static constexpr int kPagerQuitLimit = 2;     // per command
    static constexpr int kPagerPageLimit = 1000;  // per command: keys that show more of a pager's text

    enum class Key {
        none,
        end_of_input,  // the terminal's end-of-file character
        pager_quit,    // a pager at the end of its text
        more_page,     // more in the middle of its text: the next page
        less_rest,     // less in the middle of its text: every line that follows
        channel_eof,   // without a terminal
    };

    // What a pager shows on the last line of the output.
    enum class Pager {
        none,       // no pager prompt
        at_end,     // "(END)": less's every prompt there, more's too
        more_page,  // "--More--" with its share read so far
        less_page,  // less's ":" or its highlighted prompt line, cleared to its end
    };

    InputPacing(bool terminal, Clock::time_point start);

    // Standard output as it arrives (it restarts the silence).
    void output(std::string_view text, Clock::time_point now);
    // The key to send now, if any; held: nothing goes (sudo may still ask).
    Key next(Clock::time_point now, bool held);

    static Pager pager_shown(std::string_view tail);
    // The bytes that a key types (nothing for channel_eof and none).
    static std::string_view typed(Key key);

private:
    bool terminal_;
    bool eof_sent_ = false;
    int end_of_input_sent_ = 0;
    int quits_sent_ = 0;
    int pages_sent_ = 0;
    bool paged_unanswered_ = false;  // a page key went and no output since
    double pause_ = kQuiet;
    Clock::time_point last_output_;  // or of the last key
    std::string tail_;               // the last bytes of standard output
};

}  // namespace quorvane::remote_link
