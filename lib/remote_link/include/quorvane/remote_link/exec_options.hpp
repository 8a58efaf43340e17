#pragma once

// How one command is asked for: the same options from the daemon's exec
// request down to the session that runs it.

#include <cmath>
#include <functional>
#include <optional>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/secret_string.hpp"
#include "quorvane/protocol/exec_mode.hpp"

namespace quorvane::remote_link {

using protocol::ExecMode;

// execute's arguments after the command, named at the call.
struct ExecuteOptions {
    ExecMode mode = ExecMode::realtime;
    std::optional<double> timeout;              // seconds for the whole command; none: no limit
    std::optional<SecretString> sudo_password;  // none: the session's
    std::function<bool()> abandoned;            // see RemoteLink::execute
};

// A time-out argument as commands take it: whole seconds, a fraction cut
// toward zero; negative, infinite or NaN values are refused (InvalidArgument).
inline std::optional<long long> whole_seconds(std::optional<double> timeout) {
    if (!timeout) return std::nullopt;
    if (!std::isfinite(*timeout) || *timeout < 0)
        throw InvalidArgument("timeout must be a non-negative number of seconds");
    return static_cast<long long>(std::trunc(*timeout));
}

}  // namespace quorvane::remote_link
