#pragma once

// HMAC-SHA256 of data under a key, as lower-case hex.

#include <memory>
#include <string>
#include <string_view>

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace quorvane::digest {

// HMAC-SHA256 fed piece by piece. RuntimeFailure when libcrypto cannot start
// or extend one.
class HmacSha256 {
public:
    explicit HmacSha256(std::string_view key);
    void update(std::string_view data);
    // 64 lower-case hex digits; call once, after the last update().
    std::string hex_digest();

private:
    std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> ctx_;
};

std::string hmac_sha256_hex(std::string_view key, std::string_view data);

}  // namespace quorvane::digest
