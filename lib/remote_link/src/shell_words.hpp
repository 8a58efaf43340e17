#pragma once

// Whether a shell command line runs sudo, read as the shell reads its words.

#include <string_view>

namespace quorvane::remote_link {

// True when sudo (or sudoedit) can run as a command of the line: as a
// command word after any operator, reserved word or assignment, by path,
// inside $(...), `...` or <(...), after a program that runs its arguments
// as a command (env, xargs, nohup, timeout ...), or inside the code given
// to a shell, su, eval, ssh or watch. A sudo in a comment, or a word or
// quoted text given to any other program (grep sudo, echo "sudo ..."), is
// no sudo that runs. Where the line cannot be known (a command word built
// from an expansion that names sudo, nesting past a bound) the answer is
// true: a sudo that runs must find its terminal quiet.
bool runs_sudo(std::string_view command);

}  // namespace quorvane::remote_link
