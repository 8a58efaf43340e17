#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

namespace fs = std::filesystem;

// best_effort syncs the file but ignores a failing sync (some file systems
// refuse it) and leaves the folder unsynced.
enum class Sync { none, full, best_effort };

// Replaces target with data: a temporary file is created exclusively
// (O_CREAT|O_EXCL|O_NOFOLLOW) in the target's folder with mode set on its
// descriptor, written, optionally synced, and renamed over the target. On any
// failure the target is left as it was and the temporary file removed.
void atomic_replace(const fs::path& target, std::string_view data, mode_t mode = 0600,
                    Sync sync = Sync::full);

// Same, through a fixed temporary path: a leftover there (file or symlink) is
// removed first, never followed. before_rename, when given, runs on the closed
// temporary file just before it is renamed into place.
void atomic_replace_via(const fs::path& target, const fs::path& temp, std::string_view data,
                        mode_t mode = 0600, Sync sync = Sync::none,
                        const std::function<void(const fs::path&)>& before_rename = {});

// Whole file contents; empty only when the file does not exist. Every other
// error (permissions, a directory in its place, I/O) throws SystemFailure.
std::optional<std::string> read_file_if_exists(const fs::path& path);

// Whole file contents; throws SystemFailure on any error.
std::string read_file(const fs::path& path);

// Creates the directory with its parents; a directory this creates gets mode.
void ensure_directory(const fs::path& dir, mode_t mode = 0700);

// UTC time as used in file names: 20261212T181839Z.
std::string utc_stamp();

// Moves an unreadable store aside as NAME.corrupt-<UTC time> and returns the
// new path. Never overwrites: a numeric suffix is added when the name is taken.
fs::path move_aside_corrupt(const fs::path& path);

}  // namespace quorvane
