#pragma once

// Random identifiers for names that no user file or other process may guess.

#include <cstddef>
#include <string>

namespace quorvane {

// bytes random bytes from the kernel as lower-case hex (2 * bytes
// characters). Throws SystemFailure when the kernel gives none.
std::string random_hex(std::size_t bytes);

}  // namespace quorvane
