#pragma once

// One client connection, request after request, on the listener's thread.

#include "dispatch.hpp"
#include "quorvane/bus/listener.hpp"

namespace quorvane::daemon {

void serve_client(int fd, const bus::PeerAddress& peer, Dispatcher& dispatcher);

}  // namespace quorvane::daemon
