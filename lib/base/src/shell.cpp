// POSIX shell quoting for the commands sent to servers.

#include "quorvane/base/shell.hpp"

#include "quorvane/base/errors.hpp"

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

namespace {
// What may stand as itself in the line: nothing inside the login shell's
// single quotes ("'" ends them, "!" is tcsh's history, a line end ends tcsh's
// word, "\\" is fish's escape), nor inside sh's double quotes ($, `, "),
// nor in printf's format (%).
bool plain_in_line(char c) {
    if (c < ' ' || c > '~') return false;
    switch (c) {
        case '\'':
        case '"':
        case '\\':
        case '$':
        case '`':
        case '%':
        case '!':
            return false;
        default:
            return true;
    }
}

// csh refuses a word longer than about 8 KiB ("Word too long"): the format
// travels as several words of at most this many bytes, quotes included.
constexpr std::size_t WORD_LIMIT = 4000;

// sh joins its arguments into printf's format, forgets them, and runs what
// printf made of it. sh by its path: a login user's PATH may lack it, and
// printf and eval are its own.
constexpr std::string_view RUNNER = "/bin/sh -c 'q=$(IFS=;printf \"$*\");set --;eval \"$q\"' sh";

bool lead_is_ours(std::string_view lead) {
    for (char c : lead)
        if (!((c >= 'a' && c <= 'z') || c == '-' || c == ' ')) return false;
    return true;
}
}  // namespace

std::string remote_sh_line(std::string_view script, std::string_view lead) {
    if (script.find('\0') != std::string_view::npos)
        throw InvalidArgument("a command for the server cannot hold a NUL byte");
    if (!lead_is_ours(lead)) throw InvalidArgument("the program before sh must be a plain word of ours");
    std::string line;
    line.reserve(lead.size() + RUNNER.size() + script.size() * 2 + 16);
    if (!lead.empty()) line.append(lead).append(" ");
    line.append(RUNNER);
    line.append(" '");
    std::size_t word = 1;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const auto c = static_cast<unsigned char>(script[i]);
        // A unit is never split: a word never ends inside an escape.
        if (word + 4 + 1 > WORD_LIMIT) {
            line.append("' '");
            word = 1;
        }
        // A format that starts with "-" reads as an option to some printf.
        if (plain_in_line(script[i]) && !(i == 0 && c == '-')) {
            line += script[i];
            ++word;
            continue;
        }
        line += '\\';
        line += static_cast<char>('0' + (c >> 6));
        line += static_cast<char>('0' + ((c >> 3) & 7));
        line += static_cast<char>('0' + (c & 7));
        word += 4;
    }
    line += '\'';
    if (line.size() > REMOTE_LINE_LIMIT)
        throw InvalidArgument("a command for the server would be " + std::to_string(line.size()) +
                              " bytes long, over the limit of " + std::to_string(REMOTE_LINE_LIMIT));
    return line;
}

std::optional<RemoteShLine> read_remote_sh_line(std::string_view line) {
    const auto runner = line.find(RUNNER);
    if (runner == std::string_view::npos || (runner != 0 && line[runner - 1] != ' ')) return std::nullopt;
    RemoteShLine read{std::string(line.substr(0, runner == 0 ? 0 : runner - 1)), {}};
    if (!lead_is_ours(read.lead)) return std::nullopt;
    std::string_view words = line.substr(runner + RUNNER.size());
    if (words.empty()) return std::nullopt;
    // Single-quoted words after one blank each; inside, plain bytes and \ooo.
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    while (!words.empty()) {
        if (words.size() < 3 || words[0] != ' ' || words[1] != '\'') return std::nullopt;
        const auto close = words.find('\'', 2);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view word = words.substr(2, close - 2);
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (word[i] != '\\') {
                if (!plain_in_line(word[i])) return std::nullopt;
                read.script += word[i];
                continue;
            }
            if (i + 3 >= word.size() || !octal(word[i + 1]) || word[i + 1] > '3' || !octal(word[i + 2]) ||
                !octal(word[i + 3]))
                return std::nullopt;
            read.script += static_cast<char>(((word[i + 1] - '0') << 6) | ((word[i + 2] - '0') << 3) | (word[i + 3] - '0'));
            i += 3;
        }
        words.remove_prefix(close + 1);
    }
    return read;
}

}  // namespace quorvane
