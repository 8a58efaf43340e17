#pragma once

// A link that silently stops delivering: a network namespace reached over a
// veth pair, with a TcpProxy listening inside it that forwards to the real
// upstream. go_silent() brings the pair down, so that whatever is sent is
// neither delivered nor acknowledged, nor refused: the sender sees nothing.

#include <memory>
#include <string>

#include "tcp_proxy.hpp"

namespace quorvane::testing {

class SilentLink {
public:
    // Why this machine cannot build one (not root, no `ip`, no network
    // namespaces), or empty when it can.
    static std::string unavailable_reason();

    // Throws std::runtime_error when the namespace or the pair cannot be set up.
    SilentLink(const std::string& upstream_host, int upstream_port);
    ~SilentLink();
    SilentLink(const SilentLink&) = delete;
    SilentLink& operator=(const SilentLink&) = delete;

    // Brings the pair down. Open connections hear nothing and get no error;
    // new ones to host() are refused at once (no route).
    void go_silent();

    // Where a session connects to go through the link.
    const std::string& host() const { return proxy_->host(); }
    int port() const { return proxy_->port(); }

private:
    void remove() noexcept;

    std::string netns_;
    std::string outer_;  // the host's end of the pair
    std::string inner_address_;
    std::unique_ptr<TcpProxy> proxy_;
};

}  // namespace quorvane::testing
