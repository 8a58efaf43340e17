// Whether a command line runs a pager: the line split into simple commands
// of words by the shell lexer (shell_words.hpp), then each command's words
// looked at.

#include "terminal/pager_command.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "terminal/shell_words.hpp"

namespace quorvane::remote_link {

namespace {

// Code inside code (sh -c "eval '...'"): past this either pager may run.
constexpr int DEPTH_LIMIT = 8;
constexpr PagerUse EITHER{true, true};

// ---- The line's words ------------------------------------------------------

struct Word {
    std::string value;       // the quotes and substitutions taken off
    std::string raw;         // as written, less line continuations
    bool expansion = false;  // holds a $ or a command substitution
};
using SimpleCommand = std::vector<Word>;

// The simple commands of a line: words between operators, with redirections
// and their targets left out. A command substitution stays part of its word
// unread: what runs in it writes to no terminal.
std::vector<SimpleCommand> simple_commands(std::string_view line) {
    std::vector<SimpleCommand> commands(1);
    ShellLexer lexer(line);
    bool redirect_target = false;
    for (ShellToken token = lexer.next(); token.kind != ShellToken::Kind::end; token = lexer.next()) {
        if (token.kind == ShellToken::Kind::op) {
            redirect_target = false;
            if (!commands.back().empty()) commands.emplace_back();
        } else if (token.redirection) {
            redirect_target = !token.target_attached;
        } else if (!std::exchange(redirect_target, false)) {
            std::string raw(line.substr(token.begin, token.end - token.begin));
            for (auto at = raw.find("\\\n"); at != std::string::npos; at = raw.find("\\\n", at)) raw.erase(at, 2);
            commands.back().push_back({std::move(token.without_substitutions), std::move(raw), token.expansion});
        }
    }
    if (commands.back().empty()) commands.pop_back();
    return commands;
}

// ---- What the words run ----------------------------------------------------

struct Program {
    std::string_view name;
    PagerUse pagers;
};

// Pagers by name, and programs that page their own output on a terminal
// through whatever pager their environment names.
constexpr std::array<Program, 35> PAGING_PROGRAMS = {{
    {"less", {true, false}},
    {"zless", {true, false}},
    {"bzless", {true, false}},
    {"xzless", {true, false}},
    {"lzless", {true, false}},
    {"zstdless", {true, false}},
    {"more", {false, true}},
    {"zmore", {false, true}},
    {"bzmore", {false, true}},
    {"xzmore", {false, true}},
    {"lzmore", {false, true}},
    {"pager", EITHER},
    {"sensible-pager", EITHER},
    {"man", EITHER},
    {"git", EITHER},
    {"pydoc", EITHER},
    {"pydoc3", EITHER},
    {"perldoc", EITHER},
    {"psql", EITHER},
    {"dpkg", EITHER},
    {"dpkg-query", EITHER},
    {"journalctl", EITHER},
    {"systemctl", EITHER},
    {"loginctl", EITHER},
    {"machinectl", EITHER},
    {"busctl", EITHER},
    {"coredumpctl", EITHER},
    {"networkctl", EITHER},
    {"resolvectl", EITHER},
    {"timedatectl", EITHER},
    {"hostnamectl", EITHER},
    {"localectl", EITHER},
    {"systemd-analyze", EITHER},
    {"bootctl", EITHER},
    {"userdbctl", EITHER},
}};

// Variables that name the pager of the programs above.
constexpr std::array<std::string_view, 5> PAGER_VARIABLES = {"PAGER", "GIT_PAGER", "MANPAGER", "SYSTEMD_PAGER", "PSQL_PAGER"};

// git's commands that never start its pager (others do, or may through an
// alias or a pager.<command> setting).
constexpr std::array<std::string_view, 30> GIT_UNPAGED = {
    "add", "commit", "push", "pull", "fetch", "clone", "init", "checkout", "switch", "restore",
    "reset", "rm", "mv", "merge", "rebase", "revert", "status", "cherry-pick", "clean", "gc",
    "apply", "am", "remote", "submodule", "worktree", "rev-parse", "update-index", "fsck", "archive", "format-patch"};
// git's options before its command that take the next word.
constexpr std::array<std::string_view, 6> GIT_OPTIONS_WITH_VALUE = {"-C", "-c", "--git-dir", "--work-tree", "--namespace",
                                                                    "--config-env"};

// Programs that run one of their arguments as a command.
constexpr std::array<std::string_view, 22> RUNS_ARGUMENTS = {
    "env", "command", "exec", "builtin", "nohup", "nice", "ionice", "time", "timeout", "stdbuf", "xargs",
    "setsid", "chroot", "chrt", "taskset", "flock", "unbuffer", "strace", "sudo", "doas", "sg", "runuser"};
// Programs whose arguments are shell code.
constexpr std::array<std::string_view, 12> RUNS_CODE = {"sh", "bash", "dash", "zsh", "ksh", "mksh",
                                                        "ash", "busybox", "su", "eval", "ssh", "script"};
// Shells, which run code from a file or their input without -c.
constexpr std::array<std::string_view, 7> SHELLS = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash"};
// Reserved words after which a command word follows.
constexpr std::array<std::string_view, 12> LEADS_COMMAND = {"if", "then", "else", "elif", "do", "while", "until", "!", "{", "}", "time", "coproc"};

bool among(std::string_view word, const auto& list) { return std::find(list.begin(), list.end(), word) != list.end(); }

std::string_view base_name(std::string_view word) {
    const auto slash = word.find_last_of('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

const Program* paging_program(std::string_view word) {
    const auto name = base_name(word);
    const auto it = std::find_if(PAGING_PROGRAMS.begin(), PAGING_PROGRAMS.end(), [&](const Program& p) { return p.name == name; });
    return it == PAGING_PROGRAMS.end() ? nullptr : &*it;
}

// python3 -m pydoc, python3.11 -m pydoc.
bool is_python(std::string_view word) { return base_name(word).starts_with("python"); }

// The pagers that a pager setting names: its first word's program.
PagerUse named_pager(std::string_view value) {
    const auto start = value.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    value = value.substr(start, value.find_first_of(" \t", start) - start);
    if (base_name(value) == "cat") return {};
    const Program* program = paging_program(value);
    return program && program->pagers.any() ? program->pagers : EITHER;
}

void add(PagerUse& use, PagerUse more) {
    use.less = use.less || more.less;
    use.more = use.more || more.more;
}

PagerUse pagers_of_line(std::string_view line, int depth);

// git pages unless told not to, for all but the commands that never do;
// -c core.pager=NAME names its pager.
PagerUse git_pagers(const SimpleCommand& words, std::size_t at) {
    PagerUse named{};
    for (std::size_t i = at + 1; i < words.size(); ++i) {
        const std::string& word = words[i].value;
        if (word == "--no-pager" || word == "-P") return {};
        if (word == "-p" || word == "--paginate") return EITHER;
        if (among(word, GIT_OPTIONS_WITH_VALUE)) {
            if (word == "-c" && i + 1 < words.size() && words[i + 1].value.starts_with("core.pager="))
                named = named_pager(std::string_view(words[i + 1].value).substr(11));
            ++i;
            continue;
        }
        if (word.starts_with("-")) continue;
        if (among(word, GIT_UNPAGED)) return {};
        break;
    }
    return named.any() ? named : EITHER;
}

// What the command that starts at words[at] runs.
PagerUse program_pagers(const SimpleCommand& words, std::size_t at, int depth) {
    const std::string_view name = base_name(words[at].value);
    if (name == "git") return git_pagers(words, at);
    if (const Program* program = paging_program(name)) {
        const bool no_pager = std::any_of(words.begin() + at, words.end(), [](const Word& w) { return w.value == "--no-pager"; });
        return no_pager ? PagerUse{} : program->pagers;
    }
    if (is_python(name)) {
        for (std::size_t i = at + 1; i + 1 < words.size(); ++i)
            if (words[i].value == "-m" && words[i + 1].value == "pydoc") return EITHER;
        return {};
    }
    // A shell given a file of code, or its standard input, runs code that
    // the line does not show (quorvrun's script mode among them).
    const bool shell_reads_file = among(name, SHELLS) && std::none_of(words.begin() + at + 1, words.end(), [](const Word& w) {
                                      return w.value.starts_with('-') && !w.value.starts_with("--") && w.value.find('c') != std::string::npos;
                                  });
    if (shell_reads_file || name == "source" || name == ".") return EITHER;
    if (among(name, RUNS_CODE)) {
        if (depth >= DEPTH_LIMIT) return EITHER;
        PagerUse use;
        for (std::size_t i = at + 1; i < words.size(); ++i) add(use, pagers_of_line(words[i].value, depth + 1));
        return use;
    }
    if (among(name, RUNS_ARGUMENTS)) {
        // The first argument that names a program that matters runs it.
        for (std::size_t i = at + 1; i < words.size(); ++i) {
            const auto arg = base_name(words[i].value);
            if (paging_program(arg) || is_python(arg) || among(arg, RUNS_CODE) || among(arg, RUNS_ARGUMENTS))
                return program_pagers(words, i, depth);
        }
    }
    return {};
}

// A command word that an expansion builds ($PAGER, "$(command -v less)").
bool names_a_pager(std::string_view raw) {
    std::string lower(raw);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("pager") != std::string::npos || lower.find("less") != std::string::npos ||
           lower.find("more") != std::string::npos;
}

PagerUse command_pagers(const SimpleCommand& words, int depth) {
    PagerUse use;
    // Pager settings anywhere: FOO=x cmd, export PAGER=more, env PAGER=more.
    for (const Word& word : words) {
        const auto name = assigned_name(word.raw);
        if (!name.empty() && among(name, PAGER_VARIABLES))
            add(use, named_pager(std::string_view(word.value).substr(word.value.find('=') + 1)));
    }
    std::size_t at = 0;
    while (at < words.size() && ((words[at].value == words[at].raw && among(words[at].value, LEADS_COMMAND)) ||
                                 !assigned_name(words[at].raw).empty()))
        ++at;
    if (at == words.size()) return use;
    if (words[at].expansion && names_a_pager(words[at].raw)) return EITHER;
    add(use, program_pagers(words, at, depth));
    return use;
}

PagerUse pagers_of_line(std::string_view line, int depth) {
    PagerUse use;
    for (const auto& command : simple_commands(line)) add(use, command_pagers(command, depth));
    return use;
}

}  // namespace

PagerUse pagers_run_by(std::string_view command) { return pagers_of_line(command, 0); }

bool runs_only_pagers(std::string_view command) {
    const auto commands = simple_commands(command);
    bool pager = false;
    for (const SimpleCommand& words : commands) {
        std::size_t at = 0;
        while (at < words.size() && !assigned_name(words[at].raw).empty()) ++at;
        if (at == words.size()) continue;
        const Word& word = words[at];
        if (word.expansion || word.value != word.raw) return false;
        if (word.value == "cd") continue;
        const Program* program = paging_program(word.value);
        // Pagers by their own names only: not a program that may page.
        if (!program || (program->pagers.less && program->pagers.more) || !program->pagers.any()) return false;
        pager = true;
    }
    return pager;
}

}  // namespace quorvane::remote_link
