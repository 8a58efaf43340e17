// Reading, checking and writing servers.json entries, with single lookups that build no tree
// (servers_scan.cpp reads the entries).

#include "quorvane/inventory/servers.hpp"

#include <functional>
#include <string_view>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/config/kept_file.hpp"
#include "quorvane/credentials/credentials.hpp"
#include "quorvane/store/store_file.hpp"
#include "servers_detail.hpp"
#include "servers_scan.hpp"

namespace quorvane::inventory {

namespace {

store::StoreFile& servers_file() {
    static store::StoreFile file("quorvane.servers", config::SERVERS_FILE);
    return file;
}

Logger& logger() { return servers_file().log(); }

fs::path store_path() { return servers_file().path(); }

// What the readers below make of the store: every profile, or the bad entry
// that makes each of them raise.
struct StoreView {
    bool usable = false;  // false: no profile is read from it
    std::optional<InvalidArgument> problem;
    std::optional<std::string> damage;  // a store file that is there but not a store: why
    ServerMap profiles;
};

// The last view of the store read, for a daemon that looks a profile up per
// connect. Holds no secret from the credential store: those are asked for at
// each resolve.
config::KeptFile<StoreView>& kept_store() {
    static config::KeptFile<StoreView> kept;
    return kept;
}

// The store as the readers see it. A view read from a file that may change
// unseen (see config::SETTLE_MARGIN) is not kept; it is then built for only
// the profile named by only, when given, as a lookup needs no more.
std::shared_ptr<const StoreView> store_view(const std::string* only = nullptr) {
    const fs::path path = store_path();
    if (auto kept = kept_store().find(path)) return kept;
    const std::uint64_t generation = kept_store().generation();
    auto view = std::make_shared<StoreView>();
    config::StampedText read;
    try {
        read = config::read_stamped(path);
    } catch (const SystemFailure&) {
        return view;  // unreadable reads as empty, and is read again next time
    }
    const bool whole = read.stamp || !only;
    std::optional<ServerProfile> current;
    std::string current_name;
    try {
        view->usable = detail::walk_store(read.text.value_or(""), [&](const std::string& name) -> ServerProfile* {
            if (!whole && name != *only) return nullptr;
            if (current) view->profiles.set(current_name, std::move(*current));
            current.emplace(name, "");
            current_name = name;
            return &*current;
        });
        if (current && view->usable) view->profiles.set(current_name, std::move(*current));
    } catch (const InvalidArgument& e) {
        view->problem = e;
    }
    if (!view->usable || view->problem) view->profiles.clear();
    if (!view->usable && !view->problem && read.text) {
        // Said in the words the writers use when they move it aside.
        const store::StoreRead damaged = store::parse_store(*read.text);
        view->damage = store::is_damaged(damaged) ? damaged.error : "not valid JSON";
    }
    if (read.stamp) kept_store().keep(path, *read.stamp, view, generation);
    return view;
}

// Raises what makes the store unusable to every reader: the file is damaged,
// or an entry in it is bad.
void check_view(const StoreView& view) {
    if (view.damage) throw store::damaged_store("Server profile store", store_path(), *view.damage);
    if (view.problem) throw *view.problem;
}

ServerProfile profile_from_entry(const std::string& name, const Json& entry) {
    ServerProfile p(name, "");
    detail::read_entry(name, entry, &p);
    return p;
}

const Json* member(const Json& entry, const char* key) {
    if (!entry.is_object()) return nullptr;
    auto it = entry.find(key);
    return it == entry.end() ? nullptr : &*it;
}

std::string text_member(const Json* entry, const char* key) {
    const Json* v = entry ? member(*entry, key) : nullptr;
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool flag_member(const Json* entry, const char* key) {
    const Json* v = entry ? member(*entry, key) : nullptr;
    return v && v->is_boolean() && v->get<bool>();
}

// The store as a writer sees it: read errors other than "no such file" are
// raised so that a passing I/O error never turns into an empty store.
store::StoreRead load_for_write() { return servers_file().read(true); }

// Every write of the store goes through here, and the kept view with it (also
// when a malformed file was moved aside and the write then failed).
void save_over(const ProfileEntries& data, const store::StoreRead& prior) {
    struct Drop {
        ~Drop() { kept_store().drop(); }
    } drop;
    servers_file().replace(store::render_store(data), prior, Sync::none);
}

}  // namespace

namespace detail {

bool modify_servers(bool creates, const std::function<bool(ProfileEntries&)>& change) {
    for (;;) {
        store::StoreLock lock(servers_file(), creates);
        store::StoreRead read = load_for_write();
        if (!change(read.members)) return false;
        if (!lock.file_locked()) {
            // The store appeared after the lock was taken: redo the cycle
            // under the inter-process lock as well.
            creates = true;
            continue;
        }
        save_over(read.members, read);
        return true;
    }
}

bool put_server_entry(ProfileEntries& entries, const NewServer& server) {
    const std::string& name = server.name;
    // Stored as it is or not at all: the file layout would replace bad bytes
    // with U+FFFD, and a password changed that way no longer logs in.
    const std::pair<const char*, const std::string*> texts[] = {
        {"name", &server.name},         {"host", &server.host},
        {"username", &server.username}, {"password", &server.password},
        {"sudo_password", &server.sudo_password}, {"hostkey_fingerprint", &server.hostkey_fingerprint},
        {"identity_file", &server.identity_file}};
    for (const auto& [field, text] : texts)
        if (!is_valid_utf8(*text))
            throw InvalidArgument(format_template("Server profile %r: %s is not valid UTF-8", {name, field}));
    std::string saved_password = server.password;
    std::string saved_sudo = server.sudo_password;
    bool in_keyring = false;
    if (server.store_in_keyring) {
        const bool has_secret = !server.password.empty() || !server.sudo_password.empty();
        if (!credentials::is_keyring_available()) {
            if (has_secret)
                logger().warning(
                    "OS credential store not available: the passwords of %r are saved in %s in plain text.", name,
                    store_path().string());
        } else if (credentials::store_server_credentials(
                       name, none_if_empty(server.password), none_if_empty(server.sudo_password))) {
            saved_password.clear();
            saved_sudo.clear();
            in_keyring = true;
        } else {
            // Never drop them: a refused store keeps them in the file.
            logger().warning("OS credential store refused the passwords of %r: they are saved in %s in plain text.",
                             name, store_path().string());
        }
    }
    const Json* old = entries.find(name);
    Json entry = Json::object();
    entry["host"] = server.host;
    entry["port"] = server.port;
    entry["username"] = server.username;
    entry["password"] = saved_password;
    entry["sudo_password"] = saved_sudo;
    entry["hostkey_fingerprint"] = server.hostkey_fingerprint;
    entry["identity_file"] = server.identity_file;
    entry["credentials_in_keyring"] = in_keyring;
    entry["sudo_prompt_pattern"] = text_member(old, "sudo_prompt_pattern");
    entry["auth_mode"] = text_member(old, "auth_mode");
    entry["cert_key_path"] = text_member(old, "cert_key_path");
    entry["cert_deployed"] = flag_member(old, "cert_deployed");
    entry["agent_forwarding"] = server.agent_forwarding || flag_member(old, "agent_forwarding");
    entries.set(name, std::move(entry));
    return in_keyring;
}

void log_server_saved(const std::string& name, bool in_keyring) {
    logger().info("Server profile %r saved (keyring=%s).", name, in_keyring);
}

}  // namespace detail

Json ServerProfile::model_dump() const {
    return Json{{"name", name},
                {"host", host},
                {"port", port},
                {"username", username},
                {"password", password},
                {"sudo_password", sudo_password},
                {"hostkey_fingerprint", hostkey_fingerprint},
                {"identity_file", identity_file},
                {"credentials_in_keyring", credentials_in_keyring},
                {"sudo_prompt_pattern", sudo_prompt_pattern},
                {"auth_mode", auth_mode},
                {"cert_key_path", cert_key_path},
                {"cert_deployed", cert_deployed},
                {"agent_forwarding", agent_forwarding}};
}

ServerProfile ServerProfile::model_validate(const Json& data) {
    if (!data.is_object()) throw InvalidArgument("ServerProfile needs a map, not " + repr_form(data));
    const Json* name = member(data, "name");
    if (!name || !member(data, "host")) throw InvalidArgument("ServerProfile needs both 'name' and 'host'");
    if (!name->is_string()) detail::bad_value("", "name", *name, "a text");
    return profile_from_entry(name->get<std::string>(), data);
}

// The lock is re-entrant, so the operations may take it again inside.
ServersLock::ServersLock(double wait_seconds)
    : lock_(std::make_unique<store::StoreLock>(servers_file(), true, wait_seconds)) {}

ServersLock::~ServersLock() = default;

ProfileEntries load_profile_entries() { return servers_file().read(false).members; }

void save_profile_entries(const ProfileEntries& data) {
    store::StoreLock lock(servers_file(), true);
    save_over(data, load_for_write());
}

ServerMap list_servers() {
    const auto view = store_view();
    check_view(*view);
    return view->profiles;
}

std::string profile_not_found_text(const std::string& shown_name) {
    return "Server profile '" + shown_name + "' not found. List the saved profiles with: quorvadm server list";
}

std::optional<ServerProfile> get_server(const std::string& name) {
    // Every entry is checked, as a listing would (a repeated name: the last
    // one counts).
    const auto view = store_view(&name);
    check_view(*view);
    const ServerProfile* found = view->profiles.find(name);
    if (!found) return std::nullopt;
    return *found;
}

ServerProfile add_server(const NewServer& server) {
    bool in_keyring = false;
    detail::modify_servers(true, [&](ProfileEntries& entries) {
        in_keyring = detail::put_server_entry(entries, server);
        return true;
    });
    detail::log_server_saved(server.name, in_keyring);

    ServerProfile result(server.name, server.host);
    result.port = server.port;
    result.username = server.username;
    result.password = server.password;
    result.sudo_password = server.sudo_password;
    result.hostkey_fingerprint = server.hostkey_fingerprint;
    result.identity_file = server.identity_file;
    result.credentials_in_keyring = in_keyring;
    return result;
}

namespace {

// The passwords from the credential store where they live there; an empty
// sudo password becomes the login password.
ServerProfile with_credentials(ServerProfile profile) {
    if (profile.credentials_in_keyring) {
        if (auto pw = credentials::retrieve_server_password(profile.name)) profile.password = *pw;
        if (auto sudo = credentials::retrieve_server_sudo_password(profile.name)) profile.sudo_password = *sudo;
    }
    if (profile.sudo_password.empty()) profile.sudo_password = profile.password;
    return profile;
}

}  // namespace

std::optional<ServerProfile> resolve_server(const std::string& name) {
    std::optional<ServerProfile> profile = get_server(name);
    if (!profile) return std::nullopt;
    return with_credentials(std::move(*profile));
}

std::optional<ServerProfile> resolve_server(const std::string& name, const ServerMap& loaded) {
    const ServerProfile* profile = loaded.find(name);
    if (!profile) return std::nullopt;
    return with_credentials(*profile);
}

bool update_server_cert_info(const std::string& name, const std::string& auth_mode,
                             const std::string& cert_key_path, bool cert_deployed) {
    const bool changed = detail::modify_servers(false, [&](ProfileEntries& entries) {
        Json* entry = entries.find(name);
        if (!entry) return false;
        if (!entry->is_object()) detail::read_entry(name, *entry, nullptr);  // raises: nothing to update in place
        if (!auth_mode.empty()) (*entry)["auth_mode"] = auth_mode;
        if (!cert_key_path.empty()) (*entry)["cert_key_path"] = cert_key_path;
        (*entry)["cert_deployed"] = cert_deployed;
        return true;
    });
    if (changed)
        logger().info("Updated cert info for %r: auth_mode=%s, cert_deployed=%s", name, auth_mode, cert_deployed);
    return changed;
}

std::vector<std::string> clear_cert_key_paths(const std::set<std::string>& key_paths) {
    std::vector<std::string> cleared;
    if (key_paths.empty()) return cleared;
    detail::modify_servers(false, [&](ProfileEntries& entries) {
        cleared.clear();  // the cycle may run again under the file lock
        for (const auto& [name, entry] : entries) {
            if (!entry.is_object()) continue;
            auto it = entry.find("cert_key_path");
            if (it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty() &&
                key_paths.contains(it->get<std::string>()))
                cleared.push_back(name);
        }
        for (const auto& name : cleared) (*entries.find(name))["cert_key_path"] = "";
        return !cleared.empty();
    });
    for (const auto& name : cleared) logger().info("Cleared the removed certificate key of %r", name);
    return cleared;
}

bool save_sudo_pattern(const std::string& name, const std::string& pattern) {
    const bool changed = detail::modify_servers(false, [&](ProfileEntries& entries) {
        Json* entry = entries.find(name);
        if (!entry) return false;
        if (!entry->is_object()) detail::read_entry(name, *entry, nullptr);
        (*entry)["sudo_prompt_pattern"] = pattern;
        return true;
    });
    if (changed) logger().info("Saved learned sudo prompt pattern for %r: %s", name, pattern);
    return changed;
}

bool remove_server(const std::string& name) {
    const bool removed = detail::modify_servers(false, [&](ProfileEntries& entries) {
        const Json* entry = entries.find(name);
        if (!entry) return false;
        // Credential-store entries go first: if that fails the profile stays.
        if (flag_member(entry, "credentials_in_keyring")) credentials::delete_server_credentials(name);
        entries.erase(name);
        return true;
    });
    if (removed) logger().info("Server profile %r removed.", name);
    return removed;
}

void ensure_migrated_profile(const config::AppConfig& config) {
    try {
        if (!list_servers().empty()) return;
    } catch (const DamagedFile&) {
        // Holds no profile: the write below keeps it aside, with a warning.
    }
    const config::ConnectionSettings& c = config.connection;
    if (c.host.empty()) return;
    // An unset port (0) means the SSH default.
    add_server({.name = "default",
                .host = c.host,
                .port = c.port > 0 ? c.port : 22,
                .username = c.username,
                .password = c.password,
                .sudo_password = c.sudo_password,
                .hostkey_fingerprint = c.hostkey_fingerprint,
                .identity_file = c.identity_file});
    logger().info("Created 'default' server profile from migrated connection config.");
}

}  // namespace quorvane::inventory
