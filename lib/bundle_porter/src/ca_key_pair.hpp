#pragma once

// Whether an imported CA public key belongs to the local CA private key.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::bundle_porter::detail {

// The public key that an OpenSSH private key file ("openssh-key-v1") carries
// in clear, as "TYPE BASE64" without a comment; none when the file is not in
// that form. Encrypted keys are read too: their public half is not encrypted.
// SystemFailure when the file cannot be read.
std::optional<std::string> public_half_of_private_key(const std::filesystem::path& path);

// Why the imported key (a valid public key line, trimmed) must not replace
// the local CA public key, or "" when it may: there is no local CA private
// key, or the key is that private key's public half.
std::string ca_key_conflict(std::string_view imported);

}  // namespace quorvane::bundle_porter::detail
