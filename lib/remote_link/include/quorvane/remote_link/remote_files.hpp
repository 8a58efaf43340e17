#pragma once

// Plain file operations over one SFTP channel of a connected session: what a
// directory synchronisation needs (listing, copying whole files each way,
// directories, removal and modification times). An upload goes through a
// hidden temporary file with a random part, created exclusively beside the
// target and renamed into place, so a reader never sees half a file and no
// file of the user's is written on the way.

#include <cstddef>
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

    // The names of a directory (not "." and ".."), links not followed;
    // names that are not a single path component are refused (see
    // SftpClient::read_dir, which also explains the bounds).
    // Every failure below throws SSHError TRANSFER_FAILED naming the path.
    struct Listing {
        std::vector<RemoteEntry> entries;
        std::vector<std::string> refused;
    };
    Listing list(const std::string& path, std::size_t max_names, std::size_t max_name_bytes);
    void make_dir(const std::string& path);
    void remove_file(const std::string& path);
    void remove_dir(const std::string& path);
    // Copies what the open local file fd holds to path; the copy gets the
    // modification time and the permission bits mode (the server's umask
    // still applies). Returns the bytes written.
    std::uint64_t put(int fd, const std::string& path, std::int64_t mtime, std::uint32_t mode);
    // Writes the content of path to the open local file fd. Returns the bytes read.
    std::uint64_t get(const std::string& path, int fd);

private:
    std::unique_ptr<SftpClient> sftp_;
};

}  // namespace quorvane::remote_link
