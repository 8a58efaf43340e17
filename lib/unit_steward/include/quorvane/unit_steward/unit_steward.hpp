#pragma once

// Host-service operations on a remote server: service-manager and journal
// command lines (every operand quoted, no pager, no legend), run through the
// exec callable, their output read into a result. A unit name that starts
// with "-" (or holds a control character) is refused before anything runs.

#include <cstdint>
#include <string>

#include "quorvane/base/exec_fn.hpp"

namespace quorvane::unit_steward {

bool is_valid_unit_name(std::string_view name);

OperationResult service_status(const ExecFn& exec, const std::string& server, const std::string& cid,
                               const std::string& service, bool sudo = false);
// action: start, stop, restart, enable or disable.
OperationResult service_action(const ExecFn& exec, const std::string& server, const std::string& cid,
                               const std::string& service, const std::string& action, bool sudo = false);
OperationResult service_list(const ExecFn& exec, const std::string& server, const std::string& cid, bool sudo = false);
// The last `lines` journal entries of the unit, from `since` when given.
OperationResult service_logs(const ExecFn& exec, const std::string& server, const std::string& cid,
                             const std::string& service, std::int64_t lines = 50, const std::string& since = "",
                             bool sudo = false);

}  // namespace quorvane::unit_steward
