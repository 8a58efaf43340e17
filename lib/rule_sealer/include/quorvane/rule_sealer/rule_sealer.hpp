#pragma once

// Policy signing: Ed25519 keypairs as PEM files, signatures over the canonical
// form of a policy, in three file forms (signed JSON, ".policy.signed" and a
// signed ".policy.enc").

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvane/base/errors.hpp"
#include "quorvane/rule_cipher/rule_cipher.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace quorvane::rule_sealer {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline constexpr const char* PRIVATE_KEY_NAME = "rule_sealer.key";
inline constexpr const char* PUBLIC_KEY_NAME = "rule_sealer.pub";
inline constexpr std::string_view SIGNATURE_MEMBER = "__signature";
inline constexpr std::string_view SIGNED_SUFFIX = ".policy.signed";

// An Ed25519 key loaded from a PEM file.
class SigningKey {
public:
    explicit SigningKey(EVP_PKEY* key);
    EVP_PKEY* get() const { return key_.get(); }

private:
    std::shared_ptr<EVP_PKEY> key_;
};

// Creates the keypair in keys_dir (made 0700 when missing): the private key as
// PKCS#8 PEM (0600), the public key as SPKI PEM. Refuses to replace an
// existing keypair. Returns (private path, public path).
std::pair<fs::path, fs::path> generate_signing_keypair(const fs::path& keys_dir);

// RuntimeFailure when the file cannot be read or holds no Ed25519 key.
SigningKey load_signing_private_key(const fs::path& path);
SigningKey load_signing_public_key(const fs::path& path);

// The policy at input with a "__signature" member over its canonical form;
// without output the input is rewritten. Returns the path written.
fs::path sign_plaintext_json(const fs::path& input, const SigningKey& key, const std::optional<fs::path>& output);

// The binary signed form: magic, the canonical policy and its signature.
// Without output the name is derived from input. Returns the path written.
fs::path sign_to_binary(const fs::path& input, const SigningKey& key, const std::optional<fs::path>& output);

// The signed policy, encrypted as a ".policy.enc" file under the current
// encryption key; decrypting it gives back a signed JSON policy.
fs::path sign_encrypted_policy(const fs::path& input, const SigningKey& key, const rule_cipher::PolicyKeys& keys,
                               const std::optional<fs::path>& output);

// Whether the file's signature is valid for key; a file without one is not.
// InvalidArgument when the file cannot be verified at all (not JSON, not an
// object, an encrypted policy); other errors for an unreadable file.
bool verify_file(const fs::path& path, const SigningKey& key);

// The Ed25519 signature of data, and its check.
std::string sign_bytes(const SigningKey& key, std::string_view data);
bool verify_bytes(const SigningKey& key, std::string_view data, std::string_view signature);

}  // namespace quorvane::rule_sealer
