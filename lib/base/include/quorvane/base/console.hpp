#pragma once

// One lock for every line the programs write to their standard streams, so
// that lines written by several threads (fleet workers, the library code they
// call) never mix inside a line.

#include <cstdio>
#include <string_view>

namespace quorvane {

// Writes text in one piece under the process-wide console lock and flushes.
// False when the write or the flush failed (the stream's error flag is cleared).
bool write_console(std::FILE* stream, std::string_view text);

}  // namespace quorvane
