// Policy encryption: AES-256-GCM over the body, the clear header as
// additional data, the key chosen by its id on the way back.

#include "quorvane/rule_cipher/rule_cipher.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "quorvane/base/base64.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/random.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/digest/sha256.hpp"

namespace quorvane::rule_cipher {

namespace {

// Stored as "v" next to the algorithm name and compared for equality on reading. Changing either
// constant makes decrypt_policy refuse the files already written, unless it also learns to accept
// the old value.
constexpr int LAYOUT_VERSION = 1;
constexpr std::string_view ALGORITHM = "AES-256-GCM";
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
constexpr std::size_t KID_BYTES = 8;
// GCM's own limit is far above this; the EVP calls take int lengths.
constexpr std::size_t MAX_PLAINTEXT_BYTES = 256u << 20;
// Only for a file that does not exist yet; write_policy_file keeps the mode of one that does.
constexpr mode_t NEW_ENCRYPTED_FILE_MODE = 0600;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The unique_ptr frees the context on every way out, including the exceptions thrown by seal.
CipherCtx new_ctx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) throw RuntimeFailure("Cannot set up the cipher.");
    return ctx;
}

// EVP takes unsigned char pointers. A const string or a view picks this read-only overload, a
// mutable string the one below, which serves as an output buffer.
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Turns the generator's SystemFailure into a RuntimeFailure, so a caller sees the same type as for
// a failing cipher setup.
std::string fresh_bytes(std::size_t count) {
    try {
        return random_bytes(count);
    } catch (const SystemFailure&) {
        throw RuntimeFailure("The random generator failed.");
    }
}

struct Sealed {
    std::string nonce, ciphertext, tag;
};

// Encrypts under a nonce drawn anew for each call, because GCM loses its protection when a nonce
// is used twice with one key. The ciphertext is exactly as long as the plaintext, so the buffers
// can be sized up front; aad is authenticated but not stored in the result.
Sealed seal(const PolicyKey& key, std::string_view plaintext, std::string_view aad) {
    if (plaintext.size() > MAX_PLAINTEXT_BYTES) throw InvalidArgument("Policy is too large to encrypt.");
    Sealed out{fresh_bytes(NONCE_BYTES), std::string(plaintext.size(), '\0'), std::string(TAG_BYTES, '\0')};
    CipherCtx ctx = new_ctx();
    int len = 0;
    // The order matters: cipher first, then the nonce length, and only then key and nonce, which
    // are read by that length. The update with a null output feeds the additional data and has to
    // come before the body. The && chain stops at the first call that fails.
    bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(NONCE_BYTES), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key.bytes()), bytes_of(out.nonce)) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(aad), int(aad.size())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), bytes_of(out.ciphertext), &len, bytes_of(plaintext),
                                int(plaintext.size())) == 1;
    int tail = 0;
    // The tag exists only after the final step, so it is fetched last. Here len holds the body's
    // length, the second update having overwritten the count from the additional data.
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), bytes_of(out.ciphertext) + len, &tail) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(TAG_BYTES), out.tag.data()) == 1;
    if (!ok) throw RuntimeFailure("AES-256-GCM encryption failed.");
    return out;
}

// nullopt when the tag does not match.
std::optional<std::string> open(const PolicyKey& key, const Sealed& in, std::string_view aad) {
    std::string plaintext(in.ciphertext.size(), '\0');
    // A copy, because the control call takes a non-const pointer and the input is const.
    std::string tag = in.tag;
    CipherCtx ctx = new_ctx();
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(in.nonce.size()), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key.bytes()), bytes_of(in.nonce)) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(aad), int(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), bytes_of(plaintext), &len, bytes_of(in.ciphertext),
                                int(in.ciphertext.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(tag.size()), tag.data()) == 1;
    int tail = 0;
    // The final step is what compares the tag. Until it succeeds the decrypted bytes are
    // unauthenticated, so they are wiped and never handed out. A cipher call that fails earlier
    // ends the same way, as nullopt.
    if (!ok || EVP_DecryptFinal_ex(ctx.get(), bytes_of(plaintext) + len, &tail) != 1) {
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::nullopt;
    }
    return plaintext;
}

// Json keeps insertion order while nlohmann::json keeps its keys sorted, so copying from one to
// the other sorts at each level: {"b":1,"a":2} becomes {"a":2,"b":1}. Arrays keep their order, as
// it carries meaning.
nlohmann::json sorted_copy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [k, v] : value.items()) out[k] = sorted_copy(v);
            return out;
        }
        case Json::value_t::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& v : value) out.push_back(sorted_copy(v));
            return out;
        }
        case Json::value_t::string: return value.get<std::string>();
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>();
        // Kept apart from the signed case so that values above the int64 maximum survive the copy.
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>();
        case Json::value_t::number_float: return value.get<double>();
        // Null lands here, and so does a kind JSON text cannot express, such as binary.
        default: return nullptr;
    }
}

// Writing and reading both derive the additional data from the parsed header, not from the file's
// text. Reindenting the file or reordering the header's keys therefore keeps the tag valid, while
// a changed value breaks it.
std::string header_aad(const Json& header) { return canonical_json(header); }

// Being noreturn, it lets callers use the checked value right after the test without an else
// branch.
[[noreturn]] void damaged(const fs::path& path, const std::string& what) {
    throw PolicyDecryptionError("Encrypted policy " + path.string() + " is damaged: " + what + ".");
}

// Decodes one Base64 member of the envelope. A want of 0 accepts any length, as for the
// ciphertext; the nonce must give 12 bytes and the tag 16.
std::string member_bytes(const fs::path& path, const Json& envelope, const char* name, std::size_t want) {
    auto it = envelope.find(name);
    if (it == envelope.end() || !it->is_string()) damaged(path, std::string("'") + name + "' is missing");
    auto bytes = decode_base64(it->get_ref<const std::string&>());
    if (!bytes) damaged(path, std::string("'") + name + "' is not valid Base64");
    if (want != 0 && bytes->size() != want) damaged(path, std::string("'") + name + "' has the wrong length");
    return *bytes;
}

}  // namespace

// --- keys ---------------------------------------------------------------

PolicyKey::PolicyKey(std::string_view bytes) : bytes_(bytes) {
    // The destructor does not run for an object whose constructor throws, so the rejected bytes
    // are wiped here.
    if (bytes_.size() != KEY_BYTES) {
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
        throw InvalidArgument("A policy key must be " + std::to_string(KEY_BYTES) + " bytes long.");
    }
    // Two hex digits per byte, so 16 characters. Files name their key by this id, and a different
    // length or hash would leave existing files without a match.
    kid_ = digest::sha256_hex(bytes_).substr(0, 2 * KID_BYTES);
}

// The old bytes are wiped before they are replaced, since assigning a string need not overwrite
// its old buffer. Without the self-check, assigning a key to itself would wipe the key.
PolicyKey& PolicyKey::operator=(const PolicyKey& other) {
    if (this != &other) {
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_ = other.bytes_;
        kid_ = other.kid_;
    }
    return *this;
}

PolicyKey::~PolicyKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

PolicyKey PolicyKey::generate() {
    std::string bytes = fresh_bytes(KEY_BYTES);
    PolicyKey key(bytes);
    // The key holds its own copy, so this temporary one is wiped.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

// The pointer leads into this object and holds only until its keys are next changed.
const PolicyKey* PolicyKeys::find(std::string_view kid) const {
    if (current.kid() == kid) return &current;
    for (const auto& key : retired)
        if (key.kid() == kid) return &key;
    return nullptr;
}

// Making a retired key current again takes it out of the retired list: with current A and retired
// B, C, switching to B gives current B and retired A, C. The old key is copied first because the
// assignment overwrites it.
void PolicyKeys::replace_current(const PolicyKey& key) {
    if (key.kid() == current.kid()) return;
    PolicyKey old = current;
    current = key;
    std::erase_if(retired, [&](const PolicyKey& k) { return k.kid() == key.kid() || k.kid() == old.kid(); });
    retired.insert(retired.begin(), old);
}

void PolicyKeys::add_retired(const PolicyKey& key) {
    // Appends at the end, so keys have to be added newest first to keep the list's order.
    if (find(key.kid()) == nullptr) retired.push_back(key);
}

// --- encrypted files --------------------------------------------------------

bool is_encrypted_document(const Json& document) {
    // Looks at the shape only; the header and the envelope's members are checked in
    // decrypt_policy. The contains test must come first, as indexing a const object by an absent
    // key is undefined.
    return document.is_object() && document.contains(ENCRYPTED_MEMBER) && document[std::string(ENCRYPTED_MEMBER)].is_object();
}

void write_encrypted_policy(const fs::path& output, const Json& body, const Json& header, const PolicyKeys& keys) {
    if (!header.is_object()) throw InvalidArgument("The policy header must be a JSON object.");
    // Invalid UTF-8 in the body is replaced by U+FFFD instead of making dump throw.
    std::string plaintext = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    Sealed sealed = seal(keys.current, plaintext, header_aad(header));
    OPENSSL_cleanse(plaintext.data(), plaintext.size());

    Json file = Json::object();
    file[std::string(HEADER_MEMBER)] = header;
    file[std::string(ENCRYPTED_MEMBER)] = Json{{"v", LAYOUT_VERSION},
                                               {"alg", ALGORITHM},
                                               {"kid", keys.current.kid()},
                                               {"nonce", encode_base64(sealed.nonce)},
                                               {"ct", encode_base64(sealed.ciphertext)},
                                               {"tag", encode_base64(sealed.tag)}};
    write_policy_file(output, to_pretty_json(file), NEW_ENCRYPTED_FILE_MODE);
}

std::pair<Json, Json> decrypt_policy(const fs::path& input, const PolicyKeys& keys) {
    std::string text;
    try {
        text = read_file(input);
    } catch (const Error& e) {
        throw PolicyDecryptionError("Cannot read encrypted policy: " + e.message());
    }
    Json file;
    try {
        file = parse_json(text);
    } catch (const Error&) {
        throw PolicyDecryptionError(input.string() + " is not an encrypted policy file (not valid JSON).");
    }
    if (!is_encrypted_document(file))
        throw PolicyDecryptionError(input.string() + " is not an encrypted policy file.");
    auto header_it = file.find(HEADER_MEMBER);
    if (header_it == file.end() || !header_it->is_object()) damaged(input, "its header is missing");
    const Json& envelope = file[std::string(ENCRYPTED_MEMBER)];

    auto v = envelope.find("v");
    auto alg = envelope.find("alg");
    // is_number_integer holds for unsigned numbers too, which is how a parsed 1 is stored.
    if (v == envelope.end() || !v->is_number_integer() || v->get<std::int64_t>() != LAYOUT_VERSION ||
        alg == envelope.end() || !alg->is_string() || alg->get_ref<const std::string&>() != ALGORITHM)
        throw PolicyDecryptionError("Unsupported encrypted policy format in " + input.string() + ".");
    auto kid = envelope.find("kid");
    if (kid == envelope.end() || !kid->is_string()) damaged(input, "its key id is missing");
    // The id only selects a key and is not covered by the tag. If it names another stored key, the
    // tag check in open fails.
    const PolicyKey* key = keys.find(kid->get_ref<const std::string&>());
    if (key == nullptr)
        throw PolicyDecryptionError("No stored policy key has the key id " + quoted_form(kid->get<std::string>()) +
                                    " that " + input.string() + " was encrypted with.");

    Sealed sealed{member_bytes(input, envelope, "nonce", NONCE_BYTES), member_bytes(input, envelope, "ct", 0),
                  member_bytes(input, envelope, "tag", TAG_BYTES)};
    // Checked before open, which passes the length to EVP as an int.
    if (sealed.ciphertext.size() > MAX_PLAINTEXT_BYTES) damaged(input, "its content is too large");
    auto plaintext = open(*key, sealed, header_aad(*header_it));
    if (!plaintext)
        throw PolicyDecryptionError("Decryption of " + input.string() +
                                    " failed: the file was altered or was not written with this key.");
    Json body;
    try {
        body = parse_json(*plaintext);
    } catch (const Error&) {
        // A parse failure is recorded as null rather than thrown, so the plaintext is wiped on
        // both paths before the object check below reports it.
        body = nullptr;
    }
    OPENSSL_cleanse(plaintext->data(), plaintext->size());
    if (!body.is_object()) damaged(input, "its content is not a JSON object");
    return {*header_it, std::move(body)};
}

bool reencrypt_policy(const fs::path& path, const PolicyKeys& keys) {
    // Decrypting comes first, so a damaged file throws even when it already names the current key.
    auto [header, body] = decrypt_policy(path, keys);
    // decrypt_policy accepted the layout, so the key id is there.
    Json file = parse_json(read_file(path));
    if (file[std::string(ENCRYPTED_MEMBER)]["kid"] == keys.current.kid()) return false;
    write_encrypted_policy(path, body, header, keys);
    return true;
}

// Must run before the header is encrypted with, since the tag covers it. A null header becomes an
// object on the first assignment. A member that is present keeps its value, even null.
void complete_encrypted_header(Json& header) {
    header["format"] = "encrypted";
    if (!header.contains("priority")) header["priority"] = 50;
    if (!header.contains("mandatory")) header["mandatory"] = false;
}

fs::path derive_policy_output(const fs::path& input, std::string_view suffix) {
    // Position of the dot that starts the last suffix. A leading dot (".json") or a trailing one
    // ("rules.") does not count as a suffix.
    auto final_suffix = [](const std::string& name) -> std::optional<std::size_t> {
        std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
        return dot;
    };
    std::string name = input.filename().string();
    auto dot = final_suffix(name);
    if (!dot || name.compare(*dot, std::string::npos, ".json") != 0) {
        fs::path out = input;
        out += std::string(suffix);
        return out;
    }
    name.erase(*dot);
    // With suffix ".policy.enc", "a.policy.json" is cut to "a.policy", then to "a", and gives
    // "a.policy.enc"; "a.json" gives the same. "a.yaml" has already left above as
    // "a.yaml.policy.enc".
    if (auto inner = final_suffix(name)) name.erase(*inner);
    return input.parent_path() / (name + std::string(suffix));
}

std::string canonical_json(const Json& value) {
    // These dump arguments define the authenticated bytes. Changing the spacing, the escaping or
    // the key order would make the tags of existing files fail.
    return sorted_copy(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string sorted_pretty_json(const Json& value) {
    return sorted_copy(value).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_policy_file(const fs::path& target, std::string_view data, mode_t mode_if_new) {
    mode_t mode = mode_if_new;
    struct stat st {};
    // An existing 0640 file stays 0640 even when mode_if_new is 0600. The mode is read beforehand
    // because the replacement is given its mode explicitly.
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    atomic_replace(target, data, mode, Sync::full);
}

}  // namespace quorvane::rule_cipher
