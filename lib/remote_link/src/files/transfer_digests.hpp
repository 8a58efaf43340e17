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

#include "quorvane/base/log.hpp"
#include "quorvane/digest/sha256.hpp"
#include "files/link_transfers.hpp"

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

class SessionLink;
class Transport;

// What a look prints, in stat -c's words: a marker no sha256sum line starts
// with, then device, inode, size, modification time in seconds, both times
// to the nanosecond (busybox's stat writes these as coreutils' does) and the
// raw mode in hexadecimal, which tells a link or a folder from a file.
// LOOK_WORDS words follow the marker.
inline constexpr std::string_view LOOK_FIELDS = "@look %d %i %s %Y %y %z %f";
inline constexpr std::size_t LOOK_WORDS = 11;

// What the server's stat says of a file: which file it is (device, inode)
// and which version (size, modification and change times to the
// nanosecond). A write changes the change time, which no touch can put back.
struct ServerLook {
    std::string device, inode;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // whole seconds, as SFTP gives it
    std::string modified;     // the modification time to the nanosecond, as stat wrote it
    std::string changed;      // the change time, the same way
    std::uint32_t mode = 0;   // type and permission bits
    std::string line;         // the whole look as stat wrote it

    bool regular_file() const { return (mode & 0170000) == 0100000; }
    bool folder() const { return (mode & 0170000) == 0040000; }

    bool operator==(const ServerLook& other) const { return line == other.line; }
    // Whether its change time carries a fraction of a second. Where it does
    // not (a file system that keeps whole seconds, a stat that prints none),
    // a write within the file's second that puts its modification time back
    // leaves the look as it was.
    bool to_the_nanosecond() const;
    // The same file with the same bytes as far as a rename can tell (a
    // rename moves the change time, not the modification time).
    bool same_file_and_version(const ServerLook& other) const {
        return device == other.device && inode == other.inode && size == other.size && modified == other.modified;
    }
};

// The server's digest of a file and its looks at the file right before and
// right after it hashed, from one command.
struct ServerDigest {
    std::string digest;                       // "" when the command gave none
    std::optional<ServerLook> before, after;  // none: the server gave none (no stat there)

    bool looked() const { return before && after; }
    // The file held one version while it was hashed.
    bool held_still() const { return looked() && *before == *after; }
};

// The longest the server's checksum of a file of size bytes may take:
// REMOTE_DIGEST_TIMEOUT plus a second per REMOTE_DIGEST_BYTES_PER_SECOND.
inline constexpr double REMOTE_DIGEST_TIMEOUT = 120;  // seconds
inline constexpr double REMOTE_DIGEST_BYTES_PER_SECOND = 50e6;
double remote_digest_timeout(std::uint64_t size);

// The head of a command of the transfers' own (a digest, a look at a
// file) run on the given transport only (on its spare channel when one
// waits), never reconnecting, and only when the exec lock is free at
// once: none when it is not, when that transport gives no channel or dies
// under the command, or when cancelled() turns true. started(runs) is
// called once, as soon as the command runs or will not; output(head), when
// given, with the head so far each time more comes. At most
// TRANSFER_OUTPUT_KEPT bytes are kept; past them the command is not
// waited for. Other failures of the command throw as execute's do.
inline constexpr std::size_t TRANSFER_OUTPUT_KEPT = 64 * 1024;  // bytes
std::optional<std::string> transfer_command_on(SessionLink& link, const std::shared_ptr<Transport>& transport,
                                               const std::string& command, double timeout,
                                               const std::function<bool()>& cancelled,
                                               const std::function<void(bool)>& started,
                                               const std::function<void(const std::string&)>& output = {});
// The same through execute (waiting for the exec lock, reconnecting as
// commands do); "" when the command never finished.
std::string transfer_command(SessionLink& link, const std::string& command, double timeout);
// A command's standard output from its realtime events, at most kept bytes
// of it (past them the command is not waited for); none when it never
// finished. output, when given, sees the head each time it grows.
std::optional<std::string> command_head(Generator<SessionEvent> events, std::size_t kept = TRANSFER_OUTPUT_KEPT,
                                        const std::function<void(const std::string&)>& output = {});

// The look alone, and the digest between two looks: one line each, which
// every login shell reads as the same sh script (remote_sh_line). Where
// stat is missing (or takes no -c) a look is "@nolook": no look is given.
// The digest's looks and the bytes it hashes are of one open file: the file
// is opened once, looked at through that descriptor, and hashed from it.
// A file of at least LARGE_DIGEST_BYTES (size: as last seen) is hashed by
// openssl where the server has one that gives sha256sum's answer, else by
// sha256sum. InvalidArgument for a path that no line carries (a NUL byte).
// held, when given, is a folder the command enters first (cd -P), going on
// only where the folder still stands at that path: a path in it is then
// named within it, as an SFTP client held there names it.
std::string look_command(const std::string& path, const std::string& held = {});
std::string looked_digest_command(const std::string& path, std::uint64_t size = 0, const std::string& held = {});
// openssl hashes several times faster where the processor has SHA
// instructions, but it and its check cost two program starts: worth it only
// from this size on.
inline constexpr std::uint64_t LARGE_DIGEST_BYTES = 16 << 20;
// The SHA-256 of nothing: what a hasher that will do writes first.
inline constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// A look line ("@look DEV INO SIZE MTIME <modified> <changed> MODE"), or none.
std::optional<ServerLook> parse_look(std::string_view line);
// The first whole look line of a look command's output ("@look ..." or
// "@nolook"; a terminal's error lines before it passed over, within a
// bound) and where the output after it starts; none while there is none.
struct LookLine {
    std::string_view line;
    std::size_t rest = 0;
};
std::optional<LookLine> first_look_line(std::string_view output);
// The look on the first line of a look command's output, or none.
std::optional<ServerLook> look_in(std::string_view output);
// The digest and the looks in a looked digest command's output (none: it
// never finished). Output that holds no digest is logged short and escaped.
ServerDigest read_looked_digest(const std::optional<std::string>& output, const std::string& path, Logger& log);

// The server's looked digest of a file of size bytes through execute (the
// exec lock waited for); held as for looked_digest_command.
ServerDigest server_digest(SessionLink& link, const std::string& path, std::uint64_t size,
                           const std::string& held = {});

// The server's looked digest, run on a thread of its own on the copy's
// connection beside what the transfer still does here (a download's copy,
// which reads the same file; an upload's last local hashing), so that a
// verified transfer costs about the longer of the two rather than their
// sum. Its channel is set up before the constructor returns, so that its
// round trips never wait behind the copy's. It never reconnects: a copy cut
// short must not revive the session behind its caller's back. Dropping it
// cancels and waits for it.
class RemoteDigestAhead {
public:
    RemoteDigestAhead(std::shared_ptr<SessionLink> link, std::shared_ptr<Transport> transport, std::string path,
                      std::uint64_t size, std::string held = {});
    ~RemoteDigestAhead();
    RemoteDigestAhead(const RemoteDigestAhead&) = delete;
    RemoteDigestAhead& operator=(const RemoteDigestAhead&) = delete;

    // Whether its command runs (false: it will give none).
    bool running() const { return running_; }
    // Waits until the server's first look is in (or the command has ended):
    // a copy that starts after it reads nothing the looks do not cover.
    void wait_first_look();
    // Once wait_first_look() has returned: that look, or none where the
    // server gave none (no stat there) or the command ended before it.
    const std::optional<ServerLook>& first_look() const { return first_look_seen_; }
    // Stops the command at its next pass without waiting for it: its
    // digest is not to be used. Dropping it then waits for its end.
    void cancel() { cancel_ = true; }
    // Once: the digest, or none when that connection could not give it (a
    // server that allows one session at a time, a command holding the session).
    std::optional<ServerDigest> take();

private:
    std::shared_ptr<SessionLink> link_;
    std::string path_;
    std::atomic<bool> cancel_{false};
    bool running_ = false;
    std::latch started_{1};
    std::mutex mutex_;
    std::condition_variable looked_;
    bool first_look_ = false;                    // under mutex_
    std::optional<ServerLook> first_look_seen_;  // set before first_look_
    std::optional<std::string> output_;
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

// A new SFTP client in the place of one closed: held in the same folder
// where that one was (held; RuntimeFailure, which the transfer's failure
// names, where the folder no longer stands at that path), else the
// subsystem's.
std::unique_ptr<SftpClient> reopen_sftp(const std::shared_ptr<Transport>& transport, const std::string& held,
                                        std::function<bool()> stop = {});
// Where the folder a client is held in stands now, as the server resolves
// it; "" where it is gone.
std::string held_folder_now(SftpClient& sftp);

// command's output (see transfer_command_on) while sftp is
// open. It runs beside the SFTP channel when it can; a server that allows
// one session at a time (sshd MaxSessions 1) refuses its channel then, and a
// command of the session may hold the exec lock: then sftp is closed for it
// (before_close first), and opened again afterwards when reopen
// (reopen_sftp). A client closed already stays closed.
std::string command_beside_sftp(SessionLink& link, std::unique_ptr<SftpClient>& sftp, const std::string& command,
                                double timeout, bool reopen, const std::function<void()>& before_close = {});
// The server's looked digest of path that way.
ServerDigest remote_digest_beside_sftp(SessionLink& link, std::unique_ptr<SftpClient>& sftp, const std::string& path,
                                       std::uint64_t size, bool reopen, const std::function<void()>& before_close = {});

}  // namespace quorvane::remote_link
