#pragma once

// Container operations on a remote server: each builds its docker command
// lines (every operand quoted, no colours, no pager, JSON output), runs them
// through the exec callable and reads the result. A name that is not a valid
// container name is refused before anything runs.

#include <string>

#include "quorvane/base/exec_fn.hpp"

namespace quorvane::container_steward {

// Container names and IDs: ^[A-Za-z0-9][A-Za-z0-9_.-]*$.
bool is_valid_container_name(std::string_view name);

OperationResult docker_ps(const ExecFn& exec, const std::string& server, const std::string& cid,
                          bool all_containers = false, bool sudo = false);
OperationResult docker_inspect(const ExecFn& exec, const std::string& server, const std::string& cid,
                               const std::string& container, bool sudo = false);
OperationResult docker_restart(const ExecFn& exec, const std::string& server, const std::string& cid,
                               const std::string& container, bool sudo = false);
OperationResult docker_stop(const ExecFn& exec, const std::string& server, const std::string& cid,
                            const std::string& container, bool sudo = false);
OperationResult docker_start(const ExecFn& exec, const std::string& server, const std::string& cid,
                             const std::string& container, bool sudo = false);
OperationResult docker_stats(const ExecFn& exec, const std::string& server, const std::string& cid, bool sudo = false);
// path: the directory holding the Compose file; empty means the login directory.
OperationResult compose_ps(const ExecFn& exec, const std::string& server, const std::string& cid,
                           const std::string& path = "", bool sudo = false);
OperationResult compose_up(const ExecFn& exec, const std::string& server, const std::string& cid,
                           const std::string& path = "", bool sudo = false);
OperationResult compose_down(const ExecFn& exec, const std::string& server, const std::string& cid,
                             const std::string& path = "", bool sudo = false);

}  // namespace quorvane::container_steward
