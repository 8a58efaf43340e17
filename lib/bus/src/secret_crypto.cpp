// The secret's two uses of libcrypto, apart from the file handling so that
// programs that only read the secret do not load libcrypto.

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "quorvane/base/errors.hpp"
#include "quorvane/bus/secret.hpp"

namespace quorvane::bus {

namespace {
constexpr std::size_t SECRET_BYTES = 32;
}

std::string generate_secret() {
    unsigned char bytes[SECRET_BYTES];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeFailure("the secure random source failed");
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(2 * SECRET_BYTES);
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 0x0F];
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    return out;
}

bool validate_secret(const nlohmann::ordered_json& request, std::string_view expected) {
    if (!request.is_object()) return false;
    auto it = request.find("auth");
    if (it == request.end() || !it->is_string()) return false;
    const auto& given = it->get_ref<const std::string&>();
    if (given.empty()) return false;
    // The time taken may tell the length, never where the texts differ.
    if (given.size() != expected.size()) return false;
    return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace quorvane::bus
