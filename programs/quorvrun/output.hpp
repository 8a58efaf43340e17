#pragma once

// quorvrun's one way to end with a message: every "Error: ..." exit goes
// through fail(), written whole under the programs' one output lock.

#include "quorvane/client/output.hpp"

namespace quorvane::quorvrun {

using client::fail;
using client::shown;
using client::warn;
using client::write_line;
using client::write_out;

}  // namespace quorvane::quorvrun
