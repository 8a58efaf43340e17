// Policy signing: the keypair files, the three signed forms, tampering, and
// the keys and signatures checked against the openssl command.

#include "quorvane/rule_sealer/rule_sealer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "quorvane/base/base64.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/process.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

namespace quorvane::rule_sealer {
namespace {

using quorvane::testing::mode_of;

ProcessResult openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {.timeout = std::chrono::seconds(20)});
}

const char* POLICY = R"({"rules": [{"allow": "ls", "note": "gr\u00fc\u00df"}], "__header": {"priority": 5}, "a": 1.5})";

class SealerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::test_home() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_);
        keys_dir_ = dir_ / "state" / "keys";
        auto [priv, pub] = generate_signing_keypair(keys_dir_);
        private_path_ = priv;
        public_path_ = pub;
        policy_ = dir_ / "p.json";
        atomic_replace(policy_, POLICY, 0644);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_, keys_dir_, private_path_, public_path_, policy_;
};

TEST_F(SealerTest, KeypairIsPkcs8AndSpkiPemThatOpensslReadsAsOnePair) {
    EXPECT_EQ(private_path_, keys_dir_ / "rule_sealer.key");
    EXPECT_EQ(public_path_, keys_dir_ / "rule_sealer.pub");
    EXPECT_EQ(mode_of(keys_dir_), 0700u);
    EXPECT_EQ(mode_of(private_path_), 0600u);
    EXPECT_TRUE(read_file(private_path_).starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(read_file(public_path_).starts_with("-----BEGIN PUBLIC KEY-----\n"));

    ProcessResult derived = openssl({"pkey", "-in", private_path_.string(), "-pubout"});
    ASSERT_EQ(derived.exit_code, 0) << derived.err;
    EXPECT_EQ(derived.out, read_file(public_path_));
    ProcessResult text = openssl({"pkey", "-pubin", "-in", public_path_.string(), "-noout", "-text"});
    EXPECT_NE(text.out.find("ED25519"), std::string::npos) << text.out;

    // A second run never replaces a keypair.
    const std::string before = read_file(private_path_);
    EXPECT_THROW(generate_signing_keypair(keys_dir_), RuntimeFailure);
    EXPECT_EQ(read_file(private_path_), before);
}

TEST_F(SealerTest, KeysThatAreNotEd25519PrivateOrPublicAreRefused) {
    ProcessResult rsa = openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                                 (dir_ / "rsa.pem").string()});
    ASSERT_EQ(rsa.exit_code, 0) << rsa.err;
    atomic_replace(dir_ / "junk.pem", "not a key");
    for (const fs::path& bad : {dir_ / "rsa.pem", dir_ / "junk.pem", public_path_, dir_ / "missing.pem", dir_})
        EXPECT_THROW(load_signing_private_key(bad), RuntimeFailure) << bad;
    for (const fs::path& bad : {dir_ / "junk.pem", private_path_, dir_ / "missing.pem"})
        EXPECT_THROW(load_signing_public_key(bad), RuntimeFailure) << bad;
}

TEST_F(SealerTest, SignedJsonVerifiesAndEveryTamperingFails) {
    const SigningKey priv = load_signing_private_key(private_path_);
    const SigningKey pub = load_signing_public_key(public_path_);
    const fs::path signed_file = dir_ / "signed.json";
    EXPECT_EQ(sign_plaintext_json(policy_, priv, signed_file), signed_file);
    EXPECT_EQ(read_file(policy_), POLICY) << "the input stays as it was";
    EXPECT_EQ(mode_of(signed_file), 0644u);
    EXPECT_TRUE(verify_file(signed_file, pub));

    // The canonical form ignores member order and layout.
    Json doc = parse_json(read_file(signed_file));
    atomic_replace(dir_ / "compact.json", nlohmann::json::parse(doc.dump()).dump());
    EXPECT_TRUE(verify_file(dir_ / "compact.json", pub));

    struct Case {
        const char* what;
        std::function<void(Json&)> edit;
    };
    const std::vector<Case> cases{
        {"a value", [](Json& d) { d["a"] = 2.5; }},
        {"a header value", [](Json& d) { d["__header"]["priority"] = 6; }},
        {"a member added", [](Json& d) { d["extra"] = true; }},
        {"a nested value", [](Json& d) { d["rules"][0]["allow"] = "rm"; }},
        {"the signature", [](Json& d) {
             std::string sig = *decode_base64(d["__signature"]["sig"].get<std::string>());
             sig[0] ^= 1;
             d["__signature"]["sig"] = encode_base64(sig);
         }},
        {"the signature cut", [](Json& d) { d["__signature"]["sig"] = "AAAA"; }},
        {"the signature not Base64", [](Json& d) { d["__signature"]["sig"] = "!"; }},
        {"another algorithm", [](Json& d) { d["__signature"]["alg"] = "RSA"; }},
        {"a text signature", [](Json& d) { d["__signature"] = "x"; }},
        {"no signature", [](Json& d) { d.erase("__signature"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json edited = doc;
        c.edit(edited);
        atomic_replace(dir_ / "t.json", to_pretty_json(edited));
        EXPECT_FALSE(verify_file(dir_ / "t.json", pub));
    }

    // Another keypair's public key does not verify it.
    auto other = generate_signing_keypair(dir_ / "other");
    EXPECT_FALSE(verify_file(signed_file, load_signing_public_key(other.second)));
}

TEST_F(SealerTest, SigningWithoutOutputRewritesTheInputAndReplacesAnOldSignature) {
    const SigningKey priv = load_signing_private_key(private_path_);
    EXPECT_EQ(sign_plaintext_json(policy_, priv, std::nullopt), policy_);
    EXPECT_EQ(sign_plaintext_json(policy_, priv, std::nullopt), policy_);
    Json doc = parse_json(read_file(policy_));
    EXPECT_EQ(doc.back().is_object(), true);
    EXPECT_EQ(std::prev(doc.end()).key(), "__signature");
    EXPECT_TRUE(verify_file(policy_, load_signing_public_key(public_path_)));
}

TEST_F(SealerTest, SignatureIsOneThatOpensslVerifiesOverTheCanonicalForm) {
    const SigningKey priv = load_signing_private_key(private_path_);
    const fs::path signed_file = sign_plaintext_json(policy_, priv, dir_ / "s.json");
    Json doc = parse_json(read_file(signed_file));
    const std::string sig = *decode_base64(doc["__signature"]["sig"].get<std::string>());
    doc.erase("__signature");
    atomic_replace(dir_ / "payload", rule_cipher::canonical_json(doc));
    atomic_replace(dir_ / "sig", sig);
    ProcessResult r = openssl({"pkeyutl", "-verify", "-pubin", "-inkey", public_path_.string(), "-rawin", "-in",
                               (dir_ / "payload").string(), "-sigfile", (dir_ / "sig").string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos) << r.out;

    // And the other way: a key and a signature made by openssl.
    ASSERT_EQ(openssl({"genpkey", "-algorithm", "ed25519", "-out", (dir_ / "o.key").string()}).exit_code, 0);
    ASSERT_EQ(openssl({"pkey", "-in", (dir_ / "o.key").string(), "-pubout", "-out", (dir_ / "o.pub").string()})
                  .exit_code,
              0);
    r = openssl({"pkeyutl", "-sign", "-inkey", (dir_ / "o.key").string(), "-rawin", "-in",
                 (dir_ / "payload").string(), "-out", (dir_ / "o.sig").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const SigningKey theirs = load_signing_public_key(dir_ / "o.pub");
    EXPECT_TRUE(verify_bytes(theirs, read_file(dir_ / "payload"), read_file(dir_ / "o.sig")));
    EXPECT_FALSE(verify_bytes(theirs, read_file(dir_ / "payload") + " ", read_file(dir_ / "o.sig")));
    EXPECT_EQ(sign_bytes(load_signing_private_key(dir_ / "o.key"), "x").size(), 64u);
}

TEST_F(SealerTest, BinaryFormVerifiesAndFailsWhenAnyPartChanges) {
    const SigningKey priv = load_signing_private_key(private_path_);
    const SigningKey pub = load_signing_public_key(public_path_);
    const fs::path file = sign_to_binary(policy_, priv, std::nullopt);
    EXPECT_EQ(file, dir_ / "p.policy.signed");
    EXPECT_TRUE(verify_file(file, pub));
    const std::string data = read_file(file);

    // The signature inside is a plain Ed25519 one over the canonical policy.
    atomic_replace(dir_ / "payload", data.substr(12, data.size() - 12 - 64));
    atomic_replace(dir_ / "sig", data.substr(data.size() - 64));
    ProcessResult r = openssl({"pkeyutl", "-verify", "-pubin", "-inkey", public_path_.string(), "-rawin", "-in",
                               (dir_ / "payload").string(), "-sigfile", (dir_ / "sig").string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

    auto flipped = [&data](std::size_t at) {
        std::string d = data;
        d.at(at) = static_cast<char>(d.at(at) ^ 1);
        return d;
    };
    const std::vector<std::pair<const char*, std::string>> cases{
        {"payload byte", flipped(20)},
        {"signature byte", flipped(data.size() - 1)},
        {"magic", flipped(0)},
        {"length", flipped(11)},
        {"cut short", data.substr(0, data.size() - 1)},
        {"empty", std::string()},
    };
    for (const auto& [what, edited] : cases) {
        atomic_replace(dir_ / "t.policy.signed", edited);
        EXPECT_FALSE(verify_file(dir_ / "t.policy.signed", pub)) << what;
    }
}

TEST_F(SealerTest, SignedEncryptedPolicyDecryptsToASignedPolicy) {
    const SigningKey priv = load_signing_private_key(private_path_);
    rule_cipher::PolicyKeys keys{rule_cipher::PolicyKey::generate(), {}};
    const fs::path file = sign_encrypted_policy(policy_, priv, keys, std::nullopt);
    EXPECT_EQ(file, dir_ / "p.policy.enc");

    auto [header, body] = rule_cipher::decrypt_policy(file, keys);
    EXPECT_EQ(header, parse_json(R"({"priority": 5, "format": "encrypted", "mandatory": false})"));
    body["__header"] = header;
    atomic_replace(dir_ / "back.json", rule_cipher::sorted_pretty_json(body));
    EXPECT_TRUE(verify_file(dir_ / "back.json", load_signing_public_key(public_path_)));

    // The encrypted file itself cannot be checked without decrypting it.
    EXPECT_THROW(verify_file(file, load_signing_public_key(public_path_)), InvalidArgument);
}

TEST_F(SealerTest, FilesThatCannotBeVerifiedAtAllAreInvalidArguments) {
    const SigningKey pub = load_signing_public_key(public_path_);
    for (const char* text : {"not json", "[1, 2]", "\xef\xbb\xbf{}", "\"text\""}) {
        atomic_replace(dir_ / "x.json", text);
        EXPECT_THROW(verify_file(dir_ / "x.json", pub), InvalidArgument) << text;
    }
    EXPECT_THROW(verify_file(dir_ / "missing.json", pub), SystemFailure);
    const SigningKey priv = load_signing_private_key(private_path_);
    atomic_replace(dir_ / "list.json", "[]");
    EXPECT_THROW(sign_plaintext_json(dir_ / "list.json", priv, std::nullopt), InvalidArgument);
    EXPECT_THROW(sign_to_binary(dir_ / "missing.json", priv, std::nullopt), SystemFailure);
}

}  // namespace
}  // namespace quorvane::rule_sealer
