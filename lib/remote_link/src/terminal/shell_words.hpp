#pragma once

// A shell command line read as the shell reads its words: each word with
// where it stands; where programs stand, through the one table of programs
// that run other programs or shell code; and whether the line runs sudo.

#include <algorithm>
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

// How deep code inside code (sh -c "eval '...'") is read; past it, a reader
// answers as for code it cannot see.
inline constexpr int CODE_DEPTH_LIMIT = 8;

// A program's name without the folder a word may give it (/usr/bin/less: less).
std::string_view base_name(std::string_view word);

// The word is one of the names in list.
bool among(std::string_view word, const auto& list) { return std::find(list.begin(), list.end(), word) != list.end(); }

// The name that a word as written assigns (NAME=value, NAME+=value), else
// empty: the shell's rule for an assignment before a command.
std::string_view assigned_name(std::string_view raw);

// ---- Command positions ------------------------------------------------------

// A word of a simple command: its token, and the word as written (line
// continuations taken out).
struct CommandWord {
    ShellToken token;
    std::string raw;
    bool redirected_before = false;  // a redirection stands before it in its command
    // Written as it is read: no quote, no escape, no expansion.
    bool plain() const { return !token.quoted && !token.expansion; }
};

// One simple command: the words between two operators (a "{" counts as
// one), redirections and their targets left out.
struct SimpleCommand {
    std::vector<CommandWord> words;
    bool starts_line = false;  // the line's first command: only blanks and line ends before it
    // The code of every substitution in its words and redirections.
    std::vector<std::string> substitutions;
};
std::vector<SimpleCommand> simple_commands(std::string_view line);

// sudo's short options that take the next word (or the rest of their word).
inline constexpr std::string_view SUDO_OPTIONS_WITH_VALUE = "aCcDgpRrTtUu";

// A program that runs another program named in its arguments, or shell
// code given in them. One table serves every rule that looks for what a
// line runs (the sudo that gets the password, the hold for any sudo, the
// pagers).
struct CommandRunner {
    enum class Runs {
        command,  // its arguments after its own options and operands: a command's words
        code,     // each of its arguments: shell code (sh -c, su -c, eval, ssh, watch, sg)
        after_exec,  // the words after its -exec, -execdir, -ok or -okdir: a command's (find)
    };
    std::string_view name;
    Runs runs = Runs::command;
    std::string_view options_with_value;  // its short options that take the next word
    int operands = 0;                     // its own words before the command (timeout's duration)
    // It runs the command once, as itself or as its child in the foreground,
    // with the terminal and the environment it has: what reaches it reaches
    // that command and nothing else. Only with no options but these.
    bool direct = false;
    std::string_view direct_options;
};
// The row of a command word by its last path part; none for any other program.
const CommandRunner* command_runner(std::string_view word);

// Where programs stand in one simple command: its command word (after
// reserved words and assignments), then each program that a runner of the
// table runs, in turn; and the words that a runner takes as shell code.
struct CommandStep {
    std::size_t at = 0;                     // the program's word
    const CommandRunner* runner = nullptr;  // its row; none for the program that runs at last
    bool direct = true;                     // every runner before it is direct
};
struct CommandReading {
    std::vector<CommandStep> steps;
    std::vector<std::size_t> code;
};
CommandReading read_command(const SimpleCommand& command);

// The sudo (or sudoedit, written plainly) that starts the command line
// (blanks and line ends before it are none): its first word, or the
// program that direct runners run (nohup, nice, time, exec, command, env
// with assignments only); assignments without $(...) may stand before
// it (EDITOR=ed sudoedit F, env EDITOR=ed sudoedit F, nohup sudo make).
std::optional<ShellToken> leading_sudo(std::string_view command);

// True when sudo (or sudoedit) can run as a command of the line: as a
// command word after any operator, reserved word or assignment, by path,
// inside $(...), `...` or <(...), after a program that runs its arguments
// as a command (env, xargs, nohup, timeout, find -exec, coproc ...), or
// inside the code given to a shell, su, sg, eval, ssh or watch. A sudo in
// a comment, or a word or quoted text given to any other program (grep
// sudo, echo "sudo ..."), is no sudo that runs. Where the line cannot be
// known (a command word built from an expansion that names sudo, nesting
// past a bound) the answer is true: a sudo that runs must find its
// terminal quiet.
bool runs_sudo(std::string_view command);

}  // namespace quorvane::remote_link
