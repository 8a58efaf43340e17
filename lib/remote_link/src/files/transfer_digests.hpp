#pragma once

// The SHA-256 digests that verify a transfer: the local side's, hashed on a
// thread of its own, and the server's, from its checksum command.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "quorvane/digest/sha256.hpp"

namespace quorvane::remote_link {

using digest::Sha256;

// A SHA-256 fed on a thread of its own, so that hashing a transfer's pieces
// overlaps the transfer instead of holding up its loop. At most a few MiB
// wait to be hashed; update() waits when that much is queued.
class BackgroundSha256 {
public:
    // digest may already hold a prefix; it is fed in the order of update().
    explicit BackgroundSha256(Sha256& digest);
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    void update(std::string piece);
    // Waits until every piece is hashed.
    std::string hex_digest();

private:
    void work();
    void stop();

    Sha256& digest_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// The first white-space separated word of text, or "".
std::string first_word(std::string_view text);

class RemoteLink;
class SftpClient;

// digest, the server's SHA-256 of path; TRANSFER_FAILED when its checksum
// command gave none (a start-up file's shell that ran instead, a server
// without sha256sum): such a copy is unverified, not different.
std::string given_digest(std::string digest, const std::string& path);

// The server's digest of path (RemoteLink::_remote_sha256) while sftp is
// open. It runs beside the SFTP channel when it can; a server that allows
// one session at a time (sshd MaxSessions 1) refuses its channel then, and a
// command of the session may hold the exec lock: then sftp is closed for
// it, and opened again afterwards when reopen.
std::string remote_digest_beside_sftp(RemoteLink& link, std::unique_ptr<SftpClient>& sftp, const std::string& path,
                                      std::uint64_t size, bool reopen);

}  // namespace quorvane::remote_link
