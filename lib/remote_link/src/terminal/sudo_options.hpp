#pragma once

// What the options of one sudo in a command line say, as sudo reads them.
// quorvrun's script mode reads them too: this and the shell's words
// (shell_words.hpp) depend on nothing else.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/shell_words.hpp"

namespace quorvane::remote_link {

// What the options of one sudo say, read from just after its word up to
// the first word that is not an option (or "--", or an operator).
struct SudoOptions {
    bool own_prompt = false;   // -p, --prompt
    bool own_askpass = false;  // -A, --askpass
    bool own_stdin = false;    // -S, --stdin
    // Where the command's own -p stands (the option with its text, from the
    // blank before it), when it stands alone; a -p inside a cluster of
    // options (-kp TEXT) is in no span.
    std::vector<std::pair<std::size_t, std::size_t>> prompt_spans;
    bool prompt_in_cluster = false;
    // Every -p of the command's own as text to put in place of
    // command[begin, end): none for one that stands alone, the cluster
    // without its p (and the prompt after it) for one inside a cluster.
    struct Edit {
        std::size_t begin;
        std::size_t end;
        std::string with;
    };
    std::vector<Edit> prompt_edits;
    bool prompt_fixed = false;  // a -p inside a cluster that is quoted: it cannot be taken out
    bool only_forgets = false;  // -k or -K alone, and the simple command ends there
    bool expanded = false;      // an option word holds an expansion: what it gives is not known here
    std::size_t options_end = 0;  // just after the last option word (or after sudo's word)
    ShellToken stop;              // where the options ended
};
SudoOptions read_sudo_options(std::string_view command, const ShellToken& sudo);

}  // namespace quorvane::remote_link
