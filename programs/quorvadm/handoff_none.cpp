// quorvadm-full's side of the hand-off: it runs every command itself.

#include "handoff.hpp"

namespace quorvane::quorvadm {

void hand_off_if_elsewhere(std::string_view, char**) {}

}  // namespace quorvane::quorvadm
