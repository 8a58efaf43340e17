#pragma once

// ProcessExit: how code deep in a program asks main to end with a status.

namespace quorvane {

// Thrown wherever a program must end with a status. Deliberately not derived
// from std::exception, so that no ordinary catch swallows it: only main, a
// fleet worker and clean-up paths that must run catch it.
struct ProcessExit {
    int code;
};

}  // namespace quorvane
