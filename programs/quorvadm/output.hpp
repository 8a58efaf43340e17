#pragma once

// quorvadm's one way to end a command with a message: every handler that must
// stop prints through here, so the "Error: ..." lines stay alike. The writer is
// the one of all three programs.
//
// Its standard output goes out whole through client::write_out, as the other
// programs' does: a non-blocking pipe is waited for, a reader gone ends the
// program with 141, any other failure with 74 and a line on standard error.

#include <string_view>

#include "quorvane/base/exit.hpp"
#include "quorvane/client/output.hpp"

namespace quorvane::quorvadm {

using client::fail;
using client::warn;

// text as it is, written at once: it is out before any later message on
// standard error and before a child's own output.
inline void print(std::string_view text) {
    if (!text.empty()) client::write_out(text);
}

// The same; kept apart where a caller wants it said that the text must be out now.
inline void print_now(std::string_view text) { print(text); }

// text and a line feed, as one write.
inline void print_line(std::string_view text) { client::write_line(text, stdout); }

}  // namespace quorvane::quorvadm
