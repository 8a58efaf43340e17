// A download (RemoteLink::download): a remote file into "<local_path>.part" over SFTP,
// hashed as it arrives, verified against the server's own digest and only
// then moved over the target.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "quorvane/base/files.hpp"
#include "quorvane/digest/sha256.hpp"
#include "quorvane/remote_link/session_link.hpp"
#include "quorvane/remote_link/target_claims.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "files/sftp_client.hpp"
#include "files/sftp_read_ahead.hpp"
#include "files/link_transfers.hpp"
#include "files/local_files.hpp"
#include "files/remote_file_identity.hpp"
#include "files/transfer_digests.hpp"
#include "files/transfer_events.hpp"
#include "files/transfer_flow.hpp"

namespace quorvane::remote_link {

namespace {

// Bytes of the partial file whose writing out is started at once.
constexpr std::uint64_t FLUSH_STEP_BYTES = 32 << 20;

// The finished copy is renamed over the target: a FIFO, a device or a
// folder there must not become a regular file. A symbolic link is replaced
// itself, never written through.
void refuse_special_target(const std::string& local_path) {
    struct stat st {};
    if (::lstat(local_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        throw SSHError("TRANSFER_FAILED", "Local path exists and is not a regular file: " + local_path);
}

// The partial file is named as the target with ".part" added: a target's
// name near the folder's limit passes it, and the first write would then
// fail naming a file the user never gave. Said before anything is written.
void refuse_overlong_part_name(const std::string& local_path, const std::string& part) {
    const std::filesystem::path target(local_path);
    const std::size_t part_name = std::filesystem::path(part).filename().string().size();
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    // A folder that cannot be asked fails later with its own words.
    if (limit <= 0 || part_name <= static_cast<std::size_t>(limit)) return;
    const std::size_t suffix = part_name - target.filename().string().size();
    const auto most = static_cast<std::size_t>(limit);
    throw SSHError("TRANSFER_FAILED",
                   "Download failed: the name of " + local_path + " is too long for its file system: a download " +
                       "first writes the file as its name with \".part\" added (" + std::to_string(part_name) +
                       " bytes), and the file system takes at most " + std::to_string(most) +
                       " bytes in a name. Give a name of at most " + std::to_string(most > suffix ? most - suffix : 0) +
                       " bytes; nothing was written.");
}

// Whether name in folder denotes the file this copy holds open (held), by
// device and inode.
bool named_is_held(int held, int folder, const std::string& name) {
    struct stat mine {}, named {};
    return ::fstat(held, &mine) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

// The target's folder, held open from the partial file's first open: every
// later step of the download (the partial file opened again, its rename,
// its removal) is made in this folder, whatever another account puts at
// its path meanwhile.
struct TargetFolder {
    UniqueFd fd;
    std::string path;  // as named, "." for a bare name
    std::string part_name, target_name;
};

// Fails unless the folder's path still leads to the folder held: a folder
// moved or swapped for a link during the download gets nothing put in place.
void check_folder_path(const TransferEnds& ends, const TargetFolder& folder) {
    struct stat held {}, named {};
    if (::fstat(folder.fd.get(), &held) == 0 && ::stat(folder.path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        return;
    throw SSHError("TRANSFER_FAILED",
                   ends.failed("the folder " + folder.path + " was moved or replaced (a link to elsewhere put in "
                               "its place?) during the download; nothing was put in place through it"));
}

// Swaps the partial file with a regular file or link at the target (where
// the file system can): a rename over a large file makes the call wait while
// the file system flushes the new one and frees the old one's blocks,
// which the swap leaves to later. The new file's writing is started first,
// as the rename would have. The old file's name (now the partial file's) is
// then removed, and the old file itself is freed once replaced goes. False,
// with nothing changed, where it does not swap.
bool swap_into_place(int held, const TargetFolder& folder, UniqueFd& replaced, Logger& log) {
    UniqueFd old(::openat(folder.fd.get(), folder.target_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!old || ::fstat(old.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return false;
    ::sync_file_range(held, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::renameat2(folder.fd.get(), folder.part_name.c_str(), folder.fd.get(), folder.target_name.c_str(),
                    RENAME_EXCHANGE) != 0)
        return false;
    // Only the old file goes: whatever else took its name meanwhile stays.
    if (!named_is_held(old.get(), folder.fd.get(), folder.part_name) ||
        ::unlinkat(folder.fd.get(), folder.part_name.c_str(), 0) != 0)
        log.warning("The file that %r replaced was left as %r", folder.target_name, folder.part_name);
    replaced = std::move(old);
    return true;
}

// One atomic rename over the target, only while the partial file's name
// still denotes the file this copy wrote and hashed (held: its open
// descriptor), in the folder held. A failed rename never loses the target,
// and fails the download with what stays where and what to do. Only then
// does the copy leave the owner's hands: the mode (see RemoteLink::download)
// is set just before.
void publish_part(const TransferEnds& ends, int held, const TargetFolder& folder, const std::string& part,
                  const std::string& local_path, std::optional<std::uint32_t> remote_permissions,
                  std::optional<std::uint32_t> umask, UniqueFd& replaced, Logger& log) {
    if (!named_is_held(held, folder.fd.get(), folder.part_name)) throw replaced_part_error(ends, part);
    check_folder_path(ends, folder);
    const mode_t mask = umask ? static_cast<mode_t>(*umask) & 0777 : current_umask();
    ::fchmod(held, landing_mode(folder.fd.get(), folder.target_name, remote_permissions, mask));
    if (swap_into_place(held, folder, replaced, log) ||
        ::renameat(folder.fd.get(), folder.part_name.c_str(), folder.fd.get(), folder.target_name.c_str()) == 0) {
        // A file swapped in between the look above and the rename went in our copy's place.
        if (named_is_held(held, folder.fd.get(), folder.target_name)) return;
        throw replaced_at_publish_error(ends, part);
    }
    const SystemFailure why(part, errno);
    log.warning("Failed to rename .part file: %s", why.what());
    throw SSHError("TRANSFER_FAILED", "Download failed: the copy was verified, but it could not be put in place of " +
                                          local_path + " (" + why.what() + "); the partial file " + part +
                                          " was kept. Make the name free (or give another), then run the download "
                                          "again with --resume: it checks the kept copy and puts it in place "
                                          "without copying it again.");
}

// The open file fd as the kernel gives it (device, inode, size, both times
// to the nanosecond): a write by anyone changes it.
std::string local_identity(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw SystemFailure(path, errno);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// The bytes this user may still write on the file system holding folder, or none.
std::optional<std::uint64_t> local_free_bytes(const std::string& folder) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// The download's ends: a source on the server, a partial file and a target here.
class DownloadEnds final : public TransferEnds {
public:
    DownloadEnds(std::shared_ptr<SessionLink> link, std::string remote_path, std::string local_path,
                 std::optional<std::uint32_t> umask, std::function<bool()> abandoned)
        : TransferEnds(std::move(link), std::move(abandoned)),
          remote_path_(std::move(remote_path)),
          source_at_(remote_path_),
          source_real_(remote_path_),
          local_path_(std::move(local_path)),
          part_(local_path_ + ".part"),
          umask_(umask) {}

    Direction direction() const override { return Direction::download; }
    const std::string& source_path() const override { return remote_path_; }
    const std::string& target_path() const override { return local_path_; }
    const std::string& part_path() const override { return part_; }
    void check_ends() override {
        refuse_special_target(local_path_);
        refuse_overlong_part_name(local_path_, part_);
    }
    // The source's folder held where the server allows it: the copy, the
    // looks and the checksum then read the file by its name in the folder
    // entered, whatever another account points the folder's path at.
    std::unique_ptr<SftpClient> open_sftp(const std::shared_ptr<Transport>& transport) override {
        const std::string name = remote_name(remote_path_);
        if (name.empty() || name == "." || name == "..") return TransferEnds::open_sftp(transport);
        auto held = SftpClient::held_in(transport, remote_folder(remote_path_), abandoned_);
        if (!held) return TransferEnds::open_sftp(transport);
        server_folder_ = held->held_folder();
        source_at_ = name;
        source_real_ = (server_folder_ == "/" ? std::string() : server_folder_) + "/" + name;
        return held;
    }
    std::uint64_t source_size() override {
        if (!source_) {
            source_ = sftp_->stat_if_exists(source_at_);
            if (!source_) throw SSHError("TRANSFER_FAILED", "Remote file not found: " + remote_path_);
            if (source_->is(SFTP_TYPE_DIRECTORY))
                throw SSHError("TRANSFER_FAILED",
                               failed(remote_path_ + " is a folder on the server, and a download copies one file; "
                                                     "name a file inside it instead, or copy the whole folder with "
                                                     "quorvxfer sync."));
            transport_ = sftp_->transport();
        }
        return source_->size.value_or(0);
    }
    ClaimPlace claim_place() override { return ClaimPlace::local(); }
    std::string claim_key() override { return local_path_; }

    // A partial file that is not ours counts as none here: the target may
    // still be checked (it is replaced by a copy created afresh either way).
    PartLook look_at_part() override {
        if (!open_folder()) return {};
        const auto size = own_partial_size(folder_.fd.get(), folder_.part_name);
        if (!size) return {};
        return {PartLook::Kind::ours, *size};
    }
    bool reopen_part() override {
        // Locked, and refused unless it is still a file of ours with one name.
        if (!open_folder()) throw SystemFailure(folder_.path, errno);
        out_.emplace(folder_.fd.get(), folder_.part_name, part_, LocalFile::Mode::append);
        held_ = out_->share();
        return true;
    }
    std::optional<std::uint64_t> own_target_size() override {
        struct stat st {};
        if (::lstat(local_path_.c_str(), &st) != 0 || !local_file_is_ours(st)) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    }
    std::string source_digest(bool of_whole_part) override {
        server_ = remote_digest_beside_sftp(*link_, sftp_, source_real_, source_size(), true);
        if (of_whole_part) return server_->digest;
        if (server_->digest.empty()) check_folder_held_still();
        return given_digest(server_->digest, remote_path_);
    }
    std::string part_digest(std::uint64_t size) override {
        // Hashed through the descriptor that its rename is checked against.
        Sha256 whole;
        hash_prefix(held_.get(), part_, size, whole);
        return whole.hex_digest();
    }
    std::string target_digest() override { return digest::sha256_file(local_path_); }

    Generator<SessionEvent> copy(std::uint64_t offset) override {
        const auto directory = std::filesystem::path(local_path_).parent_path();
        if (!directory.empty()) std::filesystem::create_directories(directory);
        if (offset == 0) {
            // A partial file opened for a check that failed is let go first: its lock is this run's.
            held_.reset();
            out_.reset();
            if (!open_folder()) throw SystemFailure(folder_.path, errno);
            out_.emplace(folder_.fd.get(), folder_.part_name, part_, LocalFile::Mode::truncate);
            held_ = out_->share();  // holds the partial file's lock until it has been renamed
        }
        if (file_size(held_.get(), part_) != offset) throw RuntimeFailure(part_ + ": " + TRANSFER_IN_PROGRESS);

        const std::uint64_t size = source_size();
        std::string handle = sftp_->open(source_at_, SFTP_READ);
        remote_digest_ahead_.emplace(link_, sftp_->transport(), source_real_, size, server_folder_);
        if (remote_digest_ahead_->running()) {
            // The copy reads nothing before the server's first look.
            remote_digest_ahead_->wait_first_look();
            const std::optional<ServerLook>& look = remote_digest_ahead_->first_look();
            if (!look || !look->to_the_nanosecond()) {
                // A look without fractions (or none) cannot show a rewrite
                // within the file's second, and two readers of a file
                // rewritten as they go read the same mix of versions. So the
                // checksum starts after the copy's last byte: equal digests
                // then mean every part read twice, with no change between.
                remote_digest_ahead_->cancel();
                before_copy_ = look;
                hash_after_copy_ = true;
            }
        } else if (sftp_->transport()->refusal_seen()) {
            // A server that allows one session at a time hashes after the
            // copy: a look before it tells a change during the copy.
            bool closed = false;
            const std::string look = command_beside_sftp(*link_, sftp_, look_command(source_real_, server_folder_),
                                                         REMOTE_DIGEST_TIMEOUT, true, [&] {
                                                             sftp_->close(handle);
                                                             closed = true;
                                                         });
            before_copy_ = look_in(look);
            if (closed) handle = sftp_->open(source_at_, SFTP_READ);
        }
        // The kept bytes as they lie in the locked file (the digest is of the
        // bytes that land), hashed beside the copy of the rest.
        BackgroundSha256::Prefix kept;
        if (offset > 0)
            kept = [fd = held_.get(), part = part_, offset](Sha256& digest, const std::function<bool()>& stopping) {
                hash_prefix(fd, part, offset, digest, stopping);
            };
        digest_.emplace(prefix_digest_, std::move(kept));
        std::uint64_t transferred = offset;
        ProgressPace pace;
        try {
            SftpReadAhead reads(*sftp_, handle, remote_path_, offset, size);
            std::uint64_t flushed = offset;
            while (const auto piece = reads.next()) {
                out_->write(*piece);
                digest_->update(std::string(*piece));
                transferred += piece->size();
                // Written out as it comes, so that the flush before the
                // file is put in place finds little left.
                if (transferred - flushed >= FLUSH_STEP_BYTES) {
                    ::sync_file_range(held_.get(), static_cast<off_t>(flushed),
                                      static_cast<off_t>(transferred - flushed), SYNC_FILE_RANGE_WRITE);
                    flushed = transferred;
                }
                stop_if_abandoned();
                if (pace.due()) co_yield transfer_progress_event(texts().name, transferred, size);
            }
            out_->close();
            written_ = local_identity(held_.get(), part_);
        } catch (const SystemFailure& e) {
            if (e.error_code() != ENOSPC && e.error_code() != EDQUOT) throw;
            const std::string folder = directory.empty() ? "." : directory.string();
            throw full_disk_error(*this, part_, folder, false, local_free_bytes(folder),
                                  size - std::min(size, transferred), e.error_code() == EDQUOT);
        }
        landed_ = file_size(held_.get(), part_);
        sftp_->close(handle);
    }
    std::string copied_digest() override { return digest_->hex_digest(); }
    // SFTP gives the size and the time in whole seconds; the server's looks
    // around its checksum (and before the copy, where the checksum comes
    // after it) give the inode and both times to the nanosecond.
    bool source_changed() override {
        if (changed_) return true;
        // A server that allows one session at a time had its client closed for the digest.
        if (!sftp_) sftp_ = reopen_sftp(transport_, server_folder_, abandoned_);
        const auto now = sftp_->stat_if_exists(source_at_);
        changed_ = !now || now->size != source_->size || now->mtime != source_->mtime || !server_holds_source();
        return changed_;
    }
    // Only a match of the whole file, as long as the server's, of a source
    // that held one version while both read it, counts. Without the early
    // digest (a server that allows one session at a time refused it a
    // channel beside the copy's, or whose look has no fractions), the SFTP
    // channel goes first.
    Verdict verify(const std::string& copied) override {
        std::optional<ServerDigest> early;
        if (hash_after_copy_)
            remote_digest_ahead_.reset();  // its digest ran beside the copy: not used
        else
            early = remote_digest_ahead_->take();
        if (!early) sftp_.reset();
        server_ = early ? *early : server_digest(*link_, source_real_, source_size(), server_folder_);
        if (!named_is_held(held_.get(), folder_.fd.get(), folder_.part_name)) throw replaced_part_error(*this, part_);
        refuse_written_part();
        if (server_->digest.empty()) check_folder_held_still();
        std::string remote_digest = given_digest(server_->digest, remote_path_);
        const bool verified = copied == remote_digest && landed_ == source_size() && server_holds_source();
        if (!verified && server_->looked() && copied != remote_digest) {
            // Did the source change after the server's last look? Then that is why.
            const std::string look = command_beside_sftp(*link_, sftp_, look_command(source_real_, server_folder_),
                                                         REMOTE_DIGEST_TIMEOUT, false);
            const auto now = look_in(look);
            if (!now || *now != *server_->after) changed_ = true;
        }
        return {std::move(remote_digest), verified};
    }
    void publish() override {
        refuse_written_part();
        publish_part(*this, held_.get(), folder_, part_, local_path_, source_->permissions, umask_, replaced_,
                     link_->log);
    }
    bool drop_part() override {
        if (!held_ || !named_is_held(held_.get(), folder_.fd.get(), folder_.part_name)) return false;
        return ::unlinkat(folder_.fd.get(), folder_.part_name.c_str(), 0) == 0;
    }

private:
    // A command in the held folder says nothing where the folder no longer
    // stands at its path: that is what fails the download then.
    void check_folder_held_still() {
        if (server_folder_.empty()) return;
        if (!sftp_) sftp_ = reopen_sftp(transport_, server_folder_, abandoned_);
        if (held_folder_now(*sftp_) != server_folder_)
            throw SSHError("TRANSFER_FAILED", failed("the remote folder " + server_folder_ +
                                                     " is not the folder it was when the download began (it is "
                                                     "gone, or a link or another folder took its place); nothing "
                                                     "was put in place of " + local_path_ + "."));
    }

    // Holds the target's folder from its first use on; false (errno set)
    // when it cannot be opened (it is not there yet).
    bool open_folder() {
        if (folder_.fd) return true;
        const std::filesystem::path target(local_path_);
        folder_.path = target.has_parent_path() ? target.parent_path().string() : ".";
        folder_.target_name = target.filename().string();
        folder_.part_name = folder_.target_name + ".part";
        folder_.fd.reset(::open(folder_.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return static_cast<bool>(folder_.fd);
    }

    // Whether the server's looks say the source held the version the first
    // look found while the server hashed it: the two looks equal, of the
    // size and second SFTP gave, and of the look before the copy when one
    // was taken. A server without stat gives no look: then SFTP's look is
    // all there is.
    bool server_holds_source() {
        if (!server_) return true;
        if (!server_->looked()) {
            note("The server gave no look at " + remote_path_ + " around its checksum (it has no stat that "
                 "takes -c), so it hashed the file after the copy: a change during the download that keeps the "
                 "file's size and second ends in a checksum MISMATCH, not in a verified copy.");
            return true;
        }
        if (!server_->held_still()) return false;
        if (server_->before->size != source_->size.value_or(0)) return false;
        if (source_->mtime && server_->before->mtime != *source_->mtime) return false;
        return !before_copy_ || *before_copy_ == *server_->before;
    }
    // Another process wrote into the partial file after this copy's last
    // byte (its lock is advisory): it is not the copy that was checked.
    void refuse_written_part() const {
        if (written_ && local_identity(held_.get(), part_) != *written_)
            throw SSHError("TRANSFER_FAILED",
                           failed("another process wrote into the partial file " + part_ +
                                  " while this download checked it, so it is not the copy checked; nothing was put "
                                  "in place of " + local_path_ + ". Run the download again once nothing else "
                                  "writes there."));
    }

    std::string remote_path_;
    std::string source_at_;      // the source as the SFTP client names it: in its held folder, else the path
    std::string source_real_;    // and as commands name it: absolute where the folder is held
    std::string server_folder_;  // the folder the SFTP client is held in, or none
    std::string local_path_, part_;
    std::optional<std::uint32_t> umask_;
    std::optional<SftpClient::Attributes> source_;  // the first look at the source
    std::shared_ptr<Transport> transport_;          // the SFTP client's
    std::optional<LocalFile> out_;
    UniqueFd held_;  // the partial file, locked, until it has been renamed
    TargetFolder folder_;
    // The target's old file, where the copy replaced one: freed once the download has been reported.
    UniqueFd replaced_;
    Sha256 prefix_digest_;                     // fed first, then by digest_ on its own thread
    std::optional<BackgroundSha256> digest_;
    std::optional<RemoteDigestAhead> remote_digest_ahead_;
    std::uint64_t landed_ = 0;
    std::optional<std::string> written_;         // the partial file's identity after the last byte
    std::optional<ServerLook> before_copy_;      // the server's look before the copy, where it hashes after
    bool hash_after_copy_ = false;               // the server's look has no fractions (or there is none)
    std::optional<ServerDigest> server_;         // the server's latest digest and its looks
    bool changed_ = false;
};

}  // namespace

Generator<SessionEvent> run_download(std::shared_ptr<SessionLink> link, std::string remote_path,
                                     std::string local_path, bool resume, std::optional<std::uint32_t> umask,
                                     std::function<bool()> abandoned) {
    return run_transfer(std::make_unique<DownloadEnds>(std::move(link), std::move(remote_path), std::move(local_path),
                                                       umask, std::move(abandoned)),
                        resume);
}

}  // namespace quorvane::remote_link
