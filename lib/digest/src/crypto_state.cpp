/*
 * Passes libcrypto its no-atexit option once per process, even when several threads call together.
 */
#include "quorvane/digest/crypto_state.hpp"

#include <openssl/crypto.h>

#include <mutex>

namespace quorvane::digest {

void keep_crypto_until_exit() {
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

}  // namespace quorvane::digest
