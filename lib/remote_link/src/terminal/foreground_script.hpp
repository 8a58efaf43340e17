#pragma once

// The shell script of the terminal question's line, as it stands in
// src/terminal/scripts/foreground_line.sh (embedded by the build).

#include <string_view>

namespace quorvane::remote_link::scripts {

// Run by sh on a channel without a terminal (foreground_pager.hpp).
extern const std::string_view FOREGROUND_LINE;

}  // namespace quorvane::remote_link::scripts
