#pragma once

// Reads one open remote file in order with many reads in flight, so that a
// download never waits on one round trip per piece.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "sftp_client.hpp"

namespace quorvane::remote_link {

class SftpReadAhead {
public:
    // Reads handle from offset on. known_size is the size seen before the
    // open: reads are sent ahead up to it, and past it one at a time until
    // the server reports the end (the file may have grown). path names the
    // file in errors.
    SftpReadAhead(SftpClient& sftp, std::string handle, std::string path, std::uint64_t offset,
                  std::uint64_t known_size);
    SftpReadAhead(const SftpReadAhead&) = delete;
    SftpReadAhead& operator=(const SftpReadAhead&) = delete;

    // The next piece of the file, valid until the next call; none at the end,
    // once the replies to the reads sent beyond it have been collected.
    // Throws SftpError as the client does.
    std::optional<std::string_view> next();

private:
    struct Pending {
        std::uint32_t id;
        std::uint64_t offset;
        std::uint32_t length;  // the bytes of the reply that are used
    };

    Pending send(std::uint64_t at, std::uint32_t length);
    void request();
    void shrink_reads_to(std::uint32_t cap);

    SftpClient& sftp_;
    const std::string handle_;
    const std::string path_;
    const std::uint64_t known_size_;
    std::deque<Pending> in_flight_;
    std::uint64_t bytes_in_flight_ = 0;
    std::uint64_t next_offset_;
    std::uint32_t chunk_;
    SftpClient::Reply reply_;  // holds the piece next() returned
    bool ended_ = false;
};

}  // namespace quorvane::remote_link
