// The access-control store: configuration, users, roles and tokens.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/digest/sha256.hpp"
#include "quorvane/rbac/rbac.hpp"
#include "test_files.hpp"

namespace quorvane::rbac {
namespace {

// Every test here works on the user store under CONFIG_DIR, and TearDown deletes that directory so
// that no users carry over to the next test. The error_code overload keeps a failed removal from
// throwing.
class RbacStore : public ::testing::Test {
protected:
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(config::CONFIG_DIR(), ec);
    }
    // Each call builds a new manager, so a test that calls it twice also checks that a change
    // outlasts the object that made it.
    RBACManager manager(const Json& section = Json::object()) {
        return RBACManager(rbac_config_from_dict(section));
    }
    fs::path users_file() const { return config::CONFIG_DIR() / "rbac_users.json"; }
};

TEST_F(RbacStore, TokensAreShownOnceAndKeptOnlyAsDigests) {
    auto [user, token] = manager().add_user("alice", "admin");
    EXPECT_EQ(user.username, "alice");
    EXPECT_EQ(user.role_name, "admin");
    // 32 random bytes in unpadded base64url.
    EXPECT_EQ(token.size(), 43u);
    // The 43 characters follow from 256 bits at 6 per character, rounded up. The alphabet leaves
    // out '+', '/' and the '=' padding.
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(manager().add_user("bob").second, token);

    // Read after bob was added, so this copy holds both users; it is edited and written back
    // further down.
    const std::string file = read_file(users_file());
    EXPECT_EQ(file.find(token), std::string::npos);
    EXPECT_NE(file.find(digest::sha256_hex(token)), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(users_file().c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(manager().authenticate(token).has_value());
    EXPECT_EQ(manager().authenticate(token)->username, "alice");
    std::string near = token;
    // Picks a last character sure to differ. That character carries just 4 bits of the 32 bytes,
    // so 'A' and 'B' could decode alike; the token must still be refused, as its text is what is
    // digested.
    near.back() = near.back() == 'A' ? 'B' : 'A';
    // The stored digest is among the wrong tokens: reading the users file must not give anyone a
    // working login.
    for (const std::string& wrong : {near, std::string(), digest::sha256_hex(token), token + "x"})
        EXPECT_FALSE(manager().authenticate(wrong).has_value()) << wrong;

    // A deactivated user's token no longer opens anything.
    Json doc = parse_json(file);
    // The change is made in the file itself, so the next manager has to take the active flag from
    // disk.
    doc["users"]["alice"]["active"] = false;
    atomic_replace(users_file(), to_pretty_json(doc));
    EXPECT_FALSE(manager().authenticate(token).has_value());
}

TEST_F(RbacStore, UsersAndRolesChangeAsAsked) {
    auto m = manager({{"default_role", "operator"}});
    // No role is named, so the configured default applies.
    EXPECT_EQ(m.add_user("carol").first.role_name, "operator");
    m.set_role("carol", "viewer");
    ASSERT_EQ(m.list_users().size(), 1u);
    EXPECT_EQ(m.list_users()[0].role_name, "viewer");
    EXPECT_TRUE(m.remove_user("carol"));
    // Removing an absent user reports false, whereas set_role on an unknown user throws.
    EXPECT_FALSE(m.remove_user("carol"));

    // Order matters: the duplicate case first adds erin successfully, and the case after it needs
    // her to exist so that the unknown role is what gets refused.
    const std::vector<std::function<void()>> refused{
        [&] { m.add_user("dave", "nope"); },
        [&] { m.add_user(""); },
        [&] { m.add_user("-rf"); },
        [&] { m.add_user("a b"); },
        [&] { m.add_user(std::string(65, 'a')); },
        [&] { m.set_role("nobody", "viewer"); },
        [&] { m.add_user("erin"), m.add_user("erin"); },
        [&] { m.set_role("erin", "nope"); },
        [&] { manager({{"default_role", "ghost"}}).add_user("frank"); },
    };
    for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_THROW(refused[i](), InvalidArgument) << i;
    ASSERT_EQ(m.list_users().size(), 1u);
    // Only erin is left, still with the default role: the refused calls added no one and changed
    // no role.
    EXPECT_EQ(m.list_users()[0].role_name, "operator");
}

TEST_F(RbacStore, SectionRolesAddToAndReplaceTheBuiltInOnes) {
    RBACConfig c = rbac_config_from_dict({{"enabled", true},
                                          {"roles",
                                           {{"viewer", {{"permissions", Json::array()}}},
                                            {"deployer",
                                             {{"permissions", {"exec", "upload"}},
                                              {"allowed_servers", {"web1"}},
                                              {"allowed_commands", {"systemctl restart app"}}}}}},
                                          {"future_key", 1}});
    EXPECT_TRUE(c.enabled);
    // Three built-in roles plus deployer make four. Viewer keeps its place at index 2 when
    // replaced, and the new role goes at the end.
    ASSERT_EQ(c.roles.size(), 4u);
    EXPECT_EQ(c.roles[2].name, "viewer");
    // The section's role replaces the built-in one whole; its empty list is not merged with the
    // former permissions.
    EXPECT_TRUE(c.roles[2].permissions.empty());
    EXPECT_EQ(c.roles[3].name, "deployer");
    EXPECT_EQ(c.roles[3].allowed_commands, std::vector<std::string>{"systemctl restart app"});

    // Wrong types, an unknown permission, an unknown key within a role and a role name with a
    // space are refused. An unknown key at the top of the section, like future_key above, is let
    // through.
    for (const Json& bad : {Json{{"enabled", 1}}, Json{{"default_role", Json::array()}}, Json{{"roles", "x"}},
                            Json{{"roles", {{"r", {{"permissions", {"fly"}}}}}}},
                            Json{{"roles", {{"r", {{"permissions", "exec"}}}}}},
                            Json{{"roles", {{"r", {{"colour", "red"}}}}}}, Json{{"roles", {{"bad name", Json::object()}}}}})
        EXPECT_THROW(rbac_config_from_dict(bad), InvalidArgument) << bad.dump();
}

TEST_F(RbacStore, StatusCountsUsersPerRole) {
    auto m = manager();
    m.add_user("a", "admin");
    m.add_user("b");
    m.add_user("c");
    Json s = m.status_summary();
    // Users b and c were added without a role and count as viewers. The store works and counts
    // while access control is disabled.
    EXPECT_EQ(s, (Json{{"enabled", false},
                       {"total_users", 3},
                       {"active_users", 3},
                       {"roles_defined", 3},
                       {"default_role", "viewer"},
                       {"users_per_role", {{"admin", 1}, {"viewer", 2}}}}));
}

TEST_F(RbacStore, ADamagedStoreReadsEmptyWithAWarningAndIsMovedAsideBeforeItIsRewritten) {
    // Pairs the file's text with the reason the warning must give. In the first, the 'n' at column
    // 2 could begin null, so the 'o' at column 3 is the first character that cannot fit.
    const std::pair<const char*, const char*> cases[] = {
        {"{not json", "not valid JSON at line 1, column 3"},
        {"[1]", "its top level is not a JSON object"},
        {"{\"users\": [\"alice\"]}", "it has no map of users"},
        {"{}", "it has no map of users"},
    };
    for (const auto& [bad, damage] : cases) {
        // Starts each case from an empty directory; a file set aside by the case before would
        // spoil the count below.
        fs::remove_all(config::CONFIG_DIR());
        config::ensure_config_dir();
        testing::write_text(users_file(), bad);
        LogCapture capture;
        EXPECT_TRUE(manager().list_users().empty()) << bad;
        // Checked before add_user touches the store, so the capture holds just what the listing
        // logged: exactly one warning.
        EXPECT_EQ(capture.messages(LogLevel::warning, "quorvane.rbac"),
                  std::vector<std::string>{"User store " + users_file().string() + " is damaged (" + damage +
                                           "): no user is read from it."});
        // The first write after the damage: it must save the old file under another name and then
        // start a store holding alice alone.
        manager().add_user("alice");
        EXPECT_EQ(manager().list_users().size(), 1u);
        int aside = 0;
        for (const auto& e : fs::directory_iterator(config::CONFIG_DIR()))
            if (e.path().filename().string().rfind("rbac_users.json.corrupt-", 0) == 0) {
                ++aside;
                // The file set aside keeps the damaged text unchanged, so its content can still be
                // recovered by hand.
                EXPECT_EQ(testing::read_text(e.path()), bad);
            }
        EXPECT_EQ(aside, 1) << bad;
    }
}

TEST_F(RbacStore, AStoreThatCannotBeReadRefusesTheOperation) {
    // A directory makes the read fail even for root, whom permission bits would not stop. Unlike
    // damaged content, this must throw: taking it for an empty store would let add_user write over
    // users it could not see.
    fs::create_directories(users_file());  // a directory in the file's place
    EXPECT_THROW(manager().list_users(), SystemFailure);
    EXPECT_THROW(manager().add_user("alice"), SystemFailure);
    EXPECT_TRUE(fs::is_directory(users_file()));
}

TEST_F(RbacStore, AChangeKeepsTheStoresOtherMembers) {
    config::ensure_config_dir();
    // A member the store does not use stands beside the users; rewriting the file from the user
    // list alone would drop it.
    testing::write_text(users_file(), "{\n  \"note\": \"kept\",\n  \"users\": {}\n}\n");
    manager().add_user("alice");
    const Json doc = parse_json(read_file(users_file()));
    EXPECT_EQ(doc.value("note", ""), "kept");
    EXPECT_TRUE(doc["users"].contains("alice"));
}

TEST_F(RbacStore, ConcurrentAddsLoseNoUser) {
    constexpr int THREADS = 4, EACH = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            // Each thread has its own manager, so a lock inside one object would not be enough.
            // Adding reads the file, changes it and writes it back; if two adds overlapped, the
            // later write would lose the other's user.
            auto m = manager();
            for (int i = 0; i < EACH; ++i) m.add_user("u" + std::to_string(t) + "_" + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    // Names such as u0_0 and u3_9 are distinct, so 4 threads of 10 adds must leave 40 users.
    EXPECT_EQ(manager().list_users().size(), static_cast<std::size_t>(THREADS * EACH));
}

}  // namespace
}  // namespace quorvane::rbac
