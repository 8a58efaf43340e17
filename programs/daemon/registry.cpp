// The session registry: one session per key, one connect per key at a time.
#include "registry.hpp"

#include <algorithm>
#include <thread>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/remote_link/errors.hpp"

namespace quorvane::daemon {

namespace {

Logger& logger() {
    static Logger log("quorvane.daemon");
    return log;
}

// A pinned host key must be the one the live session verified; otherwise the
// request is decided by a handshake of its own, as if no session were there.
bool pin_holds(const ConnectParams& params, const Json& result) {
    if (!params.hostkey_fingerprint || params.hostkey_fingerprint->empty()) return true;
    const auto key = result.find("server_hostkey");
    return key != result.end() && key->is_string() && key->get_ref<const std::string&>() == *params.hostkey_fingerprint;
}

// The session's name in a message: its key, or the direct session.
std::string session_label(const std::string& key) { return key.empty() ? "of the saved connection" : "'" + key + "'"; }

// Whether a caller that waited for an attempt gets its error as its own.
bool shares_outcome(const ConnectParams& attempt, const ConnectParams& waiter) {
    return attempt.same_target(waiter) && attempt.hostkey_fingerprint == waiter.hostkey_fingerprint;
}

// Throws a copy of error each time it is called (on the thread that made
// error, which still holds it). Callers on other threads must not share one
// exception object: the last to let go frees it through a count in the C++
// runtime that no thread checker sees. What callers tell apart is kept: an
// SSH error's code, the kinds the dispatcher answers on its own, the text.
std::function<void()> copies_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const remote_link::SSHError& e) {
        return [e] { throw e; };
    } catch (const remote_link::CommandAbandoned& e) {
        return [e] { throw e; };
    } catch (const ValidationError& e) {
        return [e] { throw e; };
    } catch (const SystemFailure& e) {
        return [e] { throw e; };
    } catch (const std::exception& e) {
        return [text = std::string(e.what())] { throw RuntimeFailure(text); };
    } catch (...) {
        return [] { throw RuntimeFailure("Internal error while connecting the session."); };
    }
}

}  // namespace

SessionRegistry::SessionRegistry(std::shared_ptr<LinkFactory> factory, std::function<int()> connect_limit)
    : factory_(std::move(factory)), connect_limit_(std::move(connect_limit)) {}

void SessionRegistry::take_slot(std::unique_lock<std::mutex>& lock, const std::string& key) {
    lock.unlock();
    int limit = config::DEFAULT_MAX_CONCURRENT_CONNECTS;
    try {
        limit = std::max(1, connect_limit_());
    } catch (...) {
        // A limit that cannot be read leaves the default in force.
    }
    lock.lock();
    if (connecting_ >= limit && !closing_) {
        ++queued_;
        logger().info("Connect of %r queued: %d of %d handshakes running", key, connecting_, limit);
        slot_free_.wait(lock, [&] { return connecting_ < limit || closing_; });
        --queued_;
    }
    if (closing_) throw RuntimeFailure("The daemon is shutting down.");
    ++connecting_;
    logger().info("Handshake of %r started: %d of %d running", key, connecting_, limit);
}

int SessionRegistry::connecting() {
    std::lock_guard lock(mutex_);
    return connecting_;
}

int SessionRegistry::queued_for_slot() {
    std::lock_guard lock(mutex_);
    return queued_;
}

SessionRegistry::Connected SessionRegistry::connect(const std::string& key, const ConnectParams& params,
                                                    const LinkSettings& settings,
                                                    const std::optional<std::string>& client, const SessionWait& wait,
                                                    bool routes) {
    const Holder holder{client, routes};
    std::unique_lock lock(mutex_);
    if (auto live = reuse(lock, key, params, holder, wait)) return std::move(*live);
    return handshake(lock, key, params, settings, holder, wait);
}

std::optional<SessionRegistry::Connected> SessionRegistry::reuse(std::unique_lock<std::mutex>& lock,
                                                                 const std::string& key, const ConnectParams& params,
                                                                 const Holder& client, const SessionWait& wait) {
    for (;;) {
        if (closing_) throw RuntimeFailure("The daemon is shutting down.");
        if (auto running = attempts_.find(key); running != attempts_.end()) {
            auto attempt = running->second;
            ++attempt->waiters;
            const auto done = [&] { return attempt->done; };
            if (!wait.deadline) {
                attempt_done_.wait(lock, done);
            } else if (!attempt_done_.wait_until(lock, *wait.deadline, done)) {
                --attempt->waiters;
                throw remote_link::SSHError(
                    "TIMEOUT", "The session " + session_label(key) +
                                   " was still being connected at the time-out; nothing ran.");
            }
            if (attempt->failed && shares_outcome(attempt->params, params)) attempt->failed();
            continue;  // look again: the attempt's session may be the one we want
        }
        auto found = sessions_.find(key);
        if (found == sessions_.end()) break;
        auto old = found->second.link;
        if (!found->second.params.same_target(params) || !pin_holds(params, found->second.result)) break;
        Json result = found->second.result;
        lock.unlock();
        // Asked without a network step; a dead link is reconnected (or its
        // reconnect waited for) without the registry's lock.
        LinkWait link{old->is_connected() ? LinkWait::Kind::live : LinkWait::Kind::dead, {}};
        if (link.kind == LinkWait::Kind::dead) link = old->await_link(wait);
        if (link.kind == LinkWait::Kind::pending) {
            if (wait.one_attempt)
                throw remote_link::SSHError("NOT_CONNECTED", nothing_transferred(link.text));
            throw remote_link::SSHError("TIMEOUT", link.text + "; nothing ran.");
        }
        lock.lock();
        found = sessions_.find(key);
        if (found == sessions_.end() || found->second.link != old) continue;  // replaced meanwhile
        if (link.kind == LinkWait::Kind::live) {
            hold(client, key);
            return Connected{old, std::move(result), true};
        }
        break;
    }
    return std::nullopt;
}

SessionRegistry::Connected SessionRegistry::handshake(std::unique_lock<std::mutex>& lock, const std::string& key,
                                                      const ConnectParams& params, const LinkSettings& settings,
                                                      const Holder& client, const SessionWait& wait) {
    // The attempt is registered before the slot is taken: callers for the
    // same key wait for it rather than queue a second handshake.
    auto attempt = std::make_shared<Attempt>();
    attempt->params = params;
    attempts_[key] = attempt;
    if (!wait.deadline) return run_handshake(lock, key, settings, client, attempt);
    // With a deadline the handshake runs on a thread of its own: the caller
    // leaves at its deadline, and the session the handshake makes is there
    // for the next request.
    ++handshakes_apart_;
    lock.unlock();
    try {
        std::thread([this, key, settings, client, attempt] {
            std::unique_lock own(mutex_);
            try {
                run_handshake(own, key, settings, client, attempt);
            } catch (...) {
                // Its caller, when still waiting, has it from the attempt.
            }
            if (!own.owns_lock()) own.lock();
            if (--handshakes_apart_ == 0) apart_done_.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        lock.lock();
        --handshakes_apart_;
        return run_handshake(lock, key, settings, client, attempt);
    }
    lock.lock();
    if (!attempt_done_.wait_until(lock, *wait.deadline, [&] { return attempt->done; }))
        throw remote_link::SSHError("TIMEOUT", "The session " + session_label(key) +
                                                   " was still being connected at the time-out; nothing ran.");
    if (attempt->failed) attempt->failed();
    return attempt->made;
}

SessionRegistry::Connected SessionRegistry::run_handshake(std::unique_lock<std::mutex>& lock, const std::string& key,
                                                          const LinkSettings& settings, const Holder& client,
                                                          const std::shared_ptr<Attempt>& attempt) {
    const ConnectParams& params = attempt->params;
    bool slot = false;
    std::exception_ptr error;
    try {
        take_slot(lock, key);
        slot = true;
    } catch (...) {
        error = std::current_exception();
    }
    lock.unlock();

    Connected made;
    if (slot) {
        try {
            // The session there stays until its successor has connected: a
            // failed attempt with other settings must not cost another client
            // its live session.
            made.link = factory_->make(settings);
            made.result = made.link->connect(params);
        } catch (...) {
            error = std::current_exception();
        }
    }

    lock.lock();
    if (slot) {
        --connecting_;
        slot_free_.notify_all();
    }
    if (!error && closing_) error = std::make_exception_ptr(RuntimeFailure("The daemon is shutting down."));
    std::shared_ptr<Link> replaced;
    if (!error) {
        auto& entry = sessions_[key];
        const bool fresh = !entry.link;
        replaced = std::move(entry.link);
        entry.link = made.link;
        entry.params = params;
        entry.result = made.result;
        if (fresh) entry.created = next_order_++;
        hold(client, key);
        attempt->made = made;
    }
    attempt->done = true;
    if (error) attempt->failed = copies_of(error);
    attempts_.erase(key);
    attempt_done_.notify_all();
    lock.unlock();
    if (error) {
        if (made.link) made.link->disconnect();
        std::rethrow_exception(error);
    }
    if (replaced) replaced->disconnect();
    return made;
}

SessionRegistry::~SessionRegistry() {
    std::unique_lock lock(mutex_);
    apart_done_.wait(lock, [&] { return handshakes_apart_ == 0; });
}

void SessionRegistry::hold(const Holder& client, const std::string& key) {
    if (!client.id) return;
    Entry& entry = sessions_.at(key);
    entry.holders.insert(*client.id);
    if (client.routes && !client.id->empty()) held_[*client.id][key] = Held{.session = entry.created};
}

void SessionRegistry::closing_for_clients(const std::string& key, std::uint64_t session, Resolution::Closer why) {
    for (auto& [client, keys] : held_) {
        auto found = keys.find(key);
        if (found != keys.end() && found->second.session == session && found->second.closed_by == Resolution::Closer::none)
            found->second.closed_by = why;
    }
}

SessionRegistry::Resolution SessionRegistry::resolve(const std::string& server, const std::string& client) {
    if (!server.empty()) return {.kind = Resolution::Kind::named, .key = server};
    std::lock_guard lock(mutex_);
    auto found = held_.find(client);
    if (client.empty() || found == held_.end() || found->second.empty()) return {.kind = Resolution::Kind::direct};
    const auto& keys = found->second;
    if (keys.size() > 1) {
        Resolution several{.kind = Resolution::Kind::several};
        for (const auto& [key, held] : keys) several.keys.push_back(key);
        return several;
    }
    const auto& [key, held] = *keys.begin();
    auto session = sessions_.find(key);
    if (held.closed_by != Resolution::Closer::none || session == sessions_.end() ||
        session->second.created != held.session) {
        // A session closed without a word (none is) still counts as closed by another.
        const auto why = held.closed_by != Resolution::Closer::none ? held.closed_by : Resolution::Closer::another_client;
        return {.kind = Resolution::Kind::gone, .key = key, .closed_by = why};
    }
    return {.kind = Resolution::Kind::own, .key = key};
}

int SessionRegistry::waiting_for(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto running = attempts_.find(key);
    return running == attempts_.end() ? 0 : running->second->waiters;
}

std::shared_ptr<Link> SessionRegistry::find(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(key);
    return found == sessions_.end() ? nullptr : found->second.link;
}

void SessionRegistry::release(const std::string& key, const std::string& client) {
    std::lock_guard lock(mutex_);
    release_locked(key, client);
}

void SessionRegistry::release_locked(const std::string& key, const std::string& client) {
    auto own = held_.find(client);
    if (own == held_.end()) return;
    own->second.erase(key);
    if (own->second.empty()) held_.erase(own);
}

std::shared_ptr<Link> SessionRegistry::end_hold_locked(const std::string& key, const std::string& client,
                                                       Ended& ended) {
    auto found = sessions_.find(key);
    if (found == sessions_.end()) return nullptr;
    auto& holders = found->second.holders;
    // A session nobody holds (none is, once a client has used it) closes too.
    if (!holders.empty() && holders.erase(client) == 0) return nullptr;
    if (!holders.empty()) {
        ended.kept.emplace_back(key, holders.size());
        return nullptr;
    }
    closing_for_clients(key, found->second.created, Resolution::Closer::another_client);
    auto link = std::move(found->second.link);
    sessions_.erase(found);
    ended.closed.push_back(key);
    return link;
}

SessionRegistry::Ended SessionRegistry::end_hold(const std::string& key, const std::string& client) {
    Ended ended;
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        release_locked(key, client);
        link = end_hold_locked(key, client, ended);
    }
    if (link) link->disconnect();
    return ended;
}

SessionRegistry::Ended SessionRegistry::end_every_hold(const std::string& client) {
    Ended ended;
    std::vector<std::shared_ptr<Link>> closing;
    {
        std::lock_guard lock(mutex_);
        held_.erase(client);
        std::vector<std::string> keys;
        for (const auto& [key, entry] : sessions_)
            if (entry.holders.count(client)) keys.push_back(key);
        for (const auto& key : keys)
            if (auto link = end_hold_locked(key, client, ended)) closing.push_back(std::move(link));
    }
    for (auto& link : closing) link->disconnect();
    return ended;
}

std::vector<std::string> SessionRegistry::holders(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(key);
    if (found == sessions_.end()) return {};
    return {found->second.holders.begin(), found->second.holders.end()};
}

std::vector<std::string> SessionRegistry::invalidate(const std::string& host, int port) {
    std::vector<std::pair<std::string, std::shared_ptr<Link>>> gone;
    {
        std::lock_guard lock(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->second.params.host == host && it->second.params.port == port) {
                closing_for_clients(it->first, it->second.created, Resolution::Closer::invalidation);
                gone.emplace_back(it->first, std::move(it->second.link));
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::vector<std::string> keys;
    for (auto& [key, link] : gone) {
        link->disconnect();
        keys.push_back(key);
    }
    return keys;
}

std::vector<std::pair<std::string, std::shared_ptr<Link>>> SessionRegistry::sessions() {
    std::vector<std::pair<std::uint64_t, std::pair<std::string, std::shared_ptr<Link>>>> ordered;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, entry] : sessions_) ordered.push_back({entry.created, {key, entry.link}});
    }
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, std::shared_ptr<Link>>> out;
    for (auto& item : ordered) out.push_back(std::move(item.second));
    return out;
}

void SessionRegistry::close_all(std::chrono::milliseconds deadline) {
    struct Countdown {
        std::mutex mutex;
        std::condition_variable zero;
        std::size_t left = 0;
    };
    auto countdown = std::make_shared<Countdown>();
    std::vector<std::shared_ptr<Link>> links;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        for (auto& [key, entry] : sessions_) links.push_back(std::move(entry.link));
        sessions_.clear();
    }
    slot_free_.notify_all();
    countdown->left = links.size();
    // One thread per session: a black-holed link must not hold up the others,
    // and the deadline bounds them all together.
    for (auto& link : links) {
        try {
            std::thread([link, countdown] {
                try {
                    link->disconnect();
                } catch (...) {
                    // Nothing to do about a failing goodbye.
                }
                std::lock_guard g(countdown->mutex);
                if (--countdown->left == 0) countdown->zero.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            std::lock_guard g(countdown->mutex);
            if (--countdown->left == 0) countdown->zero.notify_all();
        }
    }
    std::unique_lock g(countdown->mutex);
    countdown->zero.wait_for(g, deadline, [&] { return countdown->left == 0; });
}

}  // namespace quorvane::daemon
