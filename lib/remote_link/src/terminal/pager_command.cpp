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

#include "quorvane/base/shell.hpp"
#include "terminal/shell_words.hpp"

namespace quorvane::remote_link {

namespace {

constexpr PagerUse EITHER{true, true};

// A word as the line shows it: its substitutions left out, as what runs in
// them writes to no terminal.
const std::string& shown(const CommandWord& word) { return word.token.without_substitutions; }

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

// Shells, which run code from a file or their input without -c.
constexpr std::array<std::string_view, 7> SHELLS = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash"};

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
PagerUse git_pagers(const SimpleCommand& command, std::size_t at) {
    const auto& words = command.words;
    PagerUse named{};
    for (std::size_t i = at + 1; i < words.size(); ++i) {
        const std::string& word = shown(words[i]);
        if (word == "--no-pager" || word == "-P") return {};
        if (word == "-p" || word == "--paginate") return EITHER;
        if (among(word, GIT_OPTIONS_WITH_VALUE)) {
            if (word == "-c" && i + 1 < words.size() && shown(words[i + 1]).starts_with("core.pager="))
                named = named_pager(std::string_view(shown(words[i + 1])).substr(11));
            ++i;
            continue;
        }
        if (word.starts_with("-")) continue;
        if (among(word, GIT_UNPAGED)) return {};
        break;
    }
    return named.any() ? named : EITHER;
}

// What the program that runs at last, at words[at], runs.
PagerUse program_pagers(const SimpleCommand& command, std::size_t at) {
    const auto& words = command.words;
    const std::string_view name = base_name(shown(words[at]));
    if (name == "git") return git_pagers(command, at);
    if (const Program* program = paging_program(name)) {
        // --no-pager stops the programs that may page; a pager by its own
        // name has no such option (less says so, then pages all the same).
        const bool pager_itself = program->pagers.less != program->pagers.more;
        const bool no_pager = !pager_itself && std::any_of(words.begin() + at, words.end(), [](const CommandWord& w) {
            return shown(w) == "--no-pager";
        });
        return no_pager ? PagerUse{} : program->pagers;
    }
    if (is_python(name)) {
        for (std::size_t i = at + 1; i + 1 < words.size(); ++i)
            if (shown(words[i]) == "-m" && shown(words[i + 1]) == "pydoc") return EITHER;
        return {};
    }
    if (name == "source" || name == ".") return EITHER;  // code the line does not show
    return {};
}

// What a runner of code at words[at] runs: the code given to it, and a
// shell given a file of code, or its standard input, runs code that the
// line does not show (quorvrun's script mode among them).
PagerUse code_pagers(const SimpleCommand& command, std::size_t at, const std::vector<std::size_t>& code, int depth) {
    const auto& words = command.words;
    const bool reads_file = among(base_name(shown(words[at])), SHELLS) &&
                            std::none_of(words.begin() + at + 1, words.end(), [](const CommandWord& w) {
                                const std::string& v = shown(w);
                                return v.starts_with('-') && !v.starts_with("--") && v.find('c') != std::string::npos;
                            });
    if (reads_file || depth >= CODE_DEPTH_LIMIT) return EITHER;
    PagerUse use;
    for (const std::size_t i : code) add(use, pagers_of_line(shown(words[i]), depth + 1));
    return use;
}

// A command word that an expansion builds ($PAGER, "$(command -v less)").
bool names_a_pager(std::string_view raw) {
    std::string lower(raw);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("pager") != std::string::npos || lower.find("less") != std::string::npos ||
           lower.find("more") != std::string::npos;
}

PagerUse command_pagers(const SimpleCommand& command, int depth) {
    PagerUse use;
    // Pager settings anywhere: FOO=x cmd, export PAGER=more, env PAGER=more.
    for (const CommandWord& word : command.words) {
        const auto name = assigned_name(word.raw);
        if (!name.empty() && among(name, PAGER_VARIABLES))
            add(use, named_pager(std::string_view(shown(word)).substr(shown(word).find('=') + 1)));
    }
    const CommandReading reading = read_command(command);
    for (const CommandStep& step : reading.steps)
        if (command.words[step.at].token.expansion && names_a_pager(command.words[step.at].raw)) return EITHER;
    if (reading.steps.empty()) return use;
    const CommandStep& last = reading.steps.back();
    if (last.runner) {
        if (last.runner->runs == CommandRunner::Runs::code) add(use, code_pagers(command, last.at, reading.code, depth));
        return use;
    }
    const PagerUse found = program_pagers(command, last.at);
    add(use, found);
    // A runner may take its options otherwise than its row says (a long
    // option's value as the next word): then the first later word that
    // names a program that matters runs it.
    if (found.any() || reading.steps.size() < 2) return use;
    const CommandStep& runner = reading.steps[reading.steps.size() - 2];
    if (runner.runner->runs != CommandRunner::Runs::command) return use;
    const auto& words = command.words;
    for (std::size_t i = runner.at + 1; i < words.size(); ++i) {
        const auto name = base_name(shown(words[i]));
        if (paging_program(name) || is_python(name)) {
            add(use, program_pagers(command, i));
            break;
        }
        if (const CommandRunner* row = command_runner(name); row && row->runs == CommandRunner::Runs::code) {
            std::vector<std::size_t> code;
            for (std::size_t j = i + 1; j < words.size(); ++j) code.push_back(j);
            add(use, code_pagers(command, i, code, depth));
            break;
        }
    }
    return use;
}

PagerUse pagers_of_line(std::string_view line, int depth) {
    PagerUse use;
    for (const auto& command : simple_commands(line)) add(use, command_pagers(command, depth));
    return use;
}

}  // namespace

PagerUse pagers_run_by(std::string_view command) {
    // A line of ours runs its script with sh, and nothing else: the script
    // says which pagers it runs.
    if (const auto ours = read_remote_sh_line(command)) return pagers_of_line(ours->script, 1);
    return pagers_of_line(command, 0);
}

namespace {

// Each program of the command written as it is read, the last one run
// directly: its name, else none.
const std::string* plain_program(const SimpleCommand& words, const CommandReading& reading) {
    const CommandStep& last = reading.steps.back();
    if (last.runner || !last.direct) return nullptr;
    for (const CommandStep& step : reading.steps)
        if (!words.words[step.at].plain() || words.words[step.at].raw != words.words[step.at].token.value) return nullptr;
    return &words.words[last.at].token.value;
}

}  // namespace

bool runs_only_pagers(std::string_view command) {
    bool pager = false;
    for (const SimpleCommand& words : simple_commands(command)) {
        const CommandReading reading = read_command(words);
        if (reading.steps.empty()) continue;
        const std::string* program_name = plain_program(words, reading);
        if (!program_name) return false;
        const std::string& name = *program_name;
        if (name == "cd") continue;
        const Program* program = paging_program(name);
        // Pagers by their own names only: not a program that may page.
        if (!program || (program->pagers.less && program->pagers.more) || !program->pagers.any()) return false;
        pager = true;
    }
    return pager;
}

bool pager_ends_line(std::string_view command) {
    bool pages = false;
    for (const SimpleCommand& words : simple_commands(command)) {
        const CommandReading reading = read_command(words);
        if (reading.steps.empty()) continue;
        const std::string* name = plain_program(words, reading);
        if (pages || !name) return false;
        if (*name == "cd") continue;
        // A program that pages its own output: not a pager by name, nor
        // code the line does not show (source).
        const Program* program = paging_program(*name);
        const bool own_output = program ? program->pagers == EITHER && program->name != "pager" &&
                                              program->name != "sensible-pager"
                                        : is_python(*name);
        if (!own_output || !program_pagers(words, reading.steps.back().at).any()) return false;
        pages = true;
    }
    return pages;
}

}  // namespace quorvane::remote_link
