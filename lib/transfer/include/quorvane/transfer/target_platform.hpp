#pragma once

// The remote operating system, probed once per server, and the commands and paths written for it.

#include <optional>
#include <string>
#include <string_view>

#include "quorvane/base/exec_fn.hpp"

namespace quorvane::transfer {

// The remote operating-system type. Linux also stands for macOS and the BSD
// systems; command syntax and line endings only tell Windows from the rest.
enum class TargetPlatform { Linux, Windows, Unknown };

// "linux", "windows" or "unknown".
std::string_view platform_name(TargetPlatform platform);

// The server's platform, probed through exec_fn at most once per server name
// for the life of the process ("uname -s", then "ver", then "echo %OS%").
// exec_fn may throw instead of returning; this never throws what it throws.
// An "unknown" that only errors produced is not remembered, so a passing
// failure cannot pin the wrong syntax.
TargetPlatform detect_target_platform(const ExecFn& exec_fn, const std::string& server,
                                      const std::string& client_id);

// Forgets every remembered platform.
void clear_os_cache();

// Forgets the platform of one server name (an unknown name is no error).
void invalidate_server(const std::string& server);

// Command texts for the platform. The POSIX forms quote every path and put
// "./" before one that starts with "-", so no tool reads it as an option. The
// Windows forms throw InvalidArgument for a path holding a double quote, CR,
// LF or NUL, which no Windows file name holds and which could end the quoting.
std::string to_remote_path(std::string_view posix_path, TargetPlatform platform);
std::string remote_mkdir_cmd(std::string_view path, TargetPlatform platform);
std::string remote_checksum_cmd(std::string_view remote_path, TargetPlatform platform);
std::string remote_delete_cmd(std::string_view path, TargetPlatform platform);
std::string remote_rmdir_cmd(std::string_view path, TargetPlatform platform);
// None on Windows: no link command is offered there.
std::optional<std::string> remote_symlink_cmd(std::string_view link_path, std::string_view target,
                                              TargetPlatform platform);

}  // namespace quorvane::transfer
