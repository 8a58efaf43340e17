#pragma once

// Random bytes and identifiers that no user file or other process may
// guess, straight from the kernel (no library to load or seed).

#include <cstddef>
#include <string>

namespace quorvane {

// Fills size bytes at data. Throws SystemFailure when the kernel gives none.
void random_bytes(void* data, std::size_t size);

// count random bytes as a string, for keys and nonces.
std::string random_bytes(std::size_t count);

// bytes random bytes as lower-case hex (2 * bytes characters).
std::string random_hex(std::size_t bytes);

}  // namespace quorvane
