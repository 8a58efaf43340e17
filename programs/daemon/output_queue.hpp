#pragma once

// The replies of one exchange that streams output, queued for a client that
// may read slowly or not at all. They are written without blocking, so that
// the command's reader never waits in a write: it reads its channel only
// while the queue has room, and serves the link meanwhile.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "quorvane/base/json.hpp"

namespace quorvane::daemon {

class OutputQueue {
public:
    using Clock = std::chrono::steady_clock;

    // Below this much queued, the reader takes more output off its channel.
    static constexpr std::size_t ROOM = 256u << 10;

    // fd: the client's connected stream socket.
    explicit OutputQueue(int fd) : fd_(fd) {}

    // Queues one reply, then writes what the socket takes now. False once
    // the client is gone.
    bool push(const Json& reply);
    // Writes what the socket takes now; true while less than ROOM waits.
    bool room();
    // Writes all that is queued, waiting for the client until the deadline
    // (none: as long as it stays) or until gone() says it left. False when
    // some of it did not go.
    bool flush(std::optional<Clock::time_point> deadline, const std::function<bool()>& gone);

    bool gone() const { return gone_; }
    std::size_t queued() const { return pending_.size() - sent_; }

private:
    // Writes without blocking until the socket is full or nothing is left.
    void write_some();

    int fd_;
    std::string pending_;  // frames; the first sent_ bytes have gone
    std::size_t sent_ = 0;
    bool gone_ = false;
};

}  // namespace quorvane::daemon
