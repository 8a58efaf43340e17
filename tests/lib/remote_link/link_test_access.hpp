#pragma once

// What the tests look at inside a link that no program needs: whether its
// spare and its keepalive monitor stand, and a revival run on the test's
// own thread, the link dead or not.

#include <optional>

#include "quorvane/base/json.hpp"
#include "quorvane/remote_link/session_link.hpp"
#include "quorvane/remote_link/transport.hpp"

namespace quorvane::remote_link {

class LinkTestAccess {
public:
    static bool has_keepalive_monitor(SessionLink& link) { return link.has_keepalive_monitor(); }
    static std::optional<Json> auto_reconnect(SessionLink& link) { return link._auto_reconnect(); }
};

inline bool has_keepalive_monitor(SessionLink& link) { return LinkTestAccess::has_keepalive_monitor(link); }

// Reconnects the way a dead link is revived; the revival's end passes on.
inline std::optional<Json> auto_reconnect(SessionLink& link) { return LinkTestAccess::auto_reconnect(link); }

// A spare channel waits on the current transport.
inline bool has_spare_channel(SessionLink& link) {
    auto transport = link.current_transport();
    return transport && transport->has_spare();
}

}  // namespace quorvane::remote_link
