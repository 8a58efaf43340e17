// Short-lived certificates: issue, index, list, purge, revoke, summary.

#include "quorvane/transient_issuer/transient_issuer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json_reason.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/random.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/cert_issuer/cert_issuer.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/servers.hpp"

namespace quorvane::transient_issuer {

namespace {

// Issues short-lived SSH certificates and keeps a JSON index of them that several runs can share.
// issue_ephemeral_cert makes a key pair, has the CA sign it and returns a record, which reaches
// the index only through the manager's track and then save_index. The manager works on a copy of
// the index loaded at construction and notes its own additions and removals, which save_index
// merges into the file under the lock. Purging and revoking delete the files first, then save the
// index, then clear the keys from the server profiles.
constexpr int INDEX_VERSION = 1;
constexpr auto LOCK_WAIT = std::chrono::seconds(10);
// Certificates start a minute back, so a server whose clock is slightly
// behind accepts them at once.
constexpr const char* BACKDATE = "-1m";

Logger& log() {
    static Logger logger{"quorvane.transient_issuer"};
    return logger;
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}


fs::path index_file() { return ephemeral_dir() / "index.json"; }

// An exclusive flock on index.lock, waited for up to LOCK_WAIT.
FileLock lock_index() {
    ensure_directory(ephemeral_dir(), 0700);
    return FileLock(ephemeral_dir() / "index.lock", LOCK_WAIT, std::chrono::milliseconds(20));
}

// The file is taken whole or not at all: one malformed record makes the entire index count as
// damaged, and the records already read are dropped. Should two records share an id, the later one
// wins. An error while reading the file arises outside the try block, so it reaches the caller and
// does not cause the index to be moved aside.
std::map<std::string, EphemeralCert> read_index() {
    std::map<std::string, EphemeralCert> certs;
    const fs::path file = index_file();
    auto text = read_file_if_exists(file);
    if (!text) return certs;
    std::string damage;
    try {
        const Json doc = parse_json(*text);
        if (!doc.is_object() || !doc.contains("certs") || !doc["certs"].is_array())
            throw InvalidArgument("no list of certificates");
        for (const Json& item : doc["certs"]) {
            EphemeralCert cert = EphemeralCert::from_json(item);
            certs[cert.cert_id] = cert;
        }
        return certs;
    } catch (const ParseError& e) {
        damage = plain_json_error(e.message());
    } catch (const Error& e) {
        damage = e.message();
    }
    const fs::path aside = move_aside_corrupt(file);
    log().warning("Ephemeral certificate index %s is damaged (%s): it is kept as %s, and a new one is started.",
                  file.string(), damage, aside.string());
    return {};
}

// Replaces the whole file, so a record absent from certs is gone afterwards. save_index therefore
// calls it with the lock held and a map it has just merged.
void write_index(const std::map<std::string, EphemeralCert>& certs) {
    Json list = Json::array();
    for (const auto& [id, cert] : certs) list.push_back(cert.to_json());
    atomic_replace(index_file(), to_pretty_json(Json{{"version", INDEX_VERSION}, {"certs", list}}), 0600);
}

// Also cleans up after a half-finished issue: fs::remove does not count a missing file as an
// error, so files that were never made cause no warning. A failed deletion is logged and not
// thrown, and the caller goes on to drop the record.
void remove_files(const EphemeralCert& cert) {
    for (const std::string& path : {cert.key_path, cert.key_path + ".pub", cert.cert_path}) {
        if (path.empty()) continue;
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) log().warning("Cannot delete %s: %s", path, ec.message());
    }
}

// A profile left naming a deleted key would try it at every connect; the
// files are gone already, so trouble with the store is only a warning.
void forget_keys_in_profiles(const std::set<std::string>& key_paths) {
    try {
        inventory::clear_cert_key_paths(key_paths);
    } catch (const Error& e) {
        log().warning("Server profiles may still name a removed certificate key: %s", e.message());
    }
}

}  // namespace

std::int64_t EphemeralCert::remaining_seconds() const {
    const std::int64_t left = valid_before - now_seconds();
    return left > 0 ? left : 0;
}

// Measured from issued_at, not from the backdated start inside the certificate. With issued_at
// 1000 and valid_before 4600, the time 3880 gives 2880 * 100 / 3600 = 80. A record with no
// positive lifetime counts as fully elapsed, which also avoids a division by zero, and a clock set
// back before issued_at gives 0.
double EphemeralCert::elapsed_percent() const {
    const std::int64_t total = valid_before - issued_at;
    if (total <= 0) return 100.0;
    const double elapsed = static_cast<double>(now_seconds() - issued_at);
    const double percent = elapsed * 100.0 / static_cast<double>(total);
    return percent < 0 ? 0 : (percent > 100 ? 100 : percent);
}

// The key names must match those in from_json, which requires every one of them: renaming one here
// alone would make read_index treat the next saved index as damaged.
Json EphemeralCert::to_json() const {
    return Json{{"cert_id", cert_id},     {"principal", principal},   {"server", server},
                {"serial", serial},       {"key_path", key_path},     {"cert_path", cert_path},
                {"issued_at", issued_at}, {"valid_before", valid_before}};
}

// A missing key and a value of the wrong type both raise a nlohmann exception. It is turned into
// InvalidArgument so that read_index can handle it like its own structural errors.
EphemeralCert EphemeralCert::from_json(const Json& data) {
    try {
        EphemeralCert cert;
        cert.cert_id = data.at("cert_id").get<std::string>();
        cert.principal = data.at("principal").get<std::string>();
        cert.server = data.at("server").get<std::string>();
        cert.serial = data.at("serial").get<std::uint64_t>();
        cert.key_path = data.at("key_path").get<std::string>();
        cert.cert_path = data.at("cert_path").get<std::string>();
        cert.issued_at = data.at("issued_at").get<std::int64_t>();
        cert.valid_before = data.at("valid_before").get<std::int64_t>();
        // The id is the record's key in the index map, so it cannot be empty.
        if (cert.cert_id.empty()) throw InvalidArgument("empty cert_id");
        return cert;
    } catch (const nlohmann::json::exception& e) {
        throw InvalidArgument(std::string("malformed certificate record: ") + e.what());
    }
}

fs::path ephemeral_dir() { return config::CERTS_DIR() / "ephemeral"; }

// The last character picks the unit and is cut off; what remains must be digits only. "2h" leaves
// "2" with unit 3600 and gives 7200, and "90" keeps unit 1. "h" leaves nothing, "1h30m" leaves
// "1h30" and "-5m" leaves "-5", so all three are refused.
std::int64_t parse_ttl(std::string_view text) {
    const std::string trimmed = strip_unicode(text);
    auto bad = [&]() -> InvalidArgument {
        return InvalidArgument(quoted_form(text) + " is not a duration; use a number with s, m, h, d or w, such as "
                               "30m, 1h or 8h");
    };
    if (trimmed.empty()) throw bad();
    std::int64_t unit = 1;
    std::string digits = trimmed;
    switch (digits.back()) {
        case 's': case 'S': unit = 1; digits.pop_back(); break;
        case 'm': case 'M': unit = 60; digits.pop_back(); break;
        case 'h': case 'H': unit = 3600; digits.pop_back(); break;
        case 'd': case 'D': unit = 86400; digits.pop_back(); break;
        case 'w': case 'W': unit = 604800; digits.pop_back(); break;
        default: break;
    }
    // Twelve digits at most keep the product below within 64 bits: 999999999999 weeks is about
    // 6.0e17 seconds, while the limit is about 9.2e18.
    if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos)
        throw bad();
    const std::int64_t seconds = std::stoll(digits) * unit;
    if (seconds <= 0) throw InvalidArgument("duration must be positive (got " + quoted_form(text) + ")");
    return seconds;
}

// Shows the two largest units and drops the rest without rounding: 7500 gives "2h 5m", and 90061
// gives "1d 1h", losing a minute and a second.
std::string format_remaining(std::int64_t seconds) {
    if (seconds <= 0) return "expired";
    const std::int64_t d = seconds / 86400, h = seconds % 86400 / 3600, m = seconds % 3600 / 60, s = seconds % 60;
    if (d > 0) return std::to_string(d) + "d " + std::to_string(h) + "h";
    if (h > 0) return std::to_string(h) + "h " + std::to_string(m) + "m";
    if (m > 0) return std::to_string(m) + "m " + std::to_string(s) + "s";
    return std::to_string(s) + "s";
}

// The checks run before anything is created, so a refused request leaves no files. The caller must
// pass the returned record to track and then call save_index; until then the files exist but list,
// purge and revoke cannot find them.
EphemeralCert issue_ephemeral_cert(const std::string& principal, const std::string& server,
                                   std::int64_t ttl_seconds, const EphemeralCertConfig& config) {
    if (const std::string problem = cert_issuer::principal_problem(principal); !problem.empty())
        throw InvalidArgument("Invalid principal " + quoted_form(principal) + ": " + problem + ".");
    if (ttl_seconds <= 0 || ttl_seconds > config.max_validity_seconds)
        throw InvalidArgument("TTL must be between 1s and " + std::to_string(config.max_validity_seconds) +
                              "s (got " + std::to_string(ttl_seconds) + "s).");
    if (!cert_issuer::ca_exists())
        throw SystemFailure(ENOENT, "CA key not found: " + config::CA_KEY_FILE().string() +
                                        ". Run: quorvadm ca init");
    const std::string keygen = cert_issuer::require_ssh_keygen();
    ensure_directory(ephemeral_dir(), 0700);

    EphemeralCert cert;
    // The id names the files, so a new one is drawn while a private or public key of that name
    // exists; otherwise key generation would meet another certificate's files.
    do {
        cert.cert_id = random_hex(8);
        cert.key_path = (ephemeral_dir() / cert.cert_id).string();
    } while (fs::exists(cert.key_path) || fs::exists(cert.key_path + ".pub"));
    // ssh-keygen writes the certificate for ID.pub to ID-cert.pub beside it, so this path has to
    // follow that naming.
    cert.cert_path = cert.key_path + "-cert.pub";
    cert.principal = principal;
    cert.server = server;
    random_bytes(&cert.serial, sizeof cert.serial);
    cert.serial >>= 1;  // stays a positive 63-bit number for every tool

    // Captures cert by reference and is called on both failure paths below, so that neither a
    // failed generation nor a failed signing leaves a key behind.
    auto discard = [&] { remove_files(cert); };
    if (auto error = cert_issuer::generate_key(keygen, "ed25519", cert.key_path,
                                               "Quorvane ephemeral cert for " + principal)) {
        discard();
        throw RuntimeFailure("Key generation failed: " + *error);
    }
    ::chmod(cert.key_path.c_str(), 0600);
    // Taken before signing, so the recorded expiry does not fall after an end that is counted from
    // the moment of signing.
    cert.issued_at = now_seconds();
    cert.valid_before = cert.issued_at + ttl_seconds;
    // The validity is relative to the signing time: a TTL of 3600 gives "-1m:+3600s". The
    // backdated minute comes on top of the TTL and does not shorten it.
    if (auto error = cert_issuer::sign_public_key(keygen, cert.key_path + ".pub",
                                                  "qorvix-eph-" + principal + "-" + cert.cert_id, principal,
                                                  std::string(BACKDATE) + ":+" + std::to_string(ttl_seconds) + "s",
                                                  cert.serial)) {
        discard();
        throw RuntimeFailure("Certificate signing failed: " + *error);
    }
    log().info("Ephemeral certificate %s issued for principal %r, server %r, %d s", cert.cert_id, principal, server,
               static_cast<long long>(ttl_seconds));
    return cert;
}

// The records are a snapshot of this moment. What other runs change afterwards shows up here only
// once save_index has replaced the snapshot with the merged index.
EphemeralCertManager::EphemeralCertManager(EphemeralCertConfig config) : config_(config), _certs(read_index()) {}

// Together with remove_record this keeps an id in at most one of added_ and removed_, so the last
// change made to an id is the one save_index applies.
void EphemeralCertManager::track(const EphemeralCert& cert) {
    _certs[cert.cert_id] = cert;
    added_.insert(cert.cert_id);
    removed_.erase(cert.cert_id);
}

// The id goes into removed_ even if it was never saved; erasing an unknown id in save_index does
// nothing. Taking it out of added_ matters more, as save_index looks up each added id in _certs
// and would throw for one that is gone.
void EphemeralCertManager::remove_record(const std::string& cert_id) {
    _certs.erase(cert_id);
    added_.erase(cert_id);
    removed_.insert(cert_id);
}

void EphemeralCertManager::save_index() {
    // Held until the function returns, so that no other writer can slip in between the re-read and
    // the write.
    const FileLock lock = lock_index();
    std::map<std::string, EphemeralCert> current = read_index();
    for (const auto& id : removed_) current.erase(id);
    for (const auto& id : added_) current[id] = _certs.at(id);
    write_index(current);
    // Also brings in the records other runs have added. The two sets are cleared only after a
    // successful write, so if writing throws, the changes stay pending for the next save.
    _certs = std::move(current);
    added_.clear();
    removed_.clear();
}

// Sorted by id, which is random, so the order says nothing about age or expiry. Expiry is judged
// at the time of the call.
std::vector<EphemeralCert> EphemeralCertManager::list_active() const {
    std::vector<EphemeralCert> active;
    for (const auto& [id, cert] : _certs)
        if (!cert.expired()) active.push_back(cert);
    return active;
}

std::vector<std::string> EphemeralCertManager::purge_expired() {
    std::vector<std::string> purged;
    // The ids are collected first because remove_record erases from _certs, which would invalidate
    // the iterator of a loop over it.
    for (const auto& [id, cert] : _certs)
        if (cert.expired()) purged.push_back(id);
    std::set<std::string> keys;
    for (const auto& id : purged) {
        keys.insert(_certs.at(id).key_path);
        remove_files(_certs.at(id));
        remove_record(id);
    }
    // With nothing expired the index is neither locked nor rewritten.
    if (!purged.empty()) save_index();
    forget_keys_in_profiles(keys);
    return purged;
}

bool EphemeralCertManager::revoke(const std::string& cert_id) {
    auto it = _certs.find(cert_id);
    if (it == _certs.end()) return false;
    // Copied because remove_record destroys the record that the iterator points to, and the path
    // is still needed for the profiles.
    const std::string key = it->second.key_path;
    remove_files(it->second);
    remove_record(cert_id);
    save_index();
    forget_keys_in_profiles({key});
    log().info("Ephemeral certificate %s revoked", cert_id);
    return true;
}

// Matches the server name exactly as recorded at issue and takes expired certificates as well, so
// the count returned can exceed the number that were still usable.
int EphemeralCertManager::revoke_server(const std::string& server) {
    std::vector<std::string> ids;
    for (const auto& [id, cert] : _certs)
        if (cert.server == server) ids.push_back(id);
    std::set<std::string> keys;
    for (const auto& id : ids) {
        keys.insert(_certs.at(id).key_path);
        remove_files(_certs.at(id));
        remove_record(id);
    }
    if (!ids.empty()) save_index();
    forget_keys_in_profiles(keys);
    return static_cast<int>(ids.size());
}

Json EphemeralCertManager::status_summary() const {
    int active = 0, expired = 0, near = 0;
    for (const auto& [id, cert] : _certs) {
        if (cert.expired()) {
            ++expired;
        } else {
            ++active;
            // Near expiry is a subset of active, not a third group: active and expired alone add
            // up to the total. With a threshold of 80, a one-hour certificate counts from 2880
            // seconds on.
            if (cert.elapsed_percent() >= config_.renew_at_percent) ++near;
        }
    }
    return Json{{"total_tracked", static_cast<int>(_certs.size())},
                {"active", active},
                {"expired", expired},
                {"near_expiry", near},
                {"cert_dir", ephemeral_dir().string()},
                {"auto_renew", config_.auto_renew},
                {"renew_at_percent", config_.renew_at_percent},
                {"default_ttl_seconds", config_.default_validity_seconds},
                {"max_ttl_seconds", config_.max_validity_seconds}};
}

}  // namespace quorvane::transient_issuer
