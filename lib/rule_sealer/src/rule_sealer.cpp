// Policy signing with Ed25519 through OpenSSL; the signature always covers the
// canonical form of the policy without its "__signature" member.

#include "quorvane/rule_sealer/rule_sealer.hpp"

#include <sys/stat.h>

#include <cstring>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "quorvane/base/base64.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/json_reason.hpp"

namespace quorvane::rule_sealer {

namespace {

// Signs policies and checks their signatures. The signing functions read a JSON object, drop its
// old signature member, sign the canonical text of the rest and pass the result to the rule_cipher
// writers; they differ in how text and signature are packed. verify_file picks the binary or JSON
// check, and both end in verify_bytes. Keys come from PEM files as a SigningKey, which does not
// record whether it holds the private half, so a public key is noticed only when signing fails. A
// signature that does not match gives false, while unreadable files and OpenSSL setup failures
// throw.
constexpr std::string_view SIGNATURE_ALGORITHM = "Ed25519";
constexpr std::size_t SIGNATURE_BYTES = 64;
// The binary form: magic, 4-byte big-endian length, canonical policy, signature.
constexpr std::string_view BINARY_MAGIC = "QVPSIG01";
constexpr std::size_t LENGTH_BYTES = 4;
constexpr mode_t KEYS_DIR_MODE = 0700;
constexpr mode_t PRIVATE_KEY_MODE = 0600;
constexpr mode_t PUBLIC_KEY_MODE = 0644;
constexpr mode_t DEFAULT_POLICY_MODE = 0644;

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Keeps OpenSSL from asking a terminal for a pass phrase.
int no_passphrase(char*, int, int, void*) { return -1; }

// The memory belongs to the BIO, so the text is copied out and outlives it.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, n > 0 ? std::size_t(n) : 0);
}

std::string read_key_file(const fs::path& path) {
    try {
        return read_file(path);
    } catch (const SystemFailure& e) {
        throw RuntimeFailure("Cannot read " + path.string() + ": " + std::strerror(e.error_code()));
    }
}

// A PEM that needs a pass phrase fails to parse, because the callback returns -1, and ends in the
// same error as a wrong key type.
SigningKey load_key(const fs::path& path, bool is_private) {
    std::string pem = read_key_file(path);
    // The BIO reads pem in place without copying it, so pem must stay intact until parsing is done
    // and can be wiped only afterwards.
    Bio bio(BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
    if (!bio) throw RuntimeFailure("Cannot set up key reading.");
    EVP_PKEY* raw = is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr)
                               : PEM_read_bio_PUBKEY(bio.get(), nullptr, no_passphrase, nullptr);
    OPENSSL_cleanse(pem.data(), pem.size());
    const char* what = is_private ? "private" : "public";
    // EVP_PKEY_free accepts null, so one branch covers both a failed parse and a key of another
    // type, such as RSA.
    if (raw == nullptr || EVP_PKEY_get_id(raw) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(raw);
        throw RuntimeFailure(path.string() + " does not hold an Ed25519 " + what + " key in PEM form.");
    }
    return SigningKey(raw);
}

// The mask drops the file type bits: 0100640 becomes 0640. A file that cannot be examined gets the
// default mode.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : DEFAULT_POLICY_MODE;
}

// Arrays and scalars are refused even though they are valid JSON, since the callers erase and add
// members by name.
Json read_policy(const fs::path& input) {
    Json doc = parse_json(read_file(input));
    if (!doc.is_object()) throw InvalidArgument(input.string() + " does not hold a JSON object.");
    return doc;
}

// Signs the document exactly as given, so the caller must already have removed any old signature
// member.
Json signature_member(const SigningKey& key, const Json& unsigned_doc) {
    return Json{{"alg", SIGNATURE_ALGORITHM},
                {"sig", encode_base64(sign_bytes(key, rule_cipher::canonical_json(unsigned_doc)))}};
}

bool verify_binary(std::string_view data, const SigningKey& key) {
    // The smallest size that passes is 8 + 4 + 64 = 76 bytes, an empty payload. This also keeps
    // the subtraction below from wrapping around.
    if (data.size() < BINARY_MAGIC.size() + LENGTH_BYTES + SIGNATURE_BYTES || !data.starts_with(BINARY_MAGIC))
        return false;
    std::size_t length = 0;
    for (std::size_t i = 0; i < LENGTH_BYTES; ++i)
        length = length << 8 | static_cast<unsigned char>(data[BINARY_MAGIC.size() + i]);
    const std::size_t start = BINARY_MAGIC.size() + LENGTH_BYTES;
    // The length must match exactly, so truncated files and trailing bytes both fail. A 100-byte
    // file must declare 100 - 12 - 64 = 24.
    if (data.size() - start - SIGNATURE_BYTES != length) return false;
    return verify_bytes(key, data.substr(start, length), data.substr(start + length));
}

bool verify_json(const std::string& text, const SigningKey& key) {
    Json doc;
    try {
        doc = parse_json(text);
    } catch (const Error& e) {
        throw InvalidArgument(plain_json_error(e.message()));
    }
    if (!doc.is_object()) throw InvalidArgument("not a JSON object");
    auto member = doc.find(SIGNATURE_MEMBER);
    // The encrypted form is recognised only when there is no signature member; a plain unsigned
    // policy is simply not valid.
    if (member == doc.end()) {
        if (rule_cipher::is_encrypted_document(doc))
            throw InvalidArgument("encrypted policy; decrypt it to verify its signature");
        return false;
    }
    // Copied before the erase, which invalidates the iterator.
    const Json signature = *member;
    doc.erase(std::string(SIGNATURE_MEMBER));
    // The null default makes a missing "alg" compare unequal instead of throwing.
    if (!signature.is_object() || signature.value("alg", Json()) != SIGNATURE_ALGORITHM) return false;
    auto sig = signature.find("sig");
    if (sig == signature.end() || !sig->is_string()) return false;
    auto bytes = decode_base64(sig->get_ref<const std::string&>());
    // The text is rebuilt from the parsed document, so whitespace changes in the file do not
    // affect the result.
    return bytes && verify_bytes(key, rule_cipher::canonical_json(doc), *bytes);
}

}  // namespace

// Takes ownership of key. Copies of a SigningKey share it, and the last one frees it, so callers
// must not free it themselves.
SigningKey::SigningKey(EVP_PKEY* key) : key_(key, &EVP_PKEY_free) {}

std::pair<fs::path, fs::path> generate_signing_keypair(const fs::path& keys_dir) {
    const fs::path private_path = keys_dir / PRIVATE_KEY_NAME;
    const fs::path public_path = keys_dir / PUBLIC_KEY_NAME;
    std::error_code ec;
    // Either file alone is enough to refuse. symlink_status does not follow links, so a dangling
    // link also counts as existing. The check comes before the directory is created, so a refusal
    // changes nothing.
    if (fs::exists(fs::symlink_status(private_path, ec)) || fs::exists(fs::symlink_status(public_path, ec)))
        throw RuntimeFailure("A signing keypair already exists in " + keys_dir.string() + "; move " +
                             PRIVATE_KEY_NAME + " and " + PUBLIC_KEY_NAME + " away to create a new one.");
    ensure_directory(keys_dir, KEYS_DIR_MODE);

    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    if (!key) throw RuntimeFailure("Ed25519 key generation failed.");
    Bio private_pem(BIO_new(BIO_s_mem()), &BIO_free);
    Bio public_pem(BIO_new(BIO_s_mem()), &BIO_free);
    // The null cipher writes the private key unencrypted; its file mode is what restricts access.
    if (!private_pem || !public_pem ||
        PEM_write_bio_PrivateKey(private_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_PUBKEY(public_pem.get(), key.get()) != 1)
        throw RuntimeFailure("Cannot encode the signing keypair.");
    std::string private_text = bio_text(private_pem.get());
    try {
        atomic_replace(private_path, private_text, PRIVATE_KEY_MODE, Sync::full);
        atomic_replace(public_path, bio_text(public_pem.get()), PUBLIC_KEY_MODE, Sync::full);
    } catch (...) {
        // The private text is wiped on the failing path as well as the normal one, and the
        // original error goes on to the caller.
        OPENSSL_cleanse(private_text.data(), private_text.size());
        throw;
    }
    OPENSSL_cleanse(private_text.data(), private_text.size());
    return {private_path, public_path};
}

SigningKey load_signing_private_key(const fs::path& path) { return load_key(path, true); }
SigningKey load_signing_public_key(const fs::path& path) { return load_key(path, false); }

std::string sign_bytes(const SigningKey& key, std::string_view data) {
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(SIGNATURE_BYTES, '\0');
    std::size_t length = signature.size();
    // No digest is named because Ed25519 does its own hashing and takes the whole message in one
    // call. length passes the buffer size in and the written size out.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw RuntimeFailure("Ed25519 signing failed (is the key a private key?).");
    signature.resize(length);
    return signature;
}

// A signature of the wrong length is false before OpenSSL is involved. EVP_DigestVerify returns 0
// or a negative value on failure, and comparing with 1 turns both into false.
bool verify_bytes(const SigningKey& key, std::string_view data, std::string_view signature) {
    if (signature.size() != SIGNATURE_BYTES) return false;
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        throw RuntimeFailure("Cannot set up Ed25519 verification.");
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

fs::path sign_plaintext_json(const fs::path& input, const SigningKey& key, const std::optional<fs::path>& output) {
    Json doc = read_policy(input);
    doc.erase(std::string(SIGNATURE_MEMBER));
    // The right side of an assignment is evaluated first, so the signature is computed before
    // operator[] inserts the member. Splitting this line the other way round would sign a document
    // with a null signature in it.
    doc[std::string(SIGNATURE_MEMBER)] = signature_member(key, doc);
    const fs::path target = output.value_or(input);
    rule_cipher::write_policy_file(target, to_pretty_json(doc), mode_of(input));
    return target;
}

fs::path sign_to_binary(const fs::path& input, const SigningKey& key, const std::optional<fs::path>& output) {
    Json doc = read_policy(input);
    doc.erase(std::string(SIGNATURE_MEMBER));
    const std::string payload = rule_cipher::canonical_json(doc);
    // The length field has four bytes, so 0xffffffff is the largest payload it can describe.
    if (payload.size() > 0xffffffffu) throw InvalidArgument(input.string() + " is too large to sign.");
    std::string data(BINARY_MAGIC);
    // Writes the highest byte first, as verify_binary reads it: a size of 258 becomes 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) data += char(payload.size() >> shift & 0xff);
    data += payload;
    data += sign_bytes(key, payload);
    const fs::path target = output ? *output : rule_cipher::derive_policy_output(input, SIGNED_SUFFIX);
    rule_cipher::write_policy_file(target, data, mode_of(input));
    return target;
}

fs::path sign_encrypted_policy(const fs::path& input, const SigningKey& key, const rule_cipher::PolicyKeys& keys,
                               const std::optional<fs::path>& output) {
    Json doc = read_policy(input);
    doc.erase(std::string(SIGNATURE_MEMBER));
    const std::string header_name(rule_cipher::HEADER_MEMBER);
    Json header = doc.contains(header_name) ? doc[header_name] : Json::object();
    if (!header.is_object()) throw InvalidArgument("The \"__header\" of " + input.string() + " is not an object.");
    // Must run before signing, because it may change the header and the signature covers the
    // header.
    rule_cipher::complete_encrypted_header(header);
    // The header is signed as it will read after decryption.
    doc[header_name] = header;
    Json signature = signature_member(key, doc);
    // The header goes to the writer as a separate argument, so it leaves the document once signed;
    // the signature stays in.
    doc.erase(header_name);
    doc[std::string(SIGNATURE_MEMBER)] = std::move(signature);
    const fs::path target = output ? *output : rule_cipher::derive_policy_output(input, rule_cipher::ENCRYPTED_SUFFIX);
    rule_cipher::write_encrypted_policy(target, doc, header, keys);
    return target;
}

bool verify_file(const fs::path& path, const SigningKey& key) {
    const std::string data = read_file(path);
    const std::string name = path.filename().string();
    // A file with the signed suffix but without the magic is reported as not valid rather than
    // parsed as JSON. Under other names the magic decides, and no JSON text can start with it.
    if (name.ends_with(SIGNED_SUFFIX) || data.starts_with(BINARY_MAGIC)) return verify_binary(data, key);
    return verify_json(data, key);
}

}  // namespace quorvane::rule_sealer
