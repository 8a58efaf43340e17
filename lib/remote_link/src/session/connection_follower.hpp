#pragma once

// What a room above the session keeps per connection (sudo's askpass
// helper): the session tells it of every connection it makes.

#include <memory>

namespace quorvane::remote_link {

class Transport;

class ConnectionFollower {
public:
    virtual ~ConnectionFollower() = default;
    // A connection is up on transport; sudo_password: one is stored for it.
    virtual void connected(const std::shared_ptr<Transport>& transport, bool sudo_password) = 0;
    // The connection is closing: a line kept on it goes first, so that
    // nothing but the session holds it and it ends politely.
    virtual void disconnecting() {}
};

}  // namespace quorvane::remote_link
