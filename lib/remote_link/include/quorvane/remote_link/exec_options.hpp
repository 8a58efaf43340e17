#pragma once

// How one command is asked for: the same options from the daemon's exec
// request down to the session that runs it.

#include <functional>
#include <optional>

#include "quorvane/base/secret_string.hpp"

namespace quorvane::remote_link {

enum class ExecMode {
    realtime,   // "output" events as they come, then "done"
    collected,  // one "result" with all the output
    stream,     // realtime, and it runs beside the other commands (a followed stream may last hours)
};

// execute's arguments after the command, named at the call.
struct ExecuteOptions {
    ExecMode mode = ExecMode::realtime;
    std::optional<double> timeout;              // seconds for the whole command; none: no limit
    std::optional<SecretString> sudo_password;  // none: the session's
    std::function<bool()> abandoned;            // see RemoteLink::execute
};

// A time-out argument as commands take it: whole seconds, a fraction cut
// toward zero; negative, infinite or NaN values are refused (InvalidArgument).
std::optional<long long> whole_seconds(std::optional<double> timeout);

}  // namespace quorvane::remote_link
