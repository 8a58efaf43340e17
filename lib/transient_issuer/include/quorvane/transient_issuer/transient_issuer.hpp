#pragma once

// Short-lived SSH user certificates: issued by the workstation's CA for
// minutes or hours, tracked in an index so that later runs can list, purge,
// revoke and count them.
//
// Files live in CERTS_DIR/ephemeral (mode 0700), named by a random id, never by
// principal or server: ID (private key, 0600), ID.pub and ID-cert.pub. The
// index is index.json there (0600); writers take index.lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/base/json.hpp"

namespace quorvane::transient_issuer {

namespace fs = std::filesystem;

struct EphemeralCert {
    std::string cert_id;
    std::string principal;
    std::string server;
    std::uint64_t serial = 0;
    std::string key_path;
    std::string cert_path;
    std::int64_t issued_at = 0;     // Unix seconds
    std::int64_t valid_before = 0;  // Unix seconds

    std::int64_t remaining_seconds() const;  // 0 once expired
    double elapsed_percent() const;          // 0..100
    bool expired() const { return remaining_seconds() <= 0; }

    Json to_json() const;
    static EphemeralCert from_json(const Json& data);  // InvalidArgument when malformed
};

struct EphemeralCertConfig {
    bool enabled = true;
    std::int64_t default_validity_seconds = 3600;
    std::int64_t max_validity_seconds = 86400;
    bool auto_renew = false;
    int renew_at_percent = 80;  // an active certificate this far through is near expiry
};

// The directory of the short-lived certificates and their index.
fs::path ephemeral_dir();

// "30m", "1h", "8h", "90s", "2d", "1w" or bare seconds, blanks around allowed.
// InvalidArgument with a message for anything else, and for zero.
std::int64_t parse_ttl(std::string_view text);

// "2h 5m", "4m 10s", "12s", "expired".
std::string format_remaining(std::int64_t seconds);

// A new key pair signed by the CA for principal, valid for ttl_seconds.
// InvalidArgument for a bad principal or TTL (beyond config's maximum);
// SystemFailure with ENOENT when there is no CA. The record is not tracked.
EphemeralCert issue_ephemeral_cert(const std::string& principal, const std::string& server,
                                   std::int64_t ttl_seconds, const EphemeralCertConfig& config = {});

class EphemeralCertManager {
public:
    // Loads the index. A missing index is empty; one that cannot be parsed is
    // moved aside with a warning; a read error is raised.
    explicit EphemeralCertManager(EphemeralCertConfig config = {});

    // Adds or replaces a record (persisted by save_index).
    void track(const EphemeralCert& cert);
    // Writes the index: under the lock it is re-read and this manager's
    // additions and removals applied, so concurrent runs lose nothing.
    void save_index();
    // The name the component's own tests know it by.
    void _save_index() { save_index(); }

    std::vector<EphemeralCert> list_active() const;
    // These three delete the certificates' files and records, and empty the
    // cert_key_path of every server profile that named a deleted key.
    // Deletes expired certificates; their ids.
    std::vector<std::string> purge_expired();
    // False when the id is unknown.
    bool revoke(const std::string& cert_id);
    int revoke_server(const std::string& server);
    Json status_summary() const;

    const std::map<std::string, EphemeralCert>& certs() const { return _certs; }
    const EphemeralCertConfig& config() const { return config_; }

private:
    void remove_record(const std::string& cert_id);

    EphemeralCertConfig config_;
    std::map<std::string, EphemeralCert> _certs;
    std::set<std::string> added_;
    std::set<std::string> removed_;
};

}  // namespace quorvane::transient_issuer
