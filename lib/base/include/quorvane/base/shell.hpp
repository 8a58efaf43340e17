#pragma once

// Quoting of texts and paths for the remote POSIX shell.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// Quoting that reads back as the same text in sh, dash, bash, zsh, fish and
// tcsh (a server's login shell reads every command first): texts made only of
// [A-Za-z0-9@%+=:,./_-] and not starting with "=" or "%" stay as they are, the
// empty text is '', anything else is single-quoted, with each single quote
// written as "'", each backslash as \\ and each "!" as \! outside the quotes.
// A line feed stays inside the quotes: tcsh refuses such a command rather than
// reading it otherwise.
std::string shell_quote(std::string_view text);

// A path operand for a remote command: quoted, and "./" put before a relative
// path that starts with "-" so that no tool reads it as an option.
std::string shell_operand(std::string_view path);

// The longest line remote_sh_line makes: far below the 128 KiB that Linux
// allows one argument, which the line becomes for the login shell.
inline constexpr std::size_t REMOTE_LINE_LIMIT = 64 * 1024;

// The one line sent for a command of ours: every login shell (sh, dash,
// bash, zsh, fish, tcsh, csh, busybox ash) reads it as "run SCRIPT with /bin/sh",
// because each byte that could be syntax to any of them is written as one of
// printf's octal escapes, in single-quoted words short enough for csh. SCRIPT
// is POSIX sh, its names quoted with shell_quote: only sh ever reads them,
// and a line feed or "=" in a name is data there.
//
// LEAD is what runs sh, a few plain words of ours: "exec" (sh takes the
// login shell's place), "sudo" (a command that must begin with sudo for its
// password to reach it), or "" (a plain command, before which "env NAME=..."
// may still be put).
//
// Throws InvalidArgument for a NUL byte, which no shell word can hold, for a
// line over REMOTE_LINE_LIMIT and for a LEAD of anything but [a-z -].
std::string remote_sh_line(std::string_view script, std::string_view lead = "exec");

// What a line of remote_sh_line's runs: its LEAD and its SCRIPT, so that a
// reader of command lines can read the script itself. None for a line of
// another shape. The shape is read, not the writer's choices: a byte
// escaped that needs no escape, words split elsewhere or a line over the
// limit read as printf and the shell would run them.
struct RemoteShLine {
    std::string lead;
    std::string script;
};
std::optional<RemoteShLine> read_remote_sh_line(std::string_view line);

}  // namespace quorvane
