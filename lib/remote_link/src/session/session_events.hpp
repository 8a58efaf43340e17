#pragma once

// What the session's operations report around their own events: a
// command's collected result, a reconnect, and numbers rounded for a report.

#include <cstddef>

#include "quorvane/base/generator.hpp"
#include "quorvane/base/json.hpp"

namespace quorvane::remote_link {

// Output collected for one "result" is bounded by its size as one-line JSON
// text, so that the result fits one IPC frame with room and the daemon never
// holds more: past it the command is stopped and ends with SSHError
// OUTPUT_TOO_LARGE.
inline constexpr std::size_t COLLECTED_OUTPUT_LIMIT = 32 * 1024 * 1024;  // bytes of JSON text

// Nearest decimal with the given places to the exact value of the double,
// ties to even.
double round_places(double value, int places);

// The "result" of a command from the "output"... "done" events of its
// realtime reader, other events passed on. Past SessionLink::
// COLLECTED_OUTPUT_LIMIT the reader is dropped (its channel closed) and
// SSHError OUTPUT_TOO_LARGE ends the sequence.
Generator<Json> collect_output(Generator<Json> realtime_events);

// "reconnected" with the host and port of a ConnectResult.
Json reconnected_event(const Json& connect_result);

}  // namespace quorvane::remote_link
