#pragma once

// Socket: owns one descriptor, so that none leaks on an early return.

#include "quorvane/base/unique_fd.hpp"

namespace quorvane::bus {

// Owns one socket descriptor and closes it when it goes.
using Socket = UniqueFd;

}  // namespace quorvane::bus
