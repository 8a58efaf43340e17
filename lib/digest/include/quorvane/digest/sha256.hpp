#pragma once

// SHA-256 of data and of local files, as lower-case hex. The one place that
// calls libcrypto's digest functions.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace quorvane::digest {

inline constexpr std::size_t SHA256_HEX_LENGTH = 64;

// SHA-256 fed piece by piece. RuntimeFailure when libcrypto cannot start one.
class Sha256 {
public:
    Sha256();
    void update(std::string_view data);
    // 64 lower-case hex digits; call once, after the last update().
    std::string hex_digest();

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::string sha256_hex(std::string_view data);

// The SHA-256 of a local file's content. Every failure to read it throws
// SystemFailure whose message is "<path>: <system's error text>" and whose
// error_code() is the errno: a missing or unreadable file, a directory
// (EISDIR), and any other file that is not a regular one (EINVAL) - a FIFO,
// a socket or a device is refused without reading, so that no writer, or
// none ever coming, can hold the caller. A symbolic link is followed.
std::string sha256_file(const std::string& path);

}  // namespace quorvane::digest
