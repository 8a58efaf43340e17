#pragma once

// What the reader types into a waiting command: end of input, and the keys
// that take a pager through its text and out of it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "terminal/cursor_row.hpp"
#include "terminal/pager_command.hpp"
#include "terminal/terminal_timing.hpp"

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
// A pager gets the key that shows the rest of its text as soon as its own
// prompt stands on the terminal's last row, and its quit key once it shows
// the end; a key that brings no redrawn screen ends the paging for the
// command: a program that reads a line echoes the key instead. Whether a
// prompt is a pager's is the server's word where it is asked
// (judge_by_server: the program that holds the terminal decides), else the
// command line's (pager_command.hpp); where the server cannot be asked at
// all, the prompt's own form (judge_by_prompt). Anything else gets end of input only,
// whatever it shows.
class InputPacing {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr double QUIET = timing::QUIET;                // seconds of silence before the first key
    static constexpr double LONGEST_PAUSE = timing::LONGEST_PAUSE;  // seconds; every pause once the quick ones are spent
    static constexpr int QUICK_END_OF_INPUT = 4;    // per command: after QUIET of silence, doubling
    static constexpr int END_OF_INPUT_LIMIT = 16;   // per command, the quick ones included
    static constexpr int PAGER_QUIT_LIMIT = 2;     // per command
    static constexpr int PAGER_PAGE_LIMIT = 1000;  // per command: keys that show more of a pager's text
    // Per command: questions to the server, for a program that keeps
    // redrawing what looks like a pager's prompt; past it, no pager.
    static constexpr int VERDICT_LIMIT = 2 * PAGER_PAGE_LIMIT;

    enum class Key {
        none,
        end_of_input,  // the terminal's end-of-file character
        pager_quit,    // a pager at the end of its text
        more_page,     // more, or busybox's less, in the middle of its text: the next page
        less_rest,     // less in the middle of its text: every line that follows
        less_rest_quit,  // the same, and its quit behind it (quit_with_rest)
        less_next_file,  // less at the end of a file that another follows: that one
        channel_eof,   // without a terminal
    };

    // What a pager shows on the terminal's last row, the cursor right after it.
    enum class Pager {
        none,       // no pager prompt
        at_end,     // "(END)" highlighted as the whole row, or less's prompt with "(END)" in it
        next_file,  // less's "(END) - Next: NAME" highlighted: another file follows
        more_page,  // "--More--", "--More--(42%)" or "--More--(Next file: NAME)"
        less_page,  // less's ":" or its highlighted prompt row, each cleared to its end
        // busybox's less: ":" or its highlighted prompt, on a row cleared
        // before it; it shows one screen a key
        less_screen,
    };

    // The size of the terminal the channels ask for.
    static constexpr int COLUMNS = 220;
    static constexpr int ROWS = 50;

    // pagers: the pagers the command line runs, whose prompts get their keys.
    InputPacing(bool terminal, PagerUse pagers, Clock::time_point start, int columns = COLUMNS, int rows = ROWS);

    // From now on a pager's prompt gets its keys only once the server has
    // named a pager as the terminal's program (verdict); the line's pagers
    // count only where the server cannot tell.
    void judge_by_server();
    // The screen shows a pager's prompt that no verdict has judged yet: the
    // server is to be asked before anything is typed.
    bool needs_verdict() const;
    // The server cannot be asked (no session channel for the question):
    // from now on a prompt in a pager's own form gets that pager's keys,
    // whatever the line runs.
    void judge_by_prompt();
    // Nothing of the line reads the terminal after its pager
    // (pager_ends_line): less's quit goes behind the key that shows its
    // rest, so its end waits no round trip for it. An end shown after it
    // gets no key unless it still stands after QUIET (a pager that did not
    // take the quit).
    void quit_with_rest();
    // The server's word on the prompt shown: the pagers that hold the
    // terminal (none: no pager); nothing when it cannot tell, after which
    // the line decides for the rest of the command. New output wants a new
    // verdict.
    void verdict(std::optional<PagerUse> pagers);

    // Standard output as it arrives (it restarts the silence).
    void output(std::string_view text, Clock::time_point now);
    // The key to send now, if any; held: nothing goes (sudo may still ask).
    Key next(Clock::time_point now, bool held);

    // The row the cursor stands right after, as at a prompt (on a
    // terminal); none where the cursor stands elsewhere or the row is blank.
    std::optional<std::string> prompt_row() const;
    // Ends of input typed so far.
    int end_of_input_sent() const { return end_of_input_sent_; }

    // The prompt that a command's output, from its start, leaves shown.
    static Pager pager_shown(std::string_view output, int columns = COLUMNS, int rows = ROWS);
    // The bytes that a key types (nothing for channel_eof and none).
    static std::string_view typed(Key key);

private:
    static Pager prompt_of(const CursorRow& row);
    Key pager_key(Pager shown, PagerUse pagers) const;
    // Whose prompts get keys right now.
    PagerUse pagers_now() const;

    bool terminal_;
    bool eof_sent_ = false;
    int end_of_input_sent_ = 0;
    int quits_sent_ = 0;
    int pages_sent_ = 0;
    bool paged_unanswered_ = false;  // a pager key went and no redrawn row since
    bool paging_over_ = false;       // a pager key brought no redrawn screen: no more
    bool quit_with_rest_ = false;
    bool quit_pending_ = false;  // a quit went behind the rest and the pager has not been seen to stay
    double pause_ = QUIET;
    Clock::time_point last_output_;  // or of the last key
    PagerUse pagers_;                  // by the command line
    bool by_server_ = false;           // the server's verdict decides
    bool server_blind_ = false;        // the server could not tell: the line decides
    bool by_prompt_ = false;           // the server could not be asked: the prompt decides
    std::optional<PagerUse> verdict_;  // on the prompt shown
    int verdicts_ = 0;
    std::string screen_named_;  // the highlighted prompt busybox's less showed when it got its last page key
    CursorRow row_;
};

}  // namespace quorvane::remote_link
