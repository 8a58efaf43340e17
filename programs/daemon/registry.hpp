#pragma once

// The sessions the daemon holds, shared by every client connection and keyed
// by `server` ("" is the direct session). One connect per key at a time:
// others asking for the same key wait for that attempt and share its outcome.
//
// Handshakes are bounded: at most connect_limit() run at once, the others
// queue for a slot. A live session needs no slot, so commands on it never wait
// behind the queue.
//
// Lock: one mutex (mutex_) over the maps and the slots; it is never held while
// a link connects, disconnects or reports.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "link.hpp"
#include "quorvane/config/config.hpp"

namespace quorvane::daemon {

class SessionRegistry {
public:
    // connect_limit is asked before each handshake (values below 1 count as 1).
    explicit SessionRegistry(std::shared_ptr<LinkFactory> factory,
                             std::function<int()> connect_limit = [] { return config::DEFAULT_MAX_CONCURRENT_CONNECTS; });
    // Waits for the handshakes that run on threads of their own.
    ~SessionRegistry();
    SessionRegistry(const SessionRegistry&) = delete;
    SessionRegistry& operator=(const SessionRegistry&) = delete;

    struct Connected {
        std::shared_ptr<Link> link;
        Json result;  // the connect result of the session's handshake
        bool reused = false;
    };

    // A live session at key to the same host, port and user is reused without a
    // handshake, unless params pin a host key other than the one that session
    // verified; otherwise a new one is connected with params and replaces the
    // session there (if any) only once it has connected. Connect errors pass
    // to the caller, and to every caller that waited for the same attempt with
    // the same target and pin; they leave the session there as it was.
    //
    // A client given (the empty id too) holds the session from then on: it
    // stays open while any client holds it. routes: a non-empty client is
    // also remembered as one that connected the session (see resolve); a
    // request that only opened the session on its way holds it, nothing more.
    //
    // A session there whose link died is reconnected with its own settings
    // first (or the reconnect running is waited for) as wait says; when the
    // wait ends first, the request fails (TIMEOUT for a deadline) saying so
    // and that nothing was done, and the reconnect goes on. Waiting for
    // another caller's handshake ends at wait's deadline too.
    Connected connect(const std::string& key, const ConnectParams& params, const LinkSettings& settings,
                      const std::optional<std::string>& client = std::nullopt, const SessionWait& wait = {},
                      bool routes = true);

    // Where a request goes: the server it names; for one that names none,
    // the session its client connected. A client keeps every session it
    // connected until it disconnects it itself, also once another client or
    // an invalidation has closed it, so that its requests never land on
    // another server.
    struct Resolution {
        enum class Kind {
            named,    // the request names its server: key
            own,      // the one session the client connected: key
            direct,   // the client connected none (or has no id): the direct session ""
            several,  // the client connected more than one: keys, in key order
            gone,     // the one session the client connected was closed: key, closed_by
        };
        enum class Closer {
            none,
            another_client,  // disconnected by a client other than this one
            invalidation,    // invalidated (its host key forgotten)
        };
        Kind kind = Kind::direct;
        std::string key;
        std::vector<std::string> keys;
        Closer closed_by = Closer::none;
    };
    Resolution resolve(const std::string& server, const std::string& client);

    // The session at key, live or not (a dead one revives itself when used);
    // null when there is none.
    std::shared_ptr<Link> find(const std::string& key);

    // What ending holds did, in key order: the sessions closed because no
    // client holds them any more, and those that stay for others (with how
    // many clients still hold each). Both empty: the client held nothing.
    struct Ended {
        std::vector<std::string> closed;
        std::vector<std::pair<std::string, std::size_t>> kept;
    };
    // client's hold on the session at key ends (and it no longer counts as
    // one that connected it); the session is disconnected and forgotten when
    // no client holds it any more. A session that client does not hold stays.
    Ended end_hold(const std::string& key, const std::string& client);
    // Every hold of client ends, as end_hold does, and it lets go of the
    // sessions it connected that were closed before.
    Ended end_every_hold(const std::string& client);
    // The session client connected at key is no longer client's; nothing is closed.
    void release(const std::string& key, const std::string& client);
    // The clients that hold the session at key, in order of their ids.
    std::vector<std::string> holders(const std::string& key);

    // Disconnects and forgets every session to host:port; returns their keys.
    std::vector<std::string> invalidate(const std::string& host, int port);

    // Callers waiting for the connect attempt running at key (tests watch it).
    int waiting_for(const std::string& key);

    // Handshakes running now, and connects queued for a slot (tests watch them).
    int connecting();
    int queued_for_slot();

    // The sessions in creation order.
    std::vector<std::pair<std::string, std::shared_ptr<Link>>> sessions();

    // Refuses new connects from now on and disconnects every session, all at
    // once; returns when all are done or at the deadline, whichever is first.
    void close_all(std::chrono::milliseconds deadline);

private:
    struct Entry {
        std::shared_ptr<Link> link;
        ConnectParams params;
        Json result;
        std::uint64_t created = 0;  // also the session's identity: never reused
        std::set<std::string> holders;  // client ids; it closes when the last lets go
    };
    // A session as one client connected it.
    struct Held {
        std::uint64_t session = 0;  // Entry::created of the session it connected
        Resolution::Closer closed_by = Resolution::Closer::none;
    };
    struct Holder {
        std::optional<std::string> id;
        bool routes = true;
    };
    struct Attempt {
        ConnectParams params;
        bool done = false;
        int waiters = 0;
        std::function<void()> failed;  // once done with an error: throws a copy of it
        Connected made;  // once done without error
    };

    // The live session under key that params may use, once any attempt
    // running for key has ended (lock held on entry and exit); none when a new
    // handshake is needed. Rethrows a running attempt's error when it had the
    // same target and pin.
    std::optional<Connected> reuse(std::unique_lock<std::mutex>& lock, const std::string& key,
                                   const ConnectParams& params, const Holder& client, const SessionWait& wait);
    // A new handshake for key; its session replaces the one there once it has
    // connected (lock held on entry; released on return without a deadline).
    // With wait's deadline it runs on a thread of its own, which the caller
    // leaves at the deadline.
    Connected handshake(std::unique_lock<std::mutex>& lock, const std::string& key, const ConnectParams& params,
                        const LinkSettings& settings, const Holder& client, const SessionWait& wait);
    // The handshake of attempt (lock held on entry, released on return).
    Connected run_handshake(std::unique_lock<std::mutex>& lock, const std::string& key, const LinkSettings& settings,
                            const Holder& client, const std::shared_ptr<Attempt>& attempt);
    // Waits for a handshake slot (lock held on entry and exit); throws when the
    // daemon closes meanwhile.
    void take_slot(std::unique_lock<std::mutex>& lock, const std::string& key);
    // client holds the session at key, and has connected it when it routes (lock held).
    void hold(const Holder& client, const std::string& key);
    void release_locked(const std::string& key, const std::string& client);  // lock held
    // client's hold on key ends; the link to disconnect when it was the last
    // (lock held; the caller disconnects it without the lock).
    std::shared_ptr<Link> end_hold_locked(const std::string& key, const std::string& client, Ended& ended);
    // The session at key is closing: every client that holds it learns why
    // (lock held).
    void closing_for_clients(const std::string& key, std::uint64_t session, Resolution::Closer why);

    std::shared_ptr<LinkFactory> factory_;
    std::function<int()> connect_limit_;
    std::mutex mutex_;
    std::condition_variable attempt_done_;
    std::condition_variable slot_free_;
    std::condition_variable apart_done_;
    int handshakes_apart_ = 0;  // handshakes on threads of their own
    int connecting_ = 0;
    int queued_ = 0;
    std::map<std::string, Entry> sessions_;
    std::map<std::string, std::shared_ptr<Attempt>> attempts_;
    std::map<std::string, std::map<std::string, Held>> held_;  // client id -> key -> what it connected
    std::uint64_t next_order_ = 0;
    bool closing_ = false;
};

}  // namespace quorvane::daemon
