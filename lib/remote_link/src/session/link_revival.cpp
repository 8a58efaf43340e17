// One revival of a link at a time: its begin, attempts and end, and the wait
// for its outcome.

#include "session/link_revival.hpp"

#include <algorithm>
#include <chrono>

#include "quorvane/protocol/protocol.hpp"
#include "quorvane/remote_link/errors.hpp"

namespace quorvane::remote_link {

namespace {

using Clock = SessionLink::Clock;

// Between looks at a waiting caller, whether it has gone.
constexpr auto CALLER_PASS = std::chrono::milliseconds(50);

SSHError disconnected_while_revived() {
    return SSHError("NOT_CONNECTED", "The session was disconnected while its link was being reconnected; nothing ran.");
}

}  // namespace

// --- RevivalRun --------------------------------------------------------------------------

void RevivalRun::attempt_begun(int n) {
    // Needs a run that has not ended: end() clears revival_, and it is not checked here.
    std::lock_guard lock(revival_->mutex_);
    revival_->state_.attempt = n;
    revival_->changed_.notify_all();
}

void RevivalRun::attempt_failed() {
    std::lock_guard lock(revival_->mutex_);
    // This count, not the attempt number, tells a one_attempt waiter in await() that an attempt is
    // over.
    ++revival_->attempts_ended_;
    revival_->changed_.notify_all();
}

void RevivalRun::end(std::optional<Json> result, std::exception_ptr error) {
    // Taking the pointer out makes a second end() do nothing, so the first outcome stands.
    LinkRevival* revival = std::exchange(revival_, nullptr);
    if (!revival) return;
    std::lock_guard lock(revival->mutex_);
    revival->state_.running = false;
    // The attempt that succeeds or gives up for good leaves by this way and not through
    // attempt_failed(), so it is counted here.
    ++revival->attempts_ended_;
    revival->result_ = std::move(result);
    revival->error_ = std::move(error);
    revival->changed_.notify_all();
}

// --- LinkRevival -------------------------------------------------------------------------

RevivalRun LinkRevival::begin_locked() {
    state_ = State{.running = true, .attempt = 0, .attempts = protocol::reconnect_max_attempts()};
    // Lets a waiter tell this run from the one it was waiting for. The caller holds mutex_.
    ++round_;
    result_.reset();
    error_ = nullptr;
    changed_.notify_all();
    return RevivalRun(*this);
}

std::optional<RevivalRun> LinkRevival::begin() {
    std::lock_guard lock(mutex_);
    if (state_.running) return std::nullopt;
    return begin_locked();
}

LinkRevival::State LinkRevival::state() {
    std::lock_guard lock(mutex_);
    return state_;
}

void LinkRevival::note_disconnect() {
    std::lock_guard lock(mutex_);
    ++disconnects_;
    changed_.notify_all();
}

std::uint64_t LinkRevival::disconnects() {
    std::lock_guard lock(mutex_);
    return disconnects_;
}

bool LinkRevival::disconnected_within(std::uint64_t seen, double seconds) {
    std::unique_lock lock(mutex_);
    // A disconnect that came before the wait counts as well: with seen 3 and disconnects_ already
    // 4 this returns true at once.
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return disconnects_ != seen; });
}

// Joins the revival under way, or starts one if the link is dead, and waits for its outcome. A
// deadline already past still starts the revival and, unless it has ended by then, returns
// pending: revive_if_dead() without await relies on this.
SessionLink::Revival LinkRevival::await(const SessionLink::RevivalWait& wait, const std::function<bool()>& dead,
                                        const std::function<void(RevivalRun)>& start) {
    using Revival = SessionLink::Revival;
    std::unique_lock lock(mutex_);
    const std::uint64_t disconnects_seen = disconnects_;
    for (;;) {
        if (!state_.running) {
            if (!dead()) return {.kind = Revival::Kind::live};
            // The owner disconnected while this caller waited: no revival of its.
            if (disconnects_ != disconnects_seen) throw disconnected_while_revived();
            RevivalRun run = begin_locked();
            // start() may end the run on this very thread, as start_revival_thread() does when it
            // gets no thread, and end() takes mutex_.
            lock.unlock();
            start(std::move(run));
            lock.lock();
        }
        const std::uint64_t round = round_;
        const std::uint64_t ended = attempts_ended_;
        while (state_.running && round_ == round) {
            // Not after the attempt under way: the disconnect does not wait for it either.
            if (disconnects_ != disconnects_seen) throw disconnected_while_revived();
            // With ended at 4, the caller leaves once the count is 5 and the run goes on to
            // another attempt. After the last attempt running is false, so the loop ends and the
            // outcome is used.
            if (wait.one_attempt && attempts_ended_ != ended) return {.kind = Revival::Kind::pending, .state = state_};
            if (wait.deadline && Clock::now() >= *wait.deadline)
                return {.kind = Revival::Kind::pending, .state = state_};
            if (wait.abandoned) {
                lock.unlock();
                const bool gone = wait.abandoned();
                lock.lock();
                if (gone) throw CommandAbandoned(COMMAND_CALLER_GONE);
                // The run may have ended while the lock was released; waiting now would miss its
                // notification.
                if (!state_.running || round_ != round) break;
            }
            // Sleeps 50 ms at most so that abandoned() is asked again; with 20 ms left to the
            // deadline it sleeps 20.
            auto until = Clock::now() + CALLER_PASS;
            if (wait.deadline) until = std::min(until, *wait.deadline);
            changed_.wait_until(lock, until);
        }
        if (state_.running) continue;  // another began since: wait for that one
        // The outcome stays until the next run begins, so each waiter of this round gets the same
        // error or result.
        if (error_) std::rethrow_exception(error_);
        if (result_) return {.kind = Revival::Kind::revived, .result = result_};
        // Stopped without an outcome (its monitor was stopped, or the owner
        // disconnected): look again.
    }
}

}  // namespace quorvane::remote_link
