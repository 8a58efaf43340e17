#pragma once

// The SHA-256 digests that verify a transfer: the local side's, hashed on a
// thread of its own, and the server's, from its checksum command.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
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
    // Feeds digest what comes before the pieces (the bytes a resumed copy
    // kept), on the hashing thread, so that the copy of the rest goes on
    // meanwhile. It gives up when stopping() turns true.
    using Prefix = std::function<void(Sha256& digest, const std::function<bool()>& stopping)>;

    // digest may already hold a prefix; prefix, when given, is fed next,
    // then the pieces in the order of update().
    explicit BackgroundSha256(Sha256& digest, Prefix prefix = {});
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    void update(std::string piece);
    // Waits until every piece is hashed; throws what the prefix threw.
    std::string hex_digest();

private:
    void work();
    void stop();

    Sha256& digest_;
    Prefix prefix_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    bool busy_ = false;
    std::atomic<bool> stopping_{false};
    std::exception_ptr failure_;  // the prefix's: the pieces after it go unhashed
    std::thread thread_;
};

class RemoteLink;
class Transport;

// The server's sha256sum of a file, run on a thread of its own on the
// copy's connection beside what the transfer still does here (a download's
// copy, which reads the same file; an upload's last local hashing), so that
// a verified transfer costs about the longer of the two rather than their
// sum. Its channel is set up before the constructor returns, so that its
// round trips never wait behind the copy's. It never reconnects: a copy cut
// short must not revive the session behind its caller's back. Dropping it
// cancels and waits for it.
class RemoteDigestAhead {
public:
    RemoteDigestAhead(std::shared_ptr<RemoteLink> link, std::shared_ptr<Transport> transport, std::string path,
                      std::uint64_t size);
    ~RemoteDigestAhead();
    RemoteDigestAhead(const RemoteDigestAhead&) = delete;
    RemoteDigestAhead& operator=(const RemoteDigestAhead&) = delete;

    // Once: the digest, or none when that connection could not give it (a
    // server that allows one session at a time, a command holding the session).
    std::optional<std::string> take();

private:
    std::atomic<bool> cancel_{false};
    std::latch started_{1};
    std::optional<std::string> digest_;
    std::exception_ptr error_;
    std::thread thread_;  // last: it starts once the rest is in place
};

// The first white-space separated word of text, or "".
std::string first_word(std::string_view text);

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
