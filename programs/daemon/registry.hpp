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

namespace quorvane::daemon {

class SessionRegistry {
public:
    // connect_limit is asked before each handshake (values below 1 count as 1).
    explicit SessionRegistry(std::shared_ptr<LinkFactory> factory,
                             std::function<int()> connect_limit = [] { return 64; });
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
    // the same target and pin; they leave the session there as it was. A
    // non-empty client is remembered as one that connected the session.
    Connected connect(const std::string& key, const ConnectParams& params, const LinkSettings& settings,
                      const std::string& client = "");

    // The key a request means: server when it names one; otherwise the one
    // session that client connected, when it connected exactly one; else "".
    std::string key_for(const std::string& server, const std::string& client);

    // The session at key, live or not (a dead one revives itself when used);
    // null when there is none.
    std::shared_ptr<Link> find(const std::string& key);

    // Disconnects and forgets the session at key; false when there was none.
    bool disconnect(const std::string& key);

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
        std::uint64_t created = 0;
        std::set<std::string> clients;  // the client ids that connected it
    };
    struct Attempt {
        ConnectParams params;
        bool done = false;
        int waiters = 0;
        std::exception_ptr error;
    };

    // The live session under key that params may use, once any attempt
    // running for key has ended (lock held on entry and exit); none when a new
    // handshake is needed. Rethrows a running attempt's error when it had the
    // same target and pin.
    std::optional<Connected> reuse(std::unique_lock<std::mutex>& lock, const std::string& key,
                                   const ConnectParams& params, const std::string& client);
    // A new handshake for key; its session replaces the one there once it has
    // connected (lock held on entry, released on return).
    Connected handshake(std::unique_lock<std::mutex>& lock, const std::string& key, const ConnectParams& params,
                        const LinkSettings& settings, const std::string& client);
    // Waits for a handshake slot (lock held on entry and exit); throws when the
    // daemon closes meanwhile.
    void take_slot(std::unique_lock<std::mutex>& lock, const std::string& key);

    std::shared_ptr<LinkFactory> factory_;
    std::function<int()> connect_limit_;
    std::mutex mutex_;
    std::condition_variable attempt_done_;
    std::condition_variable slot_free_;
    int connecting_ = 0;
    int queued_ = 0;
    std::map<std::string, Entry> sessions_;
    std::map<std::string, std::shared_ptr<Attempt>> attempts_;
    std::uint64_t next_order_ = 0;
    bool closing_ = false;
};

}  // namespace quorvane::daemon
