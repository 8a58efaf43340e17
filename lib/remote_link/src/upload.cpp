// RemoteLink::upload: a local file into "<remote_path>.part" on the server
// with pipelined SFTP writes, hashed in the same pass, verified with the
// server's sha256sum of the partial file (beside the SFTP channel, or after
// it on a server that allows one session at a time) and only then published.

#include <sys/stat.h>

#include <deque>
#include <exception>

#include "quorvane/base/files.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "sftp_client.hpp"
#include "session_support.hpp"

namespace quorvane::remote_link {

namespace {

// Writes sent ahead of their acknowledgements (4 MiB of 64 KiB pieces).
constexpr std::size_t kWritesInFlight = 64;

Json upload_complete(const std::string& local_path, const std::string& remote_path, std::uint64_t bytes,
                     const std::string& checksum, bool verified) {
    return Json{{"type", "transfer_complete"}, {"direction", "upload"}, {"local_path", local_path},
                {"remote_path", remote_path},  {"bytes", bytes},        {"checksum", checksum},
                {"verified", verified}};
}

// Puts the verified partial file in the target's place. The server's answer
// to a refused removal or rename is reported and leaves the partial file; a
// link that fails underneath is a transfer failure.
bool publish(SftpClient& sftp, const std::string& part, const std::string& target, Logger& log) {
    try {
        if (sftp.has_extension("posix-rename@openssh.com")) {
            sftp.posix_rename(part, target);
            return true;
        }
        // The version 3 rename refuses an existing target, so it goes first.
        try {
            sftp.remove(target);
        } catch (const SftpError& e) {
            if (!e.no_such_file()) throw;
        }
        sftp.rename(part, target);
        return true;
    } catch (const SftpError& e) {
        if (!e.status()) throw;
        log.warning("Failed to rename .part file: %s", e.what());
        return false;
    }
}

// The folder a remote path names its file in.
std::string remote_folder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens the partial file; a folder that is not there is said as such, where
// the server's own answer would only say "No such file".
std::string open_part(SftpClient& sftp, const std::string& part, const std::string& target, std::uint32_t flags,
                      std::uint32_t permissions) {
    try {
        return sftp.open(part, flags, permissions);
    } catch (const SftpError& e) {
        const std::string folder = remote_folder(target);
        if (!e.no_such_file() || sftp.size_if_exists(folder)) throw;
        throw SSHError("TRANSFER_FAILED", "Upload failed: the remote folder " + folder + " does not exist, so " +
                                              target + " cannot be written.");
    }
}

}  // namespace

Generator<SessionEvent> RemoteLink::upload(std::string local_path, std::string remote_path, bool resume,
                                           std::string /*eol: bytes are copied unchanged*/) {
    return _run_upload(shared_from_this(), std::move(local_path), std::move(remote_path), resume);
}

Generator<SessionEvent> RemoteLink::_run_upload(std::shared_ptr<RemoteLink> self, std::string local_path,
                                                std::string remote_path, bool resume) {
    if (auto info = self->_revive_if_dead()) co_yield reconnected_event(*info);
    const std::shared_ptr<Transport> transport = self->_transport_for_transfer();
    struct stat st {};
    if (auto why = unsendable_file(local_path, &st)) throw SSHError("TRANSFER_FAILED", *why);
    const auto total = static_cast<std::uint64_t>(st.st_size);

    std::unique_ptr<SftpClient> sftp;
    try {
        if (!transport) throw RuntimeFailure("");
        sftp = std::make_unique<SftpClient>(transport);
        const std::string part = remote_path + ".part";
        std::uint64_t offset = 0;
        if (resume) {
            if (const auto partial = sftp->size_if_exists(part)) {
                if (*partial > 0 && *partial < total) {
                    offset = *partial;
                    self->log.info("Resuming upload at byte %d / %d", offset, total);
                } else if (*partial == total && total > 0) {
                    // Copied whole before, and its check never answered (a
                    // time-out, a lost link): check it again rather than copy
                    // it again. Only a mismatch starts over from byte 0.
                    self->log.info("Partial file already complete (%d bytes): verifying it", *partial);
                    const std::string local_digest = _local_sha256(local_path);
                    if (local_digest == remote_digest_beside_sftp(*self, sftp, part, total, true)) {
                        co_yield final_progress_event("upload", total);
                        const bool published = publish(*sftp, part, remote_path, self->log);
                        co_yield upload_complete(local_path, remote_path, total, local_digest, published);
                        co_return;
                    }
                    self->log.info("Partial file does not match the local file: copying it again");
                }
            } else if (const auto existing = sftp->size_if_exists(remote_path); existing && *existing >= total) {
                self->log.info("Remote file already complete (%d bytes)", *existing);
                const std::string local_digest = _local_sha256(local_path);
                const std::string remote_digest =
                    given_digest(remote_digest_beside_sftp(*self, sftp, remote_path, total, false), remote_path);
                co_yield upload_complete(local_path, remote_path, total, local_digest, local_digest == remote_digest);
                co_return;
            }
        }

        Sha256 prefix_digest;
        if (offset > 0) hash_prefix(local_path, offset, prefix_digest);
        BackgroundSha256 digest(prefix_digest);

        LocalFile in(local_path, LocalFile::Mode::read);
        if (offset > 0) in.seek(offset);
        // The local permission bits, as a copy by hand would keep them.
        const std::string handle =
            open_part(*sftp, part, remote_path, SFTP_WRITE | SFTP_CREAT | (offset > 0 ? SFTP_APPEND : SFTP_TRUNC),
                      static_cast<std::uint32_t>(st.st_mode & 0777));
        std::uint64_t transferred = offset;
        auto last_report = Clock::now();
        std::deque<std::uint32_t> unacknowledged;
        auto collect = [&](std::size_t keep) {
            sftp->take_arrived();
            while (!unacknowledged.empty() &&
                   (unacknowledged.size() > keep || sftp->has_reply(unacknowledged.front()))) {
                SftpClient::expect_ok(sftp->wait_reply(unacknowledged.front()), part);
                unacknowledged.pop_front();
            }
        };
        for (;;) {
            std::string piece = in.read(SFTP_CHUNK);
            if (piece.empty()) break;
            unacknowledged.push_back(sftp->send_write(handle, transferred, piece));
            transferred += piece.size();
            digest.update(std::move(piece));
            collect(kWritesInFlight);
            const auto now = Clock::now();
            if (std::chrono::duration<double>(now - last_report).count() >= PROGRESS_INTERVAL) {
                last_report = now;
                co_yield transfer_progress_event("upload", transferred, total);
            }
        }
        // A refused write is reported here at the latest.
        collect(0);
        sftp->close(handle);
        in.close();
        co_yield final_progress_event("upload", total);

        const std::string local_digest = digest.hex_digest();
        const std::string remote_digest = given_digest(remote_digest_beside_sftp(*self, sftp, part, total, true), part);
        bool verified = local_digest == remote_digest;
        if (verified) verified = publish(*sftp, part, remote_path, self->log);
        co_yield upload_complete(local_path, remote_path, total, local_digest, verified);
    } catch (const SSHError& e) {
        // A command channel the server would not give for the digest fails
        // this transfer like any other step of it.
        if (e.code() != "EXEC_FAILED") throw;
        std::throw_with_nested(SSHError("TRANSFER_FAILED", std::string("Upload failed: ") + e.what()));
    } catch (const std::exception& e) {
        std::throw_with_nested(SSHError("TRANSFER_FAILED", std::string("Upload failed: ") + e.what()));
    }
}

}  // namespace quorvane::remote_link
