#pragma once

// The steps a download and an upload share, written once: claim the target,
// find where a resume starts, copy into the partial file, verify it, then
// publish it or drop a resumed one that does not match, with one wrapping of
// failures. Each direction says only how its two ends differ (TransferEnds).
//
// The partial file of one target, as the flow sees it:
//
//   state                        reached by                       next
//   absent                       no earlier copy, or published    copy creates it afresh (exclusively)
//   ours, 0 < size < total       a copy cut short                 resume: continued through an open that shows
//                                                                 the file looked at; else created afresh
//   ours, size == total          a copy whose check never         resume: checked again, published on a match
//                                answered
//   not ours (a link, another    planted, or left by another      replaced, never written through
//   user's file, other names)    user
//   verified                     copy and digests match           published only while its name still
//                                                                 denotes the file written
//   resumed, not matching        kept bytes not the source's      removed; the next run starts from zero

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quorvane/base/generator.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/remote_link/target_claims.hpp"
#include "session_support.hpp"
#include "sftp_client.hpp"

namespace quorvane::remote_link {

class RemoteLink;
class Transport;

// One direction's ends. The flow calls them in the order declared here; the
// SFTP client and the claim live here, the client released first.
class TransferEnds {
public:
    TransferEnds(std::shared_ptr<RemoteLink> link, std::function<bool()> abandoned)
        : link_(std::move(link)), abandoned_(std::move(abandoned)) {}
    virtual ~TransferEnds() = default;
    TransferEnds(const TransferEnds&) = delete;
    TransferEnds& operator=(const TransferEnds&) = delete;

    virtual const char* direction() const = 0;  // "upload" or "download"
    // "Upload" or "Download": what the claim's and the failures' texts start with.
    virtual const char* what() const = 0;
    // Before anything is opened: throws SSHError when the copy cannot start.
    virtual void check_ends() {}
    // Once the SFTP client is open: the source's size in bytes.
    virtual std::uint64_t source_size() = 0;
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
    // producing progress events.
    virtual Generator<SessionEvent> copy(std::uint64_t offset) = 0;
    // After the copy: the checksum to report and whether the partial file
    // holds exactly the source (both digests equal, the whole copy landed).
    struct Verdict {
        std::string checksum;  // the source's, as the transfer reports it
        bool verified = false;
    };
    virtual Verdict verify() = 0;
    // Puts the partial file in the target's place, or throws TRANSFER_FAILED saying what stays.
    virtual void publish() = 0;
    // Removes a resumed partial file that does not match, when it is still
    // the one written; true when removed.
    virtual bool drop_part() = 0;
    // Whether the source was seen to change during this run.
    virtual bool source_changed() = 0;
    virtual Json complete(const std::string& checksum, bool verified) = 0;

protected:
    std::shared_ptr<RemoteLink> link_;
    std::function<bool()> abandoned_;
    std::optional<TargetClaim> claim_;    // released last, after the client has answered every write
    std::unique_ptr<SftpClient> sftp_;  // closed however the sequence ends

    friend class RemoteLink;  // RemoteLink::_run_transfer, the flow
};

}  // namespace quorvane::remote_link
