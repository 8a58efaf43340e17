#pragma once

// quorvadm's one way to end a command with a message: every handler that must
// stop prints through here, so the "Error: ..." lines stay alike. The writer is
// the one of all three programs.
//
// Its standard output goes through C stdio, not the C++ streams, whose set-up
// before main would cost every start. Unlike client::write_out, a failed
// write is left on the stream: main_entry reports it once at the end.

#include <cstdio>
#include <string_view>

#include "quorvane/base/exit.hpp"
#include "quorvane/client/output.hpp"

namespace quorvane::quorvadm {

using client::fail;
using client::warn;

// text as it is, into stdout's buffer; it leaves with a later flush.
inline void print(std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
}

// text as it is, flushed at once: it is out before any later message on
// standard error and before a child's own output.
inline void print_now(std::string_view text) {
    print(text);
    std::fflush(stdout);
}

// text and a line feed, flushed at once.
inline void print_line(std::string_view text) {
    print(text);
    print_now("\n");
}

}  // namespace quorvane::quorvadm
