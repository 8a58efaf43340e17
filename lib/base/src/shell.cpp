// POSIX shell quoting for the commands sent to servers.

#include "quorvane/base/shell.hpp"

namespace quorvane {

namespace {
bool is_safe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '@' || c == '%' || c == '+' || c == '=' || c == ':' || c == ',' || c == '.' ||
           c == '/' || c == '_' || c == '-';
}
}  // namespace

std::string shell_quote(std::string_view text) {
    if (text.empty()) return "''";
    bool safe = true;
    for (char c : text) {
        if (!is_safe(c)) {
            safe = false;
            break;
        }
    }
    if (safe) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string shell_operand(std::string_view path) {
    if (!path.empty() && path.front() == '-') return shell_quote("./" + std::string(path));
    return shell_quote(path);
}

}  // namespace quorvane
