#pragma once

// The session's building blocks as the rooms above it (the terminal, the
// files) reach them: private to the library, so that the programs, which
// include only public headers, see none of them. Each is SessionLink's own
// member of the same name (session_link.hpp says what it does).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quorvane/remote_link/session_link.hpp"

namespace quorvane::remote_link {

class RoomAccess {
public:
    using Clock = SessionLink::Clock;
    using ExecHold = SessionLink::ExecHold;

    static ExecHold hold_exec(SessionLink& link, const std::function<bool()>& abandoned,
                              std::optional<Clock::time_point> deadline, bool beside_held = false) {
        return link.hold_exec(abandoned, deadline, beside_held);
    }
    static std::optional<ExecHold> try_hold_exec(SessionLink& link, bool beside_held = false) {
        return link.try_hold_exec(beside_held);
    }
    static void note_output_held(SessionLink& link, bool held) { link.note_output_held(held); }
    static void start_exec(SessionLink& link, SshChannel& channel, const std::string& command,
                           std::optional<Clock::time_point> deadline = {}) {
        link.start_exec(channel, command, deadline);
    }
    static Generator<SessionEvent> acquire_channel(SessionLink& link, SessionLink::ChannelClaim& claim) {
        return link.acquire_channel(claim);
    }
    static std::optional<Json> revive_if_dead(SessionLink& link, std::optional<Clock::time_point> deadline,
                                              const std::function<bool()>& abandoned, bool await = true) {
        return link.revive_if_dead(deadline, abandoned, await);
    }
    static std::shared_ptr<Transport> transport_for_transfer(SessionLink& link) {
        return link.transport_for_transfer();
    }
    static SessionLink::CommandStart command_start(SessionLink& link, std::optional<SecretString> given_sudo_password,
                                                   std::optional<Clock::time_point> deadline = {}) {
        return link.command_start(std::move(given_sudo_password), deadline);
    }
    static std::string claim_server(SessionLink& link) { return link.claim_server(); }
    static void want_spare(SessionLink& link, int target = 1, bool early = false) { link.want_spare(target, early); }
    static ConnectionFollower& follower(SessionLink& link) { return link.follower(); }
};

}  // namespace quorvane::remote_link
