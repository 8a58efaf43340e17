// quorvadm rbac as the real binary: exact outputs, streams and statuses.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/config/config.hpp"
#include "test_home.hpp"

namespace quorvane::quorvadm {
namespace {

// Runs the rbac commands of the binary, each as a process of its own, against one shared test
// home. Users pass from one run to the next through rbac_users.json and settings through the
// configuration file; between runs the tests edit both files directly to reach states such as an
// inactive user. TearDown deletes the configuration directory, so each test starts without users
// and with the built-in roles. Most outputs are compared in full, so a change of wording or
// spacing shows here.
class Rbac : public ::testing::Test {
protected:
    // The error_code overload reports a failed removal through ec, so no exception for it leaves
    // TearDown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(config::CONFIG_DIR(), ec);
    }
    static ProcessResult run(std::vector<std::string> args) {
        args.insert(args.begin(), {QUORVADM_PATH, "rbac"});
        return run_process(args, {.timeout = std::chrono::seconds(30), .cwd = testing::test_home().string()});
    }
    // Replaces the whole configuration and merges nothing: a setting from an earlier call is gone
    // unless it is given again.
    static void write_config(const Json& doc) {
        config::ensure_config_dir();
        atomic_replace(config::CONFIG_FILE(), to_pretty_json(doc));
    }
    // Leaving out err demands an empty stderr, so the success cases also check that no warning was
    // printed.
    static void expect(const ProcessResult& r, int code, const std::string& out, const std::string& err = "") {
        EXPECT_EQ(r.exit_code, code);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, err);
    }
};

TEST_F(Rbac, WithoutAnActionTheSixActionsAreNamed) {
    expect(run({}), 1, "", "Error: rbac subcommand required (user-add, user-remove, user-list, set-role, roles, status).\n");
}

TEST_F(Rbac, UserAddShowsTheTokenOnceInSixLines) {
    ProcessResult r = run({"user-add", "alice", "--role", "admin"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // The pattern must match the entire output, so an extra or missing line fails. Both groups ask
    // for 43 characters from letters, digits, "_" and "-". The three escaped bytes are an em dash
    // in UTF-8.
    const std::regex layout(
        "User 'alice' created with role 'admin'\\.\n"
        "\n"
        "  Auth token \\(SAVE THIS \xE2\x80\x94 shown only once\\):\n"
        "  ([A-Za-z0-9_-]{43})\n"
        "\n"
        "  Set as env variable: QORVIX_AUTH_TOKEN=([A-Za-z0-9_-]{43})\n");
    std::smatch m;
    // Fatal on purpose: without a match the groups are empty, and the comparisons below would say
    // nothing about a token.
    ASSERT_TRUE(std::regex_match(r.out, m, layout)) << r.out;
    EXPECT_EQ(m[1], m[2]);
    // Only its digest is kept.
    EXPECT_EQ(read_file(config::CONFIG_DIR() / "rbac_users.json").find(m[1].str()), std::string::npos);

    // Without --role the configured default applies; refusals print nothing on stdout.
    write_config({{"rbac", {{"default_role", "operator"}}}});
    // The token differs from run to run, so only the first line is compared; with its newline it
    // is 41 characters long. The role comes from the configuration just written.
    EXPECT_EQ(run({"user-add", "bob"}).out.substr(0, 41), "User 'bob' created with role 'operator'.\n");
    expect(run({"user-add", "bob"}), 1, "", "Error: User 'bob' already exists.\n");
    expect(run({"user-add", "carol", "--role", "pilot"}), 1, "",
           "Error: Unknown role 'pilot'. Available roles: admin, operator, viewer.\n");
    expect(run({"user-add", "a b"}), 1, "",
           "Error: Invalid username 'a b': use 1-64 letters, digits, '.', '_', '-' or '@', not starting with '-' or "
           "'.'.\n");
}

TEST_F(Rbac, ListSetRoleRemoveAndStatusHaveTheirFixedLayout) {
    expect(run({"user-list"}), 0,
           "No RBAC users configured.\nAdd one with: quorvadm rbac user-add USERNAME --role ROLE\n");
    expect(run({"status"}), 0,
           "RBAC Status:\n"
           "  Enabled:       NO\n"
           "  Total users:   0\n"
           "  Active users:  0\n"
           "  Roles defined: 3\n"
           "  Default role:  viewer\n");

    // The users are added in an order that is neither sorted nor the one expected below, so the
    // list's order must come from sorting.
    for (const auto& [name, role] : {std::pair{"bob", "operator"}, {"alice", "admin"}, {"Zed", "viewer"}})
        ASSERT_EQ(run({"user-add", name, "--role", role}).exit_code, 0);
    // An inactive user with servers of its own, written as the store keeps it.
    const fs::path store = config::CONFIG_DIR() / "rbac_users.json";
    Json doc = parse_json(read_file(store));
    doc["users"]["bob"]["active"] = false;
    // Two strings in braces become a JSON array here, not a key with its value. They are listed as
    // stored, web1 before db1, without sorting.
    doc["users"]["bob"]["allowed_servers"] = {"web1", "db1"};
    atomic_replace(store, to_pretty_json(doc));

    // Code point order: upper case first.
    expect(run({"user-list"}), 0,
           "RBAC Users (3):\n"
           "  Zed: role=viewer, status=active, servers=(role default)\n"
           "  alice: role=admin, status=active, servers=(role default)\n"
           "  bob: role=operator, status=inactive, servers=web1, db1\n");

    // This changes the counts further down: bob moves from operator to viewer but stays inactive.
    expect(run({"set-role", "bob", "viewer"}), 0, "User 'bob' role changed to 'viewer'.\n");
    expect(run({"set-role", "bob", "pilot"}), 1, "",
           "Error: Unknown role 'pilot'. Available roles: admin, operator, viewer.\n");
    expect(run({"set-role", "ghost", "viewer"}), 1, "", "Error: User 'ghost' not found.\n");

    write_config({{"rbac", {{"enabled", true}}}});
    // Bob is counted in the total and under viewer, but not as active: three users, two active,
    // two viewers. A role without users, here operator, gets no line, and with no users at all the
    // section is absent, as in the first status above.
    expect(run({"status"}), 0,
           "RBAC Status:\n"
           "  Enabled:       YES\n"
           "  Total users:   3\n"
           "  Active users:  2\n"
           "  Roles defined: 3\n"
           "  Default role:  viewer\n"
           "  Users per role:\n"
           "    admin: 1\n"
           "    viewer: 2\n");

    expect(run({"user-remove", "ghost"}), 1, "", "Error: User 'ghost' not found.\n");
    expect(run({"user-remove", "bob"}), 0, "User 'bob' removed.\n");
    // Sixteen characters cover the heading and its newline, enough to see the count fall from
    // three to two.
    EXPECT_EQ(run({"user-list"}).out.substr(0, 16), "RBAC Users (2):\n");
}

TEST_F(Rbac, RolesListSortedWithTheirPermissionsServersAndCommands) {
    // Kept apart from viewer because admin and operator print the same in both listings, while the
    // second one redefines viewer.
    const std::string builtin =
        "  admin:\n"
        "    Permissions: connect, download, exec, manage_ca, manage_policies, manage_servers, manage_users, sudo, "
        "upload, view_status\n"
        "    Servers:     (none)\n"
        "  operator:\n"
        "    Permissions: connect, download, exec, sudo, upload, view_status\n"
        "    Servers:     (none)\n";
    expect(run({"roles"}), 0,
           "Roles (3):\n" + builtin +
               "  viewer:\n"
               "    Permissions: view_status\n"
               "    Servers:     (none)\n");

    // A configured role replaces the built-in one of the same name, so viewer loses view_status,
    // while an unknown name adds a role. That makes four roles, not five.
    write_config({{"rbac",
                   {{"roles",
                     {{"viewer", {{"permissions", Json::array()}}},
                      {"deployer",
                       {{"permissions", {"upload", "exec"}},
                        {"allowed_servers", {"web2", "web1"}},
                        {"allowed_commands", {"systemctl restart app", "uptime"}}}}}}}}});
    // The built-in text is cut at the operator entry so that deployer falls into its sorted place.
    // Permissions are sorted, exec before upload, but servers and commands keep the configured
    // order. The Commands line appears only for the role that has some, and an empty permission
    // list still prints the space after its colon.
    expect(run({"roles"}), 0,
           "Roles (4):\n" + builtin.substr(0, builtin.find("  operator:")) +
               "  deployer:\n"
               "    Permissions: exec, upload\n"
               "    Servers:     web2, web1\n"
               "    Commands:    systemctl restart app, uptime\n" +
               builtin.substr(builtin.find("  operator:")) +
               "  viewer:\n"
               "    Permissions: \n"
               "    Servers:     (none)\n");
}

TEST_F(Rbac, ASectionThatIsNotAMapCountsAsEmpty) {
    // Null, a list and a string are tolerated like an empty map, and the built-in roles and
    // default role stay in force.
    for (const Json& section : {Json(nullptr), Json::array({1}), Json("text"), Json::object()}) {
        write_config({{"rbac", section}});
        ProcessResult r = run({"status"});
        EXPECT_EQ(r.exit_code, 0) << section.dump();
        EXPECT_NE(r.out.find("  Roles defined: 3\n  Default role:  viewer\n"), std::string::npos) << section.dump();
    }
    // A section with a fault is not silently ignored.
    write_config({{"rbac", {{"roles", {{"r", {{"permissions", {"fly"}}}}}}}}});
    // The section is a map this time, so its content is checked: an unknown permission stops the
    // command, and the message gives the full path to the setting.
    ProcessResult r = run({"roles"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Unknown permission 'fly' in rbac.roles.r.permissions."), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quorvane::quorvadm
