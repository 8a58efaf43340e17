// The locked writer of the client programs.

#include "quorvane/client/output.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "quorvane/base/console.hpp"
#include "quorvane/base/escape.hpp"
#include "quorvane/base/exit.hpp"

namespace quorvane::client {

// Sends what the programs print through write_console, whose nonzero result goes to end_unwritten.
// write_line, warn and fail build on one another down to write_out. The writers send bytes
// unchanged, so text from outside must pass through shown or shown_lines first.
std::string shown(std::string_view text) { return escape_control(text, Backslash::kept); }

std::string shown_lines(std::string_view text) { return escape_control_by_line(text, "  ", Backslash::kept); }

void write_out(std::string_view data, std::FILE* stream) {
    if (const int err = write_console(stream, data)) end_unwritten(err, stream, {});
}

void write_report(std::string_view data, std::string_view done) {
    if (const int err = write_console(stdout, data)) end_unwritten(err, stdout, done);
}

void write_line(std::string_view text, std::FILE* stream) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    write_out(line, stream);
}

void warn(std::string_view line) {
    // Whatever a library left in the C buffer of standard output goes first.
    std::fflush(stdout);
    write_line(line, stderr);
}

void fail(std::string_view line, int status) {
    warn(line);
    // The message has to be out before the throw, since guarded_main returns the code of a
    // ProcessExit without printing anything.
    throw ProcessExit{status};
}

}  // namespace quorvane::client
