#pragma once

// The logger the line-ending code shares.

#include "quorvane/base/log.hpp"

namespace quorvane::transfer {

inline Logger& newline_mapper_log() {
    static Logger log("quorvane.newline_mapper");
    return log;
}

}  // namespace quorvane::transfer
