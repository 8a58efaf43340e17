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

}  // namespace

SudoRoute::SudoRoute(SessionLink& link, const std::string& command, const std::optional<SecretString>& password,
                     const std::shared_ptr<Transport>& transport, std::optional<Clock::time_point> deadline,
                     bool script_sudo)
    : link_(link), transport_(transport), sent_(command) {
    if (!transport || !password || password->empty() || (!script_sudo && !sudo_word_at(command))) return;
    auto wait_until = Clock::now() + HELPER_SETUP_WAIT;
    if (deadline) wait_until = std::min(wait_until, *deadline);
    SudoHelper& helper = sudo_helper(link);
    // The first sudo command with a password on a profile without one sets it up.
    if (transport == link.current_transport()) helper.want(transport);
    // Why the password goes to our prompt, when it does.
    std::string why_prompt = "the askpass helper's set-up on the server did not finish in time";
    if (auto path = helper.path_for(transport, wait_until)) {
        std::string id = helper.password_id();
        auto with_askpass = script_sudo ? script_askpass_command(command, *path, id)
                                        : askpass_command(command, *path, id);
        if (with_askpass) {
            const AskpassPut put = place(helper, id, *password, wait_until, deadline);
            // Something on the path changed since the connection set the
            // helper up: the command does not start at all.
            if (put.kind == AskpassPut::Kind::moved) throw SSHError("EXEC_FAILED", askpass_moved_error(put.what));
            if (put.kind == AskpassPut::Kind::placed) {
                sent_ = std::move(with_askpass->sent);
                id_ = std::move(id);
                return;
            }
            why_prompt = "the password could not be placed for sudo's askpass helper";
        } else {
            const auto sudo = asking_sudo(command);
            why_prompt = sudo && (sudo->options.own_askpass || sudo->options.own_stdin)
                             ? "the command gives sudo its own -S or -A"
                             : "the command's sudo options leave no place for -A";
        }
    } else {
        bool unsafe = false;
        if (std::string why = helper.why_not(transport, unsafe); !why.empty()) {
            // Another account could take the password on the way we fall back
            // to: refused, where askpass would have taken it.
            const bool askpass_would_do = script_sudo ? script_askpass_command(command, "/", "0").has_value()
                                                      : askpass_command(command, "/", "0").has_value();
            if (unsafe && askpass_would_do) throw SSHError("EXEC_FAILED", why);
            why_prompt = std::move(why);
        }
    }
    // On this way a prompt sudo shows instead of ours may be answered by
    // the stored pattern: as the profile holds it now.
    sudo_pattern(link).reread();
    if (transport->terminals_refused()) return;
    const SudoPrompt prompt = SudoPrompt::make();
    if (script_sudo) {
        sent_ = "env " + std::string(protocol::SCRIPT_SUDO_PROMPT_VARIABLE) + "=" + shell_quote(prompt.text()) + " " +
                command;
        token_ = prompt.token();
    } else if (auto with_prompt = prompt.sent_command(command)) {
        sent_ = std::move(*with_prompt);
        token_ = prompt.token();
    }
    if (!token_.empty())
        notice_ = "the sudo password goes to sudo's prompt on the command's terminal, not through sudo's askpass "
                  "helper: " + why_prompt + "; any text the command shows, from any account, can carry that prompt";
}

AskpassPut SudoRoute::place(SudoHelper& helper, const std::string& id, const SecretString& password,
                            Clock::time_point wait_until, std::optional<Clock::time_point> deadline) {
    auto answer_by = Clock::now() + OWN_COMMAND_LIMIT;
    if (deadline) answer_by = std::min(answer_by, *deadline);
    // The command runs on a spare where one is ready or on its way;
    // without one it opens a channel of its own, for which a server with
    // no slot to spare closes sudo's line, and a password on the line
    // would go with it. With spares off that is every command, and no
    // refusal yet does not mean the server has a slot to spare.
    const bool line_keeps_its_slot = transport_->wait_for_spare(wait_until);
    if (auto line = line_keeps_its_slot ? helper.line_for(transport_) : nullptr) {
        AskpassPut put = line->put(id, password, answer_by);
        if (put.kind == AskpassPut::Kind::placed) line_ = std::move(line);
        if (put.kind != AskpassPut::Kind::failed) return put;
    }
    // On a channel of its own, closed before the command opens one.
    keeper_ = helper.keeper_for(transport_);
    const auto input = askpass_put_line(id, password);
    if (keeper_.empty() || !input) return {};
    const auto out = run_own_command(*transport_, keeper_, input->view(), answer_by);
    AskpassPut put = parse_askpass_put(out ? served_answer_in(*out, "put", id) : std::nullopt);
    if (put.kind == AskpassPut::Kind::failed)
        link_.log.info("The sudo password could not be placed for askpass: sudo asks on the terminal.");
    return put;
}

SudoRoute::~SudoRoute() {
    if (!askpass() || retired_) return;
    try {
        if (line_)
            line_->retire(id_);
        else
            sudo_helper(link_).retire(transport_, keeper_, id_);
    } catch (...) {
    }
}

std::string SudoRoute::report() {
    if (!askpass() || retired_) return {};
    retired_ = true;
    if (line_) return line_->report(id_, Clock::now() + OWN_COMMAND_LIMIT);
    const auto out = run_own_command(*transport_, keeper_, askpass_end_line(id_));
    return out ? served_answer_in(*out, "end", id_).value_or("") : "";
}

}  // namespace quorvane::remote_link
