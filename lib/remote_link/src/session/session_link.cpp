// SessionLink's life: construction, the spare, the keepalive monitor, status, reconnect and disconnect.

#include "quorvane/remote_link/session_link.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>

#include "quorvane/remote_link/transport.hpp"
#include "session/connection_follower.hpp"
#include "session/errands.hpp"
#include "session/link_revival.hpp"
#include "session/session_events.hpp"

namespace quorvane::remote_link {

namespace {

using namespace std::chrono_literals;

// A stop waits this long for the monitor thread before forgetting it.
constexpr auto MONITOR_STOP_WAIT = 5s;

std::string iso_utc(std::chrono::system_clock::time_point when) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() % 1000000;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = text;
    if (micros != 0) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
        out += fraction;
    }
    return out + "+00:00";
}

Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// --- KeepaliveMonitor ---------------------------------------------------------

bool KeepaliveMonitor::wait_for_stop(double seconds) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stop; });
}

void KeepaliveMonitor::request_stop() {
    std::lock_guard lock(mutex);
    stop = true;
    changed.notify_all();
}

// --- Construction -------------------------------------------------------------

SessionLink::SessionLink(const RemoteLinkOptions& options, const FollowerMaker& make_follower)
    : _pty_width(options.pty_width),
      _pty_height(options.pty_height),
      _pty_term(options.pty_term),
      _spares_enabled(options.spare_channel),
      _revival(std::make_unique<LinkRevival>()),
      _profile_name(options.server_name),
      _errands(std::make_unique<Errands>()) {
    _follower = make_follower(*_errands);
}

// The errands stop as the first member to go (they are declared last).
SessionLink::~SessionLink() {
    _errands->finish_tidying();
    _close_transport();
}

// --- Spare channel ----------------------------------------------------------

void SessionLink::want_spare(int target, bool early) {
    if (!_spares_enabled) return;
    auto transport = current_transport();
    if (!transport || !transport->is_active()) return;
    // Marked at once, so that a command that comes before the maker runs
    // waits for the spare instead of opening a channel of its own; a maker
    // that runs already takes the ask over.
    if (!transport->spare_wanted(target, early)) return;
    // A refusal (the server's session limit, a link going away) only means
    // that the next command opens its own channel.
    _errands->replace(Errands::Rank::ready, [this, weak = std::weak_ptr<Transport>(transport)] {
        auto on = weak.lock();
        if (!on) return;
        if (on->is_active())
            on->make_spares(_pty_term, _pty_width, _pty_height);
        else
            on->spares_not_made();
    });
}

std::shared_ptr<Transport> SessionLink::current_transport() const {
    std::lock_guard lock(_transport_mutex);
    return _transport;
}

void SessionLink::_set_transport(std::shared_ptr<Transport> transport) {
    std::shared_ptr<Transport> old;
    {
        std::lock_guard lock(_transport_mutex);
        old = std::exchange(_transport, std::move(transport));
    }
    // A link replaced while still held (found dead, never closed) is let go here.
    if (old) old->close();
}

// --- Keepalive monitor ----------------------------------------------------------

void SessionLink::_start_keepalive_monitor() {
    std::lock_guard lock(_lock);
    _stop_keepalive_monitor();
    _missed_keepalives = 0;
    auto monitor = std::make_shared<KeepaliveMonitor>();
    monitor->thread = std::thread(&SessionLink::_keepalive_loop, weak_from_this(), monitor);
    _keepalive_thread = std::move(monitor);
}

void SessionLink::_stop_keepalive_monitor() {
    std::lock_guard lock(_lock);
    auto monitor = std::exchange(_keepalive_thread, nullptr);
    if (!monitor) return;
    monitor->request_stop();
    if (monitor->thread.get_id() == std::this_thread::get_id()) {
        // The monitor stops itself on its reconnect path: it ends on its own.
        monitor->thread.detach();
        return;
    }
    std::unique_lock wait_lock(monitor->mutex);
    const bool ended = monitor->changed.wait_for(wait_lock, MONITOR_STOP_WAIT, [&] { return monitor->finished; });
    wait_lock.unlock();
    if (ended)
        monitor->thread.join();
    else
        monitor->thread.detach();  // forgotten; its own stop token keeps it off newer links
}

bool SessionLink::has_keepalive_monitor() {
    std::lock_guard lock(_lock);
    if (!_keepalive_thread) return false;
    std::lock_guard monitor(_keepalive_thread->mutex);
    return !_keepalive_thread->finished;
}

// --- Link state ---------------------------------------------------------------

void SessionLink::_close_transport() {
    std::lock_guard lock(_lock);
    _stop_keepalive_monitor();
    std::shared_ptr<Transport> transport;
    {
        std::lock_guard holder(_transport_mutex);
        transport = std::exchange(_transport, nullptr);
    }
    if (_follower) _follower->disconnecting();
    // Nobody else holds it (and nobody can take it any more): letting go
    // ends the link politely. Otherwise a command still reading on it sees
    // the transport gone at its next pass, and the libssh objects go when
    // its channel lets go.
    if (transport && transport.use_count() > 1) transport->close();
    transport.reset();
    _connected = false;
    _host.reset();
    _port.reset();
    _username.reset();
    _password.reset();
    _sudo_password.reset();
    // The replayed arguments hold the passwords too: a closed link keeps none.
    _last_target.reset();
    _hostkey_fingerprint.reset();
    _server_hostkey.reset();
    _connected_at.reset();
    std::lock_guard shown(_shown_mutex);
    _shown = {};
}

namespace {

// The longest a disconnect waits for a reconnect attempt's hold on the link.
constexpr std::chrono::milliseconds DISCONNECT_LOCK_WAIT = 500ms;

// Whether the session lock came free within limit (and is let go again):
// a reconnect attempt holds it across the network.
bool lock_free_within(std::recursive_mutex& lock, std::chrono::milliseconds limit) {
    constexpr auto PASS = 5ms;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (lock.try_lock()) {
            lock.unlock();
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(PASS);
    }
}

}  // namespace

void SessionLink::disconnect() {
    // Told before the session lock, which a reconnect attempt holds: the
    // revival makes no further attempt and its waiting calls end.
    _revival->note_disconnect();
    const std::uint64_t connects = _connects.load();
    // Handed over already (the owner's disconnect, then its last reference's).
    if (_let_go_of.load() == connects) return;
    // A revival holds the lock across the network: no wait is worth it then.
    const auto limit = _revival->state().running ? std::chrono::milliseconds(0) : DISCONNECT_LOCK_WAIT;
    if (!lock_free_within(_lock, limit)) {
        // An attempt runs, up to its connect time-out: the link goes once it
        // ends, not the caller's time.
        log.info("Disconnect: a reconnect attempt is under way; the link is let go as it ends.");
        // Without an owner to keep it, or a thread to spare, the caller waits after all.
        if (auto self = weak_from_this().lock()) {
            try {
                std::thread([self, connects] { self->_let_go(connects); }).detach();
                _let_go_of = connects;
                return;
            } catch (const std::system_error&) {
            }
        }
    }
    _let_go();
}

void SessionLink::_let_go(std::optional<std::uint64_t> connects_seen) {
    _errands->finish_tidying();
    std::lock_guard lock(_lock);
    if (connects_seen && _connects != *connects_seen) {
        log.debug("Disconnect: the owner connected again meanwhile — the new link stays.");
        return;
    }
    // A link found dead still holds its transport: let it go all the same.
    if (!_connected && !current_transport()) {
        // A monitor may still be reviving the link it gave up: it stops too.
        _stop_keepalive_monitor();
        // A failed connect, or a revival given up, kept the arguments to
        // replay, passwords and all: a closed link keeps none.
        _last_target.reset();
        _password.reset();
        _sudo_password.reset();
        log.debug("disconnect() called but not connected — no-op.");
        return;
    }
    log.info("Disconnecting from %s:%d …", _host.value_or(""), _port.value_or(0));
    _close_transport();
    log.info("Disconnected.");
}

bool SessionLink::is_connected() {
    // Without _lock: a reconnect holds it across the network, and the
    // question must not wait for that.
    return !_seen_dead();
}

bool SessionLink::_seen_dead() const {
    if (!_connected) return true;
    auto transport = current_transport();
    return !transport || !transport->is_active();
}

Json SessionLink::get_status() {
    // Not under _lock, which a reconnect holds across the network: the
    // fields as the latest connect or close left them.
    Json status;
    status["type"] = "status";
    status["connected"] = is_connected();
    {
        std::lock_guard lock(_shown_mutex);
        status["host"] = optional_json(_shown.host);
        status["port"] = optional_json(_shown.port);
        status["username"] = optional_json(_shown.username);
        status["connected_at"] = _shown.connected_at ? Json(iso_utc(*_shown.connected_at)) : Json(nullptr);
        status["server_hostkey"] = optional_json(_shown.server_hostkey);
    }
    status["quality"] = get_quality_metrics();
    return status;
}

Json SessionLink::get_quality_metrics() {
    std::lock_guard lock(_metrics_lock);
    Json metrics;
    metrics["uptime_seconds"] =
        _connection_uptime_start
            ? Json(round_places(std::chrono::duration<double>(Clock::now() - *_connection_uptime_start).count(), 1))
            : Json(nullptr);
    metrics["reconnect_count"] = _reconnect_count;
    const std::size_t n = _rtt_samples.size();
    double sum = 0;
    for (double s : _rtt_samples) sum += s;
    double jitter = 0;
    for (std::size_t i = 1; i < n; ++i) jitter += std::fabs(_rtt_samples[i] - _rtt_samples[i - 1]);
    metrics["avg_rtt_ms"] = n > 0 ? Json(round_places(sum / static_cast<double>(n) * 1000, 2)) : Json(nullptr);
    metrics["last_rtt_ms"] = _last_rtt ? Json(round_places(*_last_rtt * 1000, 2)) : Json(nullptr);
    metrics["jitter_ms"] = n >= 2 ? Json(round_places(jitter / static_cast<double>(n - 1) * 1000, 2)) : Json(nullptr);
    metrics["samples_count"] = n;
    return metrics;
}

// --- Reconnect ------------------------------------------------------------------

Json SessionLink::_reconnect_attempt() {
    {
        std::lock_guard lock(_metrics_lock);
        ++_reconnect_count;
    }
    std::optional<ConnectTarget> target;
    {
        std::lock_guard lock(_lock);
        target = _last_target;
    }
    if (!target) throw SSHError("NOT_CONNECTED", "No previous connection credentials available for reconnect.");
    return connect(target->host, target->port, target->username, target->options);
}

}  // namespace quorvane::remote_link
