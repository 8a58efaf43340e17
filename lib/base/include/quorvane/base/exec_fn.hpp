#pragma once

// The callable that runs one shell command on a named server and returns what
// it left: the shape that remote operations (containers, host services, OS
// detection) are given, so that they never talk to the daemon themselves and
// tests can hand in a fake. With it, the pieces those operations share.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/base/json.hpp"

namespace quorvane {

struct ExecOutcome {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// (command line, server profile name, client identifier) -> outcome.
using ExecFn = std::function<ExecOutcome(const std::string& cmd, const std::string& server, const std::string& cid)>;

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
