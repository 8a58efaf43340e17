// --group in a build without the server group store: no group exists.

#include "quorvrun.hpp"

namespace quorvane::quorvrun {

std::optional<std::vector<std::string>> get_group(const std::string&) { return std::nullopt; }

}  // namespace quorvane::quorvrun
