#pragma once

// The fast reader of servers.json: every entry checked straight from the text.

#include <functional>
#include <string>
#include <string_view>

#include "quorvane/inventory/servers.hpp"

namespace quorvane::inventory::detail {

// Raises the InvalidArgument for a member that is not of its type.
[[noreturn]] void bad_value(const std::string& name, std::string_view field, const Json& value, const char* wanted);

// Walks the store text, calling each entry's reader. A bad entry in a good
// store is raised once the whole text has been checked (a repeated name counts
// with its last entry, in the place of its first). False when the text is not
// a store: whatever the readers built is then to be dropped.
bool walk_store(const std::string& text, const std::function<ServerProfile*(const std::string& name)>& target);

}  // namespace quorvane::inventory::detail
