#pragma once

// Base64: the standard alphabet with padding, and the URL-safe alphabet
// without padding that tokens use. Decoding is strict, so that each text has
// one meaning: a character outside the alphabet, padding anywhere but the
// end, a length no encoder gives, or bits set below the last byte give
// nullopt.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

std::string encode_base64(std::string_view bytes);
std::optional<std::string> decode_base64(std::string_view text);

std::string encode_base64url(std::string_view bytes);
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace quorvane
