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
#include "transfer_flow.hpp"

namespace quorvane::remote_link {

namespace {

// The finished copy is renamed over the target: a FIFO, a device or a
// folder there must not become a regular file. A symbolic link is replaced
// itself, never written through.
void refuse_special_target(const std::string& local_path) {
    struct stat st {};
    if (::lstat(local_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        throw SSHError("TRANSFER_FAILED", "Local path exists and is not a regular file: " + local_path);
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
void publish_part(int held, const std::string& part, const std::string& local_path,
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
bool remote_source_changed(SftpClient& sftp, const std::string& path, const SftpClient::Attributes& before) {
    const auto now = sftp.stat_if_exists(path);
    return !now || now->size != before.size || now->mtime != before.mtime;
}

// The download's ends: a source on the server, a partial file and a target here.
class DownloadEnds final : public TransferEnds {
public:
    DownloadEnds(std::shared_ptr<RemoteLink> link, std::string remote_path, std::string local_path,
                 std::optional<std::uint32_t> umask, std::function<bool()> abandoned)
        : TransferEnds(std::move(link), std::move(abandoned)),
          remote_path_(std::move(remote_path)),
          local_path_(std::move(local_path)),
          part_(local_path_ + ".part"),
          umask_(umask) {}

    const char* direction() const override { return "download"; }
    const char* what() const override { return "Download"; }
    void check_ends() override { refuse_special_target(local_path_); }
    std::uint64_t source_size() override {
        if (!source_) {
            source_ = sftp_->stat_if_exists(remote_path_);
            if (!source_) throw SSHError("TRANSFER_FAILED", "Remote file not found: " + remote_path_);
        }
        return source_->size.value_or(0);
    }
    ClaimPlace claim_place() override { return ClaimPlace::local(); }
    std::string claim_key() override { return local_path_; }

    // A partial file that is not ours counts as none here: the target may
    // still be checked (it is replaced by a copy created afresh either way).
    PartLook look_at_part() override {
        const auto size = own_partial_size(part_);
        if (!size) return {};
        return {PartLook::Kind::ours, *size};
    }
    bool reopen_part() override {
        // Locked, and refused unless it is still a file of ours with one name.
        out_.emplace(part_, LocalFile::Mode::append);
        held_ = out_->share();
        return true;
    }
    std::optional<std::uint64_t> own_target_size() override {
        struct stat st {};
        if (::lstat(local_path_.c_str(), &st) != 0 || !local_file_is_ours(st)) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    }
    std::string source_digest(bool of_whole_part) override {
        if (of_whole_part) return remote_digest_beside_sftp(*link_, sftp_, remote_path_, source_size(), true);
        return given_digest(remote_digest_beside_sftp(*link_, sftp_, remote_path_, source_size(), false),
                            remote_path_);
    }
    std::string part_digest(std::uint64_t size) override {
        // Hashed through the descriptor that its rename is checked against.
        Sha256 whole;
        hash_prefix(held_.get(), part_, size, whole);
        return whole.hex_digest();
    }
    std::string target_digest() override { return RemoteLink::_local_sha256(local_path_); }

    Generator<SessionEvent> copy(std::uint64_t offset) override {
        const auto directory = std::filesystem::path(local_path_).parent_path();
        if (!directory.empty()) std::filesystem::create_directories(directory);
        if (offset == 0) {
            // A partial file opened for a check that failed is let go first: its lock is this run's.
            held_.reset();
            out_.reset();
            out_.emplace(part_, LocalFile::Mode::truncate);
            held_ = out_->share();  // holds the partial file's lock until it has been renamed
        }
        if (file_size(held_.get(), part_) != offset) throw RuntimeFailure(part_ + ": " + TRANSFER_IN_PROGRESS);
        // The prefix as it lies in the locked file: the digest is of the bytes that land.
        if (offset > 0) hash_prefix(held_.get(), part_, offset, prefix_digest_);
        digest_.emplace(prefix_digest_);

        const std::uint64_t size = source_size();
        const std::string handle = sftp_->open(remote_path_, SFTP_READ);
        remote_digest_ahead_.emplace(link_, sftp_->transport(), remote_path_, size);
        std::uint64_t transferred = offset;
        ProgressPace pace;
        {
            SftpReadAhead reads(*sftp_, handle, remote_path_, offset, size);
            while (const auto piece = reads.next()) {
                out_->write(*piece);
                digest_->update(std::string(*piece));
                transferred += piece->size();
                if (abandoned_ && abandoned_()) throw CommandAbandoned("The transfer's caller has gone.");
                if (pace.due()) co_yield transfer_progress_event("download", transferred, size);
            }
        }
        out_->close();
        landed_ = file_size(held_.get(), part_);
        sftp_->close(handle);
    }
    // Only a match of the whole file, as long as the server's, counts.
    // Without the early digest (a server that allows one session at a time
    // refused it a channel beside the copy's), the SFTP channel goes first.
    Verdict verify() override {
        const std::string local_digest = digest_->hex_digest();
        const auto early = remote_digest_ahead_->take();
        if (!early) sftp_.reset();
        std::string remote_digest =
            given_digest(early ? *early : link_->_remote_sha256(remote_path_, source_size()), remote_path_);
        const bool verified = local_digest == remote_digest && landed_ == source_size();
        return {std::move(remote_digest), verified};
    }
    void publish() override {
        publish_part(held_.get(), part_, local_path_, source_->permissions, umask_, link_->log);
    }
    bool drop_part() override {
        changed_ = sftp_ && remote_source_changed(*sftp_, remote_path_, *source_);
        struct stat mine {}, named {};
        if (::fstat(held_.get(), &mine) != 0 || ::lstat(part_.c_str(), &named) != 0 || mine.st_dev != named.st_dev ||
            mine.st_ino != named.st_ino)
            return false;
        return ::unlink(part_.c_str()) == 0;
    }
    bool source_changed() override { return changed_; }
    Json complete(const std::string& checksum, bool verified) override {
        return Json{{"type", "transfer_complete"}, {"direction", "download"}, {"remote_path", remote_path_},
                    {"local_path", local_path_},    {"bytes", source_size()},  {"checksum", checksum},
                    {"verified", verified}};
    }

private:
    std::string remote_path_, local_path_, part_;
    std::optional<std::uint32_t> umask_;
    std::optional<SftpClient::Attributes> source_;
    std::optional<LocalFile> out_;
    UniqueFd held_;  // the partial file, locked, until it has been renamed
    Sha256 prefix_digest_;                     // fed first, then by digest_ on its own thread
    std::optional<BackgroundSha256> digest_;
    std::optional<RemoteDigestAhead> remote_digest_ahead_;
    std::uint64_t landed_ = 0;
    bool changed_ = false;
};

}  // namespace

Generator<SessionEvent> RemoteLink::download(std::string remote_path, std::string local_path, bool resume,
                                             std::string /*eol: bytes are copied unchanged*/,
                                             std::optional<std::uint32_t> umask, std::function<bool()> abandoned) {
    return _run_transfer(std::make_unique<DownloadEnds>(shared_from_this(), std::move(remote_path),
                                                        std::move(local_path), umask, std::move(abandoned)),
                         resume);
}

}  // namespace quorvane::remote_link
