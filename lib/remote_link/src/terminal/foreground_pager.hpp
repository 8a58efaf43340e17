#pragma once

// Whether a pager holds a command's terminal, as the server tells it: the
// programs of the terminal's foreground process group, and behind a program
// there that made a terminal of its own (sudo with use_pty), of that one's,
// asked on a line of the same connection without a terminal.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/remote_link/channel_reader.hpp"
#include "terminal/pager_command.hpp"

namespace quorvane::remote_link {

class SshChannel;
class Transport;

// Most of one answer read, in bytes, of one name looked at, and of the ids
// in one chain (pairs: a terminal's leader and a program in its
// foreground): the names and ids come from the server.
inline constexpr std::size_t FOREGROUND_ANSWER_LIMIT = 16 * 1024;
inline constexpr std::size_t FOREGROUND_NAME_LIMIT = 256;
inline constexpr std::size_t FOREGROUND_CHAIN_LIMIT = 8;

// While a key to the pager the server named awaits its next page, the line
// asks "drawn" with the key, which the server answers once the pager waits
// on its terminal again, its page drawn: the word comes about with the
// page. For a page that takes longer, it beats: a "beat" question at most
// every FOREGROUND_BEAT_INTERVAL, at most FOREGROUND_PAGE_BEATS a page, each
// answered at once with the server's own reads; a "=changed=" among their
// words says the pager left. Their "=same=" may cross the output on its way
// (a program that took the terminal since may have written it), so a prompt
// that comes without the pager's "=drawn=" costs a beat sent after it, a
// round trip, once the words asked for before it are in (the server
// answers in turn, and the "drawn" word may settle it).
inline constexpr std::chrono::milliseconds FOREGROUND_BEAT_INTERVAL{5};
inline constexpr int FOREGROUND_PAGE_BEATS = 400;

// The question, one line: "?" asks afresh; "check CHAIN" (from the last
// answer) asks whether that chain still stands first; "beat CHAIN" and
// "drawn CHAIN" get one word each. None costs the server a process where it
// has /proc (scripts/foreground_line.sh).
inline constexpr std::string_view FOREGROUND_ASK = "?";

// The pagers that one program name is (a path's last part counts); none for
// any other program. A pager may show either prompt shape: "more" is less
// on some systems.
PagerUse pager_named(std::string_view program);

struct ForegroundAnswer {
    // The pagers among the foreground programs (none: no pager holds the
    // terminal); nothing when the server could not tell, or when a program
    // there hands the terminal on to one of its own (sudo, su, ssh, script
    // ...) and the server shows no terminal of that program's behind it.
    std::optional<PagerUse> pagers;
    // The next question while that pager stands: "check CHAIN"; else "?".
    std::string next_question{FOREGROUND_ASK};
    // Why the server could not tell, for the user, when it could not.
    std::string why_not;
};

// An answer as the line gives it: after a line "=foreground=", one line
// "CHAIN NAME" per program of a terminal's foreground group, CHAIN the ids
// that lead to it from one of this connection's commands (a start-up file
// may print before the marker).
ForegroundAnswer read_foreground_answer(std::string_view answer);

// "beat CHAIN" (or "WORD CHAIN") for the pager of "check CHAIN".
std::string foreground_beat(std::string_view check_question, std::string_view word = "beat");

// The connection's question line between its commands: the next command's
// first question then costs a round trip rather than a channel open and a
// shell's start. Kept lines give their session slot up when the server
// refuses a channel (Transport::yield_on_refusal), and none is kept once
// the server has refused one.
class IdleForegroundLine {
public:
    // A new connection (none: the last one is closing): a line kept on an
    // earlier one goes.
    void connected(const std::shared_ptr<Transport>& transport);
    struct Kept {
        std::shared_ptr<SshChannel> channel;
        int words_due = 0;   // beats' words still to come, of the command that kept it
        long lines_sent = 0;  // questions and beats, against the loop's LINE_LIMIT
    };
    // A line that has been sent this many lines goes rather than being kept:
    // the loop ends after 100000 (foreground_line.sh), and a command must
    // not find it ending halfway.
    static constexpr long KEPT_LINES_LIMIT = 50000;
    // The line kept on transport, now the caller's; none when none is kept.
    Kept take(const std::shared_ptr<Transport>& transport);
    // Keeps a line for the next command, or closes it where one is kept
    // already or it cannot be kept (above).
    void keep(const std::shared_ptr<Transport>& transport, Kept line);
    // The server refused the question a channel while the command's own
    // was the connection's only one (MaxSessions 1): no later command of
    // the connection asks.
    void one_slot(const std::shared_ptr<Transport>& transport);
    bool one_slot_known(const std::shared_ptr<Transport>& transport);

private:
    std::mutex mutex_;  // a leaf: a line let go under it is closed after it
    std::weak_ptr<Transport> transport_;
    Kept kept_;
    bool one_slot_ = false;
};

// The line: the script above on a channel without a terminal, opened at the
// first question, run by sh whatever the login shell (sent as
// remote_sh_line). When the command ends, a line whose answers are all in
// waits for the next command in idle, where there is one.
class ForegroundLine {
public:
    using Clock = std::chrono::steady_clock;

    explicit ForegroundLine(std::shared_ptr<Transport> transport, std::shared_ptr<IdleForegroundLine> idle = {});
    ~ForegroundLine();
    ForegroundLine(const ForegroundLine&) = delete;
    ForegroundLine& operator=(const ForegroundLine&) = delete;

    // The answer to question, up to its end line (at most
    // FOREGROUND_ANSWER_LIMIT bytes kept); none when the line cannot be
    // had, has ended, or the deadline passes, after which it asks no more
    // (why_not says which).
    std::optional<std::string> ask(std::string_view question, Clock::time_point deadline);
    // A key went to the pager of check_question: its "drawn" question goes
    // now, beats follow.
    void watch(std::string_view check_question, Clock::time_point deadline);
    // The next beat when it is due (now or earlier); when the one after it
    // falls due, none while no page is awaited.
    std::optional<Clock::time_point> beat(Clock::time_point now);
    // Whether the watched pager still holds the terminal: same when it was
    // seen waiting on its terminal after the key, or by a beat sent after
    // everything received so far; changed when a beat since
    // the key said so; unknown when the line has failed or no word comes by
    // the deadline (then ask). Ends the page's beats.
    ForegroundWatchWord still(Clock::time_point deadline);
    // Questions asked on this line ("?" and checks), and beats sent.
    int questions() const { return questions_; }
    int beats() const { return beats_sent_; }
    // Why the line gave no answer: empty while it has not failed.
    const std::string& why_not() const { return why_not_; }

private:
    // Opens the line at its first use (the kept one, where there is one);
    // false when it cannot be had.
    bool open(Clock::time_point deadline);
    std::optional<std::string> ask_on_line(std::string_view question, Clock::time_point deadline);
    bool send(const std::string& line);
    // One read of what the line sent, waiting until deadline for it (kept
    // in answer when given, bounded): the bytes read; none once it has ended.
    std::optional<std::size_t> take_in(Clock::time_point deadline, std::string* answer);
    // A line end received: the end of an answer and the beats' words are noted.
    void line_ended();
    void fail(std::string why);

    // The line's states, what tells each, and what moves it:
    //
    //   state          told by                             entered by            left by
    //   unopened       !channel_                           construction          open(): the kept line (kept_) or a new one
    //   asking         a question out, !end_seen_          ask_on_line()         its end line (end_seen_); the deadline or
    //                                                                            the line's end: failed
    //   idle           open, !page_awaited_                an answer; still()    watch()
    //   page awaited   page_awaited_                       watch(): its "drawn"  still(); beat() sends up to
    //                                                      beat                  FOREGROUND_PAGE_BEATS, none once a word
    //                                                                            came (changed_, drawn_)
    //   failed         failed_ (why_not_ says why)         fail()                ask() on a kept line never answered
    //                                                                            (answered_): a new line, counters at 0
    //
    // The counters say more by their differences than alone:
    //   beats_sent_ - beats_answered_    words still to come (a kept line's words_due)
    //   beats_answered_ <= page_start_   a word of an earlier page: passed over
    //   beats_answered_ > fresh_from_    a "=same=" of a beat sent after the output still() judged: beat_heard_
    //   page_beats_                      this page's beats, the "drawn" one included
    //   lines_sent_                      the channel's lines, against IdleForegroundLine::KEPT_LINES_LIMIT
    //   questions_, asked_               questions asked; the loop's first answer, unasked, taken
    std::shared_ptr<Transport> transport_;
    std::shared_ptr<IdleForegroundLine> idle_;
    std::shared_ptr<SshChannel> channel_;
    bool kept_ = false;      // the channel is a line an earlier command kept
    bool answered_ = false;  // an answer came on this line
    long lines_sent_ = 0;    // on the channel, by this command and those before it
    std::string partial_;  // the line begun, bounded
    bool failed_ = false;
    std::string why_not_;
    std::string beat_line_;      // "beat CHAIN" of the pager watched
    bool page_awaited_ = false;  // a key went to it and its next prompt has not been judged
    bool changed_ = false;       // a beat said "=changed=" since the key
    bool drawn_ = false;         // "=drawn=" came since the key
    bool beat_heard_ = false;    // a "=same=" came since it was last looked for, of a beat after fresh_from_
    int fresh_from_ = 0;         // beats sent before the output judged: their words may be older than it
    bool end_seen_ = false;      // the answer's end line came
    int beats_sent_ = 0;
    int beats_answered_ = 0;
    int page_beats_ = 0;
    int page_start_ = 0;  // beats sent before the key: their words are of earlier pages
    Clock::time_point next_beat_;
    int questions_ = 0;
    bool asked_ = false;  // the first answer, which the loop gives unasked, has been taken
};

}  // namespace quorvane::remote_link
