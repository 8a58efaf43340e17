#pragma once

// Command lines as a program's manual shows them, read into the words a shell
// would hand the program: for tests that run every such line through the
// program's grammar.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

// The words of line as a shell splits them: blanks apart, double quotes taken
// off; none when a quote is left open.
inline std::optional<std::vector<std::string>> shell_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, in_word = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (c == ' ' && !quoted) {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quoted) return std::nullopt;
    if (in_word) words.push_back(word);
    return words;
}

// A synopsis ("prog --a NAME [--b N] CMD [--c]") with every optional part in
// (its brackets taken off) or every optional part out.
inline std::string synopsis_with_options(std::string_view line, bool with) {
    std::string out;
    int depth = 0;
    for (const char c : line) {
        if (c == '[') {
            ++depth;
        } else if (c == ']') {
            --depth;
        } else if (with || depth == 0) {
            out += c;
        }
    }
    return out;
}

}  // namespace quorvane::testing
