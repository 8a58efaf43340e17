#pragma once

// The local user behind a loopback TCP client, as the kernel knows it.

#include <sys/types.h>

#include <optional>

namespace quorvane::daemon {

// The uid that owns the far end of the connected TCP socket fd: asked of the
// kernel for that one socket (sock_diag), or read from its text tables where
// that cannot be asked, by one thread at a time for all that wait. None when
// neither lists it (a socket of another machine, or one closed meanwhile).
std::optional<uid_t> tcp_peer_uid(int fd);

}  // namespace quorvane::daemon
