#pragma once

// Reads and writes of one open remote file in order with many requests in
// flight, so that a transfer never waits on one round trip per piece.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "files/sftp_client.hpp"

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

class SftpWriteBehind {
public:
    // Writes handle from offset on; path names the file in errors.
    SftpWriteBehind(SftpClient& sftp, std::string handle, std::string path, std::uint64_t offset);
    SftpWriteBehind(const SftpWriteBehind&) = delete;
    SftpWriteBehind& operator=(const SftpWriteBehind&) = delete;

    // Sends piece after the ones before it without waiting for its
    // acknowledgement; waits for the oldest only while too many are out.
    // Throws SftpError when a write the server has answered was refused.
    void write(std::string_view piece);
    // Waits for every acknowledgement: a refused write is reported here at
    // the latest.
    void finish();
    // Where the next piece goes: the offset plus the bytes sent.
    std::uint64_t offset() const { return next_offset_; }

private:
    void collect(std::size_t keep);

    SftpClient& sftp_;
    const std::string handle_;
    const std::string path_;
    std::deque<std::uint32_t> unacknowledged_;
    std::uint64_t next_offset_;
};

}  // namespace quorvane::remote_link
