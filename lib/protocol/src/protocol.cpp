#include "quorvane/protocol/protocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "quorvane/base/json.hpp"

namespace quorvane::protocol {

namespace {

void write_all(int sock, const char* data, std::size_t size) {
    bool is_socket = true;
    while (size > 0) {
        ssize_t n = is_socket ? ::send(sock, data, size, MSG_NOSIGNAL) : ::write(sock, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOTSOCK && is_socket) {
                is_socket = false;
                continue;
            }
            throw_errno("send message");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Fills buf completely; false when the stream ended first.
bool read_exact(int sock, char* buf, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::read(sock, buf, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("receive message");
        }
        if (n == 0) return false;
        buf += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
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
    write_all(sock, frame.data(), frame.size());
}

std::optional<Json> recv_message(int sock) {
    unsigned char head[4];
    if (!read_exact(sock, reinterpret_cast<char*>(head), 4)) return std::nullopt;
    const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    if (n > MAX_FRAME_BYTES) throw ProtocolError("frame of " + std::to_string(n) + " bytes refused");
    std::string body(n, '\0');
    if (!read_exact(sock, body.data(), n)) return std::nullopt;
    Json msg;
    try {
        msg = parse_json(body);
    } catch (const ParseError& e) {
        throw ProtocolError(std::string("malformed message: ") + e.what());
    }
    if (!msg.is_object()) throw ProtocolError("message is not a JSON object");
    return msg;
}

namespace {
Generator<Json> pull_messages(int sock) {
    while (auto msg = recv_message(sock)) co_yield std::move(*msg);
}
}  // namespace

Generator<Json> recv_messages(int sock) { return pull_messages(sock); }

}  // namespace quorvane::protocol
