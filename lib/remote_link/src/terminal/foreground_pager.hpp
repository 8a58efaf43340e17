#pragma once

// Whether a pager holds a command's terminal, as the server tells it: the
// programs of the terminal's foreground process group, asked on a line of
// the same connection without a terminal.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The line: a shell loop on a channel without a terminal, opened at the
// first question and closed with the line, that answers each question with
// ps (or /proc for a check). Any POSIX login shell with ps and awk serves.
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

private:
    std::shared_ptr<Transport> transport_;
    std::shared_ptr<SshChannel> channel_;
    bool failed_ = false;
};

}  // namespace quorvane::remote_link
