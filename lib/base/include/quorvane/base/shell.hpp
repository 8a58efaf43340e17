#pragma once

// Quoting of texts and paths for the remote POSIX shell.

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

}  // namespace quorvane
