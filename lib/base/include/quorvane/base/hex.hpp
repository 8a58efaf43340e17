#pragma once

// Bytes as lower-case hexadecimal text, the one form every digest, key and
// identifier of ours is written in.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

// Two lower-case hex digits per byte, in order.
std::string to_hex(std::string_view bytes);
std::string to_hex(const void* data, std::size_t size);

}  // namespace quorvane
