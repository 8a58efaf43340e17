#pragma once

// How arguments are named in usage, help and error texts.

#include <string>
#include <vector>

#include "quorvane/argtree/argtree.hpp"

namespace quorvane::argtree::detail {

// "--client-id" gives "client_id".
std::string field_from_flags(const std::vector<std::string>& flags);
// "-H/--host", as errors name an option.
std::string option_name(const Option& option);
// The placeholder of an option's value: its metavar, "{A,B}" for choices, or the field in capitals.
std::string option_metavar(const Option& option);
// The name of a positional: its metavar, "{A,B}" for choices, or the field.
std::string positional_metavar(const Positional& positional);

}  // namespace quorvane::argtree::detail
