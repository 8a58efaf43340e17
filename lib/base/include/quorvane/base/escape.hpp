#pragma once

// Showing outside text on a terminal.

#include <string>
#include <string_view>

namespace quorvane {

// How escape_control shows a backslash of the text.
enum class Backslash {
    doubled,  // "\\": every escape on the line reads back to exactly one text
    kept,     // "\": a name or message reads as written (DOMAIN\user)
};

// A text from outside (a server, a file, a backup) made safe for one terminal
// line: control characters (C0, DEL, C1) written as \n, \r, \t, \xNN or
// \uNNNN, the bidirectional embeddings, overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069) as \uNNNN, invalid UTF-8 as U+FFFD. Nothing of it
// can move the cursor, set the title, start a new line or turn the order of
// the rest of the line around. JSON output never goes through here: it has
// its own escapes.
std::string escape_control(std::string_view text, Backslash backslash = Backslash::doubled);

// The same for a message of several lines (a host-key warning): each line
// escaped as above, and each line feed kept as a line end followed by indent,
// so that the later lines stand under the first one and none of them can pass
// for a line of its own (a report's "[web] exit_code=0").
std::string escape_control_by_line(std::string_view text, std::string_view indent,
                                   Backslash backslash = Backslash::doubled);

}  // namespace quorvane
