// Whether a shell command line runs sudo: a small reader of the shell's
// words, quotes, comments and command positions.

#include "shell_words.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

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

// A word that ends in a slash gives an empty name, which matches none of the lists.
std::string_view base_name(std::string_view word) {
    const auto slash = word.find_last_of('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// The path is dropped first, so "/usr/bin/sudo" counts as well as "sudo".
bool is_sudo(std::string_view word) {
    const auto name = base_name(word);
    return name == "sudo" || name == "sudoedit";
}

// Takes the word as written, since a quoted name makes no assignment: "A=1" and "A+=x" pass, while
// "a-b=1" stops at the hyphen and "=x" at its first character.
bool is_assignment(std::string_view raw) {
    if (raw.empty() || !(std::isalpha(static_cast<unsigned char>(raw[0])) || raw[0] == '_')) return false;
    for (std::size_t i = 1; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c == '=' || (c == '+' && i + 1 < raw.size() && raw[i + 1] == '=')) return true;
        if (!std::isalnum(c) && c != '_') return false;
    }
    return false;
}

// Looks anywhere in the written word and ignores case, because the value of an expansion is
// unknown here: "$SUDO" and "${MY_SUDO}" both count.
bool names_sudo(std::string_view raw) {
    std::string lower(raw);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("sudo") != std::string::npos;
}

// In closing_paren a "#" starts a comment only after one of these, so the one in "a#b" does not
// hide a closing parenthesis.
bool word_break(char c) { return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>'; }

// Reads the text once from left to right. step() gathers characters into a word, finish_word()
// judges that word by its position in the command, and code found inside the text goes to a new
// Scanner one level deeper. Once found_ is set the reading stops and nothing clears it.
class Scanner {
public:
    Scanner(std::string_view text, int depth) : s_(text), depth_(depth) {}

    bool run() {
        while (i_ < s_.size() && !found_) step();
        // The last word has no separator after it to finish it: without this, "ls; sudo" would be
        // missed.
        finish_word();
        return found_;
    }

private:
    // How finish_word() treats the words after the command word: passed over, compared with sudo,
    // or scanned as code.
    enum class Kind { plain, runs_arguments, runs_code };

    // The early return keeps a yes from being overwritten by a later no. The outermost text has
    // depth 0, so code met by a Scanner at depth 8 is answered with yes, unread, which also bounds
    // the recursion.
    void nested(std::string_view code) {
        if (found_) return;
        found_ = depth_ >= DEPTH_LIMIT || Scanner(code, depth_ + 1).run();
    }

    // The end of text quoted in one kind of quote, from just after its opening.
    std::size_t closing(std::size_t from, char quote) const {
        for (std::size_t j = from; j < s_.size(); ++j) {
            if (s_[j] == '\\' && quote != '\'') {
                ++j;
            } else if (s_[j] == quote) {
                return j;
            }
        }
        // An unclosed quote runs to the end of the text; callers clamp end + 1 to the size for
        // this case.
        return s_.size();
    }

    // The ')' that closes "$(" or "<(", from just after it: quotes, comments
    // and nested parentheses are passed over.
    std::size_t closing_paren(std::size_t from) const {
        int depth = 1;
        for (std::size_t j = from; j < s_.size(); ++j) {
            const char c = s_[j];
            if (c == '\\') {
                ++j;
            } else if (c == '\'' || c == '"' || c == '`') {
                j = closing(j + 1, c);
            } else if (c == '#' && (j == from || word_break(s_[j - 1]))) {
                // Stops one short of the line feed, as the loop's own increment then lands on it.
                // With no line feed left, the increment reaches the end.
                j = std::min(s_.find('\n', j), s_.size()) - 1;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                return j;
            }
        }
        return s_.size();
    }

    // "$(...)", "<(...)" or ">(...)" at i_: its code is scanned, the word goes on.
    void substitution() {
        const std::size_t from = i_ + 2;
        const std::size_t end = closing_paren(from);
        nested(s_.substr(from, end - from));
        // Only raw_ gets the text of the substitution, so the word no longer counts as plain. In
        // "$(which sudo)" the inner scan finds sudo as a mere argument of which, but the raw text
        // names sudo, and finish_word() answers yes when the word is in command position.
        raw_.append(s_.substr(i_, std::min(end + 1, s_.size()) - i_));
        expansion_ = true;
        in_word_ = true;
        i_ = std::min(end + 1, s_.size());
    }

    // "`...`" at i_, its backslashes taken off.
    void backquoted() {
        const std::size_t end = closing(i_ + 1, '`');
        std::string code;
        for (std::size_t j = i_ + 1; j < end; ++j) {
            // One level of backslashes comes off, so that an escaped inner pair of backquotes
            // becomes a real one that the nested Scanner opens in its turn.
            if (s_[j] == '\\' && j + 1 < end && (s_[j + 1] == '\\' || s_[j + 1] == '`' || s_[j + 1] == '$')) ++j;
            code.push_back(s_[j]);
        }
        nested(code);
        raw_.append(s_.substr(i_, std::min(end + 1, s_.size()) - i_));
        expansion_ = true;
        in_word_ = true;
        i_ = std::min(end + 1, s_.size());
    }

    // Keeps "$" in the value: for sh -c "$SUDO id" the nested scan gets $SUDO id and meets the
    // expansion in command position. Substitutions are scanned here at once, as they run even
    // inside these quotes.
    void double_quoted() {
        raw_.push_back('"');
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"' && !found_) {
            const char c = s_[i_];
            if (c == '\\' && i_ + 1 < s_.size()) {
                const char next = s_[i_ + 1];
                if (next != '\n') {
                    // Before any other character the backslash is part of the value, as in the
                    // shell; a backslash and line feed together add nothing to it.
                    if (next != '$' && next != '`' && next != '"' && next != '\\') value_.push_back('\\');
                    value_.push_back(next);
                }
                raw_.append(s_.substr(i_, 2));
                i_ += 2;
            } else if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
                substitution();
            } else if (c == '`') {
                backquoted();
            } else {
                if (c == '$') expansion_ = true;
                value_.push_back(c);
                raw_.push_back(c);
                ++i_;
            }
        }
        raw_.push_back('"');
        // With no closing quote this leaves i_ one past the size, so i_ must be compared with "<"
        // before it is used as an index.
        ++i_;
        // Set even for an empty pair of quotes: "" is a word too, and can take the command
        // position.
        in_word_ = true;
    }

    // $'...': backslash escapes; only a quote or a backslash matter here.
    void ansi_quoted() {
        std::size_t j = i_ + 2;
        for (; j < s_.size() && s_[j] != '\''; ++j) {
            if (s_[j] == '\\' && j + 1 < s_.size()) {
                ++j;
                const char c = s_[j];
                value_.push_back(c == '\'' || c == '\\' || c == '"' || c == '?' ? c : '\\');
                if (c != '\'' && c != '\\' && c != '"' && c != '?') value_.push_back(c);
            } else {
                value_.push_back(s_[j]);
            }
        }
        raw_.append(s_.substr(i_, std::min(j + 1, s_.size()) - i_));
        in_word_ = true;
        i_ = std::min(j + 1, s_.size());
    }

    // The pending word is finished first, as it still belongs to the command before the separator.
    // The redirect flag is dropped too, or a ">" without a target would swallow the next command's
    // first word.
    void command_follows() {
        finish_word();
        command_position_ = true;
        kind_ = Kind::plain;
        redirect_target_ = false;
    }

    void redirection() {
        // A number right before it is the descriptor, no word of its own.
        if (in_word_ && !raw_.empty() && std::all_of(raw_.begin(), raw_.end(), [](unsigned char c) { return std::isdigit(c); }))
            clear_word();
        else
            finish_word();
        while (i_ < s_.size() && std::string_view("<>&|-").find(s_[i_]) != std::string_view::npos) ++i_;
        // The next word is dropped by finish_word() without using up the command position. In
        // "2>&1 sudo id" the 2 is cleared, ">&" skipped and the 1 dropped, so sudo is still the
        // command word.
        redirect_target_ = true;
    }

    // The order of the branches matters: "$'", "<(" and "&>" must be tried before the plain "$",
    // "<" and "&" that begin them. Each branch moves i_ forward, which is what ends the loop in
    // run().
    void step() {
        const char c = s_[i_];
        const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
        if (c == '\\') {
            if (i_ + 1 < s_.size() && next != '\n') {
                value_.push_back(next);
                raw_.append(s_.substr(i_, 2));
                in_word_ = true;
            }
            i_ = std::min(i_ + 2, s_.size());
        } else if (c == '\'') {
            const std::size_t end = closing(i_ + 1, '\'');
            value_.append(s_.substr(i_ + 1, end - i_ - 1));
            raw_.append(s_.substr(i_, std::min(end + 1, s_.size()) - i_));
            in_word_ = true;
            i_ = std::min(end + 1, s_.size());
        } else if (c == '"') {
            double_quoted();
        } else if (c == '`') {
            backquoted();
        } else if (c == '$' && next == '\'') {
            ansi_quoted();
        } else if ((c == '$' || c == '<' || c == '>') && next == '(') {
            // A process substitution begins a word of its own, whereas "$(" continues the one
            // being read.
            if (c != '$') finish_word();
            substitution();
        } else if (c == '#' && !in_word_) {
            // Stops at the line feed, not past it, so that the next step still sees the end of the
            // command.
            i_ = std::min(s_.find('\n', i_), s_.size());
        } else if (c == ' ' || c == '\t') {
            finish_word();
            ++i_;
        } else if (c == '&' && next == '>') {
            // Passes the "&", so that redirection() starts at the ">" and no new command is
            // assumed.
            ++i_;
            redirection();
        } else if (c == '<' || c == '>') {
            redirection();
        } else if (c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
            // A case pattern's ")" comes before a command too.
            command_follows();
            ++i_;
        } else {
            if (c == '$') expansion_ = true;
            value_.push_back(c);
            raw_.push_back(c);
            in_word_ = true;
            ++i_;
        }
    }

    // Leaves command_position_, kind_ and redirect_target_ alone: they describe the command and
    // outlast a single word.
    void clear_word() {
        value_.clear();
        raw_.clear();
        in_word_ = false;
        expansion_ = false;
    }

    // Judges the word just read. A redirect target is dropped first, then a command word is looked
    // for, and only after that is a word treated as an argument according to kind_.
    void finish_word() {
        if (!in_word_ || found_) return clear_word();
        const std::string value = std::move(value_);
        const std::string raw = std::move(raw_);
        const bool expansion = expansion_;
        // Cleared before the early returns below, so each of them leaves the next word a fresh
        // start; it also empties the moved-from strings.
        clear_word();
        if (redirect_target_) {
            redirect_target_ = false;
            return;
        }
        const bool plain = value == raw;  // no quote, no backslash
        // Checked outside the command position as well: in "function f { sudo id; }" the brace
        // comes as an argument, yet a command follows it.
        if (plain && value == "{") {
            command_position_ = true;
            kind_ = Kind::plain;
            return;
        }
        if (command_position_) {
            // The command position stays open after these, so "A=1 B=2 sudo id" and "then sudo id"
            // both reach sudo. A quoted 'then' is an ordinary command name.
            if (is_assignment(raw) || (plain && among(value, LEADS_COMMAND))) return;
            command_position_ = false;
            // A command word that an expansion builds may well be sudo.
            if (is_sudo(value) || (expansion && names_sudo(raw))) {
                found_ = true;
                return;
            }
            const auto name = base_name(value);
            kind_ = among(name, RUNS_CODE) ? Kind::runs_code : among(name, RUNS_ARGUMENTS) ? Kind::runs_arguments : Kind::plain;
            return;
        }
        switch (kind_) {
            case Kind::runs_arguments:
                // Options and their values are not told apart, so every argument is compared:
                // "nice -n 5 sudo id" is found at its fourth word.
                if (is_sudo(value)) found_ = true;
                // In "env sh -c 'sudo id'" the arguments after sh are code: "-c" is scanned
                // without effect, then the quoted text gives the yes.
                if (among(base_name(value), RUNS_CODE)) kind_ = Kind::runs_code;
                break;
            // Each argument is scanned as a command line of its own, so both "eval sudo id" and
            // "su -c 'sudo id'" are found.
            case Kind::runs_code: nested(value); break;
            case Kind::plain: break;
        }
    }

    // A view only: the text must outlive the Scanner. nested() keeps to this by running the inner
    // one to its end before it returns.
    std::string_view s_;
    int depth_;
    std::size_t i_ = 0;
    bool found_ = false;
    // The word being read: its value with the quotes taken off, and as written.
    std::string value_;
    std::string raw_;
    bool in_word_ = false;
    bool expansion_ = false;
    // True at the start, as the first word of any code is a command word.
    bool command_position_ = true;
    bool redirect_target_ = false;
    Kind kind_ = Kind::plain;
};

// Unlike word_break, this leaves out "<" and ">": for the lexer "2>file" is one word.
bool ends_lexer_word(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')';
}

// The byte of one $'...' escape after its backslash; at moves past it.
char ansi_escape(std::string_view s, std::size_t& at) {
    // The caller makes sure that a character follows the backslash.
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
                // "\x41" gives 4 * 16 + 1 = 65, the letter A; without a hex digit the x stands for
                // itself.
                value = value * 16 + (std::isdigit(static_cast<unsigned char>(d)) ? d - '0' : (std::tolower(d) - 'a' + 10));
                ++digits;
            }
            return digits ? static_cast<char>(value) : 'x';
        }
        default:
            if (c >= '0' && c <= '7') {
                int value = c - '0';
                // Up to three octal digits in all: "\101" gives (1 * 8 + 0) * 8 + 1 = 65.
                for (int i = 0; i < 2 && at < s.size() && s[at] >= '0' && s[at] <= '7'; ++i) value = value * 8 + (s[at++] - '0');
                return static_cast<char>(value);
            }
            return c;  // \\, \', \", \? and the rest as written
    }
}

}  // namespace

// Called with at_ on the opening quote, or on the "$" of $'; leaves it just past the closing one.
// Unclosed quotes take the rest of the text.
void ShellLexer::quoted_part(std::string& value) {
    const char c = s_[at_];
    if (c == '\'') {
        const auto close = s_.find('\'', at_ + 1);
        const auto stop = close == std::string_view::npos ? s_.size() : close;
        value.append(s_.substr(at_ + 1, stop - at_ - 1));
        at_ = std::min(stop + 1, s_.size());
    } else if (c == '"') {
        for (++at_; at_ < s_.size() && s_[at_] != '"'; ++at_) {
            if (s_[at_] == '\\' && at_ + 1 < s_.size() && std::string_view("$`\"\\\n").find(s_[at_ + 1]) != std::string_view::npos) {
                ++at_;
                // The loop's increment then passes the line feed, so a continued line leaves
                // neither character in the value.
                if (s_[at_] == '\n') continue;
            }
            value.push_back(s_[at_]);
        }
        at_ = std::min(at_ + 1, s_.size());
    } else {  // $'...'
        at_ += 2;
        while (at_ < s_.size() && s_[at_] != '\'') {
            if (s_[at_] == '\\' && at_ + 1 < s_.size()) {
                ++at_;
                value.push_back(ansi_escape(s_, at_));
            } else {
                value.push_back(s_[at_++]);
            }
        }
        at_ = std::min(at_ + 1, s_.size());
    }
}

// begin and end are offsets into the source as written, end being just past the token, while value
// has its quotes and escapes resolved. At the end of the text the token keeps its default kind and
// is empty.
ShellToken ShellLexer::next() {
    for (;;) {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t')) ++at_;
        if (at_ + 1 < s_.size() && s_[at_] == '\\' && s_[at_ + 1] == '\n') {
            at_ += 2;  // a line continued
            continue;
        }
        break;
    }
    ShellToken token;
    token.begin = at_;
    if (at_ >= s_.size()) {
        token.end = at_;
        return token;
    }
    const char c = s_[at_];
    if (c == '#') {
        at_ = std::min(s_.find('\n', at_), s_.size());
        // The line feed after the comment comes out as an operator of its own. The call goes only
        // one level deep, since it starts at that line feed or at the end.
        return next();
    }
    if (ends_lexer_word(c)) {
        token.kind = ShellToken::Kind::op;
        const char after = at_ + 1 < s_.size() ? s_[at_ + 1] : '\0';
        // ";;", "&&", "||" and "|&" are one token each; other neighbours, such as ";&", come out
        // singly.
        const bool doubled = (c == ';' && after == ';') || (c == '&' && after == '&') || (c == '|' && (after == '|' || after == '&'));
        at_ += doubled ? 2 : 1;
        token.value = std::string(s_.substr(token.begin, at_ - token.begin));
        token.end = at_;
        return token;
    }
    token.kind = ShellToken::Kind::word;
    while (at_ < s_.size() && !ends_lexer_word(s_[at_])) {
        const char ch = s_[at_];
        if (ch == '\'' || ch == '"' || (ch == '$' && at_ + 1 < s_.size() && s_[at_ + 1] == '\'')) {
            token.quoted = true;
            quoted_part(token.value);
        } else if (ch == '\\' && at_ + 1 < s_.size()) {
            token.quoted = true;
            if (s_[at_ + 1] != '\n') token.value.push_back(s_[at_ + 1]);
            at_ += 2;
        } else if ((ch == '$' || ch == '<' || ch == '>') && at_ + 1 < s_.size() && s_[at_ + 1] == '(') {
            // A substitution stays in its word whole.
            int depth = 0;
            const std::size_t from = at_;
            // Starts on the opening parenthesis, which brings depth to 1, so blanks and separators
            // inside do not split the word: "x$(a; b)y" is one token.
            for (at_ += 1; at_ < s_.size(); ++at_) {
                if (s_[at_] == '(') ++depth;
                if (s_[at_] == ')' && --depth == 0) break;
            }
            at_ = std::min(at_ + 1, s_.size());
            token.value.append(s_.substr(from, at_ - from));
        } else if (ch == '`') {
            const auto close = s_.find('`', at_ + 1);
            const auto stop = close == std::string_view::npos ? s_.size() : close + 1;
            token.value.append(s_.substr(at_, stop - at_));
            at_ = stop;
        } else {
            token.value.push_back(ch);
            ++at_;
        }
    }
    token.end = at_;
    return token;
}

// Stricter than runs_sudo: only blank lines and comments may come first, and the word must be
// bare. "/usr/bin/sudo id", "A=1 sudo id" and "'sudo' id" give none here, though runs_sudo says
// yes to them. For two line feeds and then "sudo id", the token spans offsets 2 to 6.
std::optional<ShellToken> leading_sudo(std::string_view command) {
    ShellLexer lexer(command);
    ShellToken token = lexer.next();
    while (token.kind == ShellToken::Kind::op && token.value == "\n") token = lexer.next();
    if (token.kind != ShellToken::Kind::word || token.quoted || (token.value != "sudo" && token.value != "sudoedit"))
        return std::nullopt;
    return token;
}

bool runs_sudo(std::string_view command) { return Scanner(command, 0).run(); }

}  // namespace quorvane::remote_link
