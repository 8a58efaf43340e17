#pragma once

// Plain file operations over one SFTP channel of a connected session: what a
// directory synchronisation needs (listing, copying whole files each way,
// directories, removal and modification times). Copies go through a
// "<target>.part" file renamed into place, so a reader never sees half a file.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::remote_link {

class RemoteLink;
class SftpClient;

struct RemoteEntry {
    enum class Kind { file, directory, link, other };
    std::string name;
    Kind kind = Kind::other;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // seconds since the epoch
};

class RemoteFiles {
public:
    // Opens an SFTP channel on the session's transport. Throws SSHError
    // NOT_CONNECTED when the session has none, TRANSFER_FAILED when the
    // server refuses the channel.
    explicit RemoteFiles(RemoteLink& link);
    ~RemoteFiles();
    RemoteFiles(const RemoteFiles&) = delete;
    RemoteFiles& operator=(const RemoteFiles&) = delete;

    // The names of a directory (not "." and ".."), links not followed.
    // Every failure below throws SSHError TRANSFER_FAILED naming the path.
    std::vector<RemoteEntry> list(const std::string& path);
    void make_dir(const std::string& path);
    void remove_file(const std::string& path);
    void remove_dir(const std::string& path);
    // Copies a local file to path; the copy gets the given modification time.
    // Returns the bytes written.
    std::uint64_t put(const std::string& local_path, const std::string& path, std::int64_t mtime);
    // Copies path to a local file (through "<local>.part"), which then gets
    // the given modification time. Returns the bytes read.
    std::uint64_t get(const std::string& path, const std::string& local_path, std::int64_t mtime);

private:
    std::unique_ptr<SftpClient> sftp_;
};

}  // namespace quorvane::remote_link
