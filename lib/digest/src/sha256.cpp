// SHA-256 through libcrypto's digest functions, and of local files.
#include "quorvane/digest/sha256.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/hex.hpp"
#include "quorvane/digest/crypto_state.hpp"

namespace quorvane::digest {

namespace {

constexpr std::size_t READ_BYTES = 64 * 1024;

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    keep_crypto_until_exit();
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
        throw RuntimeFailure("Could not start a SHA-256 digest.");
}

void Sha256::update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }

std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    return to_hex(digest, length);
}

std::string sha256_hex(std::string_view data) {
    Sha256 digest;
    digest.update(data);
    return digest.hex_digest();
}

std::string sha256_file(const std::string& path) {
    UniqueFd file;
    try {
        file = open_regular_file(path);
    } catch (const SystemFailure& e) {
        // Keeps the errno but puts the bare path in the message, the same form a failed read below
        // gives.
        throw SystemFailure(path, e.error_code());
    }
    Sha256 digest;
    std::vector<char> block(READ_BYTES);
    for (;;) {
        const ssize_t n = ::read(file.get(), block.data(), block.size());
        // A signal arriving before data came is no failure: the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SystemFailure(path, errno);
        // End of file; an empty file gets here at once and yields the digest of no data.
        if (n == 0) break;
        // Only the first n bytes are fresh: a 150000-byte file may come as 65536, 65536 and 18928,
        // and the rest of the block still holds the earlier read.
        digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    return digest.hex_digest();
}

}  // namespace quorvane::digest
