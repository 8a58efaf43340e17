#pragma once

// Local files of a transfer on plain descriptors: the file to send, the
// partial file to write and its "is this ours" rule, and their digests.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/base/unique_fd.hpp"
#include "quorvane/digest/sha256.hpp"

namespace quorvane::remote_link {

using digest::Sha256;

// A local file on a descriptor; every failure throws SystemFailure naming
// the path. The reading mode takes only a regular file (never waiting on a
// FIFO put in its place). The writing modes are for partial files: created
// exclusively when absent, never opened through a symbolic link, and an
// existing one only when it is a regular file of this user with no other
// name (else a RuntimeFailure that says so). A partial file is locked (flock)
// before it is changed, and stays locked while a descriptor of it is open:
// one that another process holds is refused as a transfer in progress.
class LocalFile {
public:
    enum class Mode { read, truncate, append };
    LocalFile(std::string path, Mode mode);
    // A partial file name in the open folder (path names it in errors), for
    // a writing mode: whatever takes the folder's path meanwhile, it is this
    // folder's.
    LocalFile(int folder, const std::string& name, std::string path, Mode mode);

    // Up to max bytes; empty at the end of the file.
    std::string read(std::size_t max);
    void write(std::string_view data);
    void seek(std::uint64_t offset);
    // Another descriptor of the same open: it keeps the lock after close().
    UniqueFd share() const;
    // Closes now, reporting a failure (the destructor ignores one).
    void close();

private:
    std::string path_;
    UniqueFd fd_;
};

// This machine's "is this file ours" rule, for a partial file to continue
// and a target a resume may only check: a regular file (seen without
// following a link) of this process's user with no other name, so that
// nothing put there by another user, and no other file of ours, is written
// through it. The server's rule (remote_file_is_ours in upload.cpp) differs
// only because SFTP tells neither the login user nor a link count.
bool local_file_is_ours(const struct stat& st);

// The size of the partial file name in folder that the writing modes of
// LocalFile would accept, or none (absent, a link, not a regular file of
// this user).
std::optional<std::uint64_t> own_partial_size(int folder, const std::string& name);


// The look at an upload's source that its later looks are held against:
// first (a stat of path) once no write can share the times it shows. A file
// whose latest time lies in the clock's current step (the second, on a file
// system that keeps whole seconds; else the coarse clock's tick, from which
// the kernel stamps files) is looked at again once that step has passed, as
// version-control tools treat racy entries: a write after that always shows.
// Gives that second look, or first when the file changed meanwhile (it is
// being written, and the look after the copy says so). At most a second's
// wait, for a file saved just now.
struct stat settled_local_look(const std::string& path, const struct stat& first);

// Whether the local file at path is no longer the one before described:
// another file there, or the same one written since (its size, its
// modification and change times to the nanosecond). A writer through a
// shared memory mapping whose pages are already dirty changes none of these.
bool local_source_changed(const std::string& path, const struct stat& before);

// Feeds the first length bytes of path (fewer when it is shorter) to
// digest; stops early once stopping, when given, turns true.
void hash_prefix(const std::string& path, std::uint64_t length, Sha256& digest,
                 const std::function<bool()>& stopping = {});
// The same from the open file fd (path names it in errors).
void hash_prefix(int fd, const std::string& path, std::uint64_t length, Sha256& digest,
                 const std::function<bool()>& stopping = {});
// The size of the open file fd.
std::uint64_t file_size(int fd, const std::string& path);

}  // namespace quorvane::remote_link
