// The time-out of a command as the reader and the engine take it.

#include "quorvane/remote_link/exec_options.hpp"

#include <cmath>

#include "quorvane/base/errors.hpp"

namespace quorvane::remote_link {

std::optional<long long> whole_seconds(std::optional<double> timeout) {
    if (!timeout) return std::nullopt;
    if (!std::isfinite(*timeout) || *timeout < 0)
        throw InvalidArgument("timeout must be a non-negative number of seconds");
    return static_cast<long long>(std::trunc(*timeout));
}

}  // namespace quorvane::remote_link
