// sudo's options in a command line, read as sudo reads them.

#include "terminal/sudo_options.hpp"

#include <array>

namespace quorvane::remote_link {

namespace {

// sudo's long options (getopt_long takes any unambiguous beginning of one),
// and whether each takes an argument.
struct LongOption {
    std::string_view name;
    bool argument;
};
// true means that the argument may be the next word. preserve-env is false because its list comes
// only attached, as in --preserve-env=HOME, so the word after it is not skipped.
constexpr std::array<LongOption, 30> LONG_OPTIONS = {{
    {"askpass", false},        {"auth-type", true},     {"background", false},      {"bell", false},
    {"chdir", true},           {"chroot", true},        {"close-from", true},       {"command-timeout", true},
    {"edit", false},           {"group", true},         {"help", false},            {"host", true},
    {"list", false},           {"login", false},        {"login-class", true},      {"non-interactive", false},
    {"other-user", true},      {"preserve-env", false}, {"preserve-groups", false}, {"prompt", true},
    {"remove-timestamp", false}, {"reset-timestamp", false}, {"role", true},        {"set-home", false},
    {"shell", false},          {"stdin", false},        {"type", true},             {"user", true},
    {"validate", false},       {"version", false},
}};

// An exact name wins over longer ones that begin with it: "login" is found although "login-class"
// exists. "pro" gives prompt, while "preserve" fits two options and gives null.
const LongOption* long_option(std::string_view name) {
    const LongOption* found = nullptr;
    for (const auto& option : LONG_OPTIONS) {
        if (option.name == name) return &option;
        if (option.name.starts_with(name)) {
            if (found) return nullptr;  // ambiguous: sudo refuses it
            found = &option;
        }
    }
    return found;
}

}  // namespace

SudoOptions read_sudo_options(std::string_view command, const ShellToken& sudo) {
    SudoOptions read;
    // With no options at all this stays the end, and it is also where the first option's span
    // begins.
    read.options_end = sudo.end;
    ShellLexer lexer(command, sudo.end);
    std::size_t words = 0;
    bool only_forget = true;
    for (;;) {
        ShellToken word = lexer.next();
        // A lone "-" and "--" end the options too. The word that ends them goes to stop and is not
        // counted in options_end.
        if (word.kind != ShellToken::Kind::word || word.value == "--" || word.value.size() < 2 || word.value[0] != '-') {
            read.stop = std::move(word);
            break;
        }
        ++words;
        read.expanded = read.expanded || word.expansion;
        // Only the first word can keep this true: "-k -n" fails on the count, "-kn" on the text.
        only_forget = only_forget && words == 1 && (word.value == "-k" || word.value == "-K");
        const std::size_t span_begin = read.options_end;  // the blank before the word
        read.options_end = word.end;
        bool takes_next = false;
        bool prompt_word = false;
        // 0 can mean "none", as a p inside a cluster stands at 2 or later; at 1 it is a
        // prompt_word.
        std::size_t cluster_p = 0;  // where p stands inside a cluster
        if (word.value[1] == '-') {
            const auto eq = word.value.find('=');
            // For "--prompt=X" eq is 8, so 6 characters from 2 give "prompt". Without "=", npos
            // takes the rest of the word.
            const std::string_view name = std::string_view(word.value).substr(2, eq == std::string::npos ? eq : eq - 2);
            const LongOption* option = long_option(name);
            // An unknown or ambiguous option is passed over as one word, with no argument taken
            // after it.
            if (!option) continue;
            prompt_word = option->name == "prompt";
            read.own_prompt = read.own_prompt || prompt_word;
            read.own_askpass = read.own_askpass || option->name == "askpass";
            read.own_stdin = read.own_stdin || option->name == "stdin";
            takes_next = option->argument && eq == std::string::npos;
        } else {
            for (std::size_t i = 1; i < word.value.size(); ++i) {
                const char c = word.value[i];
                if (c == 'p') {
                    read.own_prompt = true;
                    prompt_word = i == 1;
                    read.prompt_in_cluster = read.prompt_in_cluster || i != 1;
                    if (i != 1) cluster_p = i;
                }
                read.own_askpass = read.own_askpass || c == 'A';
                read.own_stdin = read.own_stdin || c == 'S';
                if (c == 'h') break;  // its host, if any, is attached
                // The rest of the word is this option's value, so its letters must not be read as
                // options. If nothing is left, as in "-u", the value is the next word.
                if (SUDO_OPTIONS_WITH_VALUE.find(c) != std::string_view::npos) {
                    takes_next = i + 1 == word.value.size();
                    break;
                }
            }
        }
        if (takes_next) {
            const ShellToken argument = lexer.next();
            // An operator or the end stands where the argument was due: the options end there, and
            // no prompt span or edit is recorded.
            if (argument.kind != ShellToken::Kind::word) {
                read.stop = argument;
                break;
            }
            read.options_end = argument.end;
        }
        if (prompt_word) {
            // In "sudo -p X id" the span is [4, 9), from the blank before -p to the end of X;
            // taking it out leaves "sudo id".
            read.prompt_spans.emplace_back(span_begin, read.options_end);
            read.prompt_edits.push_back({span_begin, read.options_end, {}});
        } else if (cluster_p != 0) {
            // -Sp TEXT or -SpTEXT: the cluster stays as -S. Only a plain
            // word shows its letters where they stand.
            if (word.quoted || word.expansion || command.substr(word.begin, word.end - word.begin) != word.value)
                read.prompt_fixed = true;
            else
                read.prompt_edits.push_back({word.begin, read.options_end, word.value.substr(0, cluster_p)});
        }
    }
    // The count is needed because only_forget is still true when there were no options. "sudo -k"
    // qualifies, "sudo -k id" does not, as id still runs.
    read.only_forgets = only_forget && words == 1 && read.stop.kind != ShellToken::Kind::word;
    return read;
}

}  // namespace quorvane::remote_link
