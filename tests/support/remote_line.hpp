#pragma once

// Reads back the sh script of a line that remote_sh_line made, so that a
// test can say which script a command sent carries without running a shell.

#include <string>
#include <string_view>

namespace quorvane::testing {

// What runs sh ("exec", "sudo", "") and the script it is given; lead holds
// "(not a line of ours)" for any other text.
struct RemoteLine {
    std::string lead;
    std::string script;
};

inline RemoteLine read_remote_line(std::string_view line) {
    constexpr std::string_view RUNNER = "/bin/sh -c 'q=$(IFS=;printf \"$*\");set --;eval \"$q\"' sh";
    RemoteLine read;
    const auto runner = line.find(RUNNER);
    if (runner == std::string_view::npos || (runner != 0 && line[runner - 1] != ' ')) {
        read.lead = "(not a line of ours)";
        return read;
    }
    read.lead = std::string(line.substr(0, runner == 0 ? 0 : runner - 1));
    std::string_view words = line.substr(runner + RUNNER.size());
    // Single-quoted words, each after one blank; inside, bytes and \ooo.
    while (!words.empty()) {
        if (words.size() < 3 || words[0] != ' ' || words[1] != '\'') {
            read.lead = "(not a line of ours)";
            return read;
        }
        const auto close = words.find('\'', 2);
        if (close == std::string_view::npos) {
            read.lead = "(not a line of ours)";
            return read;
        }
        const std::string_view word = words.substr(2, close - 2);
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (word[i] == '\\' && i + 3 < word.size()) {
                read.script += static_cast<char>(((word[i + 1] - '0') << 6) | ((word[i + 2] - '0') << 3) |
                                                 (word[i + 3] - '0'));
                i += 3;
            } else {
                read.script += word[i];
            }
        }
        words.remove_prefix(close + 1);
    }
    return read;
}

// The script alone, or the line itself when it is not one of ours.
inline std::string script_of(std::string_view line) {
    RemoteLine read = read_remote_line(line);
    return read.lead == "(not a line of ours)" ? std::string(line) : read.script;
}

}  // namespace quorvane::testing
