#pragma once

// The store files' ordered map, under the name the inventory's API uses.

#include "quorvane/store/ordered_map.hpp"

namespace quorvane::inventory {

using store::OrderedMap;

}  // namespace quorvane::inventory
