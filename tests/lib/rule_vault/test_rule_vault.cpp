// The policy key store: the key file and the credential store, retired keys,
// rotation with and without re-encryption, damaged stores, export and import.

#include "quorvane/rule_vault/rule_vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/credentials/credentials.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

namespace quorvane::rule_vault {
namespace {

using rule_cipher::decrypt_policy;
using rule_cipher::write_encrypted_policy;

using quorvane::testing::mode_of;

class VaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::ensure_config_dir();
        config_.policy_dir = (config::CONFIG_DIR() / "policies").string();
    }
    void TearDown() override {
        credentials::set_credential_store(nullptr);
        fs::remove_all(config::CONFIG_DIR());
        fs::remove_all(testing::test_home() / "out");
        fs::remove(testing::test_home() / "keyring.json");
    }
    std::shared_ptr<credentials::FileCredentialStore> use_file_keyring() {
        auto store = std::make_shared<credentials::FileCredentialStore>(testing::test_home() / "keyring.json");
        credentials::set_credential_store(store);
        config_.policy_encryption_key_source = "keyring";
        return store;
    }
    fs::path write_policy(const std::string& name, const PolicyKeys& keys) {
        fs::create_directories(config_.policy_dir);
        fs::path file = fs::path(config_.policy_dir) / name;
        write_encrypted_policy(file, Json{{"rule", name}}, Json{{"format", "encrypted"}}, keys);
        return file;
    }
    std::string kid_of(const fs::path& file) {
        return parse_json(read_file(file))["__encrypted"]["kid"].get<std::string>();
    }
    config::AppConfig config_;
};

TEST_F(VaultTest, KeyFileHoldsTheCurrentKeyWithMode0600AndReadsBack) {
    EXPECT_FALSE(load_key(config_).has_value());
    const PolicyKey key = generate_key();
    store_key(key, config_);
    const fs::path file = config::DEFAULT_POLICY_KEY_FILE();
    EXPECT_EQ(mode_of(file), 0600u);
    Json doc = parse_json(read_file(file));
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["current"]["kid"], key.kid());
    auto loaded = load_key(config_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->current.bytes(), key.bytes());
    EXPECT_TRUE(loaded->retired.empty());
}

TEST_F(VaultTest, AReplacedKeyIsRetiredSoItsFilesStayReadable) {
    const PolicyKey first = generate_key();
    store_key(first, config_);
    const fs::path old_file = write_policy("old.policy.enc", *load_key(config_));

    store_key(generate_key(), config_);  // keygen --force
    auto keys = load_key(config_);
    ASSERT_TRUE(keys);
    EXPECT_NE(keys->current.kid(), first.kid());
    ASSERT_EQ(keys->retired.size(), 1u);
    EXPECT_EQ(keys->retired[0].kid(), first.kid());
    EXPECT_EQ(decrypt_policy(old_file, *keys).second, Json({{"rule", "old.policy.enc"}}));
}

TEST_F(VaultTest, RotationWithoutReEncryptLeavesFilesUnderTheOldKeyReadable) {
    store_key(generate_key(), config_);
    const std::string old_kid = load_key(config_)->current.kid();
    const fs::path file = write_policy("a.policy.enc", *load_key(config_));

    RotationResult r = rotate_key(config_, false);
    EXPECT_EQ(r.status, "ok");
    EXPECT_TRUE(r.errors.empty());
    auto keys = load_key(config_);
    EXPECT_NE(keys->current.kid(), old_kid);
    EXPECT_NE(r.message.find(keys->current.kid()), std::string::npos) << r.message;
    EXPECT_EQ(kid_of(file), old_kid);
    EXPECT_NO_THROW(decrypt_policy(file, *keys));
}

TEST_F(VaultTest, RotationWithReEncryptMovesEveryReadableFileAndListsTheRest) {
    store_key(generate_key(), config_);
    const PolicyKeys before = *load_key(config_);
    const fs::path a = write_policy("a.policy.enc", before);
    fs::create_directories(fs::path(config_.policy_dir) / "team");
    const fs::path nested = write_policy("team/b.policy.enc", before);
    const fs::path broken = fs::path(config_.policy_dir) / "broken.policy.enc";
    atomic_replace(broken, "{\"not\": \"encrypted\"}");
    const fs::path plain = fs::path(config_.policy_dir) / "plain.json";
    atomic_replace(plain, "{}");
    // A link is not written through.
    fs::create_directories(testing::test_home() / "out");
    const fs::path outside = testing::test_home() / "out" / "x.policy.enc";
    write_encrypted_policy(outside, Json::object(), Json::object(), before);
    fs::create_symlink(outside, fs::path(config_.policy_dir) / "link.policy.enc");

    RotationResult r = rotate_key(config_, true);
    EXPECT_EQ(r.status, "partial");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find("broken.policy.enc"), std::string::npos) << r.errors[0];
    EXPECT_NE(r.message.find("Re-encrypted 2 of 3"), std::string::npos) << r.message;

    auto keys = load_key(config_);
    EXPECT_EQ(kid_of(a), keys->current.kid());
    EXPECT_EQ(kid_of(nested), keys->current.kid());
    EXPECT_EQ(kid_of(outside), before.current.kid());
    EXPECT_EQ(read_file(plain), "{}");
    EXPECT_EQ(decrypt_policy(nested, PolicyKeys{keys->current, {}}).second, Json({{"rule", "team/b.policy.enc"}}));
}

TEST_F(VaultTest, RotationWithoutAStoredKeyReportsAnError) {
    RotationResult r = rotate_key(config_, true);
    EXPECT_EQ(r.status, "error");
    EXPECT_FALSE(fs::exists(config::DEFAULT_POLICY_KEY_FILE()));
}

TEST_F(VaultTest, KeyringSourceKeepsTheKeysInTheCredentialStore) {
    auto store = use_file_keyring();
    const PolicyKey key = generate_key();
    store_key(key, config_);
    EXPECT_FALSE(fs::exists(config::DEFAULT_POLICY_KEY_FILE()));
    auto text = store->retrieve_secret(KEYRING_ENTRY);
    ASSERT_TRUE(text);
    EXPECT_EQ(keys_from_text(*text, "keyring").current.kid(), key.kid());
    EXPECT_EQ(load_key(config_)->current.kid(), key.kid());

    // Rotation stays in the keyring and keeps the old key.
    rotate_key(config_, false);
    auto keys = keys_from_text(*store->retrieve_secret(KEYRING_ENTRY), "keyring");
    EXPECT_NE(keys.current.kid(), key.kid());
    ASSERT_EQ(keys.retired.size(), 1u);
    EXPECT_EQ(keys.retired[0].kid(), key.kid());

    // A store that refuses is an error the caller reports.
    store->refuse_store = true;
    EXPECT_THROW(store_key(generate_key(), config_), RuntimeFailure);
}

TEST_F(VaultTest, KeyringWithoutAKeyFallsBackToTheKeyFileAndTakesItsKeysAlong) {
    const PolicyKey file_key = generate_key();
    store_key(file_key, config_);  // source still "file"
    const fs::path old_file = write_policy("old.policy.enc", *load_key(config_));

    auto store = use_file_keyring();
    auto loaded = load_key(config_);
    ASSERT_TRUE(loaded) << "the key file is read while the keyring holds nothing";
    EXPECT_EQ(loaded->current.kid(), file_key.kid());

    // keygen --keyring --force: the file's key is retired into the keyring,
    // not orphaned in a file that the keyring source no longer reads.
    store_key(generate_key(), config_);
    auto keys = load_key(config_);
    EXPECT_NE(keys->current.kid(), file_key.kid());
    ASSERT_NE(keys->find(file_key.kid()), nullptr);
    EXPECT_NO_THROW(decrypt_policy(old_file, *keys));
    EXPECT_TRUE(store->retrieve_secret(KEYRING_ENTRY).has_value());
}

TEST_F(VaultTest, ADamagedKeyFileIsReportedAndSetAsideWhenReplaced) {
    const fs::path file = config::DEFAULT_POLICY_KEY_FILE();
    const std::vector<std::string> damaged{
        "not json",
        R"({"format": "other", "version": 1})",
        R"({"format": "quorvane-policy-keys", "version": 9, "current": {}})",
        R"({"format": "quorvane-policy-keys", "version": 1, "current": {"kid": "00", "key": "c2hvcnQ="}})",
        R"({"format": "quorvane-policy-keys", "version": 1})",
    };
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        atomic_replace(file, text);
        EXPECT_THROW(load_key(config_), KeyStoreCorrupt);
    }
    // A key whose id does not match its bytes is damaged too.
    fs::remove(file);
    store_key(generate_key(), config_);
    Json doc = parse_json(read_file(file));
    doc["current"]["kid"] = "0000000000000000";
    atomic_replace(file, to_pretty_json(doc));
    EXPECT_THROW(load_key(config_), KeyStoreCorrupt);

    store_key(generate_key(), config_);
    EXPECT_NO_THROW(load_key(config_));
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(config::CONFIG_DIR()))
        if (entry.path().filename().string().starts_with("policy.key.corrupt-")) {
            ++aside;
            EXPECT_EQ(read_file(entry.path()), to_pretty_json(doc));
        }
    EXPECT_EQ(aside, 1);
}

TEST_F(VaultTest, ExportWritesANew0600FileThatImportRestores) {
    store_key(generate_key(), config_);
    rotate_key(config_, false);
    const PolicyKeys exported = *load_key(config_);
    const fs::path backup = testing::test_home() / "out" / "key.bak";
    fs::create_directories(backup.parent_path());

    export_key(config_, backup);
    EXPECT_EQ(mode_of(backup), 0600u);
    EXPECT_THROW(export_key(config_, backup), RuntimeFailure) << "an existing file is never overwritten";
    EXPECT_THROW(export_key(config_, testing::test_home() / "no" / "dir" / "k"), RuntimeFailure);

    // A fresh store: the import brings every key back, current first.
    fs::remove(config::DEFAULT_POLICY_KEY_FILE());
    const PolicyKey local = generate_key();
    store_key(local, config_);
    import_key(backup, config_);
    auto keys = load_key(config_);
    EXPECT_EQ(keys->current.kid(), exported.current.kid());
    EXPECT_NE(keys->find(exported.retired.at(0).kid()), nullptr);
    EXPECT_NE(keys->find(local.kid()), nullptr) << "the key it replaced is retired, not lost";
}

TEST_F(VaultTest, ExportWithoutAKeyAndBadImportsAreRuntimeFailuresThatNeverEchoTheFile) {
    EXPECT_THROW(export_key(config_, testing::test_home() / "out" / "k"), RuntimeFailure);
    fs::create_directories(testing::test_home() / "out");
    const fs::path bad = testing::test_home() / "out" / "bad";
    const std::string secret = "TOPSECRET-Zm9vYmFy";
    for (const std::string& text :
         {secret, "{\"" + secret + "\": 1}",
          R"({"format": "quorvane-policy-keys", "version": 1, "current": {"kid": ")" + secret + R"(", "key": "x"}})"}) {
        atomic_replace(bad, text);
        try {
            import_key(bad, config_);
            FAIL() << "imported " << text;
        } catch (const RuntimeFailure& e) {
            EXPECT_EQ(std::string(e.what()).find("TOPSECRET"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(import_key(testing::test_home() / "out" / "missing", config_), RuntimeFailure);
    EXPECT_THROW(import_key(testing::test_home() / "out", config_), RuntimeFailure);
    EXPECT_FALSE(fs::exists(config::DEFAULT_POLICY_KEY_FILE()));
}

}  // namespace
}  // namespace quorvane::rule_vault
