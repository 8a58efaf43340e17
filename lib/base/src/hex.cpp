// Bytes as lower-case hexadecimal text.
#include "quorvane/base/hex.hpp"

namespace quorvane {

// Turns bytes into lower-case hexadecimal text, two digits a byte with the high half first; the
// string_view form passes its pointer and length to the pointer form.
std::string to_hex(const void* data, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        out += DIGITS[bytes[i] >> 4];
        out += DIGITS[bytes[i] & 0x0F];
    }
    return out;
}

std::string to_hex(std::string_view bytes) { return to_hex(bytes.data(), bytes.size()); }

}  // namespace quorvane
