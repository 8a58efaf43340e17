// The queue of a streaming exchange's replies, written without blocking.
#include "output_queue.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "quorvane/protocol/protocol.hpp"

namespace quorvane::daemon {

namespace {

// The longest single wait of a flush, so that a client's leaving is seen.
constexpr int FLUSH_PASS_MS = 100;

}  // namespace

bool OutputQueue::push(const Json& reply) {
    if (gone_) return false;
    const std::string body = to_compact_json(reply);
    if (body.size() > protocol::MAX_FRAME_BYTES) throw protocol::ProtocolError("message too large for one frame");
    const auto n = static_cast<std::uint32_t>(body.size());
    // Space already sent is given back before the queue grows.
    if (sent_ > 0) {
        pending_.erase(0, sent_);
        sent_ = 0;
    }
    pending_ += static_cast<char>((n >> 24) & 0xFF);
    pending_ += static_cast<char>((n >> 16) & 0xFF);
    pending_ += static_cast<char>((n >> 8) & 0xFF);
    pending_ += static_cast<char>(n & 0xFF);
    pending_ += body;
    write_some();
    return !gone_;
}

bool OutputQueue::room() {
    write_some();
    return gone_ || queued() < ROOM;
}

void OutputQueue::write_some() {
    while (!gone_ && sent_ < pending_.size()) {
        const ssize_t n = ::send(fd_, pending_.data() + sent_, pending_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        gone_ = true;
    }
    if (sent_ == pending_.size()) {
        pending_.clear();
        sent_ = 0;
        // A burst's room is not kept for a quiet command's whole life.
        if (pending_.capacity() > 2 * ROOM) pending_.shrink_to_fit();
    }
}

bool OutputQueue::flush(std::optional<Clock::time_point> deadline, const std::function<bool()>& gone) {
    for (;;) {
        write_some();
        if (gone_) return false;
        if (queued() == 0) return true;
        if (gone && gone()) return false;
        int wait = FLUSH_PASS_MS;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return false;
            wait = static_cast<int>(std::min<long long>(left, wait));
        }
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, wait);
    }
}

}  // namespace quorvane::daemon
