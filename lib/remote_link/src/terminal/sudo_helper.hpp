#pragma once

// sudo's askpass helper of one link (sudo_askpass.hpp): its set-up on each
// connection, run by the link's errands, the line to it, the commands that
// wait for it, and the passwords still to retire on the server.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/base/log.hpp"
#include "session/connection_follower.hpp"

namespace quorvane::remote_link {

class Errands;
class HelperLine;
class Transport;

class SudoHelper final : public ConnectionFollower {
public:
    using Clock = std::chrono::steady_clock;

    // errands outlives the helper's use of it (the link stops them first).
    explicit SudoHelper(Errands& errands);
    ~SudoHelper() override;
    SudoHelper(const SudoHelper&) = delete;
    SudoHelper& operator=(const SudoHelper&) = delete;

    // With a stored sudo password, set up at once (before the spare: a
    // server with one session slot runs it first); without one, none until
    // a sudo command asks.
    void connected(const std::shared_ptr<Transport>& transport, bool sudo_password) override;
    // Sets the helper up on transport, off the command's path, unless it
    // has been asked for there already; returns at once.
    void want(const std::shared_ptr<Transport>& transport);
    // The helper's path on transport, waiting for its set-up until at most
    // wait_until; none when there is none (sudo without -A, no folder) or
    // it is not ready by then.
    std::optional<std::string> path_for(const std::shared_ptr<Transport>& transport, Clock::time_point wait_until);
    // The helper's line on transport, when it has one that still works.
    std::shared_ptr<HelperLine> line_for(const std::shared_ptr<Transport>& transport);
    // The command for one put or end on a channel of its own, where the
    // helper is set up on transport (askpass_keeper_command); "" otherwise.
    std::string keeper_for(const std::shared_ptr<Transport>& transport);
    // Why transport has no helper, in words for the user ("" while it has
    // one or is pending); unsafe: sudo takes -A there, and only the
    // helper's folder stands in the way.
    std::string why_not(const std::shared_ptr<Transport>& transport, bool& unsafe);
    // A fresh id for one command's password, marked with this link's tag,
    // so that a reconnect removes what an earlier connection left.
    std::string password_id() const;
    // Removes what is left of one command's password on the server: runs
    // keeper (keeper_for's) with the end of id as a tidy errand; returns at once.
    void retire(const std::shared_ptr<Transport>& transport, std::string keeper, std::string_view id);

private:
    // No helper (and no line) until a sudo command asks for one.
    void drop();
    void ask(const std::shared_ptr<Transport>& transport, bool once);
    // The set-up itself, on the errands' thread.
    void install(const std::shared_ptr<Transport>& transport);

    struct State {
        std::weak_ptr<Transport> transport;
        bool pending = false;
        std::optional<std::string> path;
        std::string made;  // the helper's folder's identity
        std::string why_not;
        std::string why_not_words;         // why_not for the user
        bool unsafe = false;               // another account can change the helper's folder
        std::shared_ptr<HelperLine> line;  // the helper's line, while the server leaves it a slot
    };

    Errands& errands_;
    const std::string tag_;
    std::mutex mutex_;  // a leaf: a line let go under it is closed after it
    std::condition_variable changed_;
    State state_;
    Logger log_;
};

}  // namespace quorvane::remote_link
