// HMAC-SHA256 through libcrypto's MAC functions.
#include "quorvane/digest/hmac_sha256.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/hex.hpp"
#include "quorvane/digest/crypto_state.hpp"

namespace quorvane::digest {

namespace {

// Null stands for a failed fetch or allocation, which the constructor turns into an exception. The
// exit option is set first because the fetch may be libcrypto's first use.
EVP_MAC_CTX* new_context() {
    keep_crypto_until_exit();
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context holds its own reference
    return ctx;
}

}  // namespace

HmacSha256::HmacSha256(std::string_view key) : ctx_(new_context(), EVP_MAC_CTX_free) {
    // A writable array because OSSL_PARAM takes a non-const pointer; the length 0 has the text
    // measured by strlen.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // An empty key still needs an address, or no key would be set at all.
    static const unsigned char no_key = 0;
    const auto* bytes = key.empty() ? &no_key : reinterpret_cast<const unsigned char*>(key.data());
    if (!ctx_ || EVP_MAC_init(ctx_.get(), bytes, key.size(), params) != 1)
        throw RuntimeFailure("Could not start an HMAC-SHA256.");
}

void HmacSha256::update(std::string_view data) {
    // An empty view may carry a null pointer and adds nothing to the code, so it is skipped.
    if (!data.empty() &&
        EVP_MAC_update(ctx_.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw RuntimeFailure("HMAC-SHA256 failed");
}

std::string HmacSha256::hex_digest() {
    // Room for libcrypto's largest digest; SHA-256 fills 32 bytes of it, which to_hex writes as 64
    // digits.
    unsigned char code[EVP_MAX_MD_SIZE];
    std::size_t size = 0;
    if (EVP_MAC_final(ctx_.get(), code, &size, sizeof code) != 1) throw RuntimeFailure("HMAC-SHA256 failed");
    return to_hex(code, size);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
    HmacSha256 mac(key);
    mac.update(data);
    return mac.hex_digest();
}

}  // namespace quorvane::digest
