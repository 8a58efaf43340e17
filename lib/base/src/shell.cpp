// POSIX shell quoting for the commands sent to servers.

#include "quorvane/base/shell.hpp"

namespace quorvane {

namespace {
bool is_safe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '@' || c == '%' || c == '+' || c == '=' || c == ':' || c == ',' || c == '.' ||
           c == '/' || c == '_' || c == '-';
}

// A bare word that a login shell would still expand: zsh turns a leading
// "=" into a command's path, fish a leading "%self" into its pid.
bool expands_at_start(char c) { return c == '=' || c == '%'; }
}  // namespace

std::string shell_quote(std::string_view text) {
    if (text.empty()) return "''";
    bool safe = !expands_at_start(text.front());
    for (char c : text) {
        if (!is_safe(c)) {
            safe = false;
            break;
        }
    }
    if (safe) return std::string(text);
    // The server's login shell reads the command first, and it may be any
    // shell: fish reads \\ and \' inside single quotes, tcsh expands "!"
    // there. Those three go outside the quotes in a form that sh, bash, zsh,
    // fish and tcsh all read back as the character itself.
    std::string out;
    bool open = false;
    auto outside = [&](const char* form) {
        if (open) out += '\'';
        open = false;
        out += form;
    };
    for (char c : text) {
        if (c == '\'')
            outside("\"'\"");
        else if (c == '\\')
            outside("\\\\");
        else if (c == '!')
            outside("\\!");
        else {
            if (!open) out += '\'';
            open = true;
            out += c;
        }
    }
    if (open) out += '\'';
    return out;
}

std::string shell_operand(std::string_view path) {
    if (!path.empty() && path.front() == '-') return shell_quote("./" + std::string(path));
    return shell_quote(path);
}

}  // namespace quorvane
