#pragma once

// What the export and import share beyond the public header.

#include <string>
#include <string_view>

#include "quorvane/base/errors.hpp"

namespace quorvane::bundle_porter::detail {

// The policy file name pattern, matched from the first character to the end.
bool safe_policy_name(const std::string& name);

// A trimmed CA public key line: the key pattern, and no control character
// but space and tab anywhere, so that no second key line can ride along.
bool valid_ca_key(std::string_view trimmed);

std::string first_message(const ValidationError& e);

}  // namespace quorvane::bundle_porter::detail
