#pragma once

// SSHError with its wire codes, and the tuning constants of the SSH engine.

#include <cstddef>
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

// TIMEOUT for a command that ran past its time-out of whole seconds.
SSHError command_timed_out(long long seconds);

// Tuning constants of the engine (never written at run time).
inline constexpr std::size_t READ_CHUNK = 4096;          // bytes per channel read, either stream
// Most output of one stream in one realtime event: what is ready is sent
// whole up to this, so a burst costs a few large messages, not one per read.
inline constexpr std::size_t OUTPUT_PIECE_LIMIT = 256 * 1024;
inline constexpr double SELECT_TIMEOUT = 0.1;            // seconds: longest wait of one reader pass
inline constexpr std::size_t SFTP_WINDOW_SIZE = 2097152;  // window put on the transport for SFTP
inline constexpr std::size_t PROMPT_SCAN_LIMIT = 512;    // trailing stdout characters searched for a sudo prompt
// Output that follows the exit status is read until EOF or close, waiting at
// most this long in all (seconds).
inline constexpr double EXIT_DRAIN_LIMIT = 1.0;

inline constexpr const char* LOGGER_NAME = "quorvane.ssh";

}  // namespace quorvane::remote_link
