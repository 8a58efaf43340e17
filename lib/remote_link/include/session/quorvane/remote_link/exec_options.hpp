#pragma once

// How one command is asked for: the same options from the daemon's exec
// request down to the session that runs it.

#include <chrono>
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
    // When the command's time began, where that was before the call (the
    // caller's own wait for the session comes out of the time-out, never on
    // top of it); none: when the call begins.
    std::optional<std::chrono::steady_clock::time_point> since;
    std::optional<SecretString> sudo_password;  // none: the session's
    // The command runs a script whose first word is sudo, written to take the
    // password through protocol::SCRIPT_ASKPASS_ID_VARIABLE (sudo -A -p %p)
    // or SCRIPT_SUDO_PROMPT_VARIABLE (sudo -p TEXT): that sudo gets it as
    // the first word of a command does.
    bool script_sudo = false;
    std::function<bool()> abandoned;  // see RemoteLink::execute
    // Optional: whether the caller takes more output now. While it does not,
    // the command's channel is left unread (its window holds the server
    // back) and the link is still served; room_fd, when not -1, turns
    // writable when room may have come.
    std::function<bool()> output_room;
    int room_fd = -1;
    // false: a link found dead or being reconnected ends the command before
    // it starts (NOT_CONNECTED, nothing ran) instead of waiting for the
    // reconnect, which goes on; for a caller that waits for it itself.
    bool await_reconnect = true;
    // A short command of ours for a transfer: it runs beside the command
    // that has the turn while that one's output waits for its client.
    bool beside_held = false;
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
