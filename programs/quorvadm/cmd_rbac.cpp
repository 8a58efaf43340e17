// quorvadm rbac: users, roles and tokens of the access-control store.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "action_table.hpp"
#include "handlers.hpp"
#include "output.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/rbac/rbac.hpp"

namespace quorvane::quorvadm {

namespace {

// A fresh manager from the configuration's `rbac` section, on every run.
rbac::RBACManager load_manager() {
    config::AppConfig config = config::load_config();
    // A section that is missing its object form, or is an empty object, becomes a new empty
    // object, so rbac_config_from_dict is handed an object in either case.
    Json section = (config.rbac.is_object() && !config.rbac.empty()) ? config.rbac : Json::object();
    return rbac::RBACManager(rbac::rbac_config_from_dict(section));
}

// The separator depends on the text built so far, so it comes before an item once something has
// been written: {"a", "b"} gives "a, b" and an empty list gives "".
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// The role option goes to the manager as an optional, not flattened to empty text as the username
// is, so add_user can tell an absent role from an empty one.
void _rbac_user_add(const ParsedArgs& args) {
    rbac::RBACManager manager = load_manager();
    const std::string username = args.text("username").value_or("");
    try {
        // The token comes back beside the user and is printed in this one message. The role shown
        // is read from the returned user, because the option may have been absent.
        auto [user, token] = manager.add_user(username, args.text("role"));
        print("User '" + username + "' created with role '" + user.role_name + "'.\n" +
              "\n"
              "  Auth token (SAVE THIS \u2014 shown only once):\n"
              "  " + token + "\n" +
              "\n"
              "  Set as env variable: QORVIX_AUTH_TOKEN=" + token + "\n");
    } catch (const InvalidArgument& e) {
        // A rejected name or role ends as one error line; exceptions of other types pass through
        // to the caller.
        fail("Error: " + e.message());
    }
}

void _rbac_user_remove(const ParsedArgs& args) {
    const std::string username = args.text("username").value_or("");
    // A false result means no such user. fail() does not return, so the success line below is
    // reached after a real removal alone.
    if (!load_manager().remove_user(username)) fail("Error: User '" + username + "' not found.");
    print("User '" + username + "' removed.\n");
}

void _rbac_user_list(const ParsedArgs&) {
    // The manager is a temporary that is gone at the end of this statement, so the list is held by
    // value; that also makes it free to be sorted here.
    std::vector<rbac::User> users = load_manager().list_users();
    if (users.empty()) {
        print("No RBAC users configured.\n"
              "Add one with: quorvadm rbac user-add USERNAME --role ROLE\n");
        return;
    }
    print("RBAC Users (" + std::to_string(users.size()) + "):\n");
    // Names compare byte by byte, so "Zoe" is listed before "adam". The sort is stable: entries
    // that compare equal keep the manager's order.
    std::stable_sort(users.begin(), users.end(),
                     [](const rbac::User& a, const rbac::User& b) { return a.username < b.username; });
    for (const auto& user : users) {
        // An empty server list on a user is shown as "(role default)", for example "  ann:
        // role=viewer, status=active, servers=(role default)".
        print("  " + user.username + ": role=" + user.role_name + ", status=" + (user.active ? "active" : "inactive") +
              ", servers=" + (user.allowed_servers.empty() ? "(role default)" : join(user.allowed_servers)) + "\n");
    }
}

void _rbac_set_role(const ParsedArgs& args) {
    rbac::RBACManager manager = load_manager();
    const std::string username = args.text("username").value_or("");
    const std::string role = args.text("role").value_or("");
    try {
        manager.set_role(username, role);
        // Printed inside the try, after set_role has returned, so a rejected user or role gives
        // the error line without this one.
        print("User '" + username + "' role changed to '" + role + "'.\n");
    } catch (const InvalidArgument& e) {
        fail("Error: " + e.message());
    }
}

void _rbac_roles(const ParsedArgs&) {
    std::vector<rbac::Role> roles = load_manager().list_roles();
    print("Roles (" + std::to_string(roles.size()) + "):\n");
    std::stable_sort(roles.begin(), roles.end(),
                     [](const rbac::Role& a, const rbac::Role& b) { return a.name < b.name; });
    for (const auto& role : roles) {
        // A std::set is already in code point order.
        std::vector<std::string> permissions(role.permissions.begin(), role.permissions.end());
        print("  " + role.name + ":\n" +
              "    Permissions: " + join(permissions) + "\n" +
              "    Servers:     " + (role.allowed_servers.empty() ? "(none)" : join(role.allowed_servers)) + "\n");
        // A role without a command list gets no Commands line at all, whereas an empty server list
        // above is spelled out as "(none)".
        if (!role.allowed_commands.empty()) print("    Commands:    " + join(role.allowed_commands) + "\n");
    }
}

void _rbac_status(const ParsedArgs&) {
    const Json summary = load_manager().status_summary();
    auto text = [](const Json& value) { return plain_form(value); };
    // The whole block is built before print is called, so a key missing from the summary throws
    // from at() before any of it is shown. The leading std::string makes the first + a string
    // join, as two literals cannot be added.
    print(std::string("RBAC Status:\n") +
          "  Enabled:       " + (summary.at("enabled").get<bool>() ? "YES" : "NO") + "\n" +
          "  Total users:   " + text(summary.at("total_users")) + "\n" +
          "  Active users:  " + text(summary.at("active_users")) + "\n" +
          "  Roles defined: " + text(summary.at("roles_defined")) + "\n" +
          "  Default role:  " + text(summary.at("default_role")) + "\n");
    const Json& per_role = summary.at("users_per_role");
    // Also true for a null value, and it returns before the heading, so no empty "Users per role"
    // section appears.
    if (per_role.empty()) return;
    // The counts are turned into text while the rows are collected, so the sort has to look at the
    // role name alone.
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& [role, count] : per_role.items()) rows.emplace_back(role, text(count));
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    print("  Users per role:\n");
    for (const auto& [role, count] : rows) print("    " + role + ": " + count + "\n");
}

// The missing line leaves roles out, as it always has.
const ActionTable<ActionHandler> RBAC_ACTIONS{
    "rbac",
    "rbac_action",
    {
        {"user-add", _rbac_user_add},
        {"user-remove", _rbac_user_remove},
        {"user-list", _rbac_user_list},
        {"set-role", _rbac_set_role},
        {"roles", _rbac_roles},
        {"status", _rbac_status},
    }};

}  // namespace

// The table is local to this file through the unnamed namespace; this reference gives other files
// its ActionWords side.
const ActionWords& RBAC_ACTION_WORDS = RBAC_ACTIONS;

// choose() picks the handler from the parsed arguments, and that handler gets the same arguments.
// The daemon host and port are unnamed because no action here uses them.
void cmd_rbac(const ParsedArgs& args, const std::string&, int) { RBAC_ACTIONS.choose(args)(args); }

}  // namespace quorvane::quorvadm
