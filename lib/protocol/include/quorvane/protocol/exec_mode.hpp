#pragma once

// How a command's output comes back: one choice from the client through the
// daemon down to the session that runs it.

namespace quorvane::protocol {

enum class ExecMode {
    realtime,   // "output" events as they come, then "done"
    collected,  // one "result" with all the output
    stream,     // realtime, and it runs beside the other commands (a followed stream may last hours)
};

}  // namespace quorvane::protocol
