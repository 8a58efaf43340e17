#pragma once

// One-way directory synchronisation between a local tree and a remote one:
// both sides listed, files compared by size and modification time (or by
// SHA-256), new and changed files copied, extras deleted only when asked and
// confirmed. The remote side is reached through RemoteTree, which the daemon
// implements over its SSH session.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/base/json.hpp"

namespace quorvane::mirror_steward {

struct TreeEntry {
    enum class Kind { file, directory, link, other };
    std::string name;
    Kind kind = Kind::other;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
};

class RemoteTree {
public:
    virtual ~RemoteTree() = default;
    // A missing directory throws; the message names it.
    virtual std::vector<TreeEntry> list(const std::string& path) = 0;
    virtual void make_dir(const std::string& path) = 0;
    virtual void remove_file(const std::string& path) = 0;
    virtual void remove_dir(const std::string& path) = 0;
    virtual void put(const std::string& local_path, const std::string& path, std::int64_t mtime) = 0;
    virtual void get(const std::string& path, const std::string& local_path, std::int64_t mtime) = 0;
    // Lower-case hexadecimal SHA-256 of a remote file; "" when it cannot be had.
    virtual std::string sha256(const std::string& path) = 0;
};

struct SyncOptions {
    std::string local_dir;
    std::string remote_dir;
    std::string direction = "upload";  // or "download"
    bool delete_extra = false;
    bool force = false;
    bool dry_run = false;
    bool checksum = false;
    bool no_checksum = false;
    std::vector<std::string> excludes;
};

// Why the options cannot be run, or none.
std::optional<std::string> refusal(const SyncOptions& options);

// One progress entry ({"type": "sync_progress", "action", "path"}); returning
// false stops the run (the asker has gone).
using ProgressFn = std::function<bool(const Json&)>;

// Runs the synchronisation and returns the report: summary {added, updated,
// deleted, unchanged}, errors (one text per entry that failed), skipped
// (entries left alone, such as links that lead out of the tree) and the
// options it ran with. Throws InvalidArgument for refused options and
// RuntimeFailure when a root cannot be listed.
Json synchronise(RemoteTree& remote, const SyncOptions& options, const ProgressFn& progress);

}  // namespace quorvane::mirror_steward
