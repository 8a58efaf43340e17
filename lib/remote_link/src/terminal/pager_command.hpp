#pragma once

// Whether a shell command line runs a pager, and whose prompts it may show,
// read as the shell reads its words: a first guess, which the program that
// holds the terminal overrules (foreground_pager.hpp).

#include <string_view>

namespace quorvane::remote_link {

// The pagers a command may run, by the prompts they stand at.
struct PagerUse {
    bool less = false;  // ":" or a highlighted row cleared to its end, "(END)"
    bool more = false;  // "--More--", "--More--(42%)", "--More--(Next file: NAME)"

    bool any() const { return less || more; }
    bool operator==(const PagerUse&) const = default;
};

// The pagers that a command of the line runs: by name (less, more and their
// z-, bz- and xz- forms, pager), through a program that pages its output on
// a terminal (man, git, journalctl, systemctl and systemd's other tools,
// pydoc, psql, dpkg-query), or named in a PAGER, GIT_PAGER, MANPAGER or
// SYSTEMD_PAGER that the line sets. A program that may use any pager
// (man's and git's follow the remote environment) may show either prompt.
// A command word is looked for after any operator, reserved word or
// assignment, and after a program that runs its arguments (sudo, env,
// nohup, timeout, xargs, find -exec, coproc ...) or inside the code given
// to a shell, su, sg, eval or ssh (the runners of shell_words.hpp);
// a name in a comment, in quotes given to another program or inside a
// command substitution (whose output is no terminal) runs no pager. A
// command word built by an expansion that names a pager counts as one, and
// so does code the line does not show: a shell given a file of code or
// its standard input (bash FILE, as quorvrun's script mode runs), source.
// A line of ours (remote_sh_line) is read as the script it carries.
PagerUse pagers_run_by(std::string_view command);

// The line runs pagers by their own names (less, more and their z-, bz-
// and xz- forms) and nothing else but cd and assignments, each written
// plainly, as the command word or behind runners that run it directly
// (nohup, nice, time, env ...): whatever pager prompt its terminal shows
// is theirs, without asking the server.
bool runs_only_pagers(std::string_view command);

// The line's last command is a program that pages its own output (git
// log, man ls, journalctl ...), written plainly and run directly, and
// nothing before it but cd and assignments: what shows a pager's prompt on
// its terminal is that program's pager, with one text from a pipe, and once
// the pager has quit nothing of the line reads the terminal, so a key typed
// ahead of the pager's end reaches nobody else. A pager by its own name may
// have several files, whose next the quit would skip.
bool pager_ends_line(std::string_view command);

}  // namespace quorvane::remote_link
