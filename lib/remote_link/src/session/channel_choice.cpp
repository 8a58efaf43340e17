// The exec lock; the channel choice: the spare, else a channel of its own,
// else one after a reconnect; the command's requests on it.

#include <algorithm>
#include <cstdio>

#include "quorvane/remote_link/session_link.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "session/session_events.hpp"

namespace quorvane::remote_link {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto EXEC_LOCK_PASS = std::chrono::milliseconds(50);  // between looks at the caller while queued

// A command's request on its channel failed. Where the link died with it,
// the request may have reached the server and the command run.
[[noreturn]] void exec_request_failed(const Transport& transport, const std::string& error) {
    if (!transport.is_active()) throw command_link_died();
    throw SSHError("EXEC_FAILED", "Failed to execute command: " + error);
}

}  // namespace

Generator<SessionEvent> SessionLink::acquire_channel(ChannelClaim& claim) {
    std::shared_ptr<Transport>& transport = claim.transport;
    bool spare_tried = false;
    auto spare_limit = Clock::now() + std::chrono::seconds(std::max(transport->call_timeout_seconds(), 1L));
    if (claim.deadline) spare_limit = std::min(spare_limit, *claim.deadline);
    // Where the server has room beside a command, the next spare opens
    // while this command runs; where it has none, after it as before.
    const auto room = [&] { return !transport->refusal_seen() && !transport->early_spare_refused(); };
    // A command that comes while its spare is still opening comes back to
    // back with the last: one more spare is asked for at once, so that the
    // command after it finds one ready.
    if (room() && !transport->has_spare() && transport->spare_on_its_way()) {
        transport->note_brisk();
        want_spare(Transport::MOST_SPARES, true);
    }
    if (std::shared_ptr<SshChannel> spare = transport->take_spare_when_ready(spare_limit)) {
        if (room()) {
            // A second spare ready beside this one: the pace has slackened,
            // and where commands came back to back before, two wait for the
            // next run of them (its first two commands find theirs ready,
            // and the spare asked for by the first is open for the third).
            const int target = !transport->brisk() ? 1
                               : transport->has_spare() ? Transport::BETWEEN_RUNS_SPARES
                                                        : Transport::MOST_SPARES;
            want_spare(target, true);
        }
        // A spare that turns out dead (closed by the server just now, its
        // link lost before the request went) is not this command's failure:
        // it opens its own below. Once the request has gone out, a missing
        // reply is: sending it again could run the command twice.
        try {
            spare->request_exec(claim.command, claim.deadline);
            claim.channel = std::move(spare);
            co_return;
        } catch (const RequestRefused& e) {
            log.debug("Spare channel unusable (%s); opening a channel of its own.", std::string(e.what()));
        } catch (const LibsshError& e) {
            spare->close();
            exec_request_failed(*transport, e.what());
        }
        spare_tried = true;
    }
    // Its own channel, asked twice: a server that merely refuses one more
    // channel (MaxSessions) keeps its connection and whatever else runs on
    // it; only a dead transport is replaced before the next attempt.
    std::shared_ptr<SshChannel> channel;
    for (int attempt = 1; !channel; ++attempt) {
        if (attempt > 1 || spare_tried) {
            if (claim.late()) throw command_timed_out(*claim.timeout);
            if (!transport->is_active()) {
                if (auto info = revive_if_dead(claim.deadline, {}, claim.await_reconnect))
                    co_yield reconnected_event(*info);
                std::lock_guard lock(_lock);
                transport = current_transport();
                if (!transport) throw RuntimeFailure("No SSH transport to run the command on.");
                if (claim.late()) throw command_timed_out(*claim.timeout);
            }
        }
        try {
            channel = transport->open_session_channel(Transport::CHANNEL_RETRY_BUDGET, claim.deadline);
        } catch (const LibsshError& e) {
            if (attempt > 1) throw SSHError("EXEC_FAILED", std::string("Failed to open SSH channel: ") + e.what());
        }
    }
    start_exec(*channel, claim.command, claim.deadline);
    claim.channel = std::move(channel);
}

SessionLink::ExecHold SessionLink::hold_exec(const std::function<bool()>& abandoned,
                                             std::optional<Clock::time_point> deadline, bool beside_held) {
    const auto queued = Clock::now();
    for (;;) {
        if (auto hold = try_hold_exec(beside_held)) return std::move(*hold);
        auto until = Clock::now() + EXEC_LOCK_PASS;
        if (deadline) until = std::min(until, *deadline);
        if (_exec_lock.try_acquire_until(until)) return ExecHold(_exec_lock);
        if (abandoned && abandoned()) throw CommandAbandoned(COMMAND_CALLER_GONE);
        if (deadline && Clock::now() >= *deadline) {
            char waited[160];
            std::snprintf(waited, sizeof waited,
                          "Command did not start: the session was busy with another command for %.1f s, until the "
                          "time-out; nothing ran.",
                          std::chrono::duration<double>(Clock::now() - queued).count());
            throw SSHError("TIMEOUT", waited);
        }
    }
}

std::optional<SessionLink::ExecHold> SessionLink::try_hold_exec(bool beside_held) {
    if (_exec_lock.try_acquire()) return ExecHold(_exec_lock);
    // A client that takes no output holds its own command only: a
    // transfer's short command does not wait for it to read.
    if (beside_held && _outputs_held.load() > 0) return ExecHold();
    return std::nullopt;
}

void SessionLink::start_exec(SshChannel& channel, const std::string& command,
                             std::optional<Clock::time_point> deadline) {
    std::optional<std::string> exec_error;
    try {
        // A server that refuses terminals runs its commands without one, as
        // plain ssh does; sudo then says itself that it needs one.
        if (!channel.transport()->terminals_refused()) {
            try {
                channel.request_pty(_pty_term, _pty_width, _pty_height, deadline);
            } catch (const RequestRefused&) {
            }
        }
        channel.request_exec(command, deadline);
    } catch (const LibsshError& e) {
        exec_error = e.what();
    }
    if (exec_error) {
        channel.close();
        exec_request_failed(*channel.transport(), *exec_error);
    }
}

}  // namespace quorvane::remote_link
