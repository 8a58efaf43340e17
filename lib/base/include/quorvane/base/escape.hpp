#pragma once

// Showing outside text on a terminal.

#include <string>
#include <string_view>

namespace quorvane {

// A text from outside (a server, a file, a backup) made safe for one terminal
// line: control characters (C0, DEL, C1) written as \n, \r, \t, \xNN or
// \uNNNN, a backslash doubled, invalid UTF-8 as U+FFFD. Nothing of it can move
// the cursor, set the title or start a new line. JSON output never goes
// through here: it has its own escapes.
std::string escape_control(std::string_view text);

}  // namespace quorvane
