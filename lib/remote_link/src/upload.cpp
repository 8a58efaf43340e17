// RemoteLink::upload: a local file into "<remote_path>.part" on the server
// with pipelined SFTP writes, hashed in the same pass, verified with the
// server's sha256sum of the partial file (beside the SFTP channel, or after
// it on a server that allows one session at a time) and only then published.

#include <sys/stat.h>

#include <exception>

#include "quorvane/base/files.hpp"
#include "quorvane/base/random.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "sftp_client.hpp"
#include "sftp_read_ahead.hpp"
#include "session_support.hpp"
#include "transfer_steps.hpp"

namespace quorvane::remote_link {

namespace {

Json upload_complete(const std::string& local_path, const std::string& remote_path, std::uint64_t bytes,
                     const std::string& checksum, bool verified) {
    return Json{{"type", "transfer_complete"}, {"direction", "upload"}, {"local_path", local_path},
                {"remote_path", remote_path},  {"bytes", bytes},        {"checksum", checksum},
                {"verified", verified}};
}

// Puts the verified partial file in the target's place, only while its name
// still denotes the file this upload wrote and checked (written: the open
// file as the copy left it). A refusal of the server fails the upload with
// what stays where; a link that fails underneath fails it as any step.
void publish(SftpClient& sftp, const std::string& part, const std::string& target,
             const SftpClient::Attributes& written, Logger& log) {
    const auto named = sftp.lstat_if_exists(part);
    if (!named || !same_remote_file(written, *named))
        throw SSHError("TRANSFER_FAILED", "Upload failed: the partial file " + part +
                                              " was replaced during the copy, so it is not the file this upload "
                                              "wrote and checked; nothing was put in place of " + target + ".");
    bool target_removed = false;
    try {
        if (sftp.has_extension("posix-rename@openssh.com")) {
            sftp.posix_rename(part, target);
        } else {
            // The version 3 rename refuses an existing target, so it goes first.
            try {
                sftp.remove(target);
                target_removed = true;
            } catch (const SftpError& e) {
                if (!e.no_such_file()) throw;
            }
            sftp.rename(part, target);
        }
    } catch (const SftpError& e) {
        if (!e.status()) throw;
        log.warning("Failed to rename .part file: %s", e.what());
        throw SSHError("TRANSFER_FAILED",
                       "Upload failed: the copy was verified, but the server refused to put it in place of " +
                           target + " (" + e.what() + "); the partial file " + part + " was kept" +
                           (target_removed ? " and the old " + target + " is already removed." : "."));
    }
    // SFTP renames by name: a file swapped in between the look above and the
    // rename went in our copy's place. Then the outcome is no verified copy.
    const auto landed = sftp.lstat_if_exists(target);
    if (!landed || !same_remote_file(written, *landed))
        throw SSHError("TRANSFER_FAILED", "Upload failed: the partial file " + part +
                                              " was replaced while it was put in place, so what now stands at " +
                                              target + " is not the copy this upload checked.");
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

// SSH_FX_FAILURE: what a version 3 server answers an exclusive open of a name that exists.
constexpr std::uint32_t kStatusFailure = 4;
// The part of a target's name kept in a probe's name (NAME_MAX is 255).
constexpr std::size_t kProbeNameKept = 200;

// The uid the server's files of the login user carry: that of a file made
// for the purpose beside target (SFTP has no other way to ask), or none.
std::optional<std::uint32_t> login_uid(SftpClient& sftp, const std::string& target) {
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string probe = folder + "." + name.substr(0, kProbeNameKept) + "." + random_hex(6) + ".part";
    std::string handle;
    try {
        handle = sftp.open(probe, SFTP_WRITE | SFTP_CREAT | SFTP_EXCL, 0600);
    } catch (const SftpError& e) {
        if (!e.status()) throw;
        return std::nullopt;
    }
    std::optional<std::uint32_t> uid;
    try {
        uid = sftp.fstat(handle).uid;
    } catch (const SftpError& e) {
        if (!e.status()) throw;
    }
    sftp.close(handle);
    sftp.remove(probe);
    return uid;
}

// Whether the remote partial file may be continued: a regular file (seen
// without following a link) of the login user. Anything else may have been
// put there to make the upload write through it. The server's files are
// told apart by owner here, where the local side can ask for the process's
// own uid and a link count: SFTP tells neither, so the owner comes from a
// probe file and the link count from a listing (see continue_part).
bool own_remote_partial(SftpClient& sftp, const SftpClient::Attributes& seen, const std::string& target) {
    constexpr std::uint32_t kTypeMask = 0170000, kRegular = 0100000;
    if (!seen.permissions || (*seen.permissions & kTypeMask) != kRegular || !seen.uid) return false;
    return login_uid(sftp, target) == seen.uid;
}

// Names of the partial file's folder read at most to find its link count.
constexpr std::size_t kMostNamesForLinks = 100000;

// The partial file the look found (seen), open for appending, or none. The
// open follows whatever stands at the name by then, so the open file must
// still be the one seen (a link or another file put there meanwhile is
// closed untouched), and where the server tells a link count, it must have
// no other name: appending would change that other file too.
std::optional<std::string> continue_part(SftpClient& sftp, const std::string& part,
                                         const SftpClient::Attributes& seen, Logger& log) {
    std::string handle;
    try {
        handle = sftp.open(part, SFTP_WRITE | SFTP_APPEND);
    } catch (const SftpError& e) {
        if (!e.status()) throw;
        log.info("The partial file %s could not be opened again: starting over", part);
        return std::nullopt;
    }
    const char* why = nullptr;
    if (!same_remote_file(seen, sftp.fstat(handle))) {
        why = "changed between its look and its open";
    } else if (const auto links = sftp.listed_links(remote_folder(part), remote_name(part), seen, kMostNamesForLinks);
               links && *links > 1) {
        why = "has other names (hard links)";
    }
    if (!why) return handle;
    sftp.close(handle);
    log.info("The partial file %s %s: starting over", part, why);
    return std::nullopt;
}

// A new partial file: whatever stands at its name (an earlier copy, a link
// planted there, another user's file) is removed first, and the new one is
// created exclusively, so that nothing put there meanwhile is written through.
std::string fresh_part(SftpClient& sftp, const std::string& part, const std::string& target,
                       std::uint32_t permissions) {
    if (sftp.lstat_if_exists(part)) {
        try {
            sftp.remove(part);
        } catch (const SftpError& e) {
            if (!e.status()) throw;
            if (!e.no_such_file())
                throw SSHError("TRANSFER_FAILED", "Upload failed: the partial file " + part +
                                                      " is in the way and cannot be removed (" + e.what() + ").");
        }
    }
    try {
        return open_part(sftp, part, target, SFTP_WRITE | SFTP_CREAT | SFTP_EXCL, permissions);
    } catch (const SftpError& e) {
        if (e.status() != kStatusFailure || !sftp.lstat_if_exists(part)) throw;
        throw SSHError("TRANSFER_FAILED", "Upload failed: the partial file " + part +
                                              " was put back while the upload started; nothing was written to it.");
    }
}

// Whether the local file at path is no longer the one before described.
bool source_changed(const std::string& path, const struct stat& before) {
    struct stat now {};
    return ::stat(path.c_str(), &now) != 0 || now.st_ino != before.st_ino || now.st_size != before.st_size ||
           now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
}

// Where an upload starts, and the partial file it continues (open for appending).
struct UploadStart {
    ResumePoint point;
    std::string handle;  // empty: the copy makes a fresh partial file
    std::optional<SftpClient::Attributes> seen;  // part_complete: the partial file as it was checked
};

// Where an upload asked to resume starts: a partial file of ours goes on
// where it ends; one already whole, or a target already there, is only
// checked; a partial file that is not ours is replaced.
UploadStart resume_point(RemoteLink& link, std::unique_ptr<SftpClient>& sftp, const std::string& local_path,
                         const std::string& remote_path, std::uint64_t total) {
    const std::string part = remote_path + ".part";
    if (const auto seen = sftp->lstat_if_exists(part)) {
        if (!own_remote_partial(*sftp, *seen, remote_path)) {
            link.log.info("The partial file %s is not a regular file of this user: starting over", part);
            return {};
        }
        const std::uint64_t partial = seen->size.value_or(0);
        if (partial == 0 || partial > total) return {};
        auto handle = continue_part(*sftp, part, *seen, link.log);
        if (!handle) return {};
        if (partial < total) {
            link.log.info("Resuming upload at byte %d / %d", partial, total);
            return {ResumePoint{.offset = partial}, std::move(*handle)};
        }
        // Copied whole before, and its check never answered (a time-out, a
        // lost link): check it again rather than copy it again. Only a
        // mismatch starts over from byte 0.
        link.log.info("Partial file already complete (%d bytes): verifying it", partial);
        sftp->close(*handle);
        std::string local_digest = RemoteLink::_local_sha256(local_path);
        if (local_digest == remote_digest_beside_sftp(link, sftp, part, total, true))
            return {ResumePoint{.kind = ResumePoint::Kind::part_complete, .checksum = std::move(local_digest)},
                    {},
                    *seen};
        link.log.info("Partial file does not match the local file: copying it again");
    } else if (const auto existing = sftp->size_if_exists(remote_path); existing && *existing >= total) {
        link.log.info("Remote file already complete (%d bytes)", *existing);
        std::string local_digest = RemoteLink::_local_sha256(local_path);
        const std::string remote_digest =
            given_digest(remote_digest_beside_sftp(link, sftp, remote_path, total, false), remote_path);
        const bool verified = local_digest == remote_digest;
        return {ResumePoint{
            .kind = ResumePoint::Kind::target_complete, .checksum = std::move(local_digest), .verified = verified}};
    }
    return {};
}

}  // namespace

Generator<SessionEvent> RemoteLink::upload(std::string local_path, std::string remote_path, bool resume,
                                           std::function<bool()> abandoned) {
    return _run_upload(shared_from_this(), std::move(local_path), std::move(remote_path), resume,
                       std::move(abandoned));
}

Generator<SessionEvent> RemoteLink::_run_upload(std::shared_ptr<RemoteLink> self, std::string local_path,
                                                std::string remote_path, bool resume,
                                                std::function<bool()> abandoned) {
    if (auto info = self->_revive_if_dead()) co_yield reconnected_event(*info);
    const std::shared_ptr<Transport> transport = self->_transport_for_transfer();
    struct stat st {};
    if (auto why = unsendable_file(local_path, &st)) throw SSHError("TRANSFER_FAILED", *why);
    const auto total = static_cast<std::uint64_t>(st.st_size);

    // Released last: the SFTP client goes first, and only once the server
    // has answered every write sent, so none lands after another copy starts.
    std::optional<TargetClaim> claim;
    // Closed however the sequence ends, abandonment included.
    std::unique_ptr<SftpClient> sftp;
    try {
        if (!transport) throw RuntimeFailure("the session has no connection to the server");
        sftp = std::make_unique<SftpClient>(transport, abandoned);
        const std::string part = remote_path + ".part";
        claim.emplace(self->claim_place(), remote_claim_key(*sftp, remote_path, false), false, "Upload",
                      abandoned);

        UploadStart start = resume ? resume_point(*self, sftp, local_path, remote_path, total) : UploadStart{};
        if (start.point.kind == ResumePoint::Kind::part_complete) {
            co_yield final_progress_event("upload", total);
            publish(*sftp, part, remote_path, *start.seen, self->log);
            co_yield upload_complete(local_path, remote_path, total, start.point.checksum, true);
            co_return;
        }
        if (start.point.kind == ResumePoint::Kind::target_complete) {
            co_yield upload_complete(local_path, remote_path, total, start.point.checksum, start.point.verified);
            co_return;
        }
        const std::uint64_t offset = start.point.offset;

        // Copy into the partial file, hashed as it is read.
        Sha256 prefix_digest;
        if (offset > 0) hash_prefix(local_path, offset, prefix_digest);
        BackgroundSha256 digest(prefix_digest);

        LocalFile in(local_path, LocalFile::Mode::read);
        if (offset > 0) in.seek(offset);
        // The local permission bits, as a copy by hand would keep them.
        const auto permissions = static_cast<std::uint32_t>(st.st_mode & 0777);
        const std::string handle =
            offset > 0 ? std::move(start.handle) : fresh_part(*sftp, part, remote_path, permissions);
        ProgressPace pace;
        {
            SftpWriteBehind writes(*sftp, handle, part, offset);
            for (;;) {
                std::string piece = in.read(SFTP_CHUNK);
                if (piece.empty()) break;
                writes.write(piece);
                digest.update(std::move(piece));
                if (abandoned && abandoned()) throw CommandAbandoned("The transfer's caller has gone.");
                if (pace.due()) co_yield transfer_progress_event("upload", writes.offset(), total);
            }
            writes.finish();
        }
        // The file as this copy left it: what the name must still denote when it is published.
        const SftpClient::Attributes written = sftp->fstat(handle);
        sftp->close(handle);
        in.close();
        co_yield final_progress_event("upload", total);

        // Verify against the server's digest of the partial file; only a
        // match publishes it.
        const std::string local_digest = digest.hex_digest();
        const std::string remote_digest = given_digest(remote_digest_beside_sftp(*self, sftp, part, total, true), part);
        const bool verified = local_digest == remote_digest;
        if (verified) {
            publish(*sftp, part, remote_path, written, self->log);
        } else if (offset > 0) {
            // The kept prefix is not the source's any more: continuing it would never match.
            try {
                const auto named = sftp->lstat_if_exists(part);
                if (named && same_remote_file(written, *named)) {
                    sftp->remove(part);
                    co_yield resumed_mismatch_warning(source_changed(local_path, st));
                }
            } catch (const SftpError& e) {
                if (!e.status()) throw;
            }
        }
        co_yield upload_complete(local_path, remote_path, total, local_digest, verified);
    } catch (const CommandAbandoned&) {
        throw;
    } catch (const SSHError& e) {
        // A command channel the server would not give for the digest fails
        // this transfer like any other step of it.
        if (e.code() != "EXEC_FAILED") throw;
        std::throw_with_nested(SSHError("TRANSFER_FAILED", std::string("Upload failed: ") + e.what()));
    } catch (const std::exception& e) {
        if (abandoned && abandoned()) throw CommandAbandoned("The transfer's caller has gone.");
        std::throw_with_nested(SSHError("TRANSFER_FAILED", std::string("Upload failed: ") + e.what()));
    }
}

}  // namespace quorvane::remote_link
