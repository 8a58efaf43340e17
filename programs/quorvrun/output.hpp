#pragma once

// quorvrun's one way to end with a message: every "Error: ..." exit goes
// through fail(), written whole under the program's output lock.

#include <string_view>

#include "quorvane/base/exit.hpp"
#include "quorvane/client/output.hpp"

namespace quorvane::quorvrun {

using client::write_line;
using client::write_out;

// Writes line and a line feed to standard error, then ends with status.
[[noreturn]] inline void fail(std::string_view line, int status) {
    write_line(line, stderr);
    throw ProcessExit{status};
}

}  // namespace quorvane::quorvrun
