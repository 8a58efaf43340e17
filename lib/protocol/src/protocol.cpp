// Sending and receiving frames under a deadline, growing buffers only as bytes arrive.

#include "quorvane/protocol/protocol.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"

namespace quorvane::protocol {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until sock is readable; false once end has passed.
bool await_readable(int sock, Clock::time_point end) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{sock, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (rc < 0 && errno != EINTR) throw_errno("receive message");
        if (rc > 0) return true;
    }
}

Clock::time_point frame_deadline_from_now() {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(FRAME_DEADLINE.load()));
}

ProtocolError frame_overdue() {
    std::string seconds = std::to_string(FRAME_DEADLINE.load());
    seconds.erase(seconds.find_last_not_of('0') + 1);
    if (!seconds.empty() && seconds.back() == '.') seconds.pop_back();
    return ProtocolError("frame not completed within " + seconds + " s");
}

// Reads one frame under two bounds: the caller's deadline (if any) and the
// frame deadline that starts with the frame's first byte.
class FrameReader {
public:
    FrameReader(int sock, std::optional<Clock::time_point> deadline) : sock_(sock), deadline_(deadline) {}

    // Fills buf completely; false when the stream ended first.
    bool read_exact(char* buf, std::size_t size) {
        while (size > 0) {
            const std::size_t n = read_some(buf, size);
            if (n == 0) return false;
            buf += n;
            size -= n;
        }
        return true;
    }

    // Appends exactly size bytes to out, growing it only as bytes arrive.
    bool read_into(std::string& out, std::size_t size) {
        constexpr std::size_t STEP = 64 << 10;
        const std::size_t want = out.size() + size;
        while (out.size() < want) {
            const std::size_t have = out.size();
            out.resize(std::min(want, std::max(have * 2, have + STEP)));
            const std::size_t n = read_some(out.data() + have, out.size() - have);
            out.resize(have + n);
            if (n == 0) return false;
        }
        return true;
    }

private:
    std::size_t read_some(char* buf, std::size_t size) {
        // Inside a frame the rest is usually there already: take it without
        // a poll first (a bulk reply costs one system call less per frame).
        if (started_ && is_socket_ && Clock::now() < frame_end_) {
            const ssize_t n = ::recv(sock_, buf, size, MSG_DONTWAIT);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == ENOTSOCK) is_socket_ = false;
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throw_errno("receive message");
        }
        for (;;) {
            // Before the first byte only the caller's deadline applies; a
            // socket time-out the caller set works as before.
            if (started_ || deadline_) wait_readable();
            const ssize_t n = ::read(sock_, buf, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                if ((errno == EAGAIN || errno == EWOULDBLOCK) && (started_ || deadline_)) continue;
                throw_errno("receive message");
            }
            if (n > 0 && !started_) {
                started_ = true;
                frame_end_ = frame_deadline_from_now();
            }
            return static_cast<std::size_t>(n);
        }
    }

    void wait_readable() {
        const bool by_frame = started_ && (!deadline_ || frame_end_ < *deadline_);
        if (await_readable(sock_, by_frame ? frame_end_ : *deadline_)) return;
        if (by_frame) throw frame_overdue();
        throw SystemFailure("receive message", ETIMEDOUT);
    }

    int sock_;
    std::optional<Clock::time_point> deadline_;
    bool started_ = false;
    bool is_socket_ = true;
    Clock::time_point frame_end_{};
};

// The body length a frame's header announces, refused when over the bound.
std::uint32_t frame_length(const char* header) {
    const auto* head = reinterpret_cast<const unsigned char*>(header);
    const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    if (n > MAX_FRAME_BYTES) throw ProtocolError("frame of " + std::to_string(n) + " bytes refused");
    return n;
}

Json parse_message(std::string_view body) {
    Json msg;
    try {
        msg = parse_json(body);
    } catch (const ParseError& e) {
        throw ProtocolError(std::string("malformed message: ") + e.what());
    }
    if (!msg.is_object()) throw ProtocolError("message is not a JSON object");
    return msg;
}

std::optional<Json> receive(int sock, std::optional<Clock::time_point> deadline, const FrameGate* gate = nullptr) {
    FrameReader reader(sock, deadline);
    char head[4];
    if (!reader.read_exact(head, 4)) return std::nullopt;
    const std::uint32_t n = frame_length(head);
    std::string body;
    if (gate && n > gate->prefix_bytes) {
        if (!reader.read_into(body, gate->prefix_bytes)) return std::nullopt;
        if (!gate->vouch || !gate->vouch(body))
            throw FrameRefused("frame of " + std::to_string(n) + " bytes refused unread");
        if (!reader.read_into(body, n - gate->prefix_bytes)) return std::nullopt;
    } else if (!reader.read_into(body, n)) {
        return std::nullopt;
    }
    return parse_message(body);
}

}  // namespace

void send_message(int sock, const Json& message) {
    if (!message.is_object()) throw InvalidArgument("an IPC message must be a JSON object");
    const std::string body = to_compact_json(message);
    if (body.size() > MAX_FRAME_BYTES) throw ProtocolError("message too large for one frame");
    std::string frame;
    frame.reserve(4 + body.size());
    const auto n = static_cast<std::uint32_t>(body.size());
    frame += static_cast<char>((n >> 24) & 0xFF);
    frame += static_cast<char>((n >> 16) & 0xFF);
    frame += static_cast<char>((n >> 8) & 0xFF);
    frame += static_cast<char>(n & 0xFF);
    frame += body;
    if (int err = write_all(sock, frame)) throw SystemFailure("send message", err);
}

std::optional<Json> recv_message(int sock) { return receive(sock, std::nullopt); }

std::optional<Json> recv_message(int sock, std::chrono::steady_clock::time_point deadline) {
    return receive(sock, deadline);
}

std::optional<Json> recv_message(int sock, const FrameGate& gate) { return receive(sock, std::nullopt, &gate); }

namespace {
Generator<Json> pull_messages(int sock) {
    while (auto msg = recv_message(sock)) co_yield std::move(*msg);
}
}  // namespace

Generator<Json> recv_messages(int sock) { return pull_messages(sock); }

std::optional<Json> MessageReader::next() {
    // Each read asks for more than a message still lacks, so the messages
    // queued behind it come with the same read; at most as much again as is
    // held, so memory grows with the bytes that arrive.
    constexpr std::size_t READ_AHEAD = 64 << 10;
    std::optional<Clock::time_point> frame_end;  // once the message has begun
    for (;;) {
        const std::size_t held = end_ - start_;
        if (held >= 4) {
            const std::size_t whole = 4 + std::size_t{frame_length(buffer_.data() + start_)};
            if (held >= whole) {
                const std::string_view body(buffer_.data() + start_ + 4, whole - 4);
                start_ += whole;
                return parse_message(body);
            }
        }
        if (start_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + start_, held);
            start_ = 0;
            end_ = held;
        }
        const std::size_t room = std::max(READ_AHEAD, held);
        if (buffer_.size() < held + room) buffer_.resize(held + room);
        if (held > 0 && !frame_end) frame_end = frame_deadline_from_now();
        // Between messages the wait is the caller's; inside one, the frame's.
        char* into = buffer_.data() + end_;
        const std::size_t size = buffer_.size() - end_;
        const ssize_t n = held > 0 ? ::recv(sock_, into, size, MSG_DONTWAIT) : ::read(sock_, into, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (held > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!await_readable(sock_, *frame_end)) throw frame_overdue();
                continue;
            }
            throw_errno("receive message");
        }
        if (n == 0) return std::nullopt;
        end_ += static_cast<std::size_t>(n);
    }
}

std::string timed_out_after_connect(std::string_view message, double timeout_given, double connect_took) {
    constexpr std::string_view HEAD = "Command timed out after ";
    constexpr std::string_view TAIL = " second(s).";
    const std::size_t tail = message.find(TAIL);
    if (!message.starts_with(HEAD) || tail == std::string_view::npos) return std::string(message);
    char text[160];
    std::snprintf(text, sizeof text, "Command timed out after %g second(s) (-t %g; the connect took %.1f s of it).",
                  timeout_given, timeout_given, connect_took);
    return text + std::string(message.substr(tail + TAIL.size()));
}

}  // namespace quorvane::protocol
