// RemoteLink::download: a remote file into "<local_path>.part" over SFTP,
// hashed as it arrives, verified against the server's own digest and only
// then moved over the target.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <latch>
#include <thread>

#include "quorvane/base/files.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "quorvane/remote_link/target_claims.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "sftp_client.hpp"
#include "sftp_read_ahead.hpp"
#include "session_support.hpp"

namespace quorvane::remote_link {

namespace {

// A link there, whatever it leads to, or another user's file is no target
// of ours: it is replaced, never taken as the copy.
std::optional<std::uint64_t> own_target_size(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// The finished copy is renamed over the target: a FIFO, a device or a
// folder there must not become a regular file. A symbolic link is replaced
// itself, never written through.
void refuse_special_target(const std::string& local_path) {
    struct stat st {};
    if (::lstat(local_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        throw SSHError("TRANSFER_FAILED", "Local path exists and is not a regular file: " + local_path);
}

Json download_complete(const std::string& remote_path, const std::string& local_path, std::uint64_t bytes,
                       const std::string& checksum, bool verified) {
    return Json{{"type", "transfer_complete"}, {"direction", "download"}, {"remote_path", remote_path},
                {"local_path", local_path},    {"bytes", bytes},          {"checksum", checksum},
                {"verified", verified}};
}

// The server's sha256sum of the file, run beside the copy (the two read the
// same file) on the copy's own connection, so that a verified download costs
// about the longer of the two rather than their sum. Its channel is set up
// before the copy's reads are sent, so that its round trips never wait
// behind them. It never reconnects: a copy cut short must not revive the
// session behind its caller's back. Dropping it cancels and waits for it.
class RemoteDigestAhead {
public:
    RemoteDigestAhead(std::shared_ptr<RemoteLink> link, std::shared_ptr<Transport> transport, std::string path,
                      std::uint64_t size)
        : thread_([this, link = std::move(link), transport = std::move(transport), path = std::move(path), size] {
              try {
                  digest_ = link->_remote_sha256_on(
                      transport, path, size, [this] { return cancel_.load(); }, [this] { started_.count_down(); });
              } catch (...) {
                  error_ = std::current_exception();
              }
          }) {
        started_.wait();
    }
    ~RemoteDigestAhead() {
        cancel_ = true;
        if (thread_.joinable()) thread_.join();
    }
    RemoteDigestAhead(const RemoteDigestAhead&) = delete;
    RemoteDigestAhead& operator=(const RemoteDigestAhead&) = delete;

    // Once: the digest, or none when that connection could not give it.
    std::optional<std::string> take() {
        thread_.join();
        if (error_) std::rethrow_exception(error_);
        return digest_;
    }

private:
    std::atomic<bool> cancel_{false};
    std::latch started_{1};
    std::optional<std::string> digest_;
    std::exception_ptr error_;
    std::thread thread_;  // last: it starts once the rest is in place
};

// One atomic rename over the target, only while the partial file's name
// still denotes the file this copy wrote and hashed (held: its open
// descriptor). A failed rename never loses the target, and fails the
// download with what stays where. Only then does the copy leave the owner's
// hands: the mode (see RemoteLink::download) is set just before.
void publish(int held, const std::string& part, const std::string& local_path,
             std::optional<std::uint32_t> remote_permissions, std::optional<std::uint32_t> umask, Logger& log) {
    struct stat mine {}, named {};
    if (::fstat(held, &mine) != 0 || ::lstat(part.c_str(), &named) != 0 || mine.st_dev != named.st_dev ||
        mine.st_ino != named.st_ino)
        throw SSHError("TRANSFER_FAILED", "Download failed: the partial file " + part +
                                              " was replaced during the copy, so it is not the file this download "
                                              "wrote and checked; nothing was put in place of " + local_path + ".");
    const mode_t mask = umask ? static_cast<mode_t>(*umask) & 0777 : current_umask();
    set_partial_mode(part, landing_mode(AT_FDCWD, local_path, remote_permissions, mask));
    if (std::rename(part.c_str(), local_path.c_str()) == 0) {
        // A file swapped in between the look above and the rename went in our copy's place.
        struct stat landed {};
        if (::lstat(local_path.c_str(), &landed) == 0 && landed.st_dev == mine.st_dev && landed.st_ino == mine.st_ino)
            return;
        throw SSHError("TRANSFER_FAILED", "Download failed: the partial file " + part +
                                              " was replaced while it was put in place, so what now stands at " +
                                              local_path + " is not the copy this download checked.");
    }
    const SystemFailure why(part, errno);
    log.warning("Failed to rename .part file: %s", why.what());
    throw SSHError("TRANSFER_FAILED", "Download failed: the copy was verified, but it could not be put in place of " +
                                          local_path + " (" + why.what() + "); the partial file " + part +
                                          " was kept.");
}

// Whether the remote file at path is no longer the one before described.
bool source_changed(SftpClient& sftp, const std::string& path, const SftpClient::Attributes& before) {
    const auto now = sftp.stat_if_exists(path);
    return !now || now->size != before.size || now->mtime != before.mtime;
}

// Where a download asked to resume starts: a partial file of ours goes on
// where it ends; one already whole, or a target already there, is only checked.
ResumePoint resume_point(RemoteLink& link, std::unique_ptr<SftpClient>& sftp, const std::string& remote_path,
                         const std::string& local_path, std::uint64_t remote_size) {
    const std::string part = local_path + ".part";
    if (const auto partial = own_partial_size(part)) {
        if (*partial > 0 && *partial < remote_size) {
            link.log.info("Resuming download at byte %d / %d", *partial, remote_size);
            return ResumePoint{.offset = *partial};
        }
        if (*partial == remote_size && remote_size > 0) {
            // Copied whole before, and its check never answered (a time-out,
            // a lost link): check it again rather than copy it again. Only a
            // mismatch starts over from byte 0.
            link.log.info("Partial file already complete (%d bytes): verifying it", *partial);
            // Locked and hashed through the descriptor that its rename is checked against.
            LocalFile kept(part, LocalFile::Mode::append);
            UniqueFd held = kept.share();
            Sha256 whole;
            hash_prefix(held.get(), part, *partial, whole);
            const std::string local_digest = whole.hex_digest();
            std::string remote_digest = remote_digest_beside_sftp(link, sftp, remote_path, remote_size, true);
            if (local_digest == remote_digest)
                return ResumePoint{.kind = ResumePoint::Kind::part_complete,
                                   .checksum = std::move(remote_digest),
                                   .held = std::make_shared<UniqueFd>(std::move(held))};
            link.log.info("Partial file does not match the remote file: copying it again");
        }
    } else if (const auto existing = own_target_size(local_path); existing && *existing >= remote_size) {
        link.log.info("Local file already complete (%d bytes)", *existing);
        const std::string local_digest = RemoteLink::_local_sha256(local_path);
        std::string remote_digest =
            given_digest(remote_digest_beside_sftp(link, sftp, remote_path, remote_size, false), remote_path);
        const bool verified = local_digest == remote_digest;
        return ResumePoint{.kind = ResumePoint::Kind::target_complete,
                           .checksum = std::move(remote_digest),
                           .verified = verified};
    }
    return ResumePoint{};
}

}  // namespace

Generator<SessionEvent> RemoteLink::download(std::string remote_path, std::string local_path, bool resume,
                                             std::string /*eol: bytes are copied unchanged*/,
                                             std::optional<std::uint32_t> umask, std::function<bool()> abandoned) {
    return _run_download(shared_from_this(), std::move(remote_path), std::move(local_path), resume, umask,
                         std::move(abandoned));
}

Generator<SessionEvent> RemoteLink::_run_download(std::shared_ptr<RemoteLink> self, std::string remote_path,
                                                  std::string local_path, bool resume,
                                                  std::optional<std::uint32_t> umask,
                                                  std::function<bool()> abandoned) {
    if (auto info = self->_revive_if_dead()) co_yield reconnected_event(*info);
    const std::shared_ptr<Transport> transport = self->_transport_for_transfer();
    // Released last, once nothing of this copy writes any more.
    std::optional<TargetClaim> claim;
    // Closed however the sequence ends, abandonment included.
    std::unique_ptr<SftpClient> sftp;
    try {
        refuse_special_target(local_path);
        if (!transport) throw RuntimeFailure("the session has no connection to the server");
        sftp = std::make_unique<SftpClient>(transport, abandoned);

        const auto attributes = sftp->stat_if_exists(remote_path);
        if (!attributes) throw SSHError("TRANSFER_FAILED", "Remote file not found: " + remote_path);
        const std::uint64_t remote_size = attributes->size.value_or(0);

        const std::string part = local_path + ".part";
        claim.emplace(ClaimPlace::local(), local_path, false, "Download", abandoned);

        const ResumePoint start =
            resume ? resume_point(*self, sftp, remote_path, local_path, remote_size) : ResumePoint{};
        if (start.kind == ResumePoint::Kind::part_complete) {
            co_yield final_progress_event("download", remote_size);
            publish(start.held->get(), part, local_path, attributes->permissions, umask, self->log);
            co_yield download_complete(remote_path, local_path, remote_size, start.checksum, true);
            co_return;
        }
        if (start.kind == ResumePoint::Kind::target_complete) {
            co_yield download_complete(remote_path, local_path, remote_size, start.checksum, start.verified);
            co_return;
        }
        const std::uint64_t offset = start.offset;

        // Copy into the partial file, hashed as it arrives.
        const auto directory = std::filesystem::path(local_path).parent_path();
        if (!directory.empty()) std::filesystem::create_directories(directory);

        LocalFile out(part, offset > 0 ? LocalFile::Mode::append : LocalFile::Mode::truncate);
        // Holds the partial file's lock until it has been renamed.
        const UniqueFd held = out.share();
        if (file_size(held.get(), part) != offset) throw RuntimeFailure(part + ": " + TRANSFER_IN_PROGRESS);
        // The prefix as it lies in the locked file: the digest is of the bytes that land.
        Sha256 prefix_digest;
        if (offset > 0) hash_prefix(held.get(), part, offset, prefix_digest);
        BackgroundSha256 digest(prefix_digest);

        const std::string handle = sftp->open(remote_path, SFTP_READ);
        RemoteDigestAhead remote_digest_ahead(self, transport, remote_path, remote_size);
        std::uint64_t transferred = offset;
        ProgressPace pace;
        {
            SftpReadAhead reads(*sftp, handle, remote_path, offset, remote_size);
            while (const auto piece = reads.next()) {
                out.write(*piece);
                digest.update(std::string(*piece));
                transferred += piece->size();
                if (abandoned && abandoned()) throw CommandAbandoned("The transfer's caller has gone.");
                if (pace.due()) co_yield transfer_progress_event("download", transferred, remote_size);
            }
        }
        out.close();
        const std::uint64_t landed = file_size(held.get(), part);
        sftp->close(handle);
        co_yield final_progress_event("download", remote_size);

        // Verify against the server's digest; only a match of the whole
        // file, as long as the server's, replaces the target. Without the
        // early digest (a server that allows one session at a time refused
        // it a channel beside the copy's), the SFTP channel goes first.
        const std::string local_digest = digest.hex_digest();
        const auto early = remote_digest_ahead.take();
        if (!early) sftp.reset();
        const std::string remote_digest =
            given_digest(early ? *early : self->_remote_sha256(remote_path, remote_size), remote_path);
        const bool verified = local_digest == remote_digest && landed == remote_size;
        if (verified) {
            publish(held.get(), part, local_path, attributes->permissions, umask, self->log);
        } else if (offset > 0) {
            // The kept prefix is not the source's any more: continuing it would never match.
            const bool changed = sftp ? source_changed(*sftp, remote_path, *attributes) : false;
            if (::unlink(part.c_str()) == 0) co_yield resumed_mismatch_warning(changed);
        }
        co_yield download_complete(remote_path, local_path, remote_size, remote_digest, verified);
    } catch (const CommandAbandoned&) {
        throw;
    } catch (const SSHError& e) {
        // A command channel the server would not give for the digest fails
        // this transfer like any other step of it.
        if (e.code() != "EXEC_FAILED") throw;
        std::throw_with_nested(SSHError("TRANSFER_FAILED", std::string("Download failed: ") + e.what()));
    } catch (const std::exception& e) {
        if (abandoned && abandoned()) throw CommandAbandoned("The transfer's caller has gone.");
        std::throw_with_nested(SSHError("TRANSFER_FAILED", std::string("Download failed: ") + e.what()));
    }
}

}  // namespace quorvane::remote_link
