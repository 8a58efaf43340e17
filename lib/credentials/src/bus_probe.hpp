#pragma once

// Finding the session bus and asking it cheaply whether a Secret Service answers.

#include <chrono>
#include <optional>
#include <string>

namespace quorvane::credentials::detail {

// The session bus of this process: DBUS_SESSION_BUS_ADDRESS, else the
// per-user bus socket in XDG_RUNTIME_DIR; none when neither is there. An
// address that would make a client start a bus of its own counts as none.
std::optional<std::string> session_bus_address();

enum class ProbeResult {
    answered,     // a Secret Service answered a call
    no_answer,    // no bus, no service, or no answer within the bound
    unsupported,  // an address this probe does not speak (not a Unix socket)
};

// Asks the Secret Service on the bus at address for its default collection,
// speaking just enough of the D-Bus wire protocol for that one call: quorvadm
// asks at every start, and this costs a fraction of a millisecond where
// loading GLib and libsecret costs several.
ProbeResult probe_secret_service(const std::string& address, std::chrono::milliseconds bound);

}  // namespace quorvane::credentials::detail
