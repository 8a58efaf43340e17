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

// Reserved words after which a command word follows.
constexpr std::array<std::string_view, 10> LEADS_COMMAND = {"if", "then", "else", "elif", "do", "while", "until", "!", "{", "}"};

using Runs = CommandRunner::Runs;

// Programs that run a command or shell code from their arguments. Direct:
// the command runs once, as the runner itself or its child in the
// foreground, with the runner's terminal and environment; timeout and
// setsid move it off the terminal's foreground, xargs and find may run it
// many times, coproc runs it beside the shell with pipes for its output,
// the others change who or where it runs as, or where its terminal is.
constexpr std::array<CommandRunner, 37> RUNNERS = {{
    {"env", Runs::command, "uCS", 0, true, ""},  // and NAME=VALUE words before the command
    {"nohup", Runs::command, "", 0, true, ""},
    {"nice", Runs::command, "n", 0, true, "n"},
    {"time", Runs::command, "", 0, true, "p"},
    {"exec", Runs::command, "a", 0, true, ""},
    {"command", Runs::command, "", 0, true, "p"},
    {"builtin", Runs::command},
    {"coproc", Runs::command},
    {"timeout", Runs::command, "ks", 1},
    {"stdbuf", Runs::command, "ioe"},
    {"ionice", Runs::command, "cnp"},
    {"setsid", Runs::command},
    {"chroot", Runs::command, "", 1},
    {"chrt", Runs::command, "", 1},
    {"taskset", Runs::command, "", 1},
    {"flock", Runs::command, "wE", 1},
    {"unbuffer", Runs::command},
    {"strace", Runs::command, "abeEoOpPsSuUX"},
    {"xargs", Runs::command, "adEILnPs"},
    {"find", Runs::after_exec},
    {"sudo", Runs::command, SUDO_OPTIONS_WITH_VALUE},
    {"doas", Runs::command, "uC"},
    {"sh", Runs::code},
    {"bash", Runs::code},
    {"dash", Runs::code},
    {"zsh", Runs::code},
    {"ksh", Runs::code},
    {"mksh", Runs::code},
    {"ash", Runs::code},
    {"busybox", Runs::code},
    {"su", Runs::code},
    {"runuser", Runs::code},
    {"sg", Runs::code},
    {"eval", Runs::code},
    {"ssh", Runs::code},
    {"watch", Runs::code},
    {"script", Runs::code},
}};

// Compares the last path component, so /usr/bin/sudo counts while sudoers does not. leading_sudo
// compares the word itself instead and takes no path.
bool is_sudo(std::string_view word) {
    const auto name = base_name(word);
    return name == "sudo" || name == "sudoedit";
}

// Looks for the letters anywhere and in either case, so $SUDO or ${MY_SUDO} counts. That is wide
// on purpose of use: command_runs_sudo asks it only about a command word that holds an expansion.
bool names_sudo(std::string_view raw) {
    std::string lower(raw);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("sudo") != std::string::npos;
}

// The characters < and > are absent because word() must look at the next character first: <( and
// >( belong to the word, a plain one ends it. A newline ends a word but is no blank; it becomes an
// operator token.
bool ends_lexer_word(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')';
}

// The byte of one $'...' escape after its backslash; at moves past it.
char ansi_escape(std::string_view s, std::size_t& at) {
    // Reads without a bounds check: the caller must have seen a character after the backslash, as
    // ansi_quoted does.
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
            // Takes at most two hex digits: \x41 gives 4 * 16 + 1 = 65, "A", and a third digit
            // stays ordinary text.
            while (digits < 2 && at < s.size() && std::isxdigit(static_cast<unsigned char>(s[at]))) {
                const char d = s[at++];
                value = value * 16 + (std::isdigit(static_cast<unsigned char>(d)) ? d - '0' : (std::tolower(d) - 'a' + 10));
                ++digits;
            }
            // With no digit after it the x stands for itself, and the caller reads on from the
            // character that was no digit.
            return digits ? static_cast<char>(value) : 'x';
        }
        default:
            if (c >= '0' && c <= '7') {
                int value = c - '0';
                // Up to three octal digits counting the first: \101 goes 1, 8, 65, which is "A".
                // The cast keeps the low byte of a larger value.
                for (int i = 0; i < 2 && at < s.size() && s[at] >= '0' && s[at] <= '7'; ++i) value = value * 8 + (s[at++] - '0');
                return static_cast<char>(value);
            }
            return c;  // \\, \', \", \? and the rest as written
    }
}

}  // namespace

// The result is a view into the argument and lives no longer than its text. A word ending in a
// slash gives an empty name.
std::string_view base_name(std::string_view word) {
    const auto slash = word.find_last_of('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// Starts at the opening quote and leaves at_ just past the closing one. Nothing is an escape in
// here, so the first quote found closes. An unclosed quote takes the rest of the line, and the min
// keeps at_ from passing the end.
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
                // Inside double quotes a backslash is dropped only before $, `, " and itself;
                // before other characters both are kept. An escaped dollar is used up here, so
                // "\$HOME" does not set expansion. A backslash before a newline vanishes together
                // with it.
                if (next != '$' && next != '`' && next != '"' && next != '\\') token.value.push_back('\\');
                token.value.push_back(next);
            }
            at_ += 2;
        } else if (c == '$' && at_ + 1 < s_.size() && s_[at_ + 1] == '(') {
            substitution(token);
        } else if (c == '`') {
            backquoted(token);
        } else {
            // A variable is not expanded: its text stays in the value, and the flag tells later
            // readers that the real word is unknown.
            if (c == '$') token.expansion = true;
            token.value.push_back(c);
            ++at_;
        }
    }
    at_ = std::min(at_ + 1, s_.size());
}

// Enters at the dollar sign, hence the step of two. Each escape is consumed whole, so \' adds a
// quote to the value and does not close the text.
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
        // A backslash hides the next character except in single quotes, where it is plain text. If
        // nothing closes, the length of the text comes back, which callers must clamp before
        // stepping past it.
        if (s[j] == '\\' && quote != '\'') {
            ++j;
        } else if (s[j] == quote) {
            return j;
        }
    }
    return s.size();
}

// Takes the position just after the opening parenthesis, hence a depth of 1. Parentheses that are
// escaped, quoted or in a comment do not count: in $(echo ")") the first one is skipped with its
// quotes and the second closes. Unclosed text runs to the end.
std::size_t ShellLexer::closing_paren(std::size_t from) const {
    int depth = 1;
    for (std::size_t j = from; j < s_.size(); ++j) {
        const char c = s_[j];
        if (c == '\\') {
            ++j;
        } else if (c == '\'' || c == '"' || c == '`') {
            j = closing_quote(s_, j + 1, c);
        } else if (c == '#' && (j == from || std::string_view(" \t\n;&|()<>").find(s_[j - 1]) != std::string_view::npos)) {
            // A # opens a comment only where a word could start, so a#b is left alone. The 1 taken
            // off lets the loop's own step land on the newline, or on the end of the text.
            j = std::min(s_.find('\n', j), s_.size()) - 1;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return j;
        }
    }
    return s_.size();
}

// Serves $(, <( and >( alike, each two characters long. For $(id -u) the code "id -u" goes to
// substitutions, to be read later as a line of its own, while the value keeps the text as written,
// parentheses included.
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
        // One level of escaping is removed, as the shell does before running the code. A nested \`
        // thus becomes a plain backquote, which the next reading of this code takes for a
        // substitution of its own.
        if (s_[j] == '\\' && j + 1 < end && (s_[j + 1] == '\\' || s_[j + 1] == '`' || s_[j + 1] == '$')) ++j;
        code.push_back(s_[j]);
    }
    token.substitutions.push_back(std::move(code));
    append_substitution(token, s_.substr(at_, std::min(end + 1, s_.size()) - at_));
    token.expansion = true;
    at_ = std::min(end + 1, s_.size());
}

// Keeps two texts in step: shown_ is the length of the value already dealt with. For a$(b)c, "a"
// is copied and shown_ becomes 5; the last append in word() then copies from 5, giving "ac". Text
// must reach the value before this call, or it is lost from the second string.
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
            // Stops at the newline and not after it, because that newline still has to end the
            // command. A # inside a word does not get here, since word() has taken it.
            at_ = std::min(s_.find('\n', at_), s_.size());
            continue;
        }
        return;
    }
}

// A redirection: a descriptor's digits, then its operator. False when the
// token at at_ is none.
bool ShellLexer::redirection(ShellToken& token) {
    // Looks ahead with op alone: until the test below succeeds, neither the token nor at_ has
    // changed, so next() can still read the same place as an operator or a word. That is how 42
    // stays a word while 2>&1 is a redirection.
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
        // Reading the target as a token of its own lets it hold quotes and substitutions: 2>&1
        // takes "2>&" here and then "1". Its substitutions are handed on, since the code in
        // >$(...) runs too.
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
    // These pairs are one token; other operators are taken one character at a time. A zero stands
    // in for the next character at the end of the text.
    const bool doubled = (c == ';' && after == ';') || (c == '&' && after == '&') || (c == '|' && (after == '|' || after == '&'));
    at_ += doubled ? 2 : 1;
    token.value = std::string(s_.substr(token.begin, at_ - token.begin));
    token.without_substitutions = token.value;
    token.end = at_;
}

void ShellLexer::word(ShellToken& token) {
    token.kind = ShellToken::Kind::word;
    // The count belongs to one word's value and has to restart with it, or append_substitution
    // would copy from a wrong place.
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
            // An escaped newline joins the two lines and adds nothing to the word. A lone
            // backslash at the very end falls through to the last branch and is kept as text.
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

// Tokens come strictly in order, and begin and end are offsets into the whole line, which
// simple_commands uses to cut out the raw text. At the end of the line the token stays empty.
ShellToken ShellLexer::next() {
    skip_blanks();
    ShellToken token;
    token.begin = at_;
    if (at_ >= s_.size()) {
        token.end = at_;
    } else if (!redirection(token)) {
        // Redirections were ruled out first, so a word that starts with < or > here is a
        // substitution. word() therefore takes at least one character, and the caller's loop moves
        // on.
        if (ends_lexer_word(s_[at_]))
            operator_token(token);
        else
            word(token);
    }
    return token;
}

// Needs the word as written: quotes around the name, as in "A=1", make it no assignment, and only
// the raw text shows them. A=1 and A+=1 both give A; 1A=1 and a word without = give an empty view.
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

// Matches by base name, so /usr/bin/env finds the row of env. The pointer leads into the constant
// table, so it stays valid and is not to be freed; null means the word runs no other command.
const CommandRunner* command_runner(std::string_view word) {
    const auto name = base_name(word);
    const auto it = std::find_if(RUNNERS.begin(), RUNNERS.end(), [&](const CommandRunner& r) { return r.name == name; });
    return it == RUNNERS.end() ? nullptr : &*it;
}

std::vector<SimpleCommand> simple_commands(std::string_view line) {
    // There is always a last command to add to, which back() relies on. If it is still empty at
    // the end, as after "ls;" or for an empty line, it is dropped.
    std::vector<SimpleCommand> commands(1);
    commands.back().starts_line = true;
    ShellLexer lexer(line);
    bool redirect_target = false;
    bool redirected = false;
    const auto next_command = [&](bool line_end) {
        redirect_target = false;
        // A command of redirections alone is one too: what follows is no longer the line's first.
        if (commands.back().words.empty() && commands.back().substitutions.empty() && !std::exchange(redirected, false)) {
            // An empty command is reused instead of stored. It still starts the line after blank
            // lines, but not after another operator: in "(sudo ls)" the parenthesis clears the
            // mark.
            commands.back().starts_line = commands.back().starts_line && line_end;
            return;
        }
        redirected = false;
        commands.emplace_back();
    };
    for (ShellToken token = lexer.next(); token.kind != ShellToken::Kind::end; token = lexer.next()) {
        auto& subs = commands.back().substitutions;
        // Done before the token is sorted, so that code in a redirection's target counts, even
        // when the target itself is dropped below.
        subs.insert(subs.end(), token.substitutions.begin(), token.substitutions.end());
        if (token.kind == ShellToken::Kind::op) {
            next_command(token.value == "\n");
        } else if (token.redirection) {
            redirect_target = !token.target_attached;
            // Stays set until the command ends and is saved with each later word. In "> out sudo
            // ls" the word out is dropped as the target, and sudo becomes the first word, marked
            // as coming after a redirection.
            redirected = true;
        } else if (!std::exchange(redirect_target, false)) {
            // A "{" opens a group: a command word follows, as after an operator.
            if (!token.quoted && !token.expansion && token.value == "{") {
                next_command(false);
                continue;
            }
            std::string raw(line.substr(token.begin, token.end - token.begin));
            // Line continuations are cut out so that a name split over two lines is whole when the
            // raw text is searched.
            for (auto at = raw.find("\\\n"); at != std::string::npos; at = raw.find("\\\n", at)) raw.erase(at, 2);
            commands.back().words.push_back({std::move(token), std::move(raw), redirected});
        }
    }
    if (commands.back().words.empty() && commands.back().substitutions.empty()) commands.pop_back();
    return commands;
}

namespace {

// The word just past one runner's own options and operands, from words[at]
// (its name); direct stays true only while its options leave it direct.
std::size_t past_runner(const SimpleCommand& command, std::size_t at, const CommandRunner& row, bool& direct) {
    const auto& words = command.words;
    std::size_t i = at + 1;
    if (row.runs == Runs::after_exec) {
        // The command starts after the first of these words. Without one the result is the number
        // of words, which ends the caller's reading.
        direct = false;
        while (i < words.size() && !among(words[i].token.value, std::array<std::string_view, 4>{"-exec", "-execdir", "-ok", "-okdir"}))
            ++i;
        return std::min(i + 1, words.size());
    }
    const bool env = row.name == "env";
    const bool nice = row.name == "nice";
    // Directness can only be lost: once one runner in the chain is indirect, every later step is
    // too.
    direct = direct && row.direct;
    for (; i < words.size(); ++i) {
        const std::string& value = words[i].token.value;
        if (env && !assigned_name(words[i].raw).empty()) continue;
        if (value == "--") {
            ++i;
            break;
        }
        if (value.size() < 2 || value[0] != '-') break;
        if (value[1] == '-') {
            direct = false;  // long options: each with its value attached, if any
            continue;
        }
        for (std::size_t j = 1; j < value.size(); ++j) {
            const char c = value[j];
            if (nice && std::isdigit(static_cast<unsigned char>(c))) continue;  // nice -5
            if (row.direct_options.find(c) == std::string_view::npos) direct = false;
            // A letter that takes a value ends the cluster: in -n5 the rest is the value, in -n 5
            // the next word is skipped. So timeout -k 5 10 sudo skips 5, stops at 10, counts that
            // as its one operand and returns the index of sudo.
            if (row.options_with_value.find(c) != std::string_view::npos) {
                if (j + 1 == value.size()) ++i;
                break;
            }
        }
    }
    // Skipped values and operands may point past the last word, hence the limit.
    return std::min(i + static_cast<std::size_t>(row.operands), words.size());
}

}  // namespace

CommandReading read_command(const SimpleCommand& command) {
    CommandReading reading;
    const auto& words = command.words;
    std::size_t at = 0;
    while (at < words.size() &&
           ((words[at].plain() && among(words[at].token.value, LEADS_COMMAND)) || !assigned_name(words[at].raw).empty()))
        ++at;
    bool direct = true;
    while (at < words.size()) {
        const CommandRunner* row = command_runner(words[at].token.value);
        // Recorded before the runner's options are read, so direct tells how this word was
        // reached, not what it does to the command after it.
        reading.steps.push_back({at, row, direct});
        if (!row) break;
        if (row->runs == Runs::code) {
            // All the words after it are kept, options included, because nothing here tells which
            // one holds the code.
            for (std::size_t i = at + 1; i < words.size(); ++i) reading.code.push_back(i);
            break;
        }
        // The index grows on each round, as past_runner returns at least the next word, so the
        // loop ends.
        at = past_runner(command, at, *row, direct);
    }
    return reading;
}

std::optional<ShellToken> leading_sudo(std::string_view command) {
    const auto commands = simple_commands(command);
    // Refuses a line whose first command comes after an operator or an opening brace, as in "{
    // sudo ls; }".
    if (commands.empty() || !commands.front().starts_line) return std::nullopt;
    const SimpleCommand& first = commands.front();
    const CommandReading reading = read_command(first);
    if (reading.steps.empty()) return std::nullopt;
    // Assignments may set the environment of the command after them
    // (EDITOR=... sudoedit FILE); a reserved word makes it another command.
    for (std::size_t i = 0; i < reading.steps.front().at; ++i)
        if (assigned_name(first.words[i].raw).empty()) return std::nullopt;
    for (const CommandStep& step : reading.steps) {
        const CommandWord& word = first.words[step.at];
        // Each step on the way has to be direct and free of an earlier redirection, not just sudo
        // itself: nohup sudo ls passes, timeout 5 sudo ls does not.
        if (!step.direct || word.redirected_before) return std::nullopt;
        if (!word.token.quoted && (word.token.value == "sudo" || word.token.value == "sudoedit")) {
            // Code run on the way ($(...) in a word before it) makes it no plain sudo.
            for (std::size_t i = 0; i < step.at; ++i)
                if (!first.words[i].token.substitutions.empty()) return std::nullopt;
            return word.token;
        }
        if (!step.runner) break;
    }
    return std::nullopt;
}

namespace {

bool runs_sudo_at(std::string_view line, int depth);

// Code nested to the limit counts as running sudo without being read. This also bounds the
// recursion, which goes from a line to its commands and on to the code they carry, one level
// deeper each time.
bool code_runs_sudo(std::string_view code, int depth) { return depth >= CODE_DEPTH_LIMIT || runs_sudo_at(code, depth + 1); }

bool command_runs_sudo(const SimpleCommand& command, int depth) {
    // Substitutions come first because their code runs whatever the command is, even for one with
    // no words of its own.
    for (const auto& code : command.substitutions)
        if (code_runs_sudo(code, depth)) return true;
    const auto& words = command.words;
    const CommandReading reading = read_command(command);
    for (const CommandStep& step : reading.steps) {
        const CommandWord& word = words[step.at];
        // A command word that an expansion builds may well be sudo.
        if (is_sudo(word.token.value) || (word.token.expansion && names_sudo(word.raw))) return true;
    }
    // Each word is read as a separate line: in bash -c 'sudo ls' the option yields nothing and
    // "sudo ls" is found, and in ssh host sudo ls the word sudo is enough.
    for (const std::size_t i : reading.code)
        if (code_runs_sudo(words[i].token.value, depth)) return true;
    // A runner may read its options otherwise than its row says: any sudo
    // among its words, and any word after a program that runs code (once:
    // where the reading ends at one, its code has been read).
    if (reading.steps.empty() || !reading.steps.front().runner || !reading.code.empty()) return false;
    // Catches what the options hid: in nice --adjustment 5 sudo ls the reading takes 5 for the
    // command and stops there, but this pass still meets sudo.
    for (std::size_t i = reading.steps.front().at + 1; i < words.size(); ++i) {
        if (is_sudo(words[i].token.value)) return true;
        if (const CommandRunner* row = command_runner(words[i].token.value); row && row->runs == Runs::code) {
            for (std::size_t j = i + 1; j < words.size(); ++j)
                if (code_runs_sudo(words[j].token.value, depth)) return true;
            return false;
        }
    }
    return false;
}

// One command that runs sudo is enough for the whole line. The depth is passed on unchanged, as
// commands side by side are not nested; an empty line gives false.
bool runs_sudo_at(std::string_view line, int depth) {
    const auto commands = simple_commands(line);
    return std::any_of(commands.begin(), commands.end(), [&](const SimpleCommand& c) { return command_runs_sudo(c, depth); });
}

}  // namespace

bool runs_sudo(std::string_view command) { return runs_sudo_at(command, 0); }

}  // namespace quorvane::remote_link
