// An upload (RemoteLink::upload): a local file into "<remote_path>.part" on the server
// with pipelined SFTP writes, hashed in the same pass, verified with the
// server's sha256sum of the partial file (beside the SFTP channel, or after
// it on a server that allows one session at a time) and only then published.

#include <sys/stat.h>

#include <ctime>
#include <exception>
#include <utility>

#include "quorvane/base/files.hpp"
#include "quorvane/base/random.hpp"
#include "quorvane/digest/sha256.hpp"
#include "quorvane/remote_link/session_link.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "files/sftp_client.hpp"
#include "files/sftp_read_ahead.hpp"
#include "files/link_transfers.hpp"
#include "files/local_files.hpp"
#include "files/held_steps.hpp"
#include "files/transfer_digests.hpp"
#include "files/transfer_events.hpp"
#include "files/transfer_flow.hpp"
#include "files/remote_file_identity.hpp"
#include "session/room_access.hpp"

namespace quorvane::remote_link {

namespace {

// A remote file as the texts name it (path: absolute, as the server
// resolved its folder) and as the SFTP client reaches it (at: its name in
// the client's held folder, else the path).
struct RemoteName {
    std::string path, at;
};

// The server's refusal to put the verified copy in the target's place: what
// stays where, and what to do.
SSHError refused_publish_error(const std::string& part, const std::string& target, const std::string& why,
                               bool target_removed) {
    return SSHError("TRANSFER_FAILED",
                    "Upload failed: the copy was verified, but the server refused to put it in place of " + target +
                        " (" + why + "); the partial file " + part + " was kept" +
                        (target_removed ? " and the old " + target + " is already removed." : ".") +
                        " Make the name free for this user (or give another), then run the upload again with "
                        "--resume: it checks the kept copy and puts it in place without copying it again.");
}

// Renames the partial file over the target from a shell that holds the
// target's folder as the server resolved it at the start (held_steps): SFTP
// renames by path, and another account that may write in a folder on the
// way could point it at a folder of the user's for the rename. False where
// the folder is not an absolute path (it was never resolved) or the
// server's rename failed: then SFTP renames.
bool held_rename(const TransferEnds& ends, SessionLink& link, std::unique_ptr<SftpClient>& sftp,
                 const std::string& part, const std::string& target, const std::function<void()>& before_close) {
    const std::string folder = remote_folder(target);
    if (folder.empty() || folder[0] != '/') return false;
    const HeldStep step{
        .kind = HeldStep::Kind::rename, .folder = folder, .name = remote_name(target), .from = remote_name(part)};
    HeldBatch batch;
    try {
        batch = next_held_batch({step}, 0);
    } catch (const InvalidArgument&) {
        return false;  // a name no command line carries
    }
    const std::string output = command_beside_sftp(link, sftp, batch.command, HELD_STEPS_TIMEOUT, true, before_close);
    switch (read_held_batch(output, 1).front()) {
        case HeldOutcome::done: return true;
        case HeldOutcome::folder_changed:
            throw SSHError("TRANSFER_FAILED", "Upload failed: the remote folder " + folder +
                                                  " is not the folder it was when the upload began (it is gone, or "
                                                  "a link or another folder took its place); nothing was renamed.");
        case HeldOutcome::gone:
        case HeldOutcome::wrong_kind: throw replaced_part_error(ends, part);
        // The server's own rename failed (a sticky folder, a mv without -T):
        // SFTP's says what the server allows.
        case HeldOutcome::refused: return false;
        case HeldOutcome::unknown: break;
    }
    throw SSHError("TRANSFER_FAILED", "Upload failed: the server's command that puts the copy in place of " + target +
                                          " gave no answer that could be read: whether " + part +
                                          " was renamed is not known.");
}

// Fails the upload where the folder a client is held in no longer stands
// at its path (held: the path it had when the client entered it).
void check_held_folder(SftpClient& sftp, const std::string& held, bool renamed) {
    const std::string now = held_folder_now(sftp);
    if (now == held) return;
    throw SSHError("TRANSFER_FAILED",
                   "Upload failed: the remote folder " + held +
                       " is not the folder it was when the upload began (it is gone, or a link or another folder "
                       "took its place); " +
                       (!renamed ? std::string("nothing was renamed.")
                        : now.empty()
                            ? std::string("the copy was put in place in the folder that stood there, which is gone now.")
                            : "the copy was put in place in the folder that stood there, which is now " + now + "."));
}

// Puts the verified partial file in the target's place, only while its name
// still denotes the file this upload wrote, marked and checked (written:
// the open file as the mark left it), and makes sure it landed there. A
// refusal of the server fails the upload with what stays where and what to
// do; a link that fails underneath fails it as any step.
void publish_part(const TransferEnds& ends, SessionLink& link, std::unique_ptr<SftpClient>& sftp,
                  const RemoteName& part, const RemoteName& target, const SftpClient::Attributes& written,
                  const std::function<void()>& before_close) {
    const auto named = sftp->lstat_if_exists(part.at);
    if (!named || !same_remote_file(written, *named)) throw replaced_part_error(ends, part.path);
    // A client held in the folder renames within it by names; only a folder
    // moved away from its path meanwhile is said, before and after.
    const std::string held = sftp->held_folder();
    if (!held.empty()) check_held_folder(*sftp, held, false);
    if (!held.empty() || !held_rename(ends, link, sftp, part.path, target.path, before_close)) {
        bool target_removed = false;
        try {
            sftp->rename_over(part.at, target.at, &target_removed);
        } catch (const SftpError& e) {
            if (!e.status()) throw;
            link.log.warning("Failed to rename .part file: %s", e.what());
            throw refused_publish_error(part.path, target.path, e.what(), target_removed);
        }
    }
    if (!held.empty()) check_held_folder(*sftp, held, true);
    // A file swapped in between the look above and the rename went in our
    // copy's place. Then the outcome is no verified copy.
    const auto landed = sftp->lstat_if_exists(target.at);
    if (!landed || !same_remote_file(written, *landed)) throw replaced_at_publish_error(ends, part.path);
}

// Opens the partial file; a folder that is not there is said as such, where
// the server's own answer would only say "No such file".
std::string open_part(SftpClient& sftp, const RemoteName& part, const RemoteName& target, std::uint32_t flags,
                      std::uint32_t permissions) {
    try {
        return sftp.open(part.at, flags, permissions);
    } catch (const SftpError& e) {
        if (!e.no_such_file() || sftp.size_if_exists(remote_folder(target.at))) throw;
        throw SSHError("TRANSFER_FAILED", "Upload failed: the remote folder " + remote_folder(target.path) +
                                              " does not exist, so " + target.path + " cannot be written.");
    }
}

// The server's "is this file ours" rule, for a partial file to continue and
// a target a resume may only check: a regular file (seen without following
// a link) of the login user. Anything else may have been put there to make
// the upload write through it. It differs from the local rule
// (local_file_is_ours) because SFTP tells neither who the login user is nor
// a link count: the owner is compared with a probe file's, and the link
// count is asked of a listing once the file is open (continue_part).
bool remote_file_is_ours(SftpClient& sftp, const SftpClient::Attributes& seen, const std::string& target) {
    if (!seen.is(SFTP_TYPE_REGULAR) || !seen.uid) return false;
    return remote_login_uid(sftp, target) == seen.uid;
}

// Names of the partial file's folder read at most to find its link count.
constexpr std::size_t MOST_NAMES_FOR_LINKS = 100000;

// The partial file the look found (seen), open for appending, or none. The
// open follows whatever stands at the name by then, so the open file must
// still be the one seen (a link or another file put there meanwhile is
// closed untouched), and where the server tells a link count, it must have
// no other name: appending would change that other file too.
std::optional<std::string> continue_part(SftpClient& sftp, const RemoteName& part,
                                         const SftpClient::Attributes& seen, Logger& log) {
    std::string handle;
    try {
        handle = sftp.open(part.at, SFTP_WRITE | SFTP_APPEND);
    } catch (const SftpError& e) {
        if (!e.status()) throw;
        log.info("The partial file %s could not be opened again: starting over", part.path);
        return std::nullopt;
    }
    const char* why = nullptr;
    if (!same_remote_file(seen, sftp.fstat(handle))) {
        why = "changed between its look and its open";
    } else if (const auto links =
                   sftp.listed_links(remote_folder(part.at), remote_name(part.at), seen, MOST_NAMES_FOR_LINKS);
               links && *links > 1) {
        why = "has other names (hard links)";
    }
    if (!why) return handle;
    sftp.close(handle);
    log.info("The partial file %s %s: starting over", part.path, why);
    return std::nullopt;
}

// A new partial file: whatever stands at its name (an earlier copy, a link
// planted there, another user's file) is removed first, and the new one is
// created exclusively, so that nothing put there meanwhile is written through.
std::string fresh_part(SftpClient& sftp, const RemoteName& part, const RemoteName& target,
                       std::uint32_t permissions) {
    if (sftp.lstat_if_exists(part.at)) {
        try {
            sftp.remove(part.at);
        } catch (const SftpError& e) {
            if (!e.status()) throw;
            if (!e.no_such_file())
                throw SSHError("TRANSFER_FAILED", "Upload failed: the partial file " + part.path +
                                                      " is in the way and cannot be removed (" + e.what() + ").");
        }
    }
    try {
        return open_part(sftp, part, target, SFTP_WRITE | SFTP_CREAT | SFTP_EXCL, permissions);
    } catch (const SftpError& e) {
        if (e.status() != SFTP_STATUS_FAILURE || !sftp.lstat_if_exists(part.at)) throw;
        throw SSHError("TRANSFER_FAILED", "Upload failed: the partial file " + part.path +
                                              " was put back while the upload started; nothing was written to it.");
    }
}

// The longest name nearly every file system takes, in bytes (NAME_MAX).
constexpr std::size_t COMMON_NAME_LIMIT = 255;

// The partial file is named as the target with ".part" added: a target's
// name near the file system's limit passes it, and the server then answers
// only "Bad message". Said before anything is written, with what to do.
void refuse_overlong_part_name(SftpClient& sftp, const std::string& named, const std::string& target,
                               const std::string& part) {
    const std::size_t part_name = remote_name(part).size();
    // Only such a name costs the question.
    if (part_name <= COMMON_NAME_LIMIT) return;
    std::uint64_t limit = COMMON_NAME_LIMIT;
    try {
        if (const auto told = sftp.name_limit(remote_folder(target))) limit = *told;
    } catch (const SftpError& e) {
        if (!e.status()) throw;  // the link failed: as any step
    }
    if (part_name <= limit) return;
    const std::size_t suffix = part_name - remote_name(target).size();
    throw SSHError("TRANSFER_FAILED",
                   "Upload failed: the name of " + named + " is too long for the server: an upload first writes " +
                       "the file as its name with \".part\" added (" + std::to_string(part_name) +
                       " bytes), and the server takes at most " + std::to_string(limit) +
                       " bytes in a name. Give a name of at most " +
                       std::to_string(limit > suffix ? limit - suffix : 0) + " bytes; nothing was written.");
}

// A modification time no file written in the normal way carries: the mark
// that tells the upload's partial file from a same-size file written in the
// same second (SFTP gives times in whole seconds).
std::uint32_t random_mark() {
    std::uint32_t mark = 0;
    while (mark == 0) random_bytes(&mark, sizeof mark);
    return mark & 0x7fffffffu;
}

// The upload's ends: a local source, a partial file and a target on the
// server, the two named by the target's folder as the server resolves it.
class UploadEnds final : public TransferEnds {
public:
    UploadEnds(std::shared_ptr<SessionLink> link, std::string local_path, std::string remote_path,
               std::function<bool()> abandoned)
        : TransferEnds(std::move(link), std::move(abandoned)),
          local_path_(std::move(local_path)),
          remote_path_(std::move(remote_path)),
          target_{remote_path_, remote_path_},
          part_{target_.path + ".part", target_.at + ".part"} {}

    Direction direction() const override { return Direction::upload; }
    const std::string& source_path() const override { return local_path_; }
    const std::string& target_path() const override { return remote_path_; }
    const std::string& part_path() const override { return part_.path; }
    void check_ends() override {
        if (auto why = unsendable_file(local_path_, &source_)) throw SSHError("TRANSFER_FAILED", *why);
        source_ = settled_local_look(local_path_, source_);
    }
    std::uint64_t source_size() override { return static_cast<std::uint64_t>(source_.st_size); }
    // The target's folder held where the server allows it: the partial file
    // is then made, written, renamed and removed by names in the folder
    // entered, never through a path that another account may point
    // elsewhere meanwhile.
    std::unique_ptr<SftpClient> open_sftp(const std::shared_ptr<Transport>& transport) override {
        const std::string name = remote_name(trimmed_path());
        if (!name.empty() && name != "." && name != "..")
            if (auto held = SftpClient::held_in(transport, remote_folder(trimmed_path()), abandoned_)) return held;
        return TransferEnds::open_sftp(transport);
    }
    void check_target() override {
        // Resolved once: a linked folder flipped during the run cannot send
        // the check or the rename to another folder.
        if (const std::string& folder = sftp_->held_folder(); !folder.empty()) {
            const std::string name = remote_name(trimmed_path());
            target_ = {(folder == "/" ? std::string() : folder) + "/" + name, name};
        } else {
            const std::string key = remote_claim_key(*sftp_, remote_path_, false);
            target_ = {key, key};
        }
        part_ = {target_.path + ".part", target_.at + ".part"};
        refuse_overlong_part_name(*sftp_, remote_path_, target_.at, part_.at);
        if (const auto there = sftp_->stat_if_exists(target_.at); there && there->is(SFTP_TYPE_DIRECTORY))
            throw SSHError("TRANSFER_FAILED",
                           failed(remote_path_ + " is a folder on the server, and a file cannot take its place; "
                                                 "name the file inside it instead, such as " +
                                  remote_path_ + (remote_path_.ends_with('/') ? "" : "/") + remote_name(local_path_) +
                                  "."));
    }
    ClaimPlace claim_place() override { return {RoomAccess::claim_server(*link_)}; }
    std::string claim_key() override { return target_.path; }

    PartLook look_at_part() override {
        seen_ = sftp_->lstat_if_exists(part_.at);
        if (!seen_) return {};
        if (!remote_file_is_ours(*sftp_, *seen_, target_.at)) return {PartLook::Kind::not_ours};
        return {PartLook::Kind::ours, seen_->size.value_or(0)};
    }
    bool reopen_part() override {
        auto handle = continue_part(*sftp_, part_, *seen_, link_->log);
        if (!handle) return false;
        handle_ = std::move(*handle);
        return true;
    }
    std::optional<std::uint64_t> own_target_size() override {
        const auto target = sftp_->lstat_if_exists(target_.at);
        if (!target || !remote_file_is_ours(*sftp_, *target, target_.at)) return std::nullopt;
        return target->size.value_or(0);
    }
    std::string source_digest(bool) override {
        copied_ = digest::sha256_file(local_path_);
        return copied_;
    }
    std::string part_digest(std::uint64_t size) override {
        // The check below reads the file by name: the open one is marked and
        // let go (a server that allows one session at a time closes the client).
        mark(false);
        const ServerDigest server =
            remote_digest_beside_sftp(*link_, sftp_, part_.path, size, true, [&] { close_part(); });
        // Another file at its name by then, or one written while it was hashed, is no match.
        if (!is_written_part(server)) return "";
        return server.digest;
    }
    std::string target_digest() override {
        const ServerDigest server = remote_digest_beside_sftp(*link_, sftp_, target_.path, source_size(), true);
        if (server.digest.empty()) check_folder_held_still();
        std::string digest = given_digest(server.digest, target_.path);
        // A target written while it was hashed matches no one version.
        if (server.looked() && !server.held_still()) return "";
        return digest;
    }

    Generator<SessionEvent> copy(std::uint64_t offset) override {
        // The source's first bytes, which the server kept, are hashed beside the copy of the rest.
        BackgroundSha256::Prefix kept;
        if (offset > 0)
            kept = [path = local_path_, offset](Sha256& digest, const std::function<bool()>& stopping) {
                hash_prefix(path, offset, digest, stopping);
            };
        digest_.emplace(prefix_digest_, std::move(kept));
        LocalFile in(local_path_, LocalFile::Mode::read);
        if (offset > 0) in.seek(offset);
        // The local permission bits, as a copy by hand would keep them.
        const auto permissions = static_cast<std::uint32_t>(source_.st_mode & 0777);
        if (offset == 0) {
            close_part();  // one opened for a check that did not match
            handle_ = fresh_part(*sftp_, part_, target_, permissions);
        }
        ProgressPace pace;
        try {
            SftpWriteBehind writes(*sftp_, handle_, part_.path, offset);
            for (;;) {
                std::string piece = in.read(SFTP_CHUNK);
                if (piece.empty()) break;
                writes.write(piece);
                digest_->update(std::move(piece));
                stop_if_abandoned();
                if (pace.due()) co_yield transfer_progress_event(texts().name, writes.offset(), source_size());
            }
            writes.finish();
        } catch (const SftpError& e) {
            // The server names a full disk or quota no better than "Failure".
            if (e.status() != SFTP_STATUS_FAILURE) throw;
            std::optional<std::uint64_t> free;
            try {
                free = sftp_->free_bytes(remote_folder(target_.at));
            } catch (const SftpError& asked) {
                if (!asked.status()) throw;
            }
            throw full_disk_error(*this, part_.path, remote_folder(target_.path), true, free, source_size() - offset);
        }
        mark(true);
        in.close();
        // The server reads the partial file while the last pieces are hashed here.
        remote_digest_ahead_.emplace(link_, sftp_->transport(), part_.path, source_size(), held_folder());
    }
    std::string copied_digest() override { return digest_->hex_digest(); }
    bool source_changed() override { return local_source_changed(local_path_, source_); }
    Verdict verify(const std::string& copied) override {
        const auto early = remote_digest_ahead_ ? remote_digest_ahead_->take() : std::nullopt;
        const ServerDigest server =
            early ? *early
                  : remote_digest_beside_sftp(*link_, sftp_, part_.path, source_size(), true, [&] { close_part(); });
        // A digest of another file, or none of a name gone, is said as what it is.
        if (server.digest.empty()) check_folder_held_still();
        const auto named = sftp_->lstat_if_exists(part_.at);
        if (!named || !same_remote_file(*written_, *named) || !is_written_part(server))
            throw replaced_part_error(*this, part_.path);
        const std::string remote_digest = given_digest(server.digest, part_.path);
        copied_ = copied;
        return {copied, copied == remote_digest};
    }
    void publish() override {
        publish_part(*this, *link_, sftp_, part_, target_, *written_, [&] { close_part(); });
        if (part_look_) {
            // SFTP's look at the rename tells no inode: the server's does.
            const auto landed = look_in(command_beside_sftp(*link_, sftp_, look_command(target_.path, held_folder()),
                                                            REMOTE_DIGEST_TIMEOUT, true,
                                                            [&] { close_part(); }));
            if (!landed || !landed->same_file_and_version(*part_look_))
                throw replaced_at_publish_error(*this, part_.path);
        } else if (!marked_) {
            // Nothing told this run's partial file from another of the same
            // size and second: what landed is hashed once more.
            const ServerDigest landed =
                remote_digest_beside_sftp(*link_, sftp_, target_.path, source_size(), true, [&] { close_part(); });
            if (landed.digest != copied_) throw replaced_at_publish_error(*this, part_.path);
        }
        // The mark served its turn: the file gets the time it was written.
        if (!written_at_) return close_part();
        const bool given = give_time_back();
        close_part();
        if (!given) {
            note("The server refused to set the modification time of " + target_.path +
                 ", so it keeps the random time that marked the upload's partial file; set it with touch on the "
                 "server if a tool there compares times.");
        }
    }
    bool drop_part() override {
        if (!written_) return false;
        try {
            const auto named = sftp_->lstat_if_exists(part_.at);
            if (!named || !same_remote_file(*written_, *named)) return false;
            sftp_->remove(part_.at);
            return true;
        } catch (const SftpError& e) {
            if (!e.status()) throw;
            return false;
        }
    }

private:
    // Gives the open partial file the mark and records it as the mark left
    // it; the file stays open (its time is given back through it once
    // published, whatever its mode). A server that refuses to set times
    // leaves it unmarked: then the server's own look at it, taken while it
    // is open here (inode and times to the nanosecond), tells it. The time
    // it gets back once published: its own when just_written, else (a whole
    // file of an earlier run, perhaps marked by it) the time of this check.
    void mark(bool just_written) {
        const SftpClient::Attributes before = sftp_->fstat(handle_);
        try {
            const std::uint32_t mark = random_mark();
            sftp_->set_times_of_handle(handle_, mark, mark);
            marked_ = true;
            written_at_ = just_written ? before.mtime : static_cast<std::uint32_t>(::time(nullptr));
        } catch (const SftpError& e) {
            if (!e.status()) throw;
            link_->log.debug("The partial file %s could not be marked: %s", part_.path, e.what());
            note("The server refuses to set file times, so this upload tells its partial file by the server's own "
                 "look at it (inode and times to the nanosecond) rather than by a mark.");
        }
        written_ = sftp_->fstat(handle_);
        if (!marked_) {
            const std::string look = command_beside_sftp(*link_, sftp_, look_command(part_.path, held_folder()),
                                                         REMOTE_DIGEST_TIMEOUT, true,
                                                         [&] { close_part(); });
            part_look_ = look_in(look);
            if (part_look_ && part_look_->size != written_->size.value_or(0)) part_look_.reset();
        }
    }
    // Closes the partial file when it is open here.
    void close_part() {
        if (!handle_.empty() && sftp_) sftp_->close(std::exchange(handle_, {}));
        handle_.clear();
    }

    // Whether the server hashed the partial file this run wrote, as one
    // version: its looks equal, of the size written, of the mark, and of
    // the look taken while it was open when there is no mark. A server
    // without stat gives no look: then the SFTP checks are all there is.
    bool is_written_part(const ServerDigest& server) const {
        if (!server.looked()) return true;
        if (!server.held_still() || server.before->size != written_->size.value_or(0)) return false;
        if (marked_ && written_->mtime && server.before->mtime != *written_->mtime) return false;
        return !part_look_ || *part_look_ == *server.before;
    }

    // Gives the published file the time it was written: through the file
    // still open here, else by its name, else through a new handle (a server
    // may refuse the one and allow the other).
    bool give_time_back() {
        if (!handle_.empty()) {
            try {
                sftp_->set_times_of_handle(handle_, *written_at_, *written_at_);
                return true;
            } catch (const SftpError& e) {
                if (!e.status()) throw;
                link_->log.debug("Could not set the time of %s through its open file: %s", target_.path, e.what());
            }
        }
        try {
            sftp_->set_times(target_.at, *written_at_, *written_at_);
            return true;
        } catch (const SftpError& e) {
            if (!e.status()) throw;
            link_->log.debug("Could not set the time of %s by its name: %s", target_.path, e.what());
        }
        std::string handle;
        try {
            handle = sftp_->open(target_.at, SFTP_WRITE);
        } catch (const SftpError& e) {
            if (!e.status()) throw;
            link_->log.warning("Could not give %s its modification time back: %s", target_.path, e.what());
            return false;
        }
        bool set = false;
        try {
            // Still the file published (a regular file of the size sent).
            const auto open = sftp_->fstat(handle);
            if (same_remote_file(*written_, open)) {
                sftp_->set_times_of_handle(handle, *written_at_, *written_at_);
                set = true;
            }
        } catch (const SftpError& e) {
            if (!e.status()) throw;
            link_->log.warning("Could not give %s its modification time back: %s", target_.path, e.what());
        }
        sftp_->close(handle);
        return set;
    }

    std::string local_path_, remote_path_;
    // The folder the SFTP client is held in, or none.
    std::string held_folder() const { return sftp_ ? sftp_->held_folder() : std::string(); }
    // A command in a held folder says nothing where the folder no longer
    // stands at its path: that is what fails the upload then.
    void check_folder_held_still() {
        if (const std::string held = held_folder(); !held.empty()) check_held_folder(*sftp_, held, false);
    }

    // The target's path with its trailing slashes taken off, as its claim key is made.
    std::string trimmed_path() const {
        std::string trimmed = remote_path_;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        return trimmed;
    }

    RemoteName target_, part_;  // by the target's folder as the server resolves it
    struct stat source_ {};
    std::optional<SftpClient::Attributes> seen_;     // the partial file as the resume's look found it
    std::string handle_;                              // the partial file while it is open
    std::optional<SftpClient::Attributes> written_;  // the partial file as this run marked it
    std::optional<std::uint32_t> written_at_;        // its modification time before the mark
    bool marked_ = false;
    std::optional<ServerLook> part_look_;  // the server's look at it while open here, where unmarked
    std::string copied_;                   // the digest of the bytes sent (or of the source, where a resume checks)
    Sha256 prefix_digest_;                     // fed first, then by digest_ on its own thread
    std::optional<BackgroundSha256> digest_;
    std::optional<RemoteDigestAhead> remote_digest_ahead_;
};

}  // namespace
Generator<SessionEvent> run_upload(std::shared_ptr<SessionLink> link, std::string local_path, std::string remote_path,
                                   bool resume, std::function<bool()> abandoned) {
    return run_transfer(std::make_unique<UploadEnds>(std::move(link), std::move(local_path), std::move(remote_path),
                                                     std::move(abandoned)),
                        resume);
}

}  // namespace quorvane::remote_link
