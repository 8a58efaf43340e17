#pragma once

// SSHError, the one failure of the SSH layer, with its wire codes; the one
// text of a command's time-out; and the stop of work whose caller has gone.

#include <string>

#include "quorvane/base/errors.hpp"

namespace quorvane::remote_link {

// Every failure of the SSH layer. The code is one of the texts an IPC error
// reply carries: CONN_FAILED, AUTH_FAILED, HOSTKEY_MISMATCH, NOT_CONNECTED,
// EXEC_FAILED, TIMEOUT, TRANSFER_FAILED. what() is the message alone.
class SSHError : public Error {
public:
    // transient is looked up in protocol::TRANSIENT_ERRORS at construction.
    SSHError(std::string code, std::string message);

    const std::string& code() const noexcept { return code_; }
    bool transient() const noexcept { return transient_; }
    // SSHError(code='AUTH_FAILED', message='Bad key')
    std::string repr() const;

private:
    std::string code_;
    bool transient_;
};

// A command or transfer stopped because its caller went away.
class CommandAbandoned : public Error {
public:
    using Error::Error;
};
inline constexpr const char* COMMAND_CALLER_GONE = "The command's caller has gone.";
inline constexpr const char* TRANSFER_CALLER_GONE = "The transfer's caller has gone.";

// TIMEOUT for a command that ran past its time-out of whole seconds.
SSHError command_timed_out(long long seconds);
// NOT_CONNECTED for a command whose link died once its request had gone
// out: it may have run, or only in part.
SSHError command_link_died();

}  // namespace quorvane::remote_link
