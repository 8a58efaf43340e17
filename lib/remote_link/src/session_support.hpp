#pragma once

// Pieces the session's operations share: the running SHA-256, local files on
// plain descriptors, the remote checksum command, number rounding and the
// events of reconnects and transfers.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <mutex>
#include <deque>
#include <condition_variable>
#include <string>
#include <string_view>

#include "quorvane/base/generator.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/unique_fd.hpp"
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

// Feeds the first length bytes of path (fewer when it is shorter) to digest.
void hash_prefix(const std::string& path, std::uint64_t length, Sha256& digest);
// The same from the open file fd (path names it in errors).
void hash_prefix(int fd, const std::string& path, std::uint64_t length, Sha256& digest);
// The size of the open file fd.
std::uint64_t file_size(int fd, const std::string& path);

// Where a transfer asked to resume starts (see transfer_flow.hpp).
struct ResumePoint {
    enum class Kind {
        copy,             // from offset, the bytes of the partial file kept
        part_complete,    // the partial file is whole and matches: only its rename is left
        target_complete,  // the target is already there and matches: only reported
    };
    Kind kind = Kind::copy;
    std::uint64_t offset = 0;
    std::string checksum;  // part_complete and target_complete: the digest the transfer reports
};

// Whether a transfer's next progress event is due: at most one every
// RemoteLink::PROGRESS_INTERVAL.
class ProgressPace {
public:
    bool due();

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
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

// Nearest decimal with the given places to the exact value of the double,
// ties to even.
double round_places(double value, int places);

// The "result" of a command from the "output"... "done" events of its
// realtime reader, other events passed on. Past RemoteLink::
// COLLECTED_OUTPUT_LIMIT the reader is dropped (its channel closed) and
// SSHError OUTPUT_TOO_LARGE ends the sequence.
Generator<Json> collect_output(Generator<Json> realtime_events);

// "reconnected" with the host and port of a ConnectResult.
Json reconnected_event(const Json& connect_result);

Json transfer_progress_event(std::string_view direction, std::uint64_t transferred, std::uint64_t total);
// "warning": a resumed copy did not match its source, and its partial file
// was removed. A source seen to change during the run fails it instead.
Json resumed_mismatch_warning();
Json final_progress_event(std::string_view direction, std::uint64_t total);

}  // namespace quorvane::remote_link
