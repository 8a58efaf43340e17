#pragma once

// Helpers shared by the writer and the viewer.

#include <cstddef>
#include <string>

namespace quorvane::transcript::detail {

std::string to_hex(const unsigned char* bytes, std::size_t size);

}  // namespace quorvane::transcript::detail
