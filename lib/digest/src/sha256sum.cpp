// The remote SHA-256 command and the strict reading of its output.
#include "quorvane/digest/sha256sum.hpp"

#include "quorvane/base/shell.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/digest/sha256.hpp"

namespace quorvane::digest {

std::string sha256sum_script(std::string_view remote_path) { return "sha256sum " + shell_operand(remote_path); }

std::string sha256sum_command(std::string_view remote_path) { return remote_sh_line(sha256sum_script(remote_path)); }

bool is_sha256_hex(std::string_view word) {
    // The exact length refuses a full sha256sum line, where two spaces and a name follow the
    // digits.
    return word.size() == SHA256_HEX_LENGTH &&
           word.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::optional<std::string> parse_sha256_digest(std::string_view text) {
    std::string digest = strip_unicode(text);
    // One mark at most is dropped, after the white space that could hide it: two backslashes
    // before 64 digits leave 65 characters and are refused.
    if (!digest.empty() && digest.front() == '\\') digest.erase(0, 1);
    if (!is_sha256_hex(digest)) return std::nullopt;
    // Just A to F can need folding by now: 'C' is 2 past 'A' and becomes 'c'.
    for (char& c : digest)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return digest;
}

}  // namespace quorvane::digest
