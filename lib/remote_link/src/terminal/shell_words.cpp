// Whether a shell command line runs sudo: a small reader of the shell's
// words, quotes, comments and command positions.

#include "terminal/shell_words.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace quorvane::remote_link {

namespace {

// Code inside code (sh -c "eval '...'"): past this the answer is yes.
constexpr int DEPTH_LIMIT = 8;

// Programs that run one of their arguments as a command.
constexpr std::array<std::string_view, 20> RUNS_ARGUMENTS = {
    "env",  "command", "exec",   "builtin", "nohup", "nice",   "ionice",  "time",  "timeout", "stdbuf",
    "xargs", "setsid", "chroot", "chrt",    "taskset", "flock", "unbuffer", "find", "strace",  "doas"};

// Programs whose arguments are shell code.
constexpr std::array<std::string_view, 15> RUNS_CODE = {"sh",  "bash",  "dash", "zsh",  "ksh",    "mksh",  "ash", "busybox",
                                                       "su",  "runuser", "sg", "eval", "ssh", "watch", "script"};

// Reserved words after which a command word follows.
constexpr std::array<std::string_view, 9> LEADS_COMMAND = {"if", "then", "else", "elif", "do", "while", "until", "!", "{"};

bool among(std::string_view word, auto const& list) { return std::find(list.begin(), list.end(), word) != list.end(); }

std::string_view base_name(std::string_view word) {
    const auto slash = word.find_last_of('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool is_sudo(std::string_view word) {
    const auto name = base_name(word);
    return name == "sudo" || name == "sudoedit";
}

bool names_sudo(std::string_view raw) {
    std::string lower(raw);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("sudo") != std::string::npos;
}

bool ends_lexer_word(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')';
}

// The byte of one $'...' escape after its backslash; at moves past it.
char ansi_escape(std::string_view s, std::size_t& at) {
    const char c = s[at++];
    switch (c) {
        case 'n': return '\n';
        case 't': return '\t';
        case 'r': return '\r';
        case 'v': return '\v';
        case 'f': return '\f';
        case 'a': return '\a';
        case 'b': return '\b';
        case 'e':
        case 'E': return '\x1b';
        case 'x': {
            int value = 0;
            std::size_t digits = 0;
            while (digits < 2 && at < s.size() && std::isxdigit(static_cast<unsigned char>(s[at]))) {
                const char d = s[at++];
                value = value * 16 + (std::isdigit(static_cast<unsigned char>(d)) ? d - '0' : (std::tolower(d) - 'a' + 10));
                ++digits;
            }
            return digits ? static_cast<char>(value) : 'x';
        }
        default:
            if (c >= '0' && c <= '7') {
                int value = c - '0';
                for (int i = 0; i < 2 && at < s.size() && s[at] >= '0' && s[at] <= '7'; ++i) value = value * 8 + (s[at++] - '0');
                return static_cast<char>(value);
            }
            return c;  // \\, \', \", \? and the rest as written
    }
}

}  // namespace

void ShellLexer::single_quoted(ShellToken& token) {
    const auto close = s_.find('\'', at_ + 1);
    const auto stop = close == std::string_view::npos ? s_.size() : close;
    token.value.append(s_.substr(at_ + 1, stop - at_ - 1));
    at_ = std::min(stop + 1, s_.size());
}

void ShellLexer::double_quoted(ShellToken& token) {
    for (++at_; at_ < s_.size() && s_[at_] != '"';) {
        const char c = s_[at_];
        if (c == '\\' && at_ + 1 < s_.size()) {
            const char next = s_[at_ + 1];
            if (next != '\n') {
                if (next != '$' && next != '`' && next != '"' && next != '\\') token.value.push_back('\\');
                token.value.push_back(next);
            }
            at_ += 2;
        } else if (c == '$' && at_ + 1 < s_.size() && s_[at_ + 1] == '(') {
            substitution(token);
        } else if (c == '`') {
            backquoted(token);
        } else {
            if (c == '$') token.expansion = true;
            token.value.push_back(c);
            ++at_;
        }
    }
    at_ = std::min(at_ + 1, s_.size());
}

void ShellLexer::ansi_quoted(ShellToken& token) {
    at_ += 2;
    while (at_ < s_.size() && s_[at_] != '\'') {
        if (s_[at_] == '\\' && at_ + 1 < s_.size()) {
            ++at_;
            token.value.push_back(ansi_escape(s_, at_));
        } else {
            token.value.push_back(s_[at_++]);
        }
    }
    at_ = std::min(at_ + 1, s_.size());
}

// The end of text quoted in one kind of quote, from just after its opening.
std::size_t closing_quote(std::string_view s, std::size_t from, char quote) {
    for (std::size_t j = from; j < s.size(); ++j) {
        if (s[j] == '\\' && quote != '\'') {
            ++j;
        } else if (s[j] == quote) {
            return j;
        }
    }
    return s.size();
}

std::size_t ShellLexer::closing_paren(std::size_t from) const {
    int depth = 1;
    for (std::size_t j = from; j < s_.size(); ++j) {
        const char c = s_[j];
        if (c == '\\') {
            ++j;
        } else if (c == '\'' || c == '"' || c == '`') {
            j = closing_quote(s_, j + 1, c);
        } else if (c == '#' && (j == from || std::string_view(" \t\n;&|()<>").find(s_[j - 1]) != std::string_view::npos)) {
            j = std::min(s_.find('\n', j), s_.size()) - 1;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return j;
        }
    }
    return s_.size();
}

void ShellLexer::substitution(ShellToken& token) {
    const std::size_t from = at_ + 2;
    const std::size_t end = closing_paren(from);
    token.substitutions.emplace_back(s_.substr(from, end - from));
    append_substitution(token, s_.substr(at_, std::min(end + 1, s_.size()) - at_));
    token.expansion = true;
    at_ = std::min(end + 1, s_.size());
}

void ShellLexer::backquoted(ShellToken& token) {
    const std::size_t end = closing_quote(s_, at_ + 1, '`');
    std::string code;
    for (std::size_t j = at_ + 1; j < end; ++j) {
        if (s_[j] == '\\' && j + 1 < end && (s_[j + 1] == '\\' || s_[j + 1] == '`' || s_[j + 1] == '$')) ++j;
        code.push_back(s_[j]);
    }
    token.substitutions.push_back(std::move(code));
    append_substitution(token, s_.substr(at_, std::min(end + 1, s_.size()) - at_));
    token.expansion = true;
    at_ = std::min(end + 1, s_.size());
}

void ShellLexer::append_substitution(ShellToken& token, std::string_view text) {
    token.without_substitutions.append(token.value, shown_);
    token.value.append(text);
    shown_ = token.value.size();
}

void ShellLexer::skip_blanks() {
    for (;;) {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t')) ++at_;
        if (at_ + 1 < s_.size() && s_[at_] == '\\' && s_[at_ + 1] == '\n') {
            at_ += 2;  // a line continued
            continue;
        }
        if (at_ < s_.size() && s_[at_] == '#') {
            at_ = std::min(s_.find('\n', at_), s_.size());
            continue;
        }
        return;
    }
}

// A redirection: a descriptor's digits, then its operator. False when the
// token at at_ is none.
bool ShellLexer::redirection(ShellToken& token) {
    std::size_t op = at_;
    while (op < s_.size() && std::isdigit(static_cast<unsigned char>(s_[op]))) ++op;
    const bool ampersand = s_.substr(op, 2) == "&>";
    if (!(op < s_.size() && (s_[op] == '<' || s_[op] == '>' || ampersand) && s_.substr(op, 2) != "<(" &&
          s_.substr(op, 2) != ">("))
        return false;
    token.kind = ShellToken::Kind::word;
    token.redirection = true;
    at_ = op + (ampersand ? 1 : 0);
    while (at_ < s_.size() && std::string_view("<>&|-").find(s_[at_]) != std::string_view::npos) ++at_;
    token.value = std::string(s_.substr(token.begin, at_ - token.begin));
    token.without_substitutions = token.value;
    token.end = at_;
    // The target follows at once, or is the next word.
    if (at_ < s_.size() && !ends_lexer_word(s_[at_])) {
        ShellToken target = next();
        token.target_attached = true;
        token.value += target.value;
        token.without_substitutions += target.without_substitutions;
        token.end = target.end;
        token.substitutions = std::move(target.substitutions);
    }
    return true;
}

void ShellLexer::operator_token(ShellToken& token) {
    const char c = s_[at_];
    token.kind = ShellToken::Kind::op;
    const char after = at_ + 1 < s_.size() ? s_[at_ + 1] : '\0';
    const bool doubled = (c == ';' && after == ';') || (c == '&' && after == '&') || (c == '|' && (after == '|' || after == '&'));
    at_ += doubled ? 2 : 1;
    token.value = std::string(s_.substr(token.begin, at_ - token.begin));
    token.without_substitutions = token.value;
    token.end = at_;
}

void ShellLexer::word(ShellToken& token) {
    token.kind = ShellToken::Kind::word;
    shown_ = 0;
    while (at_ < s_.size() && !ends_lexer_word(s_[at_])) {
        const char ch = s_[at_];
        const char after = at_ + 1 < s_.size() ? s_[at_ + 1] : '\0';
        if (ch == '\'') {
            token.quoted = true;
            single_quoted(token);
        } else if (ch == '"') {
            token.quoted = true;
            double_quoted(token);
        } else if (ch == '$' && after == '\'') {
            token.quoted = true;
            ansi_quoted(token);
        } else if (ch == '\\' && at_ + 1 < s_.size()) {
            token.quoted = true;
            if (after != '\n') token.value.push_back(after);
            at_ += 2;
        } else if ((ch == '$' || ch == '<' || ch == '>') && after == '(') {
            substitution(token);
        } else if (ch == '`') {
            backquoted(token);
        } else if (ch == '<' || ch == '>') {
            break;  // a redirection right after the word
        } else {
            if (ch == '$') token.expansion = true;
            token.value.push_back(ch);
            ++at_;
        }
    }
    token.without_substitutions.append(token.value, shown_);
    token.end = at_;
}

ShellToken ShellLexer::next() {
    skip_blanks();
    ShellToken token;
    token.begin = at_;
    if (at_ >= s_.size()) {
        token.end = at_;
    } else if (!redirection(token)) {
        if (ends_lexer_word(s_[at_]))
            operator_token(token);
        else
            word(token);
    }
    return token;
}

std::string_view assigned_name(std::string_view raw) {
    if (raw.empty() || !(std::isalpha(static_cast<unsigned char>(raw[0])) || raw[0] == '_')) return {};
    for (std::size_t i = 1; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c == '=') return raw.substr(0, i);
        if (c == '+' && i + 1 < raw.size() && raw[i + 1] == '=') return raw.substr(0, i);
        if (!std::isalnum(c) && c != '_') return {};
    }
    return {};
}

std::optional<ShellToken> leading_sudo(std::string_view command) {
    ShellLexer lexer(command);
    ShellToken token = lexer.next();
    while (token.kind == ShellToken::Kind::op && token.value == "\n") token = lexer.next();
    // Assignments set the environment of the command after them (EDITOR=...
    // sudoedit FILE), as env with assignments does; code run on the way
    // ($(...) in a value) makes it no plain sudo.
    const auto assignment = [command](const ShellToken& word) {
        return word.kind == ShellToken::Kind::word && !word.redirection && word.substitutions.empty() &&
               !assigned_name(command.substr(word.begin, word.end - word.begin)).empty();
    };
    while (assignment(token)) token = lexer.next();
    if (token.kind == ShellToken::Kind::word && !token.quoted && token.value == "env") {
        token = lexer.next();
        while (assignment(token)) token = lexer.next();
    }
    if (token.kind != ShellToken::Kind::word || token.quoted || (token.value != "sudo" && token.value != "sudoedit"))
        return std::nullopt;
    return token;
}

namespace {

// Reads the line token by token (ShellLexer) and follows where a command
// word stands, and which arguments are code.
class Scanner {
public:
    Scanner(std::string_view text, int depth) : s_(text), depth_(depth) {}

    bool run() {
        ShellLexer lexer(s_);
        bool redirect_target = false;
        for (ShellToken token = lexer.next(); token.kind != ShellToken::Kind::end && !found_; token = lexer.next()) {
            for (const auto& code : token.substitutions) nested(code);
            if (found_) break;
            if (token.kind == ShellToken::Kind::op) {
                // A case pattern's ")" comes before a command too.
                command_position_ = true;
                kind_ = Kind::plain;
                redirect_target = false;
                continue;
            }
            if (token.redirection) {
                redirect_target = !token.target_attached;
                continue;
            }
            if (std::exchange(redirect_target, false)) continue;
            word(token);
        }
        return found_;
    }

private:
    enum class Kind { plain, runs_arguments, runs_code };

    void nested(std::string_view code) {
        if (found_) return;
        found_ = depth_ >= DEPTH_LIMIT || Scanner(code, depth_ + 1).run();
    }

    void word(const ShellToken& token) {
        const std::string& value = token.value;
        const std::string_view raw = s_.substr(token.begin, token.end - token.begin);
        const bool plain = !token.quoted && !token.expansion;
        if (plain && value == "{") {
            command_position_ = true;
            kind_ = Kind::plain;
            return;
        }
        if (command_position_) {
            if (!assigned_name(raw).empty() || (plain && among(value, LEADS_COMMAND))) return;
            command_position_ = false;
            // A command word that an expansion builds may well be sudo.
            if (is_sudo(value) || (token.expansion && names_sudo(raw))) {
                found_ = true;
                return;
            }
            const auto name = base_name(value);
            kind_ = among(name, RUNS_CODE) ? Kind::runs_code : among(name, RUNS_ARGUMENTS) ? Kind::runs_arguments : Kind::plain;
            return;
        }
        switch (kind_) {
            case Kind::runs_arguments:
                if (is_sudo(value)) found_ = true;
                if (among(base_name(value), RUNS_CODE)) kind_ = Kind::runs_code;
                break;
            case Kind::runs_code: nested(value); break;
            case Kind::plain: break;
        }
    }

    std::string_view s_;
    int depth_;
    bool found_ = false;
    bool command_position_ = true;
    Kind kind_ = Kind::plain;
};

}  // namespace

bool runs_sudo(std::string_view command) { return Scanner(command, 0).run(); }

}  // namespace quorvane::remote_link
