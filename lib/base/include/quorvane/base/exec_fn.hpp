#pragma once

// The callable that runs one shell command on a named server and returns what
// it left: the shape that remote operations (containers, host services, OS
// detection) are given, so that they never talk to the daemon themselves and
// tests can hand in a fake. With it, the one collector of a command's output
// and the pieces those operations share.

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/base/generator.hpp"
#include "quorvane/base/json.hpp"

namespace quorvane {

struct ExecOutcome {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// (command line, server profile name, client identifier) -> outcome.
using ExecFn = std::function<ExecOutcome(const std::string& cmd, const std::string& server, const std::string& cid)>;

// An exit code that no command returns: what the daemon sends for a command
// that ended without an exit status. An exit_code that is not an integer
// stands for the same, since it says nothing about the command; a real status
// in its place (1 means "not found" to some callers) would be a lie.
inline constexpr int UNKNOWN_EXIT_CODE = -1;

// The exit_code of a final "done" or "result" event: absent when it is
// missing or null, UNKNOWN_EXIT_CODE when it is not an integer.
int exec_exit_code(const Json& event, int absent = 0);

// One command's output gathered from its events, as every exec path gives
// them: "output" pieces ({"stream", "data"}; a stream other than "stderr" is
// standard output), then one final "done" or "result" with the exit code,
// whose "stdout" and "stderr" (a result's whole output) come last. Other
// kinds are passed over, and so is what comes after the final event; a text
// that is not a string is none.
class OutputCollector {
public:
    struct Options {
        // The most the output pieces may take as one-line, ASCII-escaped JSON
        // text, the form a collected result travels in.
        std::size_t limit = std::numeric_limits<std::size_t>::max();
        // The exit code of a final event that carries none (or null); one
        // that is not an integer gives -1.
        int missing_exit_code = -1;
    };
    enum class Took { other, output, end, too_large };

    OutputCollector() : OutputCollector(Options{}) {}
    explicit OutputCollector(Options options) : options_(options) {}

    // Takes one event and says what it was. A piece that would pass the
    // limit is not added.
    Took add(const Json& event);
    bool ended() const { return ended_; }
    // What was gathered; the exit code is -1 until the final event.
    ExecOutcome& outcome() { return outcome_; }

private:
    Options options_;
    ExecOutcome outcome_{.exit_code = -1};
    std::size_t size_ = 0;
    bool ended_ = false;
};

// Every event of a command, its output gathered (no limit; -1 for an exit
// code the final event lacks, and when there is none).
ExecOutcome collect_outcome(Generator<Json> events);

// What a remote operation reports: success, and its fields in the order they
// are shown.
struct OperationResult {
    bool success = false;
    Json fields = Json::object();

    const Json& to_dict() const { return fields; }
};

// The JSON objects in a command's output, one per line: a line holding a
// JSON array gives its objects; lines that are not JSON (banners, warnings,
// a sudo prompt's echo) are skipped.
std::vector<Json> json_records(std::string_view output);

// A command under sudo whose password prompt the session answered: its
// output without the prompt's echo at the start (the lines "[sudo] ...:",
// sudo's own prompt in any language, and "Password:").
ExecOutcome without_sudo_echo(ExecOutcome outcome);

// Runs a command through exec; under sudo (the command carries it already)
// the echo of the answered password prompt is no part of what it printed.
ExecOutcome run_remote(const ExecFn& exec, bool sudo, const std::string& command, const std::string& server,
                       const std::string& cid);

// The text that best says why a command failed: its trimmed standard error,
// else its trimmed standard output, else its exit code.
std::string failure_text(const ExecOutcome& outcome);

// Building a result: the fields start with success false, the action and the
// server; an operation adds its own, then ends in one of three ways.
namespace operation {
Json start_fields(std::string_view action, const std::string& server);
// Refused before or after running, for this reason.
OperationResult refused(Json fields, std::string error);
// The command failed: its exit code and failure_text.
OperationResult failed(Json fields, const ExecOutcome& outcome);
OperationResult succeeded(Json fields);
// The JSON objects of the output (json_records) as one array.
Json records_of(const ExecOutcome& outcome);
// Trimmed standard output, then trimmed standard error on a line of its own.
std::string combined_output(const ExecOutcome& outcome);
}  // namespace operation

// "sudo " before the command when asked for, so that the session sees and
// answers the password prompt.
inline std::string with_sudo(bool sudo, const std::string& command) { return sudo ? "sudo " + command : command; }

}  // namespace quorvane
