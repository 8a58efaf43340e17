#pragma once

// Policy encryption: the policy key type and AES-256-GCM encrypted policy files
// (".policy.enc"), whose header stays readable and is authenticated with the body.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvane/base/errors.hpp"

namespace quorvane::rule_cipher {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline constexpr std::size_t KEY_BYTES = 32;

// One policy encryption key: 32 random bytes and their key id, the hex form of
// the first 8 bytes of their SHA-256. The bytes are wiped when it goes away.
class PolicyKey {
public:
    // InvalidArgument unless bytes holds exactly KEY_BYTES bytes.
    explicit PolicyKey(std::string_view bytes);
    PolicyKey(const PolicyKey& other) = default;
    PolicyKey& operator=(const PolicyKey& other);
    ~PolicyKey();

    static PolicyKey generate();

    const std::string& kid() const { return kid_; }
    std::string_view bytes() const { return bytes_; }

private:
    std::string bytes_;
    std::string kid_;
};

// The keys of the store: the current one encrypts; it and every retired one
// decrypt, so a file written before a rotation stays readable.
struct PolicyKeys {
    PolicyKey current;
    std::vector<PolicyKey> retired;  // newest first, no key twice

    // The key with this id, or nullptr.
    const PolicyKey* find(std::string_view kid) const;
    // Makes key the current one; the one it replaces is retired.
    void replace_current(const PolicyKey& key);
    // Adds a key as retired unless the id is already known.
    void add_retired(const PolicyKey& key);
};

// Every reason an encrypted policy cannot be read back.
class PolicyDecryptionError : public RuntimeFailure {
public:
    using RuntimeFailure::RuntimeFailure;
};

inline constexpr std::string_view HEADER_MEMBER = "__header";
inline constexpr std::string_view ENCRYPTED_MEMBER = "__encrypted";
inline constexpr std::string_view ENCRYPTED_SUFFIX = ".policy.enc";

// Writes body encrypted with the current key beside the clear header, which
// the tag covers too. The file is replaced atomically.
void write_encrypted_policy(const fs::path& output, const Json& body, const Json& header, const PolicyKeys& keys);

// The header and the body, with the key the file names. Throws only
// PolicyDecryptionError.
std::pair<Json, Json> decrypt_policy(const fs::path& input, const PolicyKeys& keys);

// Rewrites an encrypted policy under the current key. False when it already
// was; PolicyDecryptionError when it cannot be read.
bool reencrypt_policy(const fs::path& path, const PolicyKeys& keys);

// Whether a parsed document has the encrypted layout.
bool is_encrypted_document(const Json& document);

// The header an encrypted policy carries: "format" set to "encrypted", then
// "priority" 50 and "mandatory" false where missing.
void complete_encrypted_header(Json& header);

// The output next to input for a policy form: a final ".json" is dropped and
// the suffix that remains replaced by (or, without one, followed by) suffix;
// any other input simply gets suffix appended.
fs::path derive_policy_output(const fs::path& input, std::string_view suffix);

// The canonical text of a JSON value: object keys sorted at every level, no
// blanks, UTF-8 as is. Signatures and the header's authentication cover it.
std::string canonical_json(const Json& value);

// The value with object keys sorted at every level, indented by 2, UTF-8 as
// is, no final line break.
std::string sorted_pretty_json(const Json& value);

// Replaces a policy file atomically. An existing file keeps its mode; a new
// one gets mode_if_new.
void write_policy_file(const fs::path& target, std::string_view data, mode_t mode_if_new);

}  // namespace quorvane::rule_cipher
