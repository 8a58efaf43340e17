#pragma once

// The steps a download and an upload share, written once: claim the target,
// find where a resume starts, copy into the partial file, make sure the
// source held still, verify the copy, then publish it or drop a resumed one
// that does not match, with one wrapping of failures. Each direction says
// only how its two ends differ (TransferEnds).
//
// The partial file ("<target>.part") of an upload, on the server, in the
// target's folder as the server resolves it:
//
//   state                              reached by                      next
//   absent                             no earlier copy, or published   the copy creates it exclusively
//   not ours (a link, a folder,        planted, or left by another     removed and created afresh, never
//     another user's file)             user                            written through; a removal the
//                                                                      server refuses fails ("in the way")
//   put back before the create         another writer, just then       fails; nothing written to it
//   ours, 0 < size < total             a copy cut short                resume: continued through an open that
//                                                                      shows the file looked at and has one
//                                                                      name, else created afresh
//   ours, size 0 or > total            an empty start, a shrunk source created afresh
//   ours, size == total                a check that never answered,    resume: marked, checked again and
//                                      a refused rename                published on a match; else afresh
//   marked                             this run's last byte written:   checked; published only while its
//                                      a random modification time set  name still denotes the marked file,
//                                      on the open file                and found at the target right after
//   unmarked                           the server refuses to set       told by the server's look taken while
//                                      times (said once, as a warning) it is open (inode, times to the
//                                                                      nanosecond); without a look there,
//                                                                      the target is hashed again once renamed
//   hashed while it changed            the server's looks around its   fails ("another transfer replaced")
//                                      checksum differ, or are not of
//                                      the file marked or looked at
//   fresh copy, not matching           a digest that differs of a      kept; a warning says so and what to do;
//                                      source that held still          unverified
//   published                          verified and renamed            gone; the target gets its written time
//                                                                      back (by name, else through a handle;
//                                                                      neither: a warning, in the JSON too)
//   replaced by another writer         a rename or removal onto its    fails ("another transfer replaced");
//                                      name during the run             nothing put in place
//   resumed, not matching              kept bytes not the source's     removed; a warning; unverified
//   source changed                     the source moved under the copy removed; fails ("changed as it was read")
//   a write refused (full disk,        the server's file system        kept for --resume; fails naming the
//     quota)                                                           full disk and its free space
//   rename refused                     a sticky folder, a folder at    kept; fails saying what to do next
//                                      the target
//
// The partial file of a download, here, held open and locked (flock) from
// its open to its rename:
//
//   state                              reached by                      next
//   absent                             no earlier copy, or published   created exclusively, 0600, locked
//   not ours (a link, a FIFO, another  planted                         resume: counts as none (the target
//     user's file, other names)                                        may still be checked); the copy fails
//                                                                      refusing it, never writing through it
//   locked by another process          another daemon's transfer       fails ("a transfer ... in progress")
//   ours, 0 < size < total             a copy cut short                resume: appended through the lock
//   ours, size 0 or > total                                            truncated and written afresh
//   ours, size == total                a check that never answered     resume: hashed through the lock,
//                                                                      published on a match
//   written                            this run's last byte            checked; published only while its name
//                                                                      denotes the held file (device, inode)
//                                                                      and the file is as the last byte left
//                                                                      it (size, times to the nanosecond)
//   written into by another process    its lock is advisory            fails; nothing put in place
//   fresh copy, not matching           as for the upload               as for the upload
//   replaced, resumed not matching,    as for the upload               as for the upload
//     source changed, disk full,
//     rename refused
//
// The target, for a resume that finds no partial file:
//
//   state                              reached by                      next
//   absent, or smaller than the source                                 copied afresh
//   complete, matching                 as large as the source, its     only reported (verified); nothing
//                                      digest the source's             written
//   complete, not matching             an older or other file          copied afresh, replaced once verified
//   not ours                           a link, another user's file     copied afresh, replaced as a new target
//
// "Verified" rests on one version of the source: the server's checksum
// command looks at the file (device, inode, size, both times to the
// nanosecond) right before and right after it hashes, and a download's
// copy reads nothing before the first look; two looks that differ, or that
// differ from SFTP's size and second, fail the transfer as a change. A
// download whose server hashes after the copy (one session at a time, or a
// look in whole seconds or none, which cannot show a rewrite within the
// second) looks once before the copy too, and a mismatch looks once more
// to tell a change after the checksum from a plain mismatch. Hashed after
// the copy, equal digests mean every part was read twice, by the copy and
// then by the checksum, with no change between.
//
// The directions differ where the table says so, and:
// - the upload's identity of its partial file is the mark (SFTP names no
//   inode, and gives times in whole seconds); the download's is the held
//   descriptor;
// - the download sets the landing mode just before its rename; the upload
//   creates the partial file with the local permission bits;
// - the download's server digest runs beside its copy where the server's
//   look is to the nanosecond; the upload's once its last byte is written,
//   beside the last of the local hashing, whatever the look (the server
//   hashes the partial file, whose bytes are the copy's own). A resumed
//   copy hashes its kept bytes beside the copy of the rest.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/base/generator.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/remote_link/target_claims.hpp"
#include "files/sftp_client.hpp"

namespace quorvane::remote_link {

class SessionLink;
class Transport;

enum class Direction { upload, download };

// What the texts and events of one direction say.
struct DirectionTexts {
    const char* name;         // "upload": the events' direction
    const char* title;        // "Upload": what its failures start with
    const char* source_side;  // "local": the side the source lies on
    const char* target_side;  // "Remote": the side the target lies on, as a log line starts
    const char* source_key;   // "local_path": the source's key in "transfer_complete"
    const char* target_key;   // "remote_path": the target's
};
const DirectionTexts& texts_of(Direction direction);

// One direction's ends. The SFTP client and the claim live here, the client
// released first. The flow (run_transfer) calls, in this order:
//   1. check_ends, before anything is opened;
//   2. source_size, once the SFTP client is open: the first look at the source;
//   3. check_target, then claim_key: the target's place, before the claim;
//   4. with resume: look_at_part; for a partial file of ours reopen_part;
//      for a whole one part_digest then source_digest(true); with no
//      partial file own_target_size, then target_digest and source_digest(false);
//   5. copy, then copied_digest (every byte read is hashed by then);
//   6. source_changed, right after the source's last byte is hashed;
//   7. verify;
//   8. publish on a match, else source_changed again and, for a resumed
//      copy, drop_part;
//   9. complete_event.
// drop_part also follows a source_changed that holds, at 4 or 6.
class TransferEnds {
public:
    TransferEnds(std::shared_ptr<SessionLink> link, std::function<bool()> abandoned)
        : link_(std::move(link)), abandoned_(std::move(abandoned)) {}
    virtual ~TransferEnds() = default;
    TransferEnds(const TransferEnds&) = delete;
    TransferEnds& operator=(const TransferEnds&) = delete;

    virtual Direction direction() const = 0;
    const DirectionTexts& texts() const { return texts_of(direction()); }
    // The two ends as the texts name them.
    virtual const std::string& source_path() const = 0;
    virtual const std::string& target_path() const = 0;
    virtual const std::string& part_path() const = 0;

    // Throws SSHError when the copy cannot start.
    virtual void check_ends() {}
    // The SFTP client of the transfer, opened right after check_ends.
    virtual std::unique_ptr<SftpClient> open_sftp(const std::shared_ptr<Transport>& transport) {
        return std::make_unique<SftpClient>(transport, abandoned_);
    }
    // The source's size in bytes, as the look that later ones are held against found it.
    virtual std::uint64_t source_size() = 0;
    // Throws SSHError when the target's place cannot take a file.
    virtual void check_target() {}
    // The claim of the target: where it lies and the key it is claimed under.
    virtual ClaimPlace claim_place() = 0;
    virtual std::string claim_key() = 0;

    // What a look at the partial file found.
    struct PartLook {
        enum class Kind { absent, not_ours, ours };
        Kind kind = Kind::absent;
        std::uint64_t size = 0;
    };
    virtual PartLook look_at_part() = 0;
    // Opens the partial file looked at for continuing (appending or
    // checking); false when what is open now is not that file.
    virtual bool reopen_part() = 0;
    // The target's size when it is a file of ours that a resume may only check.
    virtual std::optional<std::uint64_t> own_target_size() = 0;
    // Digests for a resume's checks, as lower-case hexadecimal text: the
    // source's (what the transfer reports; of_whole_part: to compare with a
    // whole partial file, else with the target), the whole partial file's,
    // and the target's. Where the remote side is compared with a target, a
    // server that gives no digest fails the transfer (given_digest).
    virtual std::string source_digest(bool of_whole_part) = 0;
    virtual std::string part_digest(std::uint64_t size) = 0;
    virtual std::string target_digest() = 0;

    // Copies from offset into the partial file (created afresh at 0),
    // producing progress events. A file system that is full fails it
    // saying so, the partial file kept.
    virtual Generator<SessionEvent> copy(std::uint64_t offset) = 0;
    // The digest of every byte the copy read, once all of them are hashed.
    virtual std::string copied_digest() = 0;
    // Whether the source is no longer as its first look found it.
    virtual bool source_changed() = 0;
    // After the copy: the checksum to report and whether the partial file
    // holds exactly the bytes copied (both digests equal, the whole copy
    // landed). Throws SSHError when the partial file is no longer the one
    // written (replaced_part_error).
    struct Verdict {
        std::string checksum;  // the source's, as the transfer reports it
        bool verified = false;
    };
    virtual Verdict verify(const std::string& copied) = 0;
    // Puts the partial file in the target's place, or throws TRANSFER_FAILED saying what stays.
    virtual void publish() = 0;
    // Removes the partial file when it is still the one this run wrote or
    // checked; true when removed.
    virtual bool drop_part() = 0;
    // The last event: "transfer_complete", the source's path before the
    // target's; bytes_transferred counts what this run moved (a resume's
    // kept bytes not among them); warnings lists what the run noted.
    Json complete_event(const std::string& checksum, bool verified) {
        Json event{{"type", "transfer_complete"},        {"direction", texts().name},
                   {texts().source_key, source_path()}, {texts().target_key, target_path()},
                   {"bytes", source_size()},             {"bytes_transferred", sent_},
                   {"checksum", checksum},               {"verified", verified}};
        if (!notes_.empty()) event["warnings"] = notes_;
        return event;
    }
    // What the run noted and has not said yet, as "warning" events.
    std::vector<Json> unsaid_warnings() {
        std::vector<Json> out;
        for (; notes_said_ < notes_.size(); ++notes_said_)
            out.push_back(Json{{"type", "warning"}, {"message", notes_[notes_said_]}});
        return out;
    }

    // "<Title> failed: <why>" for this direction.
    std::string failed(const std::string& why) const { return std::string(texts().title) + " failed: " + why; }

protected:
    // A text for the user, said once as a warning and listed in the last event.
    void note(std::string text) {
        for (const std::string& said : notes_)
            if (said == text) return;
        notes_.push_back(std::move(text));
    }
    // Ends the transfer with CommandAbandoned once its caller has gone.
    void stop_if_abandoned() const {
        if (abandoned_ && abandoned_()) throw CommandAbandoned(TRANSFER_CALLER_GONE);
    }
    std::shared_ptr<SessionLink> link_;
    std::function<bool()> abandoned_;
    std::optional<TargetClaim> claim_;    // released last, after the client has answered every write
    std::unique_ptr<SftpClient> sftp_;  // closed however the sequence ends
    std::vector<std::string> notes_;
    std::size_t notes_said_ = 0;
    std::uint64_t sent_ = 0;  // bytes this run copied

    friend Generator<SessionEvent> run_transfer(std::unique_ptr<TransferEnds> ends, bool resume);
};

// A download or an upload: the steps both share, over the ends of one direction.
Generator<SessionEvent> run_transfer(std::unique_ptr<TransferEnds> ends, bool resume);

// The failure of a transfer whose partial file another writer replaced
// (removed, renamed onto, or linked over) while it ran.
SSHError replaced_part_error(const TransferEnds& ends, const std::string& part);
// The same found at the target right after the rename: what stands there is not the copy checked.
SSHError replaced_at_publish_error(const TransferEnds& ends, const std::string& part);
// The failure of a write the file system holding folder refused for want of
// room: free is what it reports free (none: it gives no way to ask), needed
// what the copy still had to write, over_quota whether the refusal named a
// quota (none: the server does not say, and free space tells).
SSHError full_disk_error(const TransferEnds& ends, const std::string& part, const std::string& folder, bool remote,
                         std::optional<std::uint64_t> free, std::uint64_t needed,
                         std::optional<bool> over_quota = std::nullopt);

}  // namespace quorvane::remote_link
