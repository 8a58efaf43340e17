#pragma once

// What the reader types into a waiting command: end of input, and the quit key of a pager at the end of its text.

#include <chrono>
#include <string>
#include <string_view>

namespace quorvane::remote_link {

// A command's input ends as from /dev/null. Without a terminal one channel
// EOF says so. On a terminal a channel EOF ends nothing, the terminal's
// end-of-file character does, for one read each; one typed before anybody
// reads waits in the terminal, and a program that turns the terminal raw
// (sudo relaying to a terminal of its own) reads it as a NUL. So each goes
// only once the command has gone quiet, after a pause that doubles each
// time, and a command gets only a few in all: no program can loop on them.
// A pager waiting at the end of its text gets its quit key instead.
class InputPacing {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr double kQuiet = 0.25;        // seconds of silence before the first key
    static constexpr double kLongestPause = 4.0;  // seconds
    static constexpr int kEndOfInputLimit = 4;    // per command
    static constexpr int kPagerQuitLimit = 2;     // per command

    enum class Key { none, end_of_input, pager_quit, channel_eof };

    InputPacing(bool terminal, Clock::time_point start);

    // Standard output as it arrives (it restarts the silence).
    void output(std::string_view text, Clock::time_point now);
    // The key to send now, if any; held: nothing goes (sudo may still ask).
    Key next(Clock::time_point now, bool held);

    // The last line of the output shows a pager at the end of its text:
    // "(END)" (every prompt of the one that shows it) or "--More--".
    static bool pager_at_end(std::string_view tail);

private:
    bool terminal_;
    bool eof_sent_ = false;
    int end_of_input_sent_ = 0;
    int quits_sent_ = 0;
    double pause_ = kQuiet;
    Clock::time_point last_output_;
    std::string tail_;  // the last bytes of standard output
};

}  // namespace quorvane::remote_link
