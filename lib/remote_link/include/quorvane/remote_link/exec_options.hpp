#pragma once

// How one command is asked for: the same options from the daemon's exec
// request down to the session that runs it.

#include <functional>
#include <optional>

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

}  // namespace quorvane::remote_link
