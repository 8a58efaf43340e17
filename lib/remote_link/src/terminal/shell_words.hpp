#pragma once

// A shell command line read as the shell reads its words: each word with
// where it stands, and whether the line runs sudo.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::remote_link {

// One token of a command line: a word (its value with the quotes taken out,
// $'...' escapes read) or a control operator (";", "&&", "||", "|", "&",
// "|&", ";;", a line end, "(", ")"); begin and end are offsets in the
// line. Only a blank or a tab separates words; other space characters
// (\v, \f, \r, a no-break space) are part of a word, as for the shell.
// A redirection ("2>", ">f", "<<<", "&>f") is a word of its own kind; its
// target is attached or the next word. A comment runs to the line's end.
struct ShellToken {
    enum class Kind { word, op, end };
    Kind kind = Kind::end;
    std::string value;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool quoted = false;       // some of it was quoted or escaped
    bool expansion = false;    // it holds a $ or a substitution outside single quotes
    bool redirection = false;  // a redirection operator, with its target attached when target_attached
    bool target_attached = false;
    // The code of each $(...), `...`, <(...) and >(...) in it, in order.
    std::vector<std::string> substitutions;
    // The value with each substitution left out: what the line itself says.
    std::string without_substitutions;
};

class ShellLexer {
public:
    explicit ShellLexer(std::string_view text, std::size_t from = 0) : s_(text), at_(from) {}
    // The next token; Kind::end once the line is over.
    ShellToken next();
    std::size_t position() const { return at_; }

private:
    void single_quoted(ShellToken& token);
    void double_quoted(ShellToken& token);
    void ansi_quoted(ShellToken& token);
    void substitution(ShellToken& token);  // $(, <( or >( at at_
    void backquoted(ShellToken& token);
    // Substitution text joins the value but not without_substitutions.
    void append_substitution(ShellToken& token, std::string_view text);
    // The steps of next(): blanks, continued lines and comments passed over;
    // then a redirection (with its target), an operator, or a word.
    void skip_blanks();
    bool redirection(ShellToken& token);
    void operator_token(ShellToken& token);
    void word(ShellToken& token);
    // The ')' that closes a substitution's '(' just before from, or the end.
    std::size_t closing_paren(std::size_t from) const;
    std::string_view s_;
    std::size_t at_;
    std::size_t shown_ = 0;  // how much of the word's value without_substitutions holds
};

// The name that a word as written assigns (NAME=value, NAME+=value), else
// empty: the shell's rule for an assignment before a command.
std::string_view assigned_name(std::string_view raw);

// The word that starts the command line (blanks and line ends before it
// are none), when it is sudo or sudoedit written plainly; assignments
// without $(...) may stand before it, and env followed by such
// assignments (EDITOR=ed sudoedit F, env EDITOR=ed sudoedit F).
std::optional<ShellToken> leading_sudo(std::string_view command);

// True when sudo (or sudoedit) can run as a command of the line: as a
// command word after any operator, reserved word or assignment, by path,
// inside $(...), `...` or <(...), after a program that runs its arguments
// as a command (env, xargs, nohup, timeout ...), or inside the code given
// to a shell, su, eval, ssh or watch. A sudo in a comment, or a word or
// quoted text given to any other program (grep sudo, echo "sudo ..."), is
// no sudo that runs. Where the line cannot be known (a command word built
// from an expansion that names sudo, nesting past a bound) the answer is
// true: a sudo that runs must find its terminal quiet.
bool runs_sudo(std::string_view command);

}  // namespace quorvane::remote_link
