// The flow of a download and an upload (see transfer_flow.hpp).

#include "transfer_flow.hpp"

#include <exception>

#include "quorvane/remote_link/remote_link.hpp"
#include "quorvane/remote_link/transport.hpp"

namespace quorvane::remote_link {

namespace {

// Where a transfer asked to resume starts: a partial file of ours goes on
// where it ends; one already whole, or a target already there, is only
// checked; a partial file that is not ours, or that changed between its look
// and its open, is replaced.
ResumePoint resume_point(TransferEnds& ends, Logger& log, std::uint64_t total) {
    const TransferEnds::PartLook part = ends.look_at_part();
    if (part.kind == TransferEnds::PartLook::Kind::not_ours) {
        log.info("The partial file is not a regular file of this user with one name: starting over");
        return {};
    }
    if (part.kind == TransferEnds::PartLook::Kind::ours) {
        if (part.size == 0 || part.size > total || !ends.reopen_part()) return {};
        if (part.size < total) {
            log.info("Resuming %s at byte %d / %d", ends.direction(), part.size, total);
            return ResumePoint{.offset = part.size};
        }
        // Copied whole before, and its check never answered (a time-out, a
        // lost link): check it again rather than copy it again. Only a
        // mismatch starts over from byte 0.
        log.info("Partial file already complete (%d bytes): verifying it", part.size);
        const std::string part_digest = ends.part_digest(part.size);
        std::string source_digest = ends.source_digest(true);
        if (part_digest == source_digest)
            return ResumePoint{.kind = ResumePoint::Kind::part_complete, .checksum = std::move(source_digest)};
        log.info(std::string(ends.direction()) == "upload"
                     ? "Partial file does not match the local file: copying it again"
                     : "Partial file does not match the remote file: copying it again");
        return {};
    }
    if (const auto existing = ends.own_target_size(); existing && *existing >= total) {
        log.info(std::string(ends.direction()) == "upload" ? "Remote file already complete (%d bytes)"
                                                           : "Local file already complete (%d bytes)",
                 *existing);
        const std::string target_digest = ends.target_digest();
        std::string source_digest = ends.source_digest(false);
        const bool verified = target_digest == source_digest;
        return ResumePoint{
            .kind = ResumePoint::Kind::target_complete, .checksum = std::move(source_digest), .verified = verified};
    }
    return {};
}

}  // namespace

Generator<SessionEvent> RemoteLink::_run_transfer(std::unique_ptr<TransferEnds> given, bool resume) {
    // A local, not the parameter: the claim and the SFTP client go when the
    // body ends, not when the caller drops the finished sequence.
    const std::unique_ptr<TransferEnds> ends = std::move(given);
    const std::shared_ptr<RemoteLink> self = ends->link_;
    if (auto info = self->_revive_if_dead()) co_yield reconnected_event(*info);
    const std::shared_ptr<Transport> transport = self->_transport_for_transfer();
    const std::function<bool()>& abandoned = ends->abandoned_;
    const std::string failed = std::string(ends->what()) + " failed: ";
    ends->check_ends();
    try {
        if (!transport) throw RuntimeFailure("the session has no connection to the server");
        ends->sftp_ = std::make_unique<SftpClient>(transport, abandoned);
        const std::uint64_t total = ends->source_size();
        ends->claim_.emplace(ends->claim_place(), ends->claim_key(), false, ends->what(), abandoned);

        const ResumePoint start = resume ? resume_point(*ends, self->log, total) : ResumePoint{};
        if (start.kind == ResumePoint::Kind::part_complete) {
            co_yield final_progress_event(ends->direction(), total);
            ends->publish();
            co_yield ends->complete(start.checksum, true);
            co_return;
        }
        if (start.kind == ResumePoint::Kind::target_complete) {
            co_yield ends->complete(start.checksum, start.verified);
            co_return;
        }

        for (auto progress = ends->copy(start.offset); auto event = progress.next();) co_yield std::move(*event);
        co_yield final_progress_event(ends->direction(), total);

        // Only a match publishes the copy. A resumed copy that does not
        // match cannot be continued: its kept bytes are not the source's.
        const TransferEnds::Verdict verdict = ends->verify();
        if (verdict.verified) {
            ends->publish();
        } else if (start.offset > 0 && ends->drop_part()) {
            co_yield resumed_mismatch_warning(ends->source_changed());
        }
        co_yield ends->complete(verdict.checksum, verdict.verified);
    } catch (const CommandAbandoned&) {
        throw;
    } catch (const SSHError& e) {
        // A command channel the server would not give for the digest fails
        // this transfer like any other step of it.
        if (e.code() != "EXEC_FAILED") throw;
        std::throw_with_nested(SSHError("TRANSFER_FAILED", failed + e.what()));
    } catch (const std::exception& e) {
        if (abandoned && abandoned()) throw CommandAbandoned("The transfer's caller has gone.");
        std::throw_with_nested(SSHError("TRANSFER_FAILED", failed + e.what()));
    }
}

}  // namespace quorvane::remote_link
