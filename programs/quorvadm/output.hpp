#pragma once

// quorvadm's one way to end a command with a message: every handler that must
// stop prints through here, so the "Error: ..." lines stay alike. The writer is
// the one of all three programs.

#include "quorvane/base/exit.hpp"
#include "quorvane/client/output.hpp"

namespace quorvane::quorvadm {

using client::fail;
using client::warn;

}  // namespace quorvane::quorvadm
