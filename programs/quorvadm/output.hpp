#pragma once

// quorvadm's one way to end a command with a message: every handler that must
// stop prints through here, so the "Error: ..." lines stay alike.

#include <iostream>
#include <string_view>

#include "quorvane/base/exit.hpp"

namespace quorvane::quorvadm {

// Writes `line` and a newline to standard error, then ends with `status`.
[[noreturn]] inline void fail(std::string_view line, int status = 1) {
    std::cout.flush();
    std::cerr << line << std::endl;
    throw ProcessExit{status};
}

}  // namespace quorvane::quorvadm
