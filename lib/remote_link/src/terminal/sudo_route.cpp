// One command's way of giving sudo its password: the askpass way's steps
// around the command, or the token prompt of our own.

#include "terminal/sudo_route.hpp"

#include "quorvane/base/shell.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/remote_link/session_link.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "session/own_command.hpp"
#include "terminal/helper_line.hpp"
#include "terminal/sudo_askpass.hpp"
#include "terminal/sudo_prompt.hpp"
#include "terminal/terminal_parts.hpp"

namespace quorvane::remote_link {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a sudo command waits for the helper's set-up of a fresh
// connection before it takes our prompt instead.
constexpr std::chrono::seconds HELPER_SETUP_WAIT{20};  // longer than the set-up may take
static_assert(protocol::SCRIPT_ASKPASS_ID_VARIABLE == ASKPASS_ID_VARIABLE, "the helper reads the id there");

// A script's leading sudo on the askpass way: the helper and the id in
// the environment the script passes on; the script asks for -A -p %p itself.
std::optional<AskpassCommand> script_askpass_command(const std::string& command, const std::string& helper,
                                                     std::string id) {
    if (id.find_first_not_of("0123456789abcdef-") != std::string::npos) return std::nullopt;
    std::string sent = "env " + std::string(protocol::SCRIPT_ASKPASS_ID_VARIABLE) + "=" + id +
                       " SUDO_ASKPASS=" + shell_quote(helper) + " " + command;
    return AskpassCommand{std::move(sent), std::move(id)};
}

// The command with sudo's askpass helper and the password's id in it, as
// sudo or the script takes them; none where sudo's options leave no place.
std::optional<AskpassCommand> with_askpass(const std::string& command, const std::string& helper, std::string id,
                                           bool script_sudo) {
    return script_sudo ? script_askpass_command(command, helper, std::move(id))
                       : askpass_command(command, helper, std::move(id));
}

// The command with our prompt asked for, as sudo or the script takes it;
// none where sudo's options leave no place.
std::optional<std::string> with_prompt(const std::string& command, const SudoPrompt& prompt, bool script_sudo) {
    if (script_sudo)
        return "env " + std::string(protocol::SCRIPT_SUDO_PROMPT_VARIABLE) + "=" + shell_quote(prompt.text()) + " " +
               command;
    return prompt.sent_command(command);
}

// What one command's way is chosen from.
struct Choice {
    SessionLink& link;
    const std::string& command;
    const SecretString& password;
    const std::shared_ptr<Transport>& transport;
    std::optional<Clock::time_point> deadline;
    bool script_sudo;
    Clock::time_point wait_until;  // for the helper's set-up and the spare
};

// Places id's password: on the helper's line, else on a channel of its own
// (way's line or keeper then says where).
AskpassPut place(const Choice& c, SudoHelper& helper, const std::string& id, SudoRoute::Way& way) {
    auto answer_by = Clock::now() + OWN_COMMAND_LIMIT;
    if (c.deadline) answer_by = std::min(answer_by, *c.deadline);
    // The command runs on a spare where one is ready or on its way;
    // without one it opens a channel of its own, for which a server with
    // no slot to spare closes sudo's line, and a password on the line
    // would go with it. With spares off that is every command, and no
    // refusal yet does not mean the server has a slot to spare.
    const bool line_keeps_its_slot = c.transport->wait_for_spare(c.wait_until);
    if (auto line = line_keeps_its_slot ? helper.line_for(c.transport) : nullptr) {
        AskpassPut put = line->put(id, c.password, answer_by);
        if (put.kind == AskpassPut::Kind::placed) way.line = std::move(line);
        if (put.kind != AskpassPut::Kind::failed) return put;
    }
    // On a channel of its own, closed before the command opens one.
    way.keeper = helper.keeper_for(c.transport);
    const auto input = askpass_put_line(id, c.password);
    if (way.keeper.empty() || !input) return {};
    const auto out = run_own_command(*c.transport, way.keeper, input->view(), answer_by);
    AskpassPut put = parse_askpass_put(out ? served_answer_in(*out, "put", id) : std::nullopt);
    if (put.kind == AskpassPut::Kind::failed)
        c.link.log.info("The sudo password could not be placed for askpass: sudo asks on the terminal.");
    return put;
}

// The askpass way where it can be taken: way then holds it (its id set).
// Otherwise why the password goes to our prompt instead.
std::string take_askpass(const Choice& c, SudoRoute::Way& way) {
    SudoHelper& helper = sudo_helper(c.link);
    // The first sudo command with a password on a profile without one sets it up.
    if (c.transport == c.link.current_transport()) helper.want(c.transport);
    const auto path = helper.path_for(c.transport, c.wait_until);
    if (!path) {
        bool unsafe = false;
        std::string why = helper.why_not(c.transport, unsafe);
        if (why.empty()) return "the askpass helper's set-up on the server did not finish in time";
        // Another account could take the password on the way we fall back
        // to: refused, where askpass would have taken it.
        if (unsafe && with_askpass(c.command, "/", "0", c.script_sudo)) throw SSHError("EXEC_FAILED", why);
        return why;
    }
    std::string id = helper.password_id();
    auto sent = with_askpass(c.command, *path, id, c.script_sudo);
    if (!sent) {
        const auto sudo = asking_sudo(c.command);
        return sudo && (sudo->options.own_askpass || sudo->options.own_stdin)
                   ? "the command gives sudo its own -S or -A"
                   : "the command's sudo options leave no place for -A";
    }
    const AskpassPut put = place(c, helper, id, way);
    // Something on the path changed since the connection set the helper up:
    // the command does not start at all.
    if (put.kind == AskpassPut::Kind::moved) throw SSHError("EXEC_FAILED", askpass_moved_error(put.what));
    if (put.kind != AskpassPut::Kind::placed) return "the password could not be placed for sudo's askpass helper";
    // The keeper's path through /proc, where it named one: no other
    // account can turn that elsewhere before sudo starts the helper.
    if (!put.pin.empty())
        if (auto pinned = with_askpass(c.command, put.pin, id, c.script_sudo)) sent = std::move(pinned);
    way.sent = std::move(sent->sent);
    way.id = std::move(id);
    return {};
}

// Our prompt, where the command has a terminal and sudo's options leave a
// place for it; the notice says why (why_prompt) and what it risks.
void take_prompt(const Choice& c, const std::string& why_prompt, SudoRoute::Way& way) {
    // On this way a prompt sudo shows instead of ours may be answered by
    // the stored pattern: as the profile holds it now.
    sudo_pattern(c.link).reread();
    if (c.transport->terminals_refused()) return;
    const SudoPrompt prompt = SudoPrompt::make();
    auto sent = with_prompt(c.command, prompt, c.script_sudo);
    if (!sent) return;
    way.sent = std::move(*sent);
    way.token = prompt.token();
    way.notice = "the sudo password goes to sudo's prompt on the command's terminal, not through sudo's askpass "
                 "helper: " + why_prompt + "; any text the command shows, from any account, can carry that prompt";
}

}  // namespace

SudoRoute SudoRoute::choose(SessionLink& link, const std::string& command, const std::optional<SecretString>& password,
                            const std::shared_ptr<Transport>& transport, std::optional<Clock::time_point> deadline,
                            bool script_sudo) {
    Way way{.sent = command};
    if (!transport || !password || password->empty() || (!script_sudo && !sudo_word_at(command)))
        return SudoRoute(link, transport, std::move(way));
    auto wait_until = Clock::now() + HELPER_SETUP_WAIT;
    if (deadline) wait_until = std::min(wait_until, *deadline);
    const Choice choice{link, command, *password, transport, deadline, script_sudo, wait_until};
    const std::string why_prompt = take_askpass(choice, way);
    if (way.id.empty()) take_prompt(choice, why_prompt, way);
    return SudoRoute(link, transport, std::move(way));
}

SudoRoute::~SudoRoute() {
    if (!askpass() || retired_) return;
    try {
        if (way_.line)
            way_.line->retire(way_.id);
        else
            sudo_helper(link_).retire(transport_, way_.keeper, way_.id);
    } catch (...) {
    }
}

std::string SudoRoute::report(std::optional<Clock::time_point> deadline) {
    if (!askpass() || retired_) return {};
    retired_ = true;
    auto bound = Clock::now() + OWN_COMMAND_LIMIT;
    if (deadline) bound = std::min(bound, *deadline);
    if (way_.line) return way_.line->report(way_.id, bound);
    const auto out = run_own_command(*transport_, way_.keeper, askpass_end_line(way_.id), bound);
    return out ? served_answer_in(*out, "end", way_.id).value_or("") : "";
}

}  // namespace quorvane::remote_link
