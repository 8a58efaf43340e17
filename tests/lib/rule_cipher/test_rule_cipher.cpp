// Encrypted policy files: the round trip, every kind of tampering refused,
// keys chosen by id, and the helpers the policy forms share.

#include "quorvane/rule_cipher/rule_cipher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "quorvane/base/base64.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/process.hpp"
#include "test_home.hpp"

namespace quorvane::rule_cipher {
namespace {

class CipherTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::test_home() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

Json sample_body() { return parse_json(R"({"zeta": [1, 2.5, null], "alpha": {"b": true, "a": "gr\u00fc\u00df"}})"); }
Json sample_header() { return parse_json(R"({"name": "base", "format": "encrypted", "priority": 7, "mandatory": true})"); }

TEST_F(CipherTest, RoundTripGivesBackHeaderAndBodyInTheirOrder) {
    PolicyKeys keys{PolicyKey::generate(), {}};
    const fs::path file = dir_ / "p.policy.enc";
    write_encrypted_policy(file, sample_body(), sample_header(), keys);

    auto [header, body] = decrypt_policy(file, keys);
    EXPECT_EQ(header.dump(), sample_header().dump());
    EXPECT_EQ(body.dump(), sample_body().dump());

    // The header stays readable; the body does not appear in the clear.
    const std::string text = read_file(file);
    Json doc = parse_json(text);
    EXPECT_EQ(doc["__header"], sample_header());
    const Json& env = doc["__encrypted"];
    EXPECT_EQ(env["v"], 1);
    EXPECT_EQ(env["alg"], "AES-256-GCM");
    EXPECT_EQ(env["kid"], keys.current.kid());
    EXPECT_EQ(decode_base64(env["nonce"].get<std::string>())->size(), 12u);
    EXPECT_EQ(decode_base64(env["tag"].get<std::string>())->size(), 16u);
    EXPECT_EQ(text.find("zeta"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CipherTest, EveryTamperingIsRefusedAsADecryptionError) {
    PolicyKeys keys{PolicyKey::generate(), {}};
    const fs::path original = dir_ / "original.policy.enc";
    write_encrypted_policy(original, sample_body(), sample_header(), keys);

    auto flip_base64 = [](Json& member) {
        std::string bytes = *decode_base64(member.get<std::string>());
        bytes[bytes.size() / 2] ^= 0x01;
        member = encode_base64(bytes);
    };
    struct Case {
        const char* what;
        std::function<void(Json&)> edit;
    };
    const std::vector<Case> cases{
        {"header value", [](Json& d) { d["__header"]["priority"] = 8; }},
        {"header key added", [](Json& d) { d["__header"]["extra"] = "x"; }},
        {"header removed", [](Json& d) { d.erase("__header"); }},
        {"ciphertext", [&](Json& d) { flip_base64(d["__encrypted"]["ct"]); }},
        {"tag", [&](Json& d) { flip_base64(d["__encrypted"]["tag"]); }},
        {"nonce", [&](Json& d) { flip_base64(d["__encrypted"]["nonce"]); }},
        {"tag cut short", [](Json& d) { d["__encrypted"]["tag"] = encode_base64("short"); }},
        {"ciphertext not Base64", [](Json& d) { d["__encrypted"]["ct"] = "***"; }},
        {"unknown key id", [](Json& d) { d["__encrypted"]["kid"] = "0000000000000000"; }},
        {"other algorithm", [](Json& d) { d["__encrypted"]["alg"] = "AES-128-GCM"; }},
        {"other version", [](Json& d) { d["__encrypted"]["v"] = 2; }},
        {"no envelope", [](Json& d) { d.erase("__encrypted"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json doc = parse_json(read_file(original));
        c.edit(doc);
        const fs::path file = dir_ / "tampered.policy.enc";
        atomic_replace(file, to_pretty_json(doc));
        EXPECT_THROW(decrypt_policy(file, keys), PolicyDecryptionError);
    }
    for (const std::string& text : {std::string("not json"), std::string("[1]"), std::string()}) {
        atomic_replace(dir_ / "junk.policy.enc", text);
        EXPECT_THROW(decrypt_policy(dir_ / "junk.policy.enc", keys), PolicyDecryptionError) << text;
    }
    EXPECT_THROW(decrypt_policy(dir_ / "missing.policy.enc", keys), PolicyDecryptionError);
    EXPECT_THROW(decrypt_policy(dir_, keys), PolicyDecryptionError);
}

TEST_F(CipherTest, DecryptionPicksTheKeyByIdAmongRetiredOnes) {
    const PolicyKey first = PolicyKey::generate();
    PolicyKeys keys{first, {}};
    const fs::path file = dir_ / "old.policy.enc";
    write_encrypted_policy(file, sample_body(), sample_header(), keys);

    keys.replace_current(PolicyKey::generate());
    ASSERT_EQ(keys.retired.size(), 1u);
    EXPECT_EQ(decrypt_policy(file, keys).second, sample_body());

    // A store that lost the old key cannot read the file, and says so.
    PolicyKeys without_old{keys.current, {}};
    try {
        decrypt_policy(file, without_old);
        FAIL() << "decrypted without its key";
    } catch (const PolicyDecryptionError& e) {
        EXPECT_NE(std::string(e.what()).find(first.kid()), std::string::npos) << e.what();
    }

    // Re-encryption moves the file to the current key, once.
    EXPECT_TRUE(reencrypt_policy(file, keys));
    EXPECT_FALSE(reencrypt_policy(file, keys));
    EXPECT_EQ(parse_json(read_file(file))["__encrypted"]["kid"], keys.current.kid());
    auto [header, body] = decrypt_policy(file, without_old);
    EXPECT_EQ(header, sample_header());
    EXPECT_EQ(body, sample_body());
}

TEST_F(CipherTest, KeyIdIsTheHexOfTheFirstEightBytesOfTheKeysSha256) {
    const PolicyKey key = PolicyKey::generate();
    const fs::path raw = dir_ / "key.bin";
    atomic_replace(raw, key.bytes());
    ProcessResult r = run_process({"openssl", "dgst", "-sha256", "-r", raw.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(key.kid(), r.out.substr(0, 16));
    EXPECT_EQ(key.bytes().size(), 32u);
    EXPECT_THROW(PolicyKey("short"), InvalidArgument);
}

TEST_F(CipherTest, RewritesKeepTheModeOfAnExistingFile) {
    const fs::path file = dir_ / "p.policy.enc";
    atomic_replace(file, "old", 0640);
    PolicyKeys keys{PolicyKey::generate(), {}};
    write_encrypted_policy(file, sample_body(), sample_header(), keys);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A header that is not an object is refused before anything is written.
    EXPECT_THROW(write_encrypted_policy(dir_ / "x.policy.enc", sample_body(), Json::array(), keys), InvalidArgument);
    EXPECT_FALSE(fs::exists(dir_ / "x.policy.enc"));
}

TEST(PolicyOutputName, FollowsTheJsonSuffixRule) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"policy.json", "policy.policy.enc"},       {"team/rules.prod.json", "team/rules.policy.enc"},
        {"a..json", "a..policy.enc"},               {".json", ".json.policy.enc"},
        {"policy.JSON", "policy.JSON.policy.enc"},  {"policy.txt", "policy.txt.policy.enc"},
        {"policy", "policy.policy.enc"},            {"/abs/dir.d/p.json", "/abs/dir.d/p.policy.enc"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(derive_policy_output(input, ".policy.enc").string(), expected) << input;
    EXPECT_EQ(derive_policy_output("p.json", ".policy.signed").string(), "p.policy.signed");
}

TEST(CanonicalJson, SortsKeysAtEveryLevelWithoutBlanksAndKeepsUtf8) {
    Json value = parse_json(R"({"b": {"y": 1, "x": [ {"d": 2, "c": 3} ]}, "a": "\u00e9", "B": 1.5})");
    EXPECT_EQ(canonical_json(value), "{\"B\":1.5,\"a\":\"\xc3\xa9\",\"b\":{\"x\":[{\"c\":3,\"d\":2}],\"y\":1}}");
    EXPECT_EQ(sorted_pretty_json(parse_json(R"({"b": {}, "a": []})")), "{\n  \"a\": [],\n  \"b\": {}\n}");
}

}  // namespace
}  // namespace quorvane::rule_cipher
