// The locked writer of the client programs.

#include "quorvane/client/output.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "quorvane/base/console.hpp"
#include "quorvane/base/escape.hpp"
#include "quorvane/base/exit.hpp"

namespace quorvane::client {

std::string shown(std::string_view text) { return escape_control(text, Backslash::kept); }

std::string shown_lines(std::string_view text) { return escape_control_by_line(text, "  ", Backslash::kept); }

namespace {

// Ends the program for a write to stream that failed with err. done, when
// given, is said after the failure (what the lost output was to report).
[[noreturn]] void end_unwritten(int err, std::FILE* stream, std::string_view done) {
    const int status = err == EPIPE ? CLOSED_OUTPUT_STATUS : UNWRITTEN_OUTPUT_STATUS;
    // A reader that went away needs no word: it wants no more.
    if (err == EPIPE && done.empty()) throw ProcessExit{status};
    std::string line = "Error: cannot write ";
    line += stream == stdout ? "standard output" : "standard error";
    line += ": ";
    line += std::strerror(err);
    line += done.empty() ? "." : "; ";
    line += done;
    line += '\n';
    // Standard error itself may be what failed: then the status says it alone.
    (void)write_console(stderr, line);
    throw ProcessExit{status};
}

}  // namespace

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
    // quorvadm's output waits in the C buffer until flushed; the other
    // programs' writes are flushed already.
    std::fflush(stdout);
    write_line(line, stderr);
}

void fail(std::string_view line, int status) {
    warn(line);
    throw ProcessExit{status};
}

}  // namespace quorvane::client
