/*
 * Tests storing, reading and deleting server passwords through the one credential store set for
 * the process, first the system store and then one backed by a file. Each test installs its store
 * before use, and a refused or unavailable store gives false or no value.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "quorvane/credentials/credentials.hpp"
#include "test_home.hpp"

using namespace quorvane::credentials;

TEST(Credentials, SystemStoreReportsUnavailable) {
    // A null pointer selects the system store.
    set_credential_store(nullptr);
    EXPECT_FALSE(is_keyring_available());
    EXPECT_FALSE(store_server_credentials("web", "pw", std::nullopt));
    EXPECT_FALSE(retrieve_server_password("web"));
}

TEST(Credentials, FileStoreRoundTrip) {
    const auto file = quorvane::testing::test_home() / "creds.json";
    auto store = std::make_shared<FileCredentialStore>(file);
    set_credential_store(store);

    EXPECT_TRUE(is_keyring_available());
    EXPECT_TRUE(store_server_credentials("web", "pw", std::nullopt));
    EXPECT_EQ(retrieve_server_password("web"), "pw");
    EXPECT_FALSE(retrieve_server_sudo_password("web"));  // an absent password is not stored
    // An empty password is a value and is stored, unlike nullopt, which means there is none.
    EXPECT_TRUE(store_server_credentials("db", "", "sudo"));
    EXPECT_EQ(retrieve_server_password("db"), "");
    EXPECT_EQ(retrieve_server_sudo_password("db"), "sudo");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Saving again without a sudo password must not leave the old one behind.
    EXPECT_TRUE(store_server_credentials("db", "new", std::nullopt));
    EXPECT_EQ(retrieve_server_password("db"), "new");
    EXPECT_FALSE(retrieve_server_sudo_password("db"));

    // Removes both entries of this server and leaves other servers alone.
    delete_server_credentials("db");
    EXPECT_FALSE(retrieve_server_password("db"));
    EXPECT_FALSE(retrieve_server_sudo_password("db"));
    EXPECT_EQ(retrieve_server_password("web"), "pw");

    store->refuse_store = true;
    EXPECT_FALSE(store_server_credentials("x", "pw", "s"));
    EXPECT_FALSE(retrieve_server_password("x"));
    store->available = false;
    EXPECT_FALSE(is_keyring_available());
    EXPECT_FALSE(retrieve_server_password("web"));
    // The store is shared by the whole process, so this one must not stay set for later tests.
    set_credential_store(nullptr);
}
