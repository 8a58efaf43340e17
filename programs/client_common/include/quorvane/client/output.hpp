#pragma once

// The one writer of the client programs. Every chunk and line goes out whole
// under the process-wide console lock (quorvane/base/console.hpp, which the
// libraries' own lines take too) and is flushed at once, so output of several
// threads never mixes inside a line and stays in the order it was written.

#include <cstdio>
#include <string>
#include <string_view>

#include "quorvane/base/console.hpp"

namespace quorvane::client {

// 141 for a reader gone, 74 for any other failed write (quorvane/base/console.hpp).
using quorvane::CLOSED_OUTPUT_STATUS;
using quorvane::UNWRITTEN_OUTPUT_STATUS;

// A name or message from outside (the daemon, a server, a stored profile) as
// one line shows it: control and bidirectional characters escaped, a
// backslash kept, so that DOMAIN\user and a message read as written.
std::string shown(std::string_view text);

// A message of the daemon as its lines show it: escaped as shown does, but a
// line feed stays a line end (a changed host key's warning), the later
// lines indented by two blanks under the first.
std::string shown_lines(std::string_view text);

// Writes data unchanged and whole (a full pipe is waited for). A stream
// whose reader went away ends the program quietly
// (ProcessExit{CLOSED_OUTPUT_STATUS}); any other failure ends it with a line
// on standard error that names it (ProcessExit{UNWRITTEN_OUTPUT_STATUS}).
// Either way the daemon connection closes on the way out, which stops what
// the daemon runs for the call. stream is stdout or stderr.
void write_out(std::string_view data, std::FILE* stream = stdout);

// The report of work that is done (a file that landed and was verified) on
// standard output, as write_out; when it cannot be written, standard error
// says so and then done, the work's own words, whatever the failure.
void write_report(std::string_view data, std::string_view done);

// text and one line feed, as one write.
void write_line(std::string_view text, std::FILE* stream = stderr);

// The programs' own messages. Each is line and a line feed on standard error,
// written after whatever standard output still holds, so that a message keeps
// its place among the lines printed before it.

// A message, and the program goes on.
void warn(std::string_view line);

// A message that ends the program with status (ProcessExit).
[[noreturn]] void fail(std::string_view line, int status = 1);

}  // namespace quorvane::client
