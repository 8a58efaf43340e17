#pragma once

// Quoting of texts and paths for the remote POSIX shell.

#include <string>
#include <string_view>

namespace quorvane {

// POSIX shell quoting: texts made only of [A-Za-z0-9@%+=:,./_-] stay as they
// are, the empty text is '', anything else is single-quoted with '"'"' for
// each single quote.
std::string shell_quote(std::string_view text);

// A path operand for a remote command: quoted, and "./" put before a relative
// path that starts with "-" so that no tool reads it as an option.
std::string shell_operand(std::string_view path);

}  // namespace quorvane
