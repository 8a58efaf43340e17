#pragma once

// Whether a pager holds a command's terminal, as the server tells it: the
// programs of the terminal's foreground process group, asked on a line of
// the same connection without a terminal.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/remote_link/channel_reader.hpp"
#include "terminal/pager_command.hpp"

namespace quorvane::remote_link {

class SshChannel;
class Transport;

// Most of one answer read, in bytes, and of one name looked at: the names
// come from the server.
inline constexpr std::size_t FOREGROUND_ANSWER_LIMIT = 16 * 1024;
inline constexpr std::size_t FOREGROUND_NAME_LIMIT = 256;

// The question, one line: "?" asks afresh; "check S X" (from the last
// answer) asks whether the pager X still stands in the foreground of the
// terminal of S, which costs the server no new process where it has /proc.
inline constexpr std::string_view FOREGROUND_ASK = "?";

// The pagers that one program name is (a path's last part counts); none for
// any other program. A pager may show either prompt shape: "more" is less
// on some systems.
PagerUse pager_named(std::string_view program);

struct ForegroundAnswer {
    // The pagers among the foreground programs (none: no pager holds the
    // terminal); nothing when the server could not tell, or when a program
    // there hands the terminal on to one of its own (sudo, su, ssh, script
    // ...), which hides what runs behind it.
    std::optional<PagerUse> pagers;
    // The next question while that pager stands: "check S X"; else "?".
    std::string next_question{FOREGROUND_ASK};
};

// An answer as the line gives it: after a line "=foreground=", one line
// "S X NAME" per program X in the foreground group of the terminal of S,
// one of this connection's commands (a start-up file may print before it).
ForegroundAnswer read_foreground_answer(std::string_view answer);

// "watch S X": the line then tells, on its own, whether pager X still
// holds the terminal of S (a beat of "=same=" lines, "=changed=" once it
// does not); no answer is waited for.
std::string foreground_watch(std::string_view check_question);

// The line: a shell loop on a channel without a terminal, opened at the
// first question and closed with the line, that answers each question with
// ps (or /proc for a check), run by sh whatever the login shell (sent as
// remote_sh_line), and that keeps watch over a pager it was told of.
class ForegroundLine {
public:
    using Clock = std::chrono::steady_clock;

    explicit ForegroundLine(std::shared_ptr<Transport> transport);
    ~ForegroundLine();
    ForegroundLine(const ForegroundLine&) = delete;
    ForegroundLine& operator=(const ForegroundLine&) = delete;

    // The answer to question, up to its end line (at most
    // FOREGROUND_ANSWER_LIMIT bytes kept); none when the line cannot be
    // had, has ended, or the deadline passes, after which it asks no more.
    std::optional<std::string> ask(std::string_view question, Clock::time_point deadline);
    // Sends a line that wants no answer ("watch S X"); false when the line
    // cannot be had or has failed.
    bool tell(std::string_view line, Clock::time_point deadline);
    // Whether the watched pager still holds the terminal, by the first beat
    // that comes after everything received so far: same; changed when the
    // watch has said so since it was told of; unknown when the watch has
    // ended or no beat comes by the deadline (then ask).
    ForegroundWatchWord still(Clock::time_point deadline);
    // Questions asked on this line ("?" and checks).
    int questions() const { return questions_; }

private:
    // Opens the line at its first use; false when it cannot be had.
    bool open(Clock::time_point deadline);
    // One read of what the line sent, waiting until deadline for it (kept
    // in answer when given, bounded): the bytes read; none once it has ended.
    std::optional<std::size_t> take_in(Clock::time_point deadline, std::string* answer);
    // A line end received: the end of an answer and the watch's words are noted.
    void line_ended();

    std::shared_ptr<Transport> transport_;
    std::shared_ptr<SshChannel> channel_;
    std::string partial_;  // the line begun, bounded
    bool failed_ = false;
    bool watching_ = false;  // told to watch, and no end of it heard
    bool changed_ = false;   // the watch said "=changed=" since it was told
    bool beat_ = false;      // a "=same=" came since it was last looked for
    bool end_seen_ = false;  // the answer's end line came
    int questions_ = 0;
    bool asked_ = false;  // the first answer, which the loop gives unasked, has been taken
};

}  // namespace quorvane::remote_link
