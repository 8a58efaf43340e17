#pragma once

// What a request handler sees of its exchange: the client it answers, the
// sink its replies go through and the services every handler shares.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "quorvane/base/log.hpp"
#include "registry.hpp"
#include "reply_sink.hpp"

namespace quorvane::daemon {

// The client connection an exchange belongs to.
struct ClientContext {
    int fd = -1;        // -1: no socket (in-process callers), never hung up
    std::string label;  // for the log
    // The client has closed its end, the connection broke, or the client has
    // begun a frame the reader refuses (it is dropped). Asked for every
    // piece of a stream, it looks at the socket at most every
    // HANG_UP_LOOK_EVERY; a hang-up once seen stays.
    bool hung_up() const;

    // hung_up's own state.
    mutable std::atomic<bool> gone_{false};
    mutable std::atomic<std::int64_t> next_look_ns_{0};
};

inline constexpr std::chrono::milliseconds HANG_UP_LOOK_EVERY{100};

// What every handler may use.
struct Services {
    explicit Services(std::shared_ptr<LinkFactory> factory);
    SessionRegistry registry;
    std::string secret;  // the shared secret every request but ping must carry
};

// One exchange as a handler sees it.
struct Exchange {
    Services& services;
    ReplySink& sink;
    const ClientContext& client;
    Logger& log;
};

}  // namespace quorvane::daemon
