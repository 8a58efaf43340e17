// The flow of a download and an upload (see transfer_flow.hpp).

#include "files/transfer_flow.hpp"

#include <cctype>
#include <cstdio>
#include <algorithm>
#include <exception>

#include "quorvane/remote_link/session_link.hpp"
#include "quorvane/remote_link/target_claims.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "session/session_events.hpp"
#include "files/transfer_events.hpp"
#include "session/room_access.hpp"

namespace quorvane::remote_link {

const DirectionTexts& texts_of(Direction direction) {
    static const DirectionTexts upload{"upload", "Upload", "local", "Remote", "local_path", "remote_path"};
    static const DirectionTexts download{"download", "Download", "remote", "Local", "remote_path", "local_path"};
    return direction == Direction::upload ? upload : download;
}

namespace {

std::string size_text(std::uint64_t bytes) {
    constexpr double MIB = 1024.0 * 1024.0;
    if (bytes < 1024 * 1024) return std::to_string(bytes) + " bytes";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / MIB);
    return text;
}

// The source moved under the copy: the bytes read are no one version of it.
SSHError source_changed_error(const TransferEnds& ends, bool part_removed) {
    return SSHError("TRANSFER_FAILED",
                    ends.failed(ends.source_path() +
                        " changed as it was read, so the copy holds no one version of it; nothing was put in place "
                        "of " + ends.target_path() +
                        (part_removed ? ", and the partial file " + ends.part_path() + " was removed" : "") +
                        ". Run it again once the file is no longer being written."));
}

// A fresh copy that does not match a source seen to hold still: what stays and what to do.
Json unexplained_mismatch_warning(const TransferEnds& ends) {
    return Json{{"type", "warning"},
                {"message", "The copy of " + ends.source_path() +
                                " does not match the server's checksum, and the source was not seen to change "
                                "while it was read: the partial file " +
                                ends.part_path() + " was kept and nothing was put in place of " +
                                ends.target_path() +
                                ". Run the transfer again to copy the file afresh; if it fails again, the file is "
                                "being changed in a way its times do not show, or a disk returns other bytes than "
                                "it was given."}};
}

// Fails the transfer when the source changed, its own partial file removed
// first: the bytes it holds are of no one version either.
void hold_source_still(TransferEnds& ends) {
    if (!ends.source_changed()) return;
    throw source_changed_error(ends, ends.drop_part());
}

// Where a transfer asked to resume starts.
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

// Where a transfer asked to resume starts: a partial file of ours goes on
// where it ends; one already whole is only checked; a target already there
// that matches is only reported; anything else is copied afresh: a partial
// file that is not ours, that changed between its look and its open, or
// that does not match, and a target that does not match.
ResumePoint resume_point(TransferEnds& ends, Logger& log, std::uint64_t total) {
    const DirectionTexts& texts = ends.texts();
    const TransferEnds::PartLook part = ends.look_at_part();
    if (part.kind == TransferEnds::PartLook::Kind::not_ours) {
        log.info("The partial file is not a regular file of this user with one name: starting over");
        return {};
    }
    if (part.kind == TransferEnds::PartLook::Kind::ours) {
        if (part.size == 0 || part.size > total || !ends.reopen_part()) return {};
        if (part.size < total) {
            log.info("Resuming %s at byte %d / %d", texts.name, part.size, total);
            return ResumePoint{.offset = part.size};
        }
        // Copied whole before, and its check never answered (a time-out, a
        // lost link): check it again rather than copy it again. Only a
        // mismatch starts over from byte 0.
        log.info("Partial file already complete (%d bytes): verifying it", part.size);
        const std::string part_digest = ends.part_digest(part.size);
        std::string source_digest = ends.source_digest(true);
        hold_source_still(ends);
        if (part_digest == source_digest)
            return ResumePoint{.kind = ResumePoint::Kind::part_complete, .checksum = std::move(source_digest)};
        log.info("Partial file does not match the %s file: copying it again", texts.source_side);
        return {};
    }
    if (const auto existing = ends.own_target_size(); existing && *existing >= total) {
        log.info("%s file already complete (%d bytes)", texts.target_side, *existing);
        const std::string target_digest = ends.target_digest();
        std::string source_digest = ends.source_digest(false);
        hold_source_still(ends);
        if (target_digest == source_digest)
            return ResumePoint{.kind = ResumePoint::Kind::target_complete, .checksum = std::move(source_digest)};
        // An older or other file of that name: a resume must still get the source across.
        log.info("%s file is not the %s file: copying it afresh", texts.target_side, texts.source_side);
    }
    return {};
}

}  // namespace

SSHError replaced_part_error(const TransferEnds& ends, const std::string& part) {
    return SSHError("TRANSFER_FAILED",
                    ends.failed("another transfer replaced the partial file " + part +
                                " while this one ran, so it is not the file this " + ends.texts().name +
                                " wrote and checked; nothing was put in place of " + ends.target_path() +
                                ". Run it again once the other transfer has ended."));
}

SSHError replaced_at_publish_error(const TransferEnds& ends, const std::string& part) {
    return SSHError("TRANSFER_FAILED",
                    ends.failed("another transfer replaced the partial file " + part +
                                " while it was put in place, so what now stands at " + ends.target_path() +
                                " is not the copy this " + ends.texts().name +
                                " checked. Run it again once the other transfer has ended."));
}

SSHError full_disk_error(const TransferEnds& ends, const std::string& part, const std::string& folder, bool remote,
                         std::optional<std::uint64_t> free, std::uint64_t needed, std::optional<bool> over_quota) {
    const std::string disk = remote ? "the server's disk" : "the local disk";
    const std::string user = remote ? "the login user" : "this user";
    const std::string quota = "a disk quota of " + user + " holding " + folder;
    std::string why;
    if (!free)
        why = disk + " holding " + folder + " or " + user + "'s disk quota there is full (" +
              (remote ? "the server gives" : "it gives") + " no way to ask for its free space)";
    else if (over_quota ? !*over_quota : *free < needed)
        why = disk + " holding " + folder + " is full (" + size_text(*free) + " free, " + size_text(needed) +
              " still to write)";
    else
        why = quota + " is " + (over_quota ? "full" : "likely full") + " (the disk itself has " + size_text(*free) +
              " free)";
    return SSHError("TRANSFER_FAILED",
                    ends.failed(why + "; the partial file " + part + " is kept for --resume once there is room."));
}

namespace {

// A link that stopped answering before a transfer's first byte: what was
// seen (a sentence), that nothing moved, and the next step.
std::string link_stopped_text(std::string seen) {
    if (!seen.empty()) seen[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(seen[0])));
    return seen + "; nothing was transferred. Run the transfer again once the link answers (quorvadm status shows "
                  "it connected).";
}

// A link being reconnected gets one more attempt, not all of them: the
// "reconnected" event when it was revived; TRANSFER_FAILED when it is still
// being reconnected after that attempt.
std::optional<Json> revive_for_transfer(const TransferEnds& ends, SessionLink& link,
                                        const std::function<bool()>& abandoned) {
    const SessionLink::Revival revival = link.revive({.one_attempt = true, .abandoned = abandoned});
    if (revival.kind == SessionLink::Revival::Kind::pending)
        throw SSHError("TRANSFER_FAILED", ends.failed(link_stopped_text(link.reconnecting_text(revival.state))));
    if (revival.result) return reconnected_event(*revival.result);
    return std::nullopt;
}

// A resume with nothing left to copy: a whole partial file of ours that
// matches is put in place, a target that matches only reported.
Generator<SessionEvent> finish_without_copy(TransferEnds& ends, const ResumePoint& start, std::uint64_t total) {
    if (start.kind == ResumePoint::Kind::part_complete) {
        co_yield final_progress_event(ends.texts().name, total);
        ends.publish();
    }
    for (Json& warning : ends.unsaid_warnings()) co_yield std::move(warning);
    co_yield ends.complete_event(start.checksum, true);
}

// After the copy's last byte: its digests compared, the partial file put in
// place on a match, and the last events.
Generator<SessionEvent> verify_copy(TransferEnds& ends, const ResumePoint& start, std::uint64_t total) {
    co_yield final_progress_event(ends.texts().name, total);
    for (Json& warning : ends.unsaid_warnings()) co_yield std::move(warning);

    // "Verified" only of the source as it was: one that moved under the
    // copy fails it, whatever the digests say.
    const std::string copied = ends.copied_digest();
    hold_source_still(ends);
    const TransferEnds::Verdict verdict = ends.verify(copied);
    if (verdict.verified) {
        ends.publish();
    } else {
        // A mismatch names the side known to have changed.
        hold_source_still(ends);
        // A resumed copy that does not match cannot be continued: its
        // kept bytes are not the source's.
        if (start.offset > 0 && ends.drop_part()) co_yield resumed_mismatch_warning();
        else if (start.offset == 0) co_yield unexplained_mismatch_warning(ends);
    }
    for (Json& warning : ends.unsaid_warnings()) co_yield std::move(warning);
    co_yield ends.complete_event(verdict.checksum, verdict.verified);
}

// Fails the transfer for e, the exception being handled: silent or gone
// before the first byte, the link is named, not the files.
[[noreturn]] void fail_transfer(const TransferEnds& ends, SessionLink& link,
                                const std::shared_ptr<Transport>& transport, bool copying,
                                const std::function<bool()>& abandoned, const std::exception& e) {
    if (abandoned && abandoned()) throw CommandAbandoned(TRANSFER_CALLER_GONE);
    const auto* link_failure = dynamic_cast<const SftpError*>(&e);
    const SessionLink::RevivalState revival = link.revival_state();
    if (!copying && transport && link_failure && !link_failure->status() &&
        (!transport->is_active() || revival.running || link_failure->unanswered()))
        std::throw_with_nested(SSHError(
            "TRANSFER_FAILED",
            ends.failed(link_stopped_text(revival.running ? link.reconnecting_text(revival)
                                                          : "The link to " + link.link_name() +
                                                                " stopped answering (" + e.what() + ")"))));
    std::throw_with_nested(SSHError("TRANSFER_FAILED", ends.failed(e.what())));
}

}  // namespace

Generator<SessionEvent> run_transfer(std::unique_ptr<TransferEnds> given, bool resume) {
    // A local, not the parameter: the claim and the SFTP client go when the
    // body ends, not when the caller drops the finished sequence.
    const std::unique_ptr<TransferEnds> ends = std::move(given);
    const std::shared_ptr<SessionLink> self = ends->link_;
    const std::function<bool()>& abandoned = ends->abandoned_;
    if (auto reconnected = revive_for_transfer(*ends, *self, abandoned)) co_yield std::move(*reconnected);
    const std::shared_ptr<Transport> transport = RoomAccess::transport_for_transfer(*self);
    ends->check_ends();
    bool copying = false;  // the first byte may have moved
    try {
        if (!transport) throw RuntimeFailure("the session has no connection to the server");
        ends->sftp_ = ends->open_sftp(transport);
        const std::uint64_t total = ends->source_size();
        ends->check_target();
        ends->claim_.emplace(ends->claim_place(), ends->claim_key(), false, ends->texts().title, abandoned);

        const ResumePoint start = resume ? resume_point(*ends, self->log, total) : ResumePoint{};
        if (start.kind != ResumePoint::Kind::copy) {
            for (auto last = finish_without_copy(*ends, start, total); auto event = last.next();)
                co_yield std::move(*event);
            co_return;
        }
        copying = true;
        for (auto progress = ends->copy(start.offset); auto event = progress.next();) co_yield std::move(*event);
        ends->sent_ = total - std::min(total, start.offset);
        for (auto last = verify_copy(*ends, start, total); auto event = last.next();) co_yield std::move(*event);
    } catch (const CommandAbandoned&) {
        throw;
    } catch (const SSHError& e) {
        // A command channel the server would not give for the digest fails
        // this transfer like any other step of it.
        if (e.code() != "EXEC_FAILED") throw;
        std::throw_with_nested(SSHError("TRANSFER_FAILED", ends->failed(e.what())));
    } catch (const std::exception& e) {
        fail_transfer(*ends, *self, transport, copying, abandoned, e);
    }
}

}  // namespace quorvane::remote_link
