#pragma once

// The channel of one started command, as whoever reads it sees it: the
// libssh channel (transport.hpp) implements it, the terminal's reader and
// the session's own short commands read it, tests script one.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/base/json.hpp"

namespace quorvane::remote_link {

// A map with "type" first: "output", "done", "result", "reconnected", ...
using SessionEvent = Json;

enum class Stream { out, err };

// What a command channel has to offer right now.
struct ChannelState {
    bool stdout_ready = false;  // standard output can be read without waiting
    bool stderr_ready = false;
    bool exited = false;  // the exit status (or exit signal) has arrived
    bool eof = false;     // the remote end sent EOF and both streams are drained
    bool closed = false;  // the remote end closed the channel
    bool broken = false;  // the channel failed (the transport is gone)
};

enum class WaitFor {
    output_or_exit,  // data on either stream, the exit status, or a close
    output_or_eof,   // data on either stream, EOF, or a close
};

// The channel of one started command, as the reader sees it. The libssh
// channel implements it; tests script one.
class CommandChannel {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~CommandChannel() = default;

    // Returns as soon as what is waited for is there, or at the deadline.
    virtual ChannelState wait(WaitFor what, Clock::time_point deadline) = 0;
    // At most max bytes of the stream that are ready now; empty when none.
    virtual std::string read(Stream stream, std::size_t max) = 0;
    // The exit status once it has arrived (for an exit signal 128 + its
    // number, as a shell gives it; -1 for a signal the protocol does not name).
    virtual std::optional<int> exit_status() = 0;
    // Writes all of data to the command's input; SystemFailure when it cannot.
    virtual void send_all(std::string_view data) = 0;
    // Ends the command's input (a channel EOF); SystemFailure when it cannot.
    virtual void send_eof() = 0;
    // Closes the channel; closing again does nothing.
    virtual void close() noexcept = 0;
    // While whoever takes the output has no room for more: leaves this
    // channel unread (its window holds the server back) but keeps the link
    // served, until room_fd (when given) turns writable, something comes in
    // for the link, or the deadline. A channel without a link only waits.
    virtual void serve_while_held(Clock::time_point deadline, int room_fd) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{room_fd, POLLOUT, 0};
        ::poll(&p, room_fd >= 0 ? 1 : 0, static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
    }
};

inline constexpr std::size_t READ_CHUNK = 32768;  // bytes per channel read, either stream

}  // namespace quorvane::remote_link
