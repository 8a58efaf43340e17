#pragma once

// The access-control store: users with one role each, roles with permissions,
// and one bearer token per user, kept only as its SHA-256 digest.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::rbac {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Every permission a role can hold.
extern const std::vector<std::string_view> PERMISSIONS;

struct Role {
    std::string name;
    std::set<std::string> permissions;
    std::vector<std::string> allowed_servers;   // empty: every server
    std::vector<std::string> allowed_commands;  // empty: every command
};

struct User {
    std::string username;
    std::string role_name;
    bool active = true;
    std::vector<std::string> allowed_servers;  // empty: those of the role
    std::string created_at;                    // UTC, ISO 8601
};

// The configuration's `rbac` section, checked.
struct RBACConfig {
    bool enabled = false;
    std::string default_role = "viewer";
    std::vector<Role> roles;  // the built-in ones, then those of the section
    fs::path users_file;      // where users and token digests live
};

// Builds the configuration from the section (an empty map gives the defaults):
//   enabled       truth value
//   default_role  a role name
//   roles         map of role name to {permissions, allowed_servers, allowed_commands};
//                 a built-in role of the same name is replaced
// Throws InvalidArgument naming the offending key.
RBACConfig rbac_config_from_dict(const Json& section);

// The store in <state dir>/rbac_users.json (mode 0600). Each change reads,
// changes and writes the file under an inter-process lock.
class RBACManager {
public:
    explicit RBACManager(RBACConfig config);

    // Creates the user with the role (default_role when none) and returns the
    // record with the new token. The token is returned only here.
    // InvalidArgument for a bad or taken name or an unknown role.
    std::pair<User, std::string> add_user(const std::string& username,
                                          const std::optional<std::string>& role_name = std::nullopt);
    // False when there was no such user.
    bool remove_user(const std::string& username);
    std::vector<User> list_users() const;
    // InvalidArgument for an unknown user or role.
    void set_role(const std::string& username, const std::string& role_name);
    const std::vector<Role>& list_roles() const { return config_.roles; }
    // enabled, total_users, active_users, roles_defined, default_role, users_per_role.
    Json status_summary() const;

    // The active user whose token this is, compared digest against digest in
    // constant time.
    std::optional<User> authenticate(std::string_view token) const;

private:
    const Role* find_role(std::string_view name) const;
    RBACConfig config_;
};

}  // namespace quorvane::rbac
