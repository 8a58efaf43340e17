#pragma once

// Where a handler's replies go. The sink knows which reply kinds end each
// exchange, lets exactly one of them out and drops anything after it, so the
// dispatcher can close every exchange with one final reply by construction.

#include <functional>
#include <string>
#include <string_view>

#include "quorvane/base/json.hpp"
#include "quorvane/base/log.hpp"

namespace quorvane::daemon {

// Whether a reply of this kind ends an exchange opened by request_type.
bool ends_exchange(std::string_view request_type, std::string_view reply_kind);

class ReplySink {
public:
    // Writes one reply to the client; throws when the client cannot be reached.
    using Writer = std::function<void(const Json&)>;

    ReplySink(std::string request_type, Writer writer);

    // Sends reply (a map with "type"). False when it was not sent: the client
    // has gone, or the exchange already had its final reply.
    bool send(const Json& reply);
    // An "error" reply; code only when not empty.
    bool error(const std::string& message, const std::string& code = {});

    bool finished() const { return finished_; }
    // A write to the client has failed.
    bool client_gone() const { return gone_; }
    const std::string& request_type() const { return request_type_; }

private:
    std::string request_type_;
    Writer writer_;
    bool finished_ = false;
    bool gone_ = false;
    Logger log_{"quorvane.daemon"};
};

}  // namespace quorvane::daemon
