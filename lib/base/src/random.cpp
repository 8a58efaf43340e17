// Random identifiers straight from the kernel: no library state to seed.
#include "quorvane/base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "quorvane/base/errors.hpp"

namespace quorvane {

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SystemFailure("getrandom", errno);
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes);
    for (const unsigned char b : raw) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace quorvane
