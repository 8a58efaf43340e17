// Bounded replies and the small reply forms of the daemon and session commands.

#include "daemon_io.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/text.hpp"

namespace quorvane::quorvadm {

namespace {

constexpr const char* DAEMON_PROGRAM_NAME = "quorvane-daemon";

// Zero or negative seconds leave the timeval all zero, which SO_RCVTIMEO takes as no time-out at
// all. Otherwise the fraction becomes microseconds: 2.5 gives tv_sec 2 and tv_usec 500000.
void set_receive_timeout(int sock, double seconds) {
    timeval tv{};
    if (seconds > 0) {
        tv.tv_sec = static_cast<time_t>(seconds);
        tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
    }
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

bool is_receive_timeout(int error_code) { return error_code == EAGAIN || error_code == EWOULDBLOCK; }

std::optional<Json> recv_reply(int sock, double seconds) {
    // The limit holds for each blocking read, so a reply that arrives in pieces may take longer in
    // total.
    set_receive_timeout(sock, seconds);
    try {
        auto reply = protocol::recv_message(sock);
        // Lifts the limit again so that later reads on this socket are not bound by it.
        set_receive_timeout(sock, 0);
        return reply;
    } catch (const SystemFailure& e) {
        // A time-out may leave half a frame behind: the connection is done with.
        if (is_receive_timeout(e.error_code())) return std::nullopt;
        throw;
    }
}

// Takes the next message as the answer without matching it to the request, so requests on one
// socket must go strictly one after another.
std::optional<Json> exchange(int sock, const Json& request, double seconds) {
    protocol::send_message(sock, request);
    return recv_reply(sock, seconds);
}

// Yields null for a non-object too, so callers can compare a member at once without checking the
// reply's shape.
Json member(const Json& map, const char* key) {
    if (!map.is_object()) return nullptr;
    auto it = map.find(key);
    return it == map.end() ? Json(nullptr) : *it;
}

std::string value_text(const Json& value) { return plain_form(value); }

std::filesystem::path daemon_program() {
    char buffer[PATH_MAX];
    // readlink writes no terminating zero; one byte is held back for it.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n < 0) throw_errno("Cannot find the folder of quorvadm's own executable");
    buffer[n] = '\0';
    return std::filesystem::path(buffer).parent_path() / DAEMON_PROGRAM_NAME;
}

}  // namespace quorvane::quorvadm
