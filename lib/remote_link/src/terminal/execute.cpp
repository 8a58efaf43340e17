// A link's command: one at a time under the exec lock, with sudo's way to its password and the spare channel.

#include "terminal/link_commands.hpp"

#include <functional>

#include "quorvane/base/text.hpp"
#include "quorvane/remote_link/channel_reader.hpp"
#include "quorvane/remote_link/session_link.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "session/session_events.hpp"
#include "terminal/foreground_pager.hpp"
#include "terminal/sudo_phase.hpp"
#include "terminal/sudo_route.hpp"
#include "terminal/terminal_parts.hpp"
#include "session/room_access.hpp"

namespace quorvane::remote_link {

namespace {

using Clock = std::chrono::steady_clock;

// The longest that the question of a terminal's foreground program may take.
constexpr auto FOREGROUND_QUESTION_LIMIT = std::chrono::seconds(5);
// The longest wait for the server's word on the watched pager after a
// prompt; a beat is answered at once, so only a starved server takes this
// long, and then a question goes instead.
constexpr auto FOREGROUND_WATCH_LIMIT = std::chrono::seconds(1);

// Asks for a new spare when the command's sequence ends, however it ends;
// declared before the channel, so that it runs after the channel is gone.
class SpareRefill {
public:
    explicit SpareRefill(SessionLink& link) : link_(link) {}
    ~SpareRefill() {
        try {
            RoomAccess::want_spare(link_);
        } catch (...) {
        }
    }
    SpareRefill(const SpareRefill&) = delete;
    SpareRefill& operator=(const SpareRefill&) = delete;

private:
    SessionLink& link_;
};

Json warning_event(const std::string& message) { return Json{{"type", "warning"}, {"message", message}}; }

std::string optional_text(const std::optional<long long>& value) {
    return value ? std::to_string(*value) : "None";
}

// Asks the server which programs hold the command's terminal, on a channel
// of its own without a terminal (the command's is one), and beats about
// the pager it named. Where the server has no slot left for that channel,
// the spare and sudo's helper line give theirs up, as for a command (the
// channel that placed sudo's password is closed before the command's opens).
// The link's line kept between commands is taken where there is one.
void ask_foreground_on(ReadOptions& read, SessionLink& link, const std::shared_ptr<Transport>& transport,
                       std::optional<Transport::Clock::time_point> deadline) {
    auto line = std::make_shared<ForegroundLine>(transport, idle_foreground_line(link));
    const auto until = [deadline](auto limit) {
        auto at = Transport::Clock::now() + limit;
        return deadline ? std::min(at, *deadline) : at;
    };
    read.foreground_programs = [line, until](const std::string& question) {
        return line->ask(question, until(FOREGROUND_QUESTION_LIMIT));
    };
    read.foreground_why_not = [line] { return line->why_not(); };
    read.foreground_watch = [line, until](const std::string& check_question) {
        line->watch(check_question, until(FOREGROUND_QUESTION_LIMIT));
    };
    read.foreground_beat = [line] { return line->beat(Transport::Clock::now()); };
    read.foreground_still = [line, until] { return line->still(until(FOREGROUND_WATCH_LIMIT)); };
}

// What the debug log says of a command as it starts.
void log_start(Logger& log, SshChannel& channel, const std::string& command, ExecMode mode,
               const std::optional<long long>& timeout) {
    if (!channel.terminal() && channel.transport()->first_command_without_terminal())
        log.info("The server refuses terminals: its commands run without one.");
    const bool is_sudo = SudoPhase::is_sudo_command(command);
    if (mode == ExecMode::stream)
        log.debug("Streaming exec (timeout=%s, sudo=%s): %r", optional_text(timeout), is_sudo, command);
    else
        log.debug("Executing (realtime=%s, timeout=%s, sudo=%s): %r", mode == ExecMode::realtime,
                  optional_text(timeout), is_sudo, command);
}

// options.timeout has been checked by run_command.
Generator<SessionEvent> command_events(std::shared_ptr<SessionLink> self, std::string command,
                                       ExecuteOptions options) {
    // The time-out covers the whole command: a link that has stopped
    // answering must not hold the channel open past it.
    const auto started = options.since.value_or(Clock::now());
    const std::optional<long long> timeout = whole_seconds(options.timeout);
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = started + std::chrono::seconds(*timeout);
    // No lock is held across the reconnect or while suspended here; a
    // reconnect that outlasts the deadline ends the command unstarted.
    if (auto info = RoomAccess::revive_if_dead(*self, deadline, options.abandoned, options.await_reconnect))
        co_yield reconnected_event(*info);
    auto [transport, effective_sudo_password, login_user] =
        RoomAccess::command_start(*self, std::move(options.sudo_password), deadline);
    options.sudo_password.reset();
    const bool streaming = options.mode == ExecMode::stream;

    // A followed stream may run for hours: it runs beside the other commands
    // instead of holding the lock that keeps them one at a time.
    // Held from the wait for it to the end of the sequence.
    std::optional<SessionLink::ExecHold> permit;
    if (!streaming) permit.emplace(RoomAccess::hold_exec(*self, options.abandoned, deadline, options.beside_held));
    if (!transport) throw RuntimeFailure("No SSH transport to run the command on.");
    // How sudo gets the password; what is logged, recorded and returned is
    // the command as given. Made once the command's turn has come.
    SudoRoute route =
        SudoRoute::choose(*self, command, effective_sudo_password, transport, deadline, options.script_sudo);
    // The password goes to a prompt on the terminal: the user hears why, once.
    if (!route.notice().empty()) {
        self->log.info("%s.", route.notice());
        co_yield warning_event(route.notice());
    }
    // Once this command's channel is gone, the next one gets a spare.
    const SpareRefill refill(*self);
    SessionLink::ChannelClaim claim{
        .command = route.sent_command(),
        .deadline = deadline,
        .timeout = timeout,
        .await_reconnect = options.await_reconnect,
        .transport = std::move(transport)};
    {
        auto acquiring = RoomAccess::acquire_channel(*self, claim);
        for (;;) {
            std::optional<SessionEvent> event;
            try {
                event = acquiring.next();
            } catch (const SSHError&) {
                // Past the deadline, whatever failed, the command has timed out.
                if (claim.late()) throw command_timed_out(*timeout);
                throw;
            }
            if (!event) break;
            co_yield std::move(*event);
        }
    }
    const std::shared_ptr<SshChannel>& channel = claim.channel;
    log_start(self->log, *channel, command, options.mode, timeout);

    // Collected output is gathered here, where it can be bounded, from the
    // realtime events of the reader.
    ReadOptions read{.timeout = timeout,
                     .command = command,
                     .sudo_password = std::move(effective_sudo_password),
                     .login_user = std::move(login_user),
                     .sudo_prompt_token = route.token(),
                     .terminal = channel->terminal(),
                     .askpass = route.askpass(),
                     .script_sudo = options.script_sudo,
                     .abandoned = std::move(options.abandoned),
                     .output_room = std::move(options.output_room),
                     .room_fd = options.room_fd,
                     .started = started,
                     .askpass_report = [&route, deadline] { return route.report(deadline); }};
    ask_foreground_on(read, *self, channel->transport(), deadline);
    auto reader = read_link_channel(self, channel, std::move(read));
    if (options.mode == ExecMode::collected) reader = collect_output(std::move(reader));
    while (auto event = reader.next()) co_yield std::move(*event);
    // The reader (and with it the channel) is gone before the exec lock goes.
}

}  // namespace

Generator<SessionEvent> run_command(std::shared_ptr<SessionLink> link, std::string command, ExecuteOptions options) {
    (void)whole_seconds(options.timeout);  // a bad time-out is refused at the call
    return command_events(std::move(link), std::move(command), std::move(options));
}

}  // namespace quorvane::remote_link
