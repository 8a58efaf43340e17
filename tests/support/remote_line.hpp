#pragma once

// Reads back the sh script of a line that remote_sh_line made, so that a
// test can say which script a command sent carries without running a shell.

#include <string>
#include <string_view>
#include <utility>

#include "quorvane/base/shell.hpp"

namespace quorvane::testing {

// What runs sh ("exec", "sudo", "") and the script it is given; lead holds
// "(not a line of ours)" for any other text.
struct RemoteLine {
    std::string lead;
    std::string script;
};

inline RemoteLine read_remote_line(std::string_view line) {
    auto read = read_remote_sh_line(line);
    if (!read) return {"(not a line of ours)", ""};
    return {std::move(read->lead), std::move(read->script)};
}

// The script alone, or the line itself when it is not one of ours.
inline std::string script_of(std::string_view line) {
    RemoteLine read = read_remote_line(line);
    return read.lead == "(not a line of ours)" ? std::string(line) : read.script;
}

}  // namespace quorvane::testing
