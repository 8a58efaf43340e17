#pragma once

// One lock for every line the programs write to their standard streams, so
// that lines written by several threads (fleet workers, the library code they
// call) never mix inside a line.

#include <cstdio>
#include <string_view>

namespace quorvane {

// Makes sure descriptors 0, 1 and 2 are open before the program opens
// anything: one that was closed gets /dev/null in its place, so that no
// socket or file opened later takes its number and receives what was meant
// for the stream, and is remembered as closed. Call first thing in main.
void hold_standard_descriptors() noexcept;

// Whether standard descriptor fd (0, 1 or 2) was closed when the program
// started (hold_standard_descriptors).
bool standard_descriptor_closed(int fd) noexcept;

// The status a program ends with when its standard output has been closed
// under it (a reader such as `head` went away): what a shell reports for a
// program ended by SIGPIPE, without the signal.
inline constexpr int CLOSED_OUTPUT_STATUS = 141;

// The status a program ends with when a standard stream cannot be written
// for any other reason (a full disk, an I/O error, a closed descriptor):
// the conventional I/O-error status, which none of the programs' own
// statuses uses.
inline constexpr int UNWRITTEN_OUTPUT_STATUS = 74;

// Ends the program for a write to stream that failed with err
// (ProcessExit): quietly with CLOSED_OUTPUT_STATUS for a reader gone,
// else with UNWRITTEN_OUTPUT_STATUS and a line on standard error that names
// the failure, then done (what the lost output was to report) when given.
[[noreturn]] void end_unwritten(int err, std::FILE* stream, std::string_view done = {});

// Writes text in one piece under the process-wide console lock, after what
// the stream's buffer held. 0 once all is written, else the errno of the
// failure (EPIPE: the reader went away; EBADF: the stream was closed when
// the program started); a full pipe is waited for.
int write_console(std::FILE* stream, std::string_view text);

}  // namespace quorvane
