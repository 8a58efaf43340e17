#pragma once

// The remote side of a SHA-256 check: the command a server runs and the
// strict reading of what it prints. Text only, no libcrypto.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::digest {

// "sha256sum " and the path as one shell operand (quoted; "./" before a
// relative path that starts with "-"), for a script that sh alone reads.
// It prints "<digest>  <name>".
std::string sha256sum_script(std::string_view remote_path);

// The same as the line sent to a server, which every login shell reads as
// that script. Throws InvalidArgument for a path no line can carry (a NUL).
std::string sha256sum_command(std::string_view remote_path);

// Exactly 64 hexadecimal digits, either case, and nothing else.
bool is_sha256_hex(std::string_view word);

// The digest that text holds alone: white space around it removed, a
// leading "\" (sha256sum's mark for a name holding a backslash or a line
// feed) dropped, then exactly 64 hexadecimal digits, returned in lower case.
// None for anything else, an empty text included.
std::optional<std::string> parse_sha256_digest(std::string_view text);

}  // namespace quorvane::digest
