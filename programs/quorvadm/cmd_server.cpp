// quorvadm server: profile edits, listing and display, the OpenSSH client
// configuration import, and the server group actions.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "action_table.hpp"
#include "handlers.hpp"
#include "output.hpp"
#include "quorvane/base/escape.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/fleet_sets/fleet_sets.hpp"
#include "quorvane/inventory/peer_profile_reader.hpp"
#include "quorvane/inventory/servers.hpp"

namespace quorvane::quorvadm {

namespace {

// An option that is none or empty stores the empty text.
std::string text_or_empty(const ParsedArgs& args, std::string_view field) { return args.text(field).value_or(""); }

// Stored names and fields can come from a backup or an imported file, not
// only from `server add`: each is shown as one escaped piece of its line.
std::string shown(const std::string& text) { return escape_control(text); }

// Items are escaped one at a time before joining, so the ", " between them is written by this
// function and not run through the escaping.
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + shown(item);
    return out;
}

// Declared noreturn, so callers may go on to use the profile right after the check without a
// return of their own.
[[noreturn]] void profile_not_found(const std::string& name) {
    fail("Error: " + inventory::profile_not_found_text(name));
}

// ---- Profile edits -------------------------------------------------------

void _server_add(const ParsedArgs& args) {
    // Any integer is stored as given, as long as the store can hold it.
    const std::int64_t port = args.integer("port").value_or(22);
    // Checked before the narrowing cast below, which would otherwise change the number silently.
    // The bounds are those of int, so 70000 passes and 2147483648 ends with the error.
    if (port < std::numeric_limits<int>::min() || port > std::numeric_limits<int>::max())
        fail("Error: Port " + std::to_string(port) + " is out of range.");
    // The stored profile is returned, and the message below is built from it and not from the
    // options.
    const inventory::ServerProfile profile =
        inventory::add_server({.name = text_or_empty(args, "name"),
                               .host = text_or_empty(args, "host"),
                               .port = static_cast<int>(port),
                               .username = text_or_empty(args, "user"),
                               .password = text_or_empty(args, "password"),
                               .sudo_password = text_or_empty(args, "sudo_password"),
                               .hostkey_fingerprint = text_or_empty(args, "hostkey"),
                               .identity_file = text_or_empty(args, "identity_file"),
                               .store_in_keyring = args.flag("store"),
                               .agent_forwarding = args.flag("agent_forwarding")});
    // The keyring note follows the flag in the returned profile, not the store option, so it
    // reports how the profile was recorded and not what was asked for.
    print("Server profile '" + shown(profile.name) + "' saved: " + shown(profile.host) + ":" +
          std::to_string(profile.port) + " as " + shown(profile.username) +
          (profile.credentials_in_keyring ? " (credentials in OS keyring)" : "") + "\n");
}

void _server_remove(const ParsedArgs& args) {
    const std::string name = text_or_empty(args, "name");
    // An unknown name ends the program here, before the configuration is loaded or changed.
    if (!inventory::remove_server(name)) profile_not_found(name);
    // Loaded after the removal, so the save below writes back a copy that was read once the
    // profile was gone.
    config::AppConfig config = config::load_config();
    // Without this the default would go on naming a profile that has been removed. The file is
    // rewritten only when the removed name was the default.
    if (config.default_server == name) {
        config.default_server.clear();
        config::save_config(config);
    }
    print("Server profile '" + name + "' removed.\n");
}

void _server_set_default(const ParsedArgs& args) {
    const std::string name = text_or_empty(args, "name");
    // The profile has to exist at this moment; a misspelt name ends with an error and leaves the
    // old default in place.
    if (!inventory::get_server(name)) profile_not_found(name);
    config::AppConfig config = config::load_config();
    config.default_server = name;
    config::save_config(config);
    print("Default server set to '" + name + "'.\n");
}

// ---- Listing and display -------------------------------------------------

void _server_list(const ParsedArgs&) {
    // Needed here for default_server alone, which marks one of the rows below.
    const config::AppConfig config = config::load_config();
    const inventory::ServerMap servers = inventory::list_servers();
    if (servers.empty()) {
        print("No server profiles configured.\n"
              "Add one with: quorvadm server add --name NAME -H HOST -u USER -P PASS\n");
        return;
    }
    // Holds pointers into servers, which saves copying whole profiles with their passwords for the
    // sort. They stay valid because servers lives to the end of the function and is not modified.
    std::vector<const inventory::ServerProfile*> sorted;
    sorted.reserve(servers.size());
    for (const auto& [name, profile] : servers) sorted.push_back(&profile);
    // std::string compares bytes, which is code point order for UTF-8.
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
    std::string out;
    // A row reads, for example, "  web1: alpha:22 as ops [keyring] [DEFAULT]". Rows are gathered
    // in one string and printed together at the end.
    for (const auto* p : sorted) {
        out += "  " + shown(p->name) + ": " + shown(p->host) + ":" + std::to_string(p->port) + " as " +
               shown(p->username);
        if (p->credentials_in_keyring) out += " [keyring]";
        // Compares the stored names; the escaped form is for display and could differ from the
        // configured default.
        if (p->name == config.default_server) out += " [DEFAULT]";
        out += '\n';
    }
    print(out);
}

void _server_show(const ParsedArgs& args) {
    const std::string name = text_or_empty(args, "name");
    const std::optional<inventory::ServerProfile> found = inventory::get_server(name);
    if (!found) profile_not_found(name);
    const inventory::ServerProfile& p = *found;
    // Tells whether a secret is present without putting its value on the screen; both password
    // rows below go through it.
    auto set = [](const std::string& value) { return value.empty() ? "(not set)" : "(set)"; };
    std::string out = "Name:       " + shown(p.name) + "\n" +
                      "Host:       " + shown(p.host) + ":" + std::to_string(p.port) + "\n" +
                      "Username:   " + shown(p.username) + "\n" +
                      "Identity:   " + (p.identity_file.empty() ? "(none)" : shown(p.identity_file)) + "\n" +
                      "Host key:   " + (p.hostkey_fingerprint.empty() ? "(TOFU)" : shown(p.hostkey_fingerprint)) +
                      "\n" + "Keyring:    " + (p.credentials_in_keyring ? "yes" : "no (plaintext)") + "\n";
    // With the credentials in the keyring these two rows are left out, since "(not set)" would
    // describe the profile's own fields and not the keyring entry.
    if (!p.credentials_in_keyring)
        out += std::string("Password:   ") + set(p.password) + "\n" + "Sudo pass:  " + set(p.sudo_password) + "\n";
    out += "Auth mode:  " + (p.auth_mode.empty() ? "(auto)" : shown(p.auth_mode)) + "\n";
    // The certificate rows appear only for profiles that have such data, so other profiles keep
    // the shorter display.
    if (!p.cert_key_path.empty()) out += "Cert key:   " + shown(p.cert_key_path) + "\n";
    if (p.cert_deployed) out += "CA deploy:  deployed\n";
    print(out);
}

// ---- OpenSSH client configuration import ---------------------------------

void _server_import_ssh_config(const ParsedArgs& args) {
    std::optional<std::filesystem::path> file;
    // Tests whether the option is present, not whether it has text. When absent, file stays empty
    // and parse_ssh_config is told that no path was given.
    if (auto text = args.text("file")) file = std::filesystem::path(*text);
    const bool dry_run = args.flag("dry_run");
    const std::vector<inventory::SSHHostEntry> entries = inventory::parse_ssh_config(file);
    if (entries.empty()) {
        print("No host entries found in SSH config.\n");
        return;
    }
    // The dry run goes through the same call and the same loop below; in this function only the
    // heading differs. The flag must therefore reach import_to_profiles, which does the work.
    const std::vector<inventory::ImportRecord> records =
        inventory::import_to_profiles(entries, dry_run, args.flag("overwrite"));
    if (dry_run) print("DRY RUN \u2014 no profiles created:\n\n");
    int created = 0, updated = 0, skipped = 0;
    for (const auto& record : records) {
        // The minus sign stands for any action other than "created" and "updated". Such records
        // count as skipped, so the three totals add up to the number of records: one created, one
        // updated and two others give 1, 1 and 2.
        char marker = '-';
        if (record.action == "created") {
            marker = '+';
            ++created;
        } else if (record.action == "updated") {
            marker = '~';
            ++updated;
        } else {
            ++skipped;
        }
        // The marker is made into a string first, because adding a char to a literal would move
        // the pointer instead of joining text.
        print("  " + std::string(1, marker) + " " + shown(record.name) + ": " + shown(record.details) + "\n");
    }
    print("\nSummary: " + std::to_string(created) + " created, " + std::to_string(updated) + " updated, " +
          std::to_string(skipped) + " skipped\n");
}

// ---- Server groups -------------------------------------------------------

void _server_group_add(const ParsedArgs& args) {
    const std::string group = text_or_empty(args, "group_name");
    // The members printed are those the call returns, not the names given on the command line.
    const fleet_sets::Members members = fleet_sets::add_to_group(group, args.texts("servers"));
    print("Group '" + shown(group) + "': " + join(members) + "\n");
}

void _server_group_remove(const ParsedArgs& args) {
    const std::string group = text_or_empty(args, "group_name");
    const std::vector<std::string> servers = args.texts("servers");
    // Without server names the whole group is deleted; with names the group is kept and just those
    // members are taken out. A caller that passes an empty list by mistake therefore loses the
    // group.
    if (servers.empty()) {
        if (!fleet_sets::remove_group(group)) fail("Error: Group '" + shown(group) + "' not found.");
        print("Group '" + shown(group) + "' removed.\n");
        return;
    }
    // Two results must be kept apart: no value means the group does not exist and ends in an
    // error, while an empty list means the group is there but has no members left and prints
    // "(empty)".
    const std::optional<fleet_sets::Members> left = fleet_sets::remove_from_group(group, servers);
    if (!left) fail("Error: Group '" + shown(group) + "' not found.");
    print("Group '" + shown(group) + "': " + (left->empty() ? "(empty)" : join(*left)) + "\n");
}

void _server_group_list(const ParsedArgs&) {
    const fleet_sets::GroupMap groups = fleet_sets::list_groups();
    if (groups.empty()) {
        print("No server groups configured.\n"
              "Add one with: quorvadm server group add NAME SERVER1 SERVER2 ...\n");
        return;
    }
    // Each row copies the group name and points at the member list inside groups, which must
    // outlive the loop below.
    std::vector<std::pair<std::string, const fleet_sets::Members*>> sorted;
    for (const auto& [name, members] : groups) sorted.emplace_back(name, &members);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, members] : sorted) print("  " + shown(name) + ": " + join(*members) + "\n");
}

const ActionTable<ActionHandler> GROUP_ACTIONS{"server group",
                                              "group_action",
                                              {
                                                  {"add", _server_group_add},
                                                  {"remove", _server_group_remove},
                                                  {"list", _server_group_list},
                                              }};

}  // namespace

// The group words get their own name for other files, apart from the words of the server table
// they are nested under.
const ActionWords& SERVER_GROUP_ACTION_WORDS = GROUP_ACTIONS;

// Defined between two unnamed namespaces because it must be visible to other files, while the
// server table further down reaches it through _server_group.
void cmd_server_group(const ParsedArgs& args, const std::string&, int) { GROUP_ACTIONS.choose(args)(args); }

namespace {

// Fits the three-parameter command to the one-parameter handler type of the table. The empty host
// and zero port have no effect, as cmd_server_group ignores both.
void _server_group(const ParsedArgs& args) { cmd_server_group(args, {}, 0); }

// Choosing "group" leads to a second choice: for "server group add" this table reads server_action
// and finds _server_group, then GROUP_ACTIONS reads group_action and finds _server_group_add.
const ActionTable<ActionHandler> SERVER_ACTIONS{
    "server",
    "server_action",
    {
        {"add", _server_add},
        {"list", _server_list},
        {"remove", _server_remove},
        {"set-default", _server_set_default},
        {"show", _server_show},
        {"import-ssh-config", _server_import_ssh_config},
        {"group", _server_group},
    }};

}  // namespace

const ActionWords& SERVER_ACTION_WORDS = SERVER_ACTIONS;

void cmd_server(const ParsedArgs& args, const std::string&, int) { SERVER_ACTIONS.choose(args)(args); }

}  // namespace quorvane::quorvadm
