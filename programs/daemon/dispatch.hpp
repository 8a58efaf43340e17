#pragma once

// One request in, its replies out: the secret gate, the request log line and
// the route to the family handlers (handlers_*.cpp).

#include <string>
#include <string_view>

#include "exchange.hpp"
#include "quorvane/base/json.hpp"

namespace quorvane::daemon {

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
