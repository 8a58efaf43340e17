// Random identifiers straight from the kernel: no library state to seed.
#include "quorvane/base/random.hpp"

#include <string.h>
#include <sys/random.h>

#include <cerrno>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/hex.hpp"

namespace quorvane {

void random_bytes(void* data, std::size_t size) {
    auto* out = static_cast<unsigned char*>(data);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::getrandom(out + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SystemFailure("getrandom", errno);
        got += static_cast<std::size_t>(n);
    }
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    random_bytes(out.data(), out.size());
    return out;
}

std::string random_hex(std::size_t bytes) {
    std::string raw = random_bytes(bytes);
    std::string out = to_hex(raw);
    // The hex may be a secret; its raw form must not linger in freed memory.
    ::explicit_bzero(raw.data(), raw.size());
    return out;
}

}  // namespace quorvane
