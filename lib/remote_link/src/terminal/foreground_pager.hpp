#pragma once

// Whether a pager holds a command's terminal, as the server tells it: the
// programs of the terminal's foreground process group, asked on a channel
// of the same connection without a terminal.

#include <optional>
#include <string_view>

#include "terminal/pager_command.hpp"

namespace quorvane::remote_link {

// The shell text that asks it, for the account's login shell (any POSIX
// shell) with ps and awk: for each process of this connection's sshd that
// holds a terminal, the names of the programs in that terminal's
// foreground process group, after a line "=foreground=". It prints nothing when it
// cannot tell (no ps, no awk, or no terminal found beside it).
extern const std::string_view FOREGROUND_QUESTION;

// Most of an answer read, in bytes, and most names looked at: the names
// come from the server.
inline constexpr std::size_t FOREGROUND_ANSWER_LIMIT = 16 * 1024;
inline constexpr std::size_t FOREGROUND_NAME_LIMIT = 256;

// The pagers that one program name is (a path's last part counts); none for
// any other program. A pager may show either prompt shape: "more" is less
// on some systems.
PagerUse pager_named(std::string_view program);

// The verdict of an answer to FOREGROUND_QUESTION: the pagers among the
// foreground programs (none of them: no pager holds the terminal); nothing
// when the server could not tell, or when a program there hands the
// terminal on to one of its own (sudo, su, ssh, script ...), which hides
// what runs behind it.
std::optional<PagerUse> foreground_pagers(std::string_view answer);

}  // namespace quorvane::remote_link
