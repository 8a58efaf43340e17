// Random identifiers straight from the kernel: no library state to seed.
#include "quorvane/base/random.hpp"

#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/hex.hpp"

namespace quorvane {

namespace {

constexpr std::string_view TEMPORARY_MARKER = ".quorvane-";
constexpr std::string_view TEMPORARY_SUFFIX = ".part";
constexpr std::size_t TEMPORARY_RANDOM_BYTES = 6;  // 48 bits, 12 hexadecimal digits

}  // namespace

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

std::string temporary_name(std::string_view name) {
    std::string out = ".";
    out.append(name.substr(0, TEMPORARY_NAME_KEPT));
    out.append(TEMPORARY_MARKER);
    out.append(random_hex(TEMPORARY_RANDOM_BYTES));
    out.append(TEMPORARY_SUFFIX);
    return out;
}

bool is_temporary_name(std::string_view name) {
    constexpr std::size_t DIGITS = 2 * TEMPORARY_RANDOM_BYTES;
    constexpr std::size_t TAIL = TEMPORARY_MARKER.size() + DIGITS + TEMPORARY_SUFFIX.size();
    // "." + at least one byte of the name + the tail.
    if (name.size() < 2 + TAIL || name.front() != '.' || !name.ends_with(TEMPORARY_SUFFIX)) return false;
    const std::string_view tail = name.substr(name.size() - TAIL);
    const std::string_view digits = tail.substr(TEMPORARY_MARKER.size(), DIGITS);
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return tail.starts_with(TEMPORARY_MARKER) && std::all_of(digits.begin(), digits.end(), hex);
}

}  // namespace quorvane
