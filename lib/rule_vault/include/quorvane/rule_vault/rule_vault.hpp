#pragma once

// The policy encryption-key store: the current key and every retired one, kept
// as one versioned JSON document in the key file or the OS credential store.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/base/errors.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/rule_cipher/rule_cipher.hpp"

namespace quorvane::rule_vault {

namespace fs = std::filesystem;
using rule_cipher::PolicyKey;
using rule_cipher::PolicyKeys;

// The credential-store entry that holds the keys when the source is "keyring".
inline constexpr const char* KEYRING_ENTRY = "quorvane:policy_encryption_key";

// The stored keys exist but cannot be read as keys (a damaged file or entry).
// keygen --force replaces them; the damaged copy is kept aside.
class KeyStoreCorrupt : public RuntimeFailure {
public:
    using RuntimeFailure::RuntimeFailure;
};

struct RotationResult {
    std::string status;               // "ok", or "error" for a rotation that did not happen
    std::string message;
    std::vector<std::string> errors;  // files that could not be re-encrypted
};

// Whether config asks for the OS credential store.
bool uses_keyring(const config::AppConfig& config);

PolicyKey generate_key();

// The stored keys; nullopt when none are stored. With the source "keyring" and
// nothing there, the key file is read instead. KeyStoreCorrupt when what is
// stored cannot be read.
std::optional<PolicyKeys> load_key(const config::AppConfig& config);

// Makes key the current one where config says. Keys stored before (in that
// place, or in the key file when moving to the keyring) are retired, never
// dropped. A damaged store is moved aside first. RuntimeFailure when the
// credential store refuses.
void store_key(const PolicyKey& key, const config::AppConfig& config);

// A new current key; with re_encrypt every ".policy.enc" file under the
// policy directory is rewritten under it. RuntimeFailure when no key is stored.
RotationResult rotate_key(const config::AppConfig& config, bool re_encrypt);

// Writes every stored key to path, a file that must not exist yet (mode 0600).
// RuntimeFailure on any failure.
void export_key(const config::AppConfig& config, const fs::path& path);

// Makes the current key of the backup at path the current one, keeping every
// key stored before as retired. Its content never appears in an error.
// RuntimeFailure on any failure.
void import_key(const fs::path& path, config::AppConfig& config);

// The document form of the keys, and back (KeyStoreCorrupt on anything else).
std::string keys_to_text(const PolicyKeys& keys);
PolicyKeys keys_from_text(const std::string& text, const std::string& where);

}  // namespace quorvane::rule_vault
