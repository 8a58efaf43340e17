#pragma once

// The server profile store (servers.json): one named record per server.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvane/base/json.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/ordered_map.hpp"

namespace quorvane::store {
class StoreLock;
}

namespace quorvane::inventory {

// One named SSH server. A plain record: nothing is checked when it is made,
// and changing a returned record never touches the store.
struct ServerProfile {
    ServerProfile(std::string name, std::string host) : name(std::move(name)), host(std::move(host)) {}

    std::string name;  // the member key in servers.json
    std::string host;
    int port = 22;
    std::string username;
    std::string password;       // empty in the file while credentials_in_keyring
    std::string sudo_password;  // likewise
    std::string hostkey_fingerprint;  // pinned "SHA256:..." or empty
    std::string identity_file;
    bool credentials_in_keyring = false;
    std::string sudo_prompt_pattern;  // learned by the session engine
    std::string auth_mode;            // "certificate" or empty
    std::string cert_key_path;
    bool cert_deployed = false;
    bool agent_forwarding = false;

    // All 14 fields, in field order, name included.
    Json model_dump() const;
    // A record from the map's members named like fields (others ignored);
    // missing fields take their defaults. Values are taken as they are; a
    // member of the wrong JSON type is an InvalidArgument, as is a map
    // without "name" or "host".
    static ServerProfile model_validate(const Json& data);

    friend bool operator==(const ServerProfile&, const ServerProfile&) = default;
};

// The store as stored: profile name -> entry object, in file order.
using ProfileEntries = OrderedMap<Json>;
using ServerMap = OrderedMap<ServerProfile>;

// --- Whole-store access --------------------------------------------------

// The whole servers.json. A missing, unreadable or malformed file, or one that
// is not a JSON object, reads as empty without a message.
ProfileEntries load_profile_entries();

// Replaces servers.json with exactly data (state directory created 0700, file
// 0600 through a uniquely named temporary file and one rename). A file in the
// way that cannot be parsed is moved aside first, with a warning; a read error
// on it is raised. Takes the store lock (below) for its own run.
void save_profile_entries(const ProfileEntries& data);

// The names the inventory's own tests know them by.
inline ProfileEntries _load_all() { return load_profile_entries(); }
inline void _save_all(const ProfileEntries& data) { save_profile_entries(data); }

// The store's write lock: an in-process mutex plus an advisory flock on
// servers.json.lock beside the store, so read-modify-write cycles of threads
// and processes never lose each other's change. Hold it around a
// load_profile_entries/save_profile_entries pair. Re-entrant within one thread; the operations
// below take it themselves. Throws LockTimeout after wait_seconds.
class ServersLock {
public:
    explicit ServersLock(double wait_seconds = 30.0);
    ~ServersLock();
    ServersLock(const ServersLock&) = delete;
    ServersLock& operator=(const ServersLock&) = delete;

private:
    std::unique_ptr<store::StoreLock> lock_;
};

// Every profile, in file order. A port held as decimal text is converted;
// an entry that is not an object or a port that is no integer raises
// InvalidArgument (no partial map). This and get_server read the file once
// per change of it (config::KeptFile) and hand out copies.
ServerMap list_servers();

// The stored profile of exactly that name (passwords as in the file), or none.
std::optional<ServerProfile> get_server(const std::string& name);

// The message for a name without a profile, with the command that lists the
// saved ones. name goes in as the caller shows it (escaped where it must be).
std::string profile_not_found_text(const std::string& shown_name);

// --- Single-profile operations -------------------------------------------

// What add_server stores. A caller names what it sets and the rest keeps
// these values: add_server({.name = "web", .host = "10.0.0.5", .username = "deploy"}).
struct NewServer {
    std::string name;
    std::string host;
    int port = 22;
    std::string username;
    std::string password;
    std::string sudo_password;
    std::string hostkey_fingerprint;
    std::string identity_file;
    bool store_in_keyring = false;
    bool agent_forwarding = false;
};

// Adds or replaces a profile (a new name is appended, an existing one keeps
// its place). Keeps the learned sudo pattern, the certificate members and a
// true agent_forwarding of the old entry. With store_in_keyring and a usable
// credential store the passwords go there instead of the file.
ServerProfile add_server(const NewServer& server);

// The profile with its passwords filled in from the credential store when
// they live there; an empty sudo password becomes the login password.
std::optional<ServerProfile> resolve_server(const std::string& name);
// The same from a map read once with list_servers, for callers that resolve
// many names at a time; the credential store is still asked per profile.
std::optional<ServerProfile> resolve_server(const std::string& name, const ServerMap& loaded);

// Sets auth_mode and cert_key_path when given (non-empty), and always
// cert_deployed. False when there is no such profile.
bool update_server_cert_info(const std::string& name, const std::string& auth_mode = "",
                             const std::string& cert_key_path = "", bool cert_deployed = false);

// Empties cert_key_path in every profile that names one of key_paths (keys
// that were deleted); the names of the profiles changed.
std::vector<std::string> clear_cert_key_paths(const std::set<std::string>& key_paths);

// Stores the sudo prompt pattern the session engine learned. False when there
// is no such profile.
bool save_sudo_pattern(const std::string& name, const std::string& pattern);

// Removes the profile and, when they live there, its credential-store
// entries. False when there is no such profile.
bool remove_server(const std::string& name);

// Turns the saved single connection into the profile "default" when the store
// holds no profile yet and the connection names a host.
void ensure_migrated_profile(const config::AppConfig& config);

}  // namespace quorvane::inventory
