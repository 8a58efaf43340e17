#pragma once

// The IPC wire form: length-prefixed JSON frames, their bounds, and the shared error codes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/generator.hpp"

namespace quorvane::protocol {

using Json = nlohmann::ordered_json;

// The IPC frame: a 4-byte big-endian length, then one UTF-8 JSON object.
inline constexpr std::uint32_t MAX_FRAME_BYTES = 64u << 20;

// A frame that breaks the wire form (too large, not JSON, not an object).
class ProtocolError : public Error {
public:
    using Error::Error;
};

// A frame refused by a FrameGate; the rest of it is left unread.
class FrameRefused : public ProtocolError {
public:
    using ProtocolError::ProtocolError;
};

// What may be held of a frame from a peer that has not proven itself: a frame
// longer than prefix_bytes is read only that far, and the rest only once
// vouch has accepted that prefix (it sees a truncated JSON text).
struct FrameGate {
    std::size_t prefix_bytes = 0;
    std::function<bool(std::string_view prefix)> vouch;
};

// Writes one message (a JSON object) to a connected stream socket. A write
// failure (closed or reset peer) throws SystemFailure; SIGPIPE is never raised.
void send_message(int sock, const Json& message);

// Seconds a frame may take from its first byte to its last; tests may set it.
// Between frames the wait is the caller's.
inline std::atomic<double> FRAME_DEADLINE{30.0};

// The next message, or none when the peer closed the connection before a whole
// message arrived. Read errors throw SystemFailure; a broken frame throws
// ProtocolError, also one that does not arrive whole within FRAME_DEADLINE.
// Memory grows with the bytes that arrive, never with the length announced.
std::optional<Json> recv_message(int sock);

// The same with one deadline for the whole message, from the first byte of
// its header to its last: passing it throws SystemFailure with ETIMEDOUT and
// leaves the stream half read.
std::optional<Json> recv_message(int sock, std::chrono::steady_clock::time_point deadline);

// The same under a gate: a long frame whose prefix the gate refuses throws
// FrameRefused with the rest of the frame unread.
std::optional<Json> recv_message(int sock, const FrameGate& gate);

// The messages that follow, read only as the caller pulls; ends when the peer
// closes. The socket stays the caller's.
Generator<Json> recv_messages(int sock);

// One connection's messages, read as recv_message reads them but taking
// whatever the socket holds with each read: a stream of small messages costs
// one system call each, or fewer when they queue up, where recv_message
// takes two. What it read past a message stays here for the next call, so a
// socket read through one is read through it alone; a stream socket only.
class MessageReader {
public:
    explicit MessageReader(int sock) : sock_(sock) {}
    std::optional<Json> next();

private:
    int sock_;
    std::string buffer_;     // read into; [start_, end_) is not handed out yet
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Shared constants.
inline constexpr std::string_view DEFAULT_DAEMON_HOST = "127.0.0.1";
inline constexpr int DEFAULT_DAEMON_PORT = 19222;
inline constexpr int TIMEOUT_EXIT_CODE = 124;
// A command's time-out line ("Command timed out after N second(s).", maybe
// followed by what it waited on) where a connect took some of the call's
// time: its first sentence names the -t given and what the connect took of
// it. Any other message as it is.
std::string timed_out_after_connect(std::string_view message, double timeout_given, double connect_took);
inline const std::set<std::string, std::less<>> TRANSIENT_ERRORS{"CONN_FAILED", "NOT_CONNECTED"};
// sudo's own prompt, compiled case-insensitive; a session answers it only when
// the match ends the output seen so far. A bare "password:" is not in it: it
// is what ssh, su and database clients ask with, and the sudo password is
// nobody's business but sudo's.
// Script mode's leading sudo gets its password the daemon's way through
// these variables of the script's environment: the askpass helper's id of
// the command (then sudo -A -p %p), or the text of our prompt (sudo -p TEXT).
inline constexpr std::string_view SCRIPT_ASKPASS_ID_VARIABLE = "QUORVANE_ASKPASS_ID";
inline constexpr std::string_view SCRIPT_SUDO_PROMPT_VARIABLE = "QUORVANE_SUDO_PROMPT";

inline constexpr std::string_view DEFAULT_SUDO_PROMPT_PATTERN = R"(\[sudo\] password for [^\r\n:]*:)";
// The default of earlier versions, which sessions saved into profiles as
// they learned it: read as the default.
inline constexpr std::string_view EARLIER_DEFAULT_SUDO_PROMPT_PATTERN =
    R"((?:\[sudo\] password for [^\r\n:]*|password):)";

// Keepalive and reconnect settings; tests may set them in-process.
inline std::atomic<double> KEEP_ALIVE_INTERVAL{15.0};  // seconds between probes
inline std::atomic<int> KEEPALIVE_COUNT_MAX{3};        // missed probes that end a link
inline std::atomic<double> RECONNECT_BASE_DELAY{1.0};  // seconds
inline std::atomic<double> RECONNECT_MAX_DELAY{30.0};  // seconds
inline std::atomic<int> RECONNECT_MAX_ATTEMPTS{5};     // read through reconnect_max_attempts()

// RECONNECT_MAX_ATTEMPTS, never below 1.
inline int reconnect_max_attempts() {
    const int v = RECONNECT_MAX_ATTEMPTS.load();
    return v < 1 ? 1 : v;
}

inline bool is_transient(std::string_view code) { return TRANSIENT_ERRORS.count(code) > 0; }

}  // namespace quorvane::protocol
