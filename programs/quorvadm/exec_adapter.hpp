#pragma once

// The exec adapter: runs one remote command per call as one exec request on a
// fresh daemon connection, for code that only knows how to run a shell
// command on a named server; and what docker and service share around it.

#include <string>

#include "quorvadm.hpp"
#include "quorvane/base/exec_fn.hpp"

namespace quorvane::quorvadm {

// Exit code and message when the daemon closes the connection before the
// command's final reply: the command's outcome is unknown, never a success.
inline constexpr int LOST_REPLY_EXIT_CODE = 1;
inline constexpr const char* LOST_REPLY_MESSAGE =
    "Connection to the daemon closed before the command's result arrived.";

// An adapter that sends auth as the secret of every request. A call ends the
// process with status 3 when the daemon cannot be reached; an error reply is
// returned as exit code 1 with its message; errors of the connection itself
// are raised.
ExecFn _make_exec_fn(std::string auth);

// What docker and service hand to their remote operations.
struct RemoteCall {
    ExecFn exec;
    std::string server;  // --server, else the default profile, else empty
    std::string cid;     // --client-id, else empty
    bool sudo = false;
};

// Reads the secret (status 3 when there is none), loads the configuration and
// builds the adapter.
RemoteCall prepare_remote_call(const ParsedArgs& args);

// The result as JSON (indented by 2, ASCII only) on standard output; status 0
// for a success, else 1.
[[noreturn]] void print_result_and_exit(const OperationResult& result);

}  // namespace quorvane::quorvadm
