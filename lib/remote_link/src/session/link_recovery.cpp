// The revival of dead links: reconnect with backoff, and the keepalive
// monitor that probes a live link and gives a dead one up.

#include <libssh/server.h>  // ssh_send_keepalive, a client's probe as well
#include <linux/sockios.h>
#include <linux/tcp.h>  // tcp_info with the received byte count
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "quorvane/base/text.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvane/remote_link/session_link.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "session/link_revival.hpp"

namespace quorvane::remote_link {

namespace {

double jitter(double upper) {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, std::max(upper, 0.0))(engine);
}

// A link that silently stops delivering never fails a send: the kernel just
// keeps the bytes. Bounding the time unacknowledged data may wait lets the
// kernel end such a connection, which every user of the socket then sees.
void bound_unacknowledged_time(int fd, double interval, int count_max) {
    const double ms = std::max(interval * std::max(count_max, 1) * 1000.0, 1.0);
    const auto timeout = static_cast<unsigned int>(std::min(ms, 4.0e9));
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

// A healthy peer acknowledges within its delayed-ACK time (at most 200 ms
// on Linux) plus the round trip, however short the probe interval is.
constexpr double LONGEST_ACK_DELAY_MS = 250;

// Data has waited a whole interval, sent or still queued (a lost route
// keeps it from leaving at all), without the peer acknowledging anything:
// the link does not deliver.
bool link_stalled(int fd, double interval) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    int queued = 0;  // bytes sent but unacknowledged, or not sent yet
    const bool waiting = info.tcpi_unacked > 0 || (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0);
    return waiting && info.tcpi_last_ack_recv >= std::max(interval * 1000.0, LONGEST_ACK_DELAY_MS);
}

// Bytes the peer has sent on the connection so far, as the kernel counts
// them on arrival (whoever reads them); none when it cannot tell.
std::optional<std::uint64_t> bytes_received(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return std::nullopt;
    return info.tcpi_bytes_received;
}

// Sends a global request that wants a reply, without waiting for it (the
// next probe looks for it): a blocking send would hold the session for the
// library's whole time-out on a link that no longer answers. The library
// keeps one such request open at a time and its next call first collects
// the reply of the last, so a second call sends when the first did not.
void send_probe(ssh_session s) {
    const bool blocking = ssh_is_blocking(s) != 0;
    ssh_set_blocking(s, 0);
    ssh_send_keepalive(s);
    ssh_send_keepalive(s);
    ssh_set_blocking(s, blocking ? 1 : 0);
}

// Marks the monitor ended however its body is left.
struct MonitorEnded {
    KeepaliveMonitor& monitor;
    ~MonitorEnded() {
        std::lock_guard lock(monitor.mutex);
        monitor.finished = true;
        monitor.changed.notify_all();
    }
};

// Waits for the next probe (true: the monitor was stopped), and meanwhile
// takes what the socket holds where nobody else has for a look's time: a
// command whose client reads nothing, or a channel closed with output still
// coming, must not leave the peer's answers unread behind its bytes.
bool wait_serving(KeepaliveMonitor& monitor, double interval, const std::function<void(std::uint64_t&)>& look) {
    using Clock = std::chrono::steady_clock;
    constexpr double LOOK = 0.2;  // seconds between looks at the socket
    std::uint64_t seen = ~std::uint64_t{0};
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
    for (;;) {
        const double left = std::chrono::duration<double>(until - Clock::now()).count();
        if (left <= 0) return false;
        if (monitor.wait_for_stop(std::min(left, LOOK))) return true;
        look(seen);
    }
}

bool stop_requested(KeepaliveMonitor& monitor) {
    std::lock_guard lock(monitor.mutex);
    return monitor.stop;
}

// Sends one probe; true when the peer has answered the one before it (sent
// anything since) and the transport still stands.
bool probe(Transport& transport, double interval, std::optional<std::uint64_t>& received_at_probe) {
    {
        auto io = transport.io();
        ssh_session s = io.session();
        const int fd = ssh_get_fd(s);
        const bool stalled = !transport.closed() && link_stalled(fd, interval);
        const auto received = bytes_received(fd);
        const bool answered = !received_at_probe || !received || *received > *received_at_probe;
        received_at_probe = received;
        // Sending reports success on a closed socket as well: what
        // counts is the answer and whether the transport is still up.
        const bool closed = transport.closed();
        if (!closed) send_probe(s);
        if (closed || !answered || stalled || !ssh_is_connected(s) ||
            (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)))
            return false;
    }
    return transport.is_active();
}

}  // namespace

// --- Reconnect -------------------------------------------------------------------------------

std::optional<Json> SessionLink::_auto_reconnect() {
    if (auto run = _revival->begin()) {
        RevivalOutcome outcome = run_revival(*run, nullptr);
        if (outcome.error) std::rethrow_exception(outcome.error);
        return outcome.result;
    }
    // One runs already: its outcome is this caller's too.
    const Revival revival = revive({});
    return revival.result;
}

SessionLink::RevivalOutcome SessionLink::run_revival(RevivalRun& run, KeepaliveMonitor* monitor) {
    RevivalOutcome outcome;
    try {
        outcome.result = _reconnect_with_backoff(run, monitor);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    run.end(outcome.result, outcome.error);
    return outcome;
}

std::optional<Json> SessionLink::_reconnect_with_backoff(RevivalRun& run, KeepaliveMonitor* monitor) {
    const double base = protocol::RECONNECT_BASE_DELAY.load();
    const double cap = protocol::RECONNECT_MAX_DELAY.load();
    // Never below 1, so a revival always makes an attempt.
    const int attempts = protocol::reconnect_max_attempts();
    const std::uint64_t round = _revival->disconnects();
    log.warning("Transport is dead — attempting auto-reconnect …");
    for (int n = 1; n <= attempts; ++n) {
        const double delay = std::min(base * std::pow(2.0, n - 1), cap) + jitter(base);
        run.attempt_begun(n);
        try {
            std::optional<Json> result;
            if (monitor) {
                // A monitor that has been stopped or replaced (the owner
                // disconnected, or connected anew) leaves the link alone; the
                // check and the attempt are one step under the session lock.
                auto lock = lock_unless_stopped(*monitor);
                if (!lock || _keepalive_thread.get() != monitor || _connected || _revival->disconnects() != round) {
                    log.debug("Keepalive monitor stopped — no further reconnect attempt.");
                    return std::nullopt;
                }
                result = _reconnect_attempt();
                if (disconnected_meanwhile(round)) return std::nullopt;
            } else {
                // The owner's disconnect ends the revival: it is looked at
                // under the session lock, before the attempt and after it.
                std::unique_lock lock(_lock);
                if (_revival->disconnects() != round) {
                    log.debug("Disconnected — no further reconnect attempt.");
                    return std::nullopt;
                }
                result = _reconnect_attempt();
                if (disconnected_meanwhile(round)) return std::nullopt;
            }
            log.info("Reconnected on attempt %d.", n);
            return result;
        } catch (const SSHError& e) {
            log.warning("Reconnect attempt %d/%d failed: [%s] %s", n, attempts, e.code(), e.what());
            if (!e.transient()) throw;
            if (n == attempts)
                throw SSHError("NOT_CONNECTED", "Auto-reconnect to " + link_name() + " failed after " +
                                                    std::to_string(attempts) +
                                                    " attempts: check that the server answers; the next command "
                                                    "connects anew.");
        }
        run.attempt_failed();
        if (!monitor) {
            if (_revival->disconnected_within(round, delay)) {
                log.debug("Disconnected — no further reconnect attempt.");
                return std::nullopt;
            }
        } else if (monitor->wait_for_stop(delay)) {
            log.debug("Keepalive monitor stopped — no further reconnect attempt.");
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool SessionLink::disconnected_meanwhile(std::uint64_t round) {
    if (_revival->disconnects() == round) return false;
    // The owner did not wait for the attempt: nothing it made stays.
    _close_transport();
    log.debug("Disconnected — no further reconnect attempt.");
    return true;
}

// --- Revival ---------------------------------------------------------------------------------

SessionLink::RevivalState SessionLink::revival_state() { return _revival->state(); }

void SessionLink::start_revival_thread(RevivalRun run) {
    // Shared with the thread, so that the run is still at hand to end with
    // the error when no thread can be started.
    auto shared = std::make_shared<RevivalRun>(std::move(run));
    try {
        std::thread([self = shared_from_this(), shared] {
            ::pthread_setname_np(::pthread_self(), "link-revival");
            (void)self->run_revival(*shared, nullptr);
        }).detach();
    } catch (const std::system_error&) {
        shared->end(std::nullopt, std::current_exception());
    }
}

SessionLink::Revival SessionLink::revive(const RevivalWait& wait) {
    return _revival->await(
        wait, [this] { return _seen_dead(); }, [this](RevivalRun run) { start_revival_thread(std::move(run)); });
}

std::string SessionLink::link_name() {
    if (!_profile_name.empty()) return _profile_name;
    std::lock_guard lock(_shown_mutex);
    return _target_name.empty() ? "the server" : _target_name;
}

std::string SessionLink::reconnecting_text(const RevivalState& state) {
    return "The link to " + link_name() + " stopped answering and is being reconnected (attempt " +
           std::to_string(std::max(state.attempt, 1)) + " of " + std::to_string(state.attempts) + ")";
}

std::unique_lock<std::recursive_mutex> SessionLink::lock_unless_stopped(KeepaliveMonitor& monitor) {
    // Whoever stops a monitor may hold the session lock while it waits for
    // the monitor to end: never block on the lock, look at the token instead.
    std::unique_lock lock(_lock, std::defer_lock);
    while (!lock.try_lock())
        if (monitor.wait_for_stop(0.005)) return {};
    if (stop_requested(monitor)) lock.unlock();
    return lock;
}

std::optional<Json> SessionLink::revive_if_dead(std::optional<Clock::time_point> deadline,
                                                const std::function<bool()>& abandoned, bool await) {
    if (!await) deadline = Clock::now();
    const Revival revival = revive({.deadline = deadline, .abandoned = abandoned});
    if (revival.kind == Revival::Kind::pending)
        throw SSHError(await ? "TIMEOUT" : "NOT_CONNECTED", reconnecting_text(revival.state) + "; nothing ran.");
    return revival.result;
}

std::shared_ptr<Transport> SessionLink::transport_for_transfer() {
    std::lock_guard lock(_lock);
    return current_transport();
}

SessionLink::CommandStart SessionLink::command_start(std::optional<SecretString> given_sudo_password,
                                                     std::optional<Clock::time_point> deadline) {
    constexpr auto LOCK_PASS = std::chrono::milliseconds(5);  // between tries of the session lock
    std::unique_lock lock(_lock, std::defer_lock);
    if (!deadline) lock.lock();
    while (!lock.owns_lock() && !lock.try_lock()) {
        if (Clock::now() >= *deadline) {
            const RevivalState revival = revival_state();
            throw SSHError("TIMEOUT", (revival.running ? reconnecting_text(revival)
                                                       : "The link to " + link_name() + " was being connected") +
                                          "; nothing ran.");
        }
        std::this_thread::sleep_for(LOCK_PASS);
    }
    auto given = none_if_empty(std::move(given_sudo_password));
    return {.transport = current_transport(),
            .sudo_password = given ? std::move(given) : _sudo_password,
            .login_user = _username.value_or("")};
}

std::string SessionLink::claim_server() {
    std::lock_guard lock(_lock);
    if (!_claim_identity.empty()) return "host key " + _claim_identity;
    // Never connected (or no fingerprint): a place of its own, which meets no other.
    return "session " + std::to_string(reinterpret_cast<std::uintptr_t>(this));
}

// --- Keepalive monitor -------------------------------------------------------------------

void SessionLink::_keepalive_loop(std::weak_ptr<SessionLink> session, std::shared_ptr<KeepaliveMonitor> monitor) {
    ::pthread_setname_np(::pthread_self(), "keepalive-mon");
    MonitorEnded ended{*monitor};
    const double interval = protocol::KEEP_ALIVE_INTERVAL.load();
    const int count_max = protocol::KEEPALIVE_COUNT_MAX.load();
    try {
        if (auto self = session.lock()) {
            if (auto transport = self->current_transport()) {
                auto io = transport->io();
                bound_unacknowledged_time(ssh_get_fd(io.session()), interval, count_max);
            }
        }
        // What the peer had sent when the last probe went out: a probe asks
        // for a reply, so a peer that sends nothing by the next one has not
        // answered it. A relay that stops forwarding still lets the kernel
        // acknowledge everything, so only an answer proves the link.
        std::optional<std::uint64_t> received_at_probe;
        const auto look = [&session](std::uint64_t& seen) {
            if (auto self = session.lock())
                if (auto transport = self->current_transport()) transport->take_unread(seen);
        };
        while (!wait_serving(*monitor, interval, look)) {
            auto self = session.lock();
            if (!self) return;
            auto transport = self->current_transport();
            if (!transport || !self->_connected) return;

            const auto start = Clock::now();
            const bool delivered = probe(*transport, interval, received_at_probe);
            const int missed = self->note_probe(delivered, std::chrono::duration<double>(Clock::now() - start).count());
            if (delivered) continue;
            self->log.warning("Keepalive probe failed (%d/%d).", missed, count_max);
            if (missed < count_max) continue;
            self->log.error("Connection declared dead after %d missed keepalives.", missed);
            self->give_up_and_revive(*monitor, transport);
            return;
        }
    } catch (const std::exception& e) {
        // Ends the monitor only; the session goes on without one.
        if (auto self = session.lock()) self->log.error("Keepalive monitor stopped by an unexpected failure: %s", e.what());
    }
}

int SessionLink::note_probe(bool delivered, double seconds) {
    if (delivered) {
        {
            std::lock_guard lock(_keepalive_lock);
            _missed_keepalives = 0;
        }
        std::lock_guard lock(_metrics_lock);
        _last_rtt = seconds;
        _rtt_samples.push_back(seconds);
        while (_rtt_samples.size() > _rtt_max_samples) _rtt_samples.pop_front();
        return 0;
    }
    std::lock_guard lock(_keepalive_lock);
    return ++_missed_keepalives;
}

void SessionLink::give_up_and_revive(KeepaliveMonitor& monitor, const std::shared_ptr<Transport>& transport) {
    // Marked before the link is given up, so that a command finding it dead
    // waits for this revival rather than start a second. One that a command
    // began already revives the link instead.
    auto run = _revival->begin();
    if (!run) return;
    {
        auto lock = lock_unless_stopped(monitor);
        // A monitor that has been replaced leaves the newer connection alone
        // (the run ends, with no outcome, as it goes).
        if (!lock || current_transport() != transport) return;
        _connected = false;
        _set_transport(nullptr);
    }
    const RevivalOutcome outcome = run_revival(*run, &monitor);
    if (outcome.result) log.info("Auto-reconnect succeeded from keepalive monitor.");
    if (!outcome.error) return;
    try {
        std::rethrow_exception(outcome.error);
    } catch (const SSHError& e) {
        log.error("Auto-reconnect from keepalive failed: [%s] %s", e.code(), e.what());
    }
}

}  // namespace quorvane::remote_link
