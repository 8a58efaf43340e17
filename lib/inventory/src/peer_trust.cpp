// Loading and saving peer_trust under its lock, and the trust-on-first-use lookups.

#include "quorvane/inventory/peer_trust.hpp"

#include "quorvane/base/errors.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/store/store_file.hpp"

namespace quorvane::inventory {

namespace {

// Its lock (_KH_LOCK) serialises store and remove within the process; the
// flock on peer_trust.lock does the same between the daemon and quorvadm.
store::StoreFile& trust_file() {
    static store::StoreFile file("quorvane.peer_trust", config::PEER_TRUST_FILE);
    return file;
}

Logger& logger() { return trust_file().log(); }

struct Loaded {
    store::StoreRead read;
    HostKeyMap map;
};

Loaded load(bool raise_os_errors) {
    Loaded out{trust_file().read(raise_os_errors), {}};
    switch (out.read.state) {
        case store::StoreState::missing:
            break;
        case store::StoreState::unreadable:
            logger().warning("Failed to read peer_trust: %s", out.read.error);
            break;
        case store::StoreState::malformed:
        case store::StoreState::not_object:
            logger().warning("Host key store %s is damaged (%s): no host key is read from it.",
                             trust_file().path().string(), out.read.error);
            break;
        case store::StoreState::ok:
            out.map.reserve(out.read.members.size());
            for (const auto& [key, value] : out.read.members)
                if (value.is_string()) out.map.set(key, value.get<std::string>());
            break;
    }
    return out;
}

void save_over(const HostKeyMap& data, const store::StoreRead& prior) {
    trust_file().replace(store::render_store(data), prior, Sync::full);
}

}  // namespace

std::string host_key_entry(const std::string& host, int port) { return host + ":" + std::to_string(port); }

HostKeyMap load_peer_trust() { return load(false).map; }

HostKeyMap list_peer_trust() { return load(false).map; }

void save_peer_trust(const HostKeyMap& data) {
    store::StoreLock lock(trust_file(), true);
    save_over(data, trust_file().read(true));
}

std::optional<std::string> lookup_host_key(const std::string& host, int port) {
    const Loaded loaded = load(true);
    // Unread keys are not unknown keys: trusting on first use here would
    // accept any key for a host whose key the damaged file holds.
    if (store::is_damaged(loaded.read))
        throw store::damaged_store("Host key store", trust_file().path(), loaded.read.error);
    if (const std::string* fp = loaded.map.find(host_key_entry(host, port))) return *fp;
    return std::nullopt;
}

void store_host_key(const std::string& host, int port, const std::string& fingerprint) {
    // Stored as given or not at all: the file layout would change bad bytes,
    // and the entry would then never be found again.
    if (!is_valid_utf8(host)) throw InvalidArgument("Host name " + quoted_form(host) + " is not valid UTF-8");
    if (!is_valid_utf8(fingerprint)) throw InvalidArgument("Host key fingerprint is not valid UTF-8");
    store::StoreLock lock(trust_file(), true);
    Loaded current = load(true);
    current.map.set(host_key_entry(host, port), fingerprint);
    save_over(current.map, current.read);
}

bool remove_host_key(const std::string& host, int port) {
    for (bool creates = false;; creates = true) {
        store::StoreLock lock(trust_file(), creates);
        Loaded current = load(true);
        if (!current.map.erase(host_key_entry(host, port))) return false;
        if (!lock.file_locked()) continue;  // the store appeared meanwhile: redo under the file lock
        save_over(current.map, current.read);
        return true;
    }
}

}  // namespace quorvane::inventory
