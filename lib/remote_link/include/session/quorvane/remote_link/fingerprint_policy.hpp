#pragma once

// The host-key decision after key exchange: a pinned fingerprint, else trust on first use.

#include <libssh/libssh.h>

#include <optional>
#include <string>

#include "quorvane/base/log.hpp"

namespace quorvane::remote_link {

// Decides, after the key exchange and before any authentication, whether the
// server's host key is accepted: against a pinned fingerprint when there is
// one, else trust on first use through peer_trust. One per connection attempt.
class FingerprintPolicy {
public:
    // An empty expected fingerprint counts as no pin.
    FingerprintPolicy(std::optional<std::string> expected_fingerprint, Logger& log, std::string host = "",
                      int port = 22);

    // The presented key's fingerprint once a decision has run (also a refusal).
    const std::optional<std::string>& actual_fingerprint() const { return _actual; }

    // Returns to accept the key; throws SSHError HOSTKEY_MISMATCH to refuse it.
    // hostname names the server in the pinned-mismatch message.
    void missing_host_key(const std::string& hostname, ssh_key key);
    // The same decision for an already computed fingerprint.
    void decide(const std::string& hostname, const std::string& fingerprint);

private:
    std::optional<std::string> _expected;
    std::optional<std::string> _actual;
    Logger& _log;
    std::string _host;
    int _port;
};

}  // namespace quorvane::remote_link
