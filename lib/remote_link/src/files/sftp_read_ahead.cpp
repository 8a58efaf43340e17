// SftpReadAhead and SftpWriteBehind: the pipelined, in-order reads of a
// download and writes of an upload.

#include "files/sftp_read_ahead.hpp"

#include <algorithm>

#include "quorvane/remote_link/session_link.hpp"

namespace quorvane::remote_link {

namespace {

// Bytes asked for ahead, so that the link never waits on one round trip.
constexpr std::uint64_t READ_AHEAD_BYTES_IN_FLIGHT = 64 * SFTP_CHUNK;
constexpr std::size_t MOST_READS_IN_FLIGHT = 256;  // however small the server's reads
// Writes sent ahead of their acknowledgements (4 MiB of 64 KiB pieces).
constexpr std::size_t WRITES_IN_FLIGHT = 64;

}  // namespace

SftpReadAhead::SftpReadAhead(SftpClient& sftp, std::string handle, std::string path, std::uint64_t offset,
                             std::uint64_t known_size)
    : sftp_(sftp),
      handle_(std::move(handle)),
      path_(std::move(path)),
      known_size_(known_size),
      next_offset_(offset),
      chunk_(SFTP_CHUNK) {}

SftpReadAhead::Pending SftpReadAhead::send(std::uint64_t at, std::uint32_t length) {
    bytes_in_flight_ += length;
    return Pending{sftp_.send_read(handle_, at, length), at, length};
}

void SftpReadAhead::request() {
    in_flight_.push_back(send(next_offset_, chunk_));
    next_offset_ += chunk_;
}

// The server gives at most cap bytes per read: the reads already sent keep
// their first cap bytes, and their rest is asked now.
void SftpReadAhead::shrink_reads_to(std::uint32_t cap) {
    chunk_ = cap;
    std::deque<Pending> resized;
    for (Pending p : in_flight_) {
        const std::uint64_t end = p.offset + p.length;
        bytes_in_flight_ -= p.length - std::min(p.length, cap);
        p.length = std::min(p.length, cap);
        resized.push_back(p);
        for (std::uint64_t at = p.offset + p.length; at < end; at += cap)
            resized.push_back(send(at, static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, end - at))));
    }
    in_flight_ = std::move(resized);
}

// Each read is a piece of the file in order; a reply shorter than its piece
// (a server may cap reads) is followed by a read of just the rest, and later
// reads ask for no more than the server gives.
std::optional<std::string_view> SftpReadAhead::next() {
    if (ended_) return std::nullopt;
    while (bytes_in_flight_ < READ_AHEAD_BYTES_IN_FLIGHT && in_flight_.size() < MOST_READS_IN_FLIGHT && next_offset_ < known_size_)
        request();
    if (in_flight_.empty()) request();
    const Pending front = in_flight_.front();
    in_flight_.pop_front();
    bytes_in_flight_ -= front.length;
    reply_ = sftp_.wait_reply(front.id);
    auto data = SftpClient::read_data(reply_, path_);
    if (!data || data->empty()) {
        // The end of the file: what was asked beyond it is moot.
        for (; !in_flight_.empty(); in_flight_.pop_front()) sftp_.wait_reply(in_flight_.front().id);
        ended_ = true;
        return std::nullopt;
    }
    if (data->size() > front.length) data = data->substr(0, front.length);
    const auto got = static_cast<std::uint32_t>(data->size());
    if (got < front.length) {
        const std::uint64_t rest_at = front.offset + got;
        in_flight_.push_front(send(rest_at, front.length - got));
        // Short inside the known size: the server caps its reads.
        if (rest_at < known_size_ && got < chunk_) shrink_reads_to(got);
    }
    return data;
}

SftpWriteBehind::SftpWriteBehind(SftpClient& sftp, std::string handle, std::string path, std::uint64_t offset)
    : sftp_(sftp), handle_(std::move(handle)), path_(std::move(path)), next_offset_(offset) {}

void SftpWriteBehind::write(std::string_view piece) {
    unacknowledged_.push_back(sftp_.send_write(handle_, next_offset_, piece));
    next_offset_ += piece.size();
    collect(WRITES_IN_FLIGHT);
}

void SftpWriteBehind::finish() { collect(0); }

// Takes the acknowledgements that have arrived, and waits for the oldest
// while more than keep are out.
void SftpWriteBehind::collect(std::size_t keep) {
    sftp_.take_arrived();
    while (!unacknowledged_.empty() &&
           (unacknowledged_.size() > keep || sftp_.has_reply(unacknowledged_.front()))) {
        SftpClient::expect_ok(sftp_.wait_reply(unacknowledged_.front()), path_);
        unacknowledged_.pop_front();
    }
}

}  // namespace quorvane::remote_link
