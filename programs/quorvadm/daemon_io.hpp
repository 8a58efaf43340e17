#pragma once

// What the daemon and session commands share: bounded waits for the daemon's
// replies, the daemon program's place, and the reply forms they print.

#include <filesystem>
#include <optional>
#include <string>

#include "quorvane/protocol/protocol.hpp"

namespace quorvane::quorvadm {

using Json = protocol::Json;

// Once connected, no wait for a reply is unbounded: a daemon that accepts and
// never answers counts as one that did not answer.
inline constexpr double PING_REPLY_SECONDS = 3.0;     // as long as the connect attempt may take
inline constexpr double SESSION_REPLY_SECONDS = 60.0;  // connect and disconnect reach a remote host
inline constexpr double NOTICE_REPLY_SECONDS = 10.0;   // forget-host's session notice

// The next reply on sock, or none when the daemon closed the connection or
// sent nothing for `seconds`. Other read errors and broken frames propagate.
std::optional<Json> recv_reply(int sock, double seconds);

// Sends request, then recv_reply.
std::optional<Json> exchange(int sock, const Json& request, double seconds);

// Whether a failure of a socket call is the receive time-out.
bool is_receive_timeout(int error_code);

// A member's value, or null when the map lacks it.
Json member(const Json& map, const char* key);

// A reply value as the messages print it: texts unchanged, numbers in their
// shortest form, null (and a missing key) as None.
std::string value_text(const Json& value);

// The daemon program: quorvane-daemon in the folder of this very executable,
// found through /proc/self/exe, never through PATH.
std::filesystem::path daemon_program();

}  // namespace quorvane::quorvadm
