// The temporary name of a copy: hidden, with our marker and a random part.
#include "quorvane/base/temporary_name.hpp"

#include <algorithm>

#include "quorvane/base/random.hpp"

namespace quorvane {

namespace {

constexpr std::string_view TEMPORARY_MARKER = ".quorvane-";
constexpr std::string_view TEMPORARY_SUFFIX = ".part";
constexpr std::size_t TEMPORARY_RANDOM_BYTES = 6;  // 48 bits, 12 hexadecimal digits

}  // namespace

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
