// The access-control store: roles, users, their hashed tokens, and authentication by token.

#include "quorvane/rbac/rbac.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "quorvane/base/base64.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/random.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/digest/sha256.hpp"
#include "quorvane/store/store_file.hpp"

namespace quorvane::rbac {

namespace {

constexpr std::size_t TOKEN_BYTES = 32;
constexpr std::size_t MAX_NAME_LENGTH = 64;
constexpr double LOCK_WAIT_SECONDS = 5.0;

// Created on first use, so it does not depend on the order in which static objects are
// initialised.
Logger& logger() {
    static Logger log("quorvane.rbac");
    return log;
}

// Plain ASCII ranges rather than isalnum, so the locale has no say and every byte of a non-ASCII
// UTF-8 letter is refused.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '@';
}

// Names end up in listings and in a JSON file; keep them plain and short, and
// never let one start like an option.
bool is_valid_name(std::string_view name) {
    // The empty case must be settled first, since front() on an empty view is undefined. The
    // length is counted in bytes, which equals characters here as only ASCII passes.
    if (name.empty() || name.size() > MAX_NAME_LENGTH) return false;
    if (name.front() == '-' || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), is_name_char);
}

// A token is 256 random bits in URL-friendly Base64. If the random source fails, the exception
// leaves add_user before it has written anything.
std::string new_token() {
    unsigned char bytes[TOKEN_BYTES];
    try {
        random_bytes(bytes, sizeof bytes);
    } catch (const SystemFailure&) {
        throw RuntimeFailure("The random source failed; no token was made.");
    }
    std::string token = encode_base64url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    // A plain memset just before the return could be optimised away; OPENSSL_cleanse is not. The
    // encoded text is the one copy that goes on to the caller.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return token;
}

std::string utc_now_iso() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills the caller's own struct, where gmtime would share one between threads. The
    // text takes 20 characters and its terminator, well within the buffer.
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::vector<std::string> text_list(const Json& value, const std::string& where) {
    std::vector<std::string> out;
    // A key written without a value reads as an empty list. For a role's servers and commands an
    // empty list means no restriction; for permissions it means none are held.
    if (value.is_null()) return out;
    if (!value.is_array()) throw InvalidArgument(where + " must be a list of texts.");
    for (const auto& item : value) {
        if (!item.is_string()) throw InvalidArgument(where + " must be a list of texts.");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// admin copies the whole of PERMISSIONS, so a permission added there reaches it without a change
// here. The other two roles name theirs and have to be extended by hand.
std::vector<Role> builtin_roles() {
    std::set<std::string> all(PERMISSIONS.begin(), PERMISSIONS.end());
    return {
        {"admin", all, {}, {}},
        {"operator", {"connect", "download", "exec", "sudo", "upload", "view_status"}, {}, {}},
        {"viewer", {"view_status"}, {}, {}},
    };
}

// Gives back a complete role or throws; a key that is absent leaves its list empty. Error texts
// carry the full path, such as rbac.roles.viewer.permissions, to lead the reader to the spot.
Role role_from_dict(const std::string& name, const Json& spec) {
    const std::string where = "rbac.roles." + name;
    if (!is_valid_name(name)) throw InvalidArgument("Invalid role name " + quoted_form(name) + " in rbac.roles.");
    if (!spec.is_object()) throw InvalidArgument(where + " must be a map.");
    Role role{name, {}, {}, {}};
    for (const auto& [key, value] : spec.items()) {
        if (key == "permissions") {
            for (auto& p : text_list(value, where + ".permissions")) {
                if (std::find(PERMISSIONS.begin(), PERMISSIONS.end(), p) == PERMISSIONS.end())
                    throw InvalidArgument("Unknown permission " + quoted_form(p) + " in " + where + ".permissions.");
                role.permissions.insert(std::move(p));
            }
        } else if (key == "allowed_servers") {
            role.allowed_servers = text_list(value, where + ".allowed_servers");
        } else if (key == "allowed_commands") {
            role.allowed_commands = text_list(value, where + ".allowed_commands");
        } else {
            // Unknown keys are an error here, unlike at the top of the section: a misspelt
            // allowed_servers would otherwise leave the role open to every server.
            throw InvalidArgument("Unknown key " + quoted_form(key) + " in " + where + ".");
        }
    }
    return role;
}

// The store file's own lock: a change waits for another thread's or another
// quorvadm run's change to end, so that neither loses the other's.
store::StoreLock lock_store(const fs::path& path) {
    // Static, so that all managers in the process share one object and their threads wait for each
    // other. Callers keep the returned lock in a named local until their write is done.
    static store::StoreLock::Shared shared;
    return store::StoreLock(shared, path, /*create_dir=*/true, LOCK_WAIT_SECONDS);
}

// The users are a working copy taken out of the file's members. Changes go into users, and
// write_users puts them back beside the members it leaves as they were.
struct Store {
    store::StoreRead read;        // the file as read: its other members are kept, a damaged one moved aside
    Json users = Json::object();  // username -> stored record, in creation order
};

// A read error refuses the operation; a damaged store reads as one without users.
Store read_users(const fs::path& path) {
    Store store;
    store.read = store::read_store(path, /*raise_os_errors=*/true);
    if (store.read.state == store::StoreState::ok) {
        const Json* users = store.read.members.find("users");
        if (users && users->is_object()) {
            store.users = *users;
            return store;
        }
        // A file that could be read but has no map of users is treated like a damaged one. Its
        // members are cleared so that none of them is carried into the next file written.
        store.read.state = store::StoreState::malformed;
        store.read.error = "it has no map of users";
        store.read.members.clear();
    }
    if (store::is_damaged(store.read))
        logger().warning("User store %s is damaged (%s): no user is read from it.", path.string(), store.read.error);
    return store;
}

// Call it with the lock held since before the matching read_users. It moves the users out of
// store, so each Store can be written only once.
void write_users(const fs::path& path, Store& store) {
    // This has to come before write_store, which would otherwise replace a damaged file before its
    // contents were put aside.
    store::move_aside_if_unusable(path, store.read, logger());
    store.read.members.set("users", std::move(store.users));
    store::write_store(path, store::render_store(store.read.members), Sync::full);
}

// Reads leniently: a member that is missing or of the wrong type leaves the default of User
// instead of failing the whole listing. A record without a role gets an empty role name, which
// matches no role because is_valid_name refuses empty names.
User user_from_stored(const std::string& name, const Json& stored) {
    User user;
    user.username = name;
    if (!stored.is_object()) return user;
    if (auto it = stored.find("role"); it != stored.end() && it->is_string()) user.role_name = it->get<std::string>();
    if (auto it = stored.find("active"); it != stored.end() && it->is_boolean()) user.active = it->get<bool>();
    if (auto it = stored.find("allowed_servers"); it != stored.end() && it->is_array())
        for (const auto& s : *it)
            if (s.is_string()) user.allowed_servers.push_back(s.get<std::string>());
    if (auto it = stored.find("created_at"); it != stored.end() && it->is_string())
        user.created_at = it->get<std::string>();
    return user;
}

}  // namespace

// The one list that role_from_dict accepts permissions from; a name absent here cannot be granted
// by the configuration.
const std::vector<std::string_view> PERMISSIONS{"connect",         "download",     "exec",         "manage_ca",
                                                "manage_policies", "manage_servers", "manage_users", "sudo",
                                                "upload",          "view_status"};

// Starts from the built-in roles and defaults and lets the section override them key by key.
// Anything but a map, null included, leaves the defaults as they are.
RBACConfig rbac_config_from_dict(const Json& section) {
    RBACConfig config;
    config.roles = builtin_roles();
    config.users_file = config::CONFIG_DIR() / "rbac_users.json";
    if (!section.is_object()) return config;
    for (const auto& [key, value] : section.items()) {
        if (key == "enabled") {
            if (!value.is_boolean()) throw InvalidArgument("rbac.enabled must be true or false.");
            config.enabled = value.get<bool>();
        } else if (key == "default_role") {
            if (!value.is_string()) throw InvalidArgument("rbac.default_role must be a role name.");
            // The role need not exist at this point, as the roles key may come later in the
            // section. add_user looks it up when it is used and refuses an unknown one.
            config.default_role = value.get<std::string>();
        } else if (key == "roles") {
            if (value.is_null()) continue;
            if (!value.is_object()) throw InvalidArgument("rbac.roles must be a map of role names.");
            for (const auto& item : value.items()) {
                // Named, not a structured binding: clang 14 cannot capture one in a lambda.
                const std::string& name = item.key();
                Role role = role_from_dict(name, item.value());
                // A role of the same name is replaced whole and in place, with nothing merged: a
                // viewer defined with only allowed_servers loses view_status and holds no
                // permission.
                auto same = std::find_if(config.roles.begin(), config.roles.end(),
                                         [&](const Role& r) { return r.name == name; });
                if (same != config.roles.end())
                    *same = std::move(role);
                else
                    config.roles.push_back(std::move(role));
            }
        } else {
            // Unknown keys are left alone: the section may hold settings of a newer version.
            logger().debug("Ignoring rbac.%s", key);
        }
    }
    return config;
}

// Opens no file; the operations read the store anew on each call, while the roles stay those given
// here.
RBACManager::RBACManager(RBACConfig config) : config_(std::move(config)) {}

// The pointer leads into config_.roles, which no method changes after construction. Names must
// match exactly, including case.
const Role* RBACManager::find_role(std::string_view name) const {
    for (const auto& role : config_.roles)
        if (role.name == name) return &role;
    return nullptr;
}

namespace {

// Sorts a copy of the names, so the message does not depend on the order in the configuration; the
// built-in roles give "admin, operator, viewer".
std::string role_choices(const std::vector<Role>& roles) {
    std::vector<std::string> names;
    for (const auto& r : roles) names.push_back(r.name);
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

// Name and role are checked before the lock is taken, so a bad call neither waits nor touches the
// file. The token is handed out only after write_users has returned, so a failed write never
// yields one.
std::pair<User, std::string> RBACManager::add_user(const std::string& username,
                                                   const std::optional<std::string>& role_name) {
    if (!is_valid_name(username))
        throw InvalidArgument("Invalid username " + quoted_form(username) +
                              ": use 1-64 letters, digits, '.', '_', '-' or '@', not starting with '-' or '.'.");
    const std::string role = role_name.value_or(config_.default_role);
    if (find_role(role) == nullptr)
        throw InvalidArgument("Unknown role " + quoted_form(role) + ". Available roles: " + role_choices(config_.roles) +
                              ".");

    // The lock must cover both the read and the write: two calls that read the same users would
    // each write back their own list, and the later one would drop the other's user.
    const store::StoreLock lock = lock_store(config_.users_file);
    Store store = read_users(config_.users_file);
    if (store.users.contains(username)) throw InvalidArgument("User '" + username + "' already exists.");

    std::string token = new_token();
    User user;
    user.username = username;
    user.role_name = role;
    user.created_at = utc_now_iso();
    // Only the digest of the token is stored, so a lost token cannot be read back from the file.
    // The empty allowed_servers leaves the user with the servers of the role.
    store.users[username] = Json{{"role", role},
                                 {"active", true},
                                 {"allowed_servers", Json::array()},
                                 {"token_sha256", digest::sha256_hex(token)},
                                 {"created_at", user.created_at}};
    write_users(config_.users_file, store);
    logger().info("RBAC user %r created with role %r", username, role);
    return {user, token};
}

bool RBACManager::remove_user(const std::string& username) {
    const store::StoreLock lock = lock_store(config_.users_file);
    Store store = read_users(config_.users_file);
    // Returning here leaves the file unwritten. Otherwise the digest goes with the record, so the
    // removed user's token stops matching from the next authenticate on.
    if (!store.users.contains(username)) return false;
    store.users.erase(username);
    write_users(config_.users_file, store);
    logger().info("RBAC user %r removed", username);
    return true;
}

// Takes no lock and changes nothing. The store is held in a named local because items() only
// refers to the users, and a temporary would be gone before the loop ran.
std::vector<User> RBACManager::list_users() const {
    Store store = read_users(config_.users_file);
    std::vector<User> users;
    for (const auto& [name, stored] : store.users.items()) users.push_back(user_from_stored(name, stored));
    return users;
}

// Changes just the role; the token digest and the other members of the record stay, so the user's
// token goes on working.
void RBACManager::set_role(const std::string& username, const std::string& role_name) {
    if (find_role(role_name) == nullptr)
        throw InvalidArgument("Unknown role " + quoted_form(role_name) +
                              ". Available roles: " + role_choices(config_.roles) + ".");
    const store::StoreLock lock = lock_store(config_.users_file);
    Store store = read_users(config_.users_file);
    auto it = store.users.find(username);
    // A record that is not a map counts as not found, since setting a member on a text or number
    // would throw a JSON type error instead of this message.
    if (it == store.users.end() || !it->is_object()) throw InvalidArgument("User '" + username + "' not found.");
    (*it)["role"] = role_name;
    write_users(config_.users_file, store);
    logger().info("RBAC user %r now has role %r", username, role_name);
}

// Counts roles as the records name them, so a role no longer configured still shows, and one
// without users does not. Two viewers and one admin give {"admin": 1, "viewer": 2}, sorted by the
// map.
Json RBACManager::status_summary() const {
    std::vector<User> users = list_users();
    std::map<std::string, int> per_role;
    int active = 0;
    for (const auto& u : users) {
        if (u.active) ++active;
        ++per_role[u.role_name];
    }
    Json counts = Json::object();
    for (const auto& [role, n] : per_role) counts[role] = n;
    return Json{{"enabled", config_.enabled},
                {"total_users", users.size()},
                {"active_users", active},
                {"roles_defined", config_.roles.size()},
                {"default_role", config_.default_role},
                {"users_per_role", counts}};
}

// Hashes the presented token and looks for that digest among the records, as the store holds no
// token to compare with. Reading the file on each call makes a removal or role change count at
// once.
std::optional<User> RBACManager::authenticate(std::string_view token) const {
    if (token.empty()) return std::nullopt;
    const std::string presented = digest::sha256_hex(token);
    Store store = read_users(config_.users_file);
    std::optional<User> found;
    // Every stored digest is compared, whether or not one matched already.
    for (const auto& [name, stored] : store.users.items()) {
        if (!stored.is_object()) continue;
        auto digest = stored.find("token_sha256");
        if (digest == stored.end() || !digest->is_string()) continue;
        const std::string& expected = digest->get_ref<const std::string&>();
        // CRYPTO_memcmp reads the same number of bytes from both sides, so a shorter stored text
        // would be read past its end.
        if (expected.size() != presented.size()) continue;
        // The order of the two conditions matters: with !found in front, the comparison would be
        // skipped once a user had matched. The first match is the one kept.
        if (CRYPTO_memcmp(expected.data(), presented.data(), presented.size()) == 0 && !found)
            found = user_from_stored(name, stored);
    }
    // An inactive user gets the same empty answer as an unknown token, so the caller cannot tell
    // the two apart.
    if (found && !found->active) return std::nullopt;
    return found;
}

}  // namespace quorvane::rbac
