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

// The size of a partial file that the writing modes of LocalFile would
// accept, or none (absent, a link, not a regular file of this user).
std::optional<std::uint64_t> own_partial_size(const std::string& path);

// Gives such a partial file the permission bits mode, through no link and no
// other name; false when path is not one or the mode cannot be set.
bool set_partial_mode(const std::string& path, mode_t mode);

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
