#pragma once

// One request in, its replies out: the secret gate, the request log line and
// the route to the family handlers (handlers_*.cpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quorvane/base/json.hpp"
#include "quorvane/base/log.hpp"
#include "registry.hpp"
#include "reply_sink.hpp"

namespace quorvane::daemon {

// The client connection an exchange belongs to.
struct ClientContext {
    int fd = -1;        // -1: no socket (in-process callers), never hung up
    std::string label;  // for the log
    // The client has closed its end or the connection broke. Asked for every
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

// The reply to a request without the current secret.
inline constexpr const char* UNAUTHORIZED_TEXT = "Authentication failed: the request lacks the daemon's current secret.";
inline constexpr const char* UNAUTHORIZED_CODE = "UNAUTHORIZED";

class Dispatcher {
public:
    explicit Dispatcher(Services& services) : services_(services) {}

    // Whether request carries the current secret.
    bool authentic(const Json& request) const;
    // Whether the start of a request's text already carries it.
    bool authentic_prefix(std::string_view text) const;

    // Answers request through sink; sink has its final reply when this returns.
    void handle(const Json& request, ReplySink& sink, const ClientContext& client);

private:
    void route(const Json& request, const std::string& type, Exchange& exchange);

    Services& services_;
    Logger log_{"quorvane.daemon"};
};

}  // namespace quorvane::daemon
