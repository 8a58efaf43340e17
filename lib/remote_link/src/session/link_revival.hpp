#pragma once

// The revival of one link: the reconnect of a dead link runs once at a time,
// whoever begins it (the keepalive monitor, a command, a transfer, the
// daemon), and everyone who finds the link dead meanwhile waits for that one.
// It keeps the running revival's attempt, the outcome of the latest, and the
// owner's disconnects, which end a revival and every wait for it.
//
// Its mutex is taken after the session lock; nothing is taken inside it but
// what the wait's dead() reads (the transport holder's, a leaf).

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "quorvane/base/json.hpp"
#include "quorvane/remote_link/session_link.hpp"

namespace quorvane::remote_link {

class LinkRevival;

// One begun revival, ended exactly once: by end(), else as it goes, on every
// path out of its holder's scope (then without an outcome, which sends its
// waiters to look at the link again). Made by LinkRevival::begin alone.
class RevivalRun {
public:
    RevivalRun(RevivalRun&& other) noexcept : revival_(std::exchange(other.revival_, nullptr)) {}
    RevivalRun& operator=(RevivalRun&&) = delete;
    ~RevivalRun() { end(std::nullopt, nullptr); }

    // Attempt n begins.
    void attempt_begun(int n);
    // The attempt under way failed; the next one comes after a pause.
    void attempt_failed();
    // Ends it: with the ConnectResult, the error, or neither when it stopped
    // without an outcome. Later calls do nothing.
    void end(std::optional<Json> result, std::exception_ptr error);

private:
    friend class LinkRevival;
    explicit RevivalRun(LinkRevival& revival) : revival_(&revival) {}
    LinkRevival* revival_;
};

class LinkRevival {
public:
    using State = SessionLink::RevivalState;

    // A revival begun now; none when one runs already.
    std::optional<RevivalRun> begin();
    State state();

    // The owner's disconnect: the running revival makes no further attempt,
    // and every wait for it ends.
    void note_disconnect();
    // How often the owner has disconnected.
    std::uint64_t disconnects();
    // Waits up to seconds; true once the owner has disconnected since seen.
    bool disconnected_within(std::uint64_t seen, double seconds);

    // Waits for the running revival's outcome as wait says. Where none runs
    // and dead() finds the link dead, one is begun and handed to start,
    // which runs it elsewhere (called outside the mutex). The revival's
    // error passes on; the owner's disconnect during the wait ends it with
    // SSHError NOT_CONNECTED, the caller's going away with CommandAbandoned.
    SessionLink::Revival await(const SessionLink::RevivalWait& wait, const std::function<bool()>& dead,
                               const std::function<void(RevivalRun)>& start);

private:
    friend class RevivalRun;
    // mutex_ held, no revival running.
    RevivalRun begin_locked();

    std::mutex mutex_;
    std::condition_variable changed_;
    State state_;
    std::uint64_t round_ = 0;           // revivals begun
    std::uint64_t attempts_ended_ = 0;  // attempts of any revival that have ended
    std::optional<Json> result_;        // of the latest revival
    std::exception_ptr error_;
    std::uint64_t disconnects_ = 0;
};

}  // namespace quorvane::remote_link
