// --group reads the server group store.

#include "quorvane/fleet_sets/fleet_sets.hpp"
#include "quorvrun.hpp"

namespace quorvane::quorvrun {

std::optional<std::vector<std::string>> get_group(const std::string& name) { return fleet_sets::get_group(name); }

}  // namespace quorvane::quorvrun
