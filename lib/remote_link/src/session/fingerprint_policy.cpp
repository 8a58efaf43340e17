// Accepting or refusing a server's host key against the pin or peer_trust.

#include "quorvane/remote_link/fingerprint_policy.hpp"

#include "quorvane/base/errors.hpp"
#include "quorvane/inventory/peer_trust.hpp"
#include "quorvane/remote_link/errors.hpp"
#include "quorvane/remote_link/transport.hpp"

namespace quorvane::remote_link {

namespace {
std::string in_quotes(const std::string& text) { return "'" + text + "'"; }
}  // namespace

// An empty pin counts as no pin, so decide() turns to peer_trust instead of comparing each key
// with an empty text.
FingerprintPolicy::FingerprintPolicy(std::optional<std::string> expected_fingerprint, Logger& log, std::string host,
                                     int port)
    : _expected(expected_fingerprint && !expected_fingerprint->empty() ? std::move(expected_fingerprint)
                                                                        : std::nullopt),
      _log(log),
      _host(std::move(host)),
      _port(port) {}

void FingerprintPolicy::missing_host_key(const std::string& hostname, ssh_key key) {
    decide(hostname, key_fingerprint(key));
}

// Returning accepts the key, throwing SSHError refuses it. _actual is set before any check, so it
// holds the server's fingerprint after a refusal too.
void FingerprintPolicy::decide(const std::string& hostname, const std::string& fingerprint) {
    _actual = fingerprint;
    // The port is always written out: host "db1" with port 22 gives "db1:22", the form shown in
    // the forget-host hint.
    const std::string endpoint = _host + ":" + std::to_string(_port);
    if (_expected) {
        // A pin decides alone; the store is only written afterwards.
        if (fingerprint != *_expected)
            throw SSHError("HOSTKEY_MISMATCH", "Host key fingerprint mismatch for " + hostname + ". Expected " +
                                                   in_quotes(*_expected) + ", got " + in_quotes(fingerprint) + ".");
        _log.debug("Host key fingerprint verified (pinned): %s", fingerprint);
    } else if (const auto stored = inventory::lookup_host_key(_host, _port)) {
        // A match returns here, with nothing to write: the entry already holds this fingerprint.
        if (*stored == fingerprint) {
            _log.debug("Host key verified from peer_trust for %s:%d", _host, _port);
            return;
        }
        throw SSHError("HOSTKEY_MISMATCH", "WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED for " + endpoint +
                                               "!\nExpected " + in_quotes(*stored) + " (from peer_trust), got " +
                                               in_quotes(fingerprint) +
                                               ".\nThis could indicate a man-in-the-middle attack.\n"
                                               "If the host key has legitimately changed, run:\n"
                                               "  quorvadm forget-host " + endpoint);
    }
    // Reached with a matching pin, or without a pin when peer_trust has no entry for this host and
    // port; both refusals have thrown by now.
    try {
        inventory::store_host_key(_host, _port, fingerprint);
    } catch (const SystemFailure& e) {
        // The key stays accepted when the store cannot be written: decide() returns normally, and
        // only the "Recorded" or "Accepted" line is left out of the log.
        _log.warning("Could not persist peer_trust entry for %s:%d — %s", _host, _port, e.what());
        return;
    }
    if (_expected)
        _log.info("Recorded host key for %s:%d: %s", _host, _port, fingerprint);
    else
        _log.info("Accepted new host key for %s:%d (TOFU): %s", _host, _port, fingerprint);
}

}  // namespace quorvane::remote_link
