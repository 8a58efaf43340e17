#pragma once

// One lock for every line the programs write to their standard streams, so
// that lines written by several threads (fleet workers, the library code they
// call) never mix inside a line.

#include <cstdio>
#include <string_view>

namespace quorvane {

// Writes text in one piece under the process-wide console lock, after what
// the stream's buffer held. 0 once all is written, else the errno of the
// failure (EPIPE: the reader went away); a full pipe is waited for.
int write_console(std::FILE* stream, std::string_view text);

}  // namespace quorvane
