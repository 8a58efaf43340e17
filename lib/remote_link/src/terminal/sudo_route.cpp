// One command's way of giving sudo its password, and sudo's askpass helper on the server.

#include "terminal/sudo_route.hpp"

#include "quorvane/base/random.hpp"
#include "quorvane/base/shell.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/base/utf8.hpp"
#include "quorvane/remote_link/session_link.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "session/helper_command.hpp"
#include "terminal/helper_line.hpp"
#include "terminal/sudo_prompt.hpp"

namespace quorvane::remote_link {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a sudo command waits for the helper's set-up of a fresh
// connection before it takes our prompt instead.
constexpr std::chrono::seconds HELPER_SETUP_WAIT{20};  // longer than the set-up may take
// Characters of a server's path that an error quotes.
constexpr std::size_t PATH_QUOTE_LIMIT = 200;

// Why a connection has no helper, for the user.
std::string helper_missing_words(const AskpassInstall& install) {
    if (install.unsafe) {
        const auto& u = *install.unsafe;
        const std::string path = quoted_form(u.path.substr(0, utf8_head(u.path, PATH_QUOTE_LIMIT)));
        return "sudo takes its password from an askpass helper on this server, but no folder for the helper is safe "
               "from other accounts: " + path + " (owner uid " + quoted_form(u.owner) + ", mode " +
               quoted_form(u.mode) + ") is not root's or the login user's, or group or others may write it and it is "
               "not sticky; the command was not run, so that its password goes to no prompt that another account "
               "could imitate (make that folder writable by its owner alone, e.g. chmod go-w)";
    }
    if (install.why_not == "no-askpass") return "sudo on this server does not take -A (askpass)";
    if (install.why_not == "no-sudo") return "no sudo was found on the login user's PATH at connect";
    if (install.why_not == "no-folder")
        return "no folder of the login user's could hold sudo's askpass helper (no home folder, or none where "
               "programs may run)";
    return "the askpass helper's set-up on the server gave no answer";
}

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

void RemoteLink::_install_sudo_helper(const std::shared_ptr<Transport>& transport) {
    AskpassInstall install{.why_not = "no-link"};
    if (transport->is_active()) {
        const std::string script = askpass_install_script(_helper_tag);
        if (auto out = run_helper_command(*transport, ASKPASS_INSTALL_COMMAND, script))
            install = parse_askpass_install(*out);
        else
            install.why_not = "no-answer";
    }
    std::shared_ptr<HelperLine> line;
    if (install.helper) {
        log.debug("sudo's askpass helper is ready: %s", *install.helper);
        // On a server that has refused a channel, the line could take the
        // slot a command needs.
        if (!transport->refusal_seen()) line = HelperLine::open(*transport, *install.helper);
    } else {
        log.info("sudo commands use a prompt of their own here: no askpass helper (%s).", install.why_not);
    }
    std::string words = install.helper ? std::string() : helper_missing_words(install);
    {
        std::lock_guard lock(_helper_mutex);
        if (_sudo_helper.transport.lock() != transport) return;
        _sudo_helper.pending = false;
        _sudo_helper.path = std::move(install.helper);
        _sudo_helper.why_not = std::move(install.why_not);
        _sudo_helper.why_not_words = std::move(words);
        _sudo_helper.unsafe = install.unsafe.has_value();
        std::swap(_sudo_helper.line, line);
    }
    _helper_changed.notify_all();
}

std::shared_ptr<HelperLine> RemoteLink::_helper_line_for(const std::shared_ptr<Transport>& transport) {
    std::shared_ptr<HelperLine> line;
    {
        std::lock_guard lock(_helper_mutex);
        if (_sudo_helper.transport.lock() == transport) line = _sudo_helper.line;
    }
    return line && line->usable() ? line : nullptr;
}

std::string RemoteLink::_sudo_helper_why_not(const std::shared_ptr<Transport>& transport, bool& unsafe) {
    std::lock_guard lock(_helper_mutex);
    unsafe = false;
    if (_sudo_helper.transport.lock() != transport || _sudo_helper.pending || _sudo_helper.path) return {};
    unsafe = _sudo_helper.unsafe;
    return _sudo_helper.why_not_words;
}

std::optional<std::string> RemoteLink::_sudo_helper_for(const std::shared_ptr<Transport>& transport,
                                                        Clock::time_point wait_until) {
    std::unique_lock lock(_helper_mutex);
    _helper_changed.wait_until(lock, wait_until, [&] {
        return !_sudo_helper.pending || _sudo_helper.transport.lock() != transport;
    });
    if (_sudo_helper.pending || _sudo_helper.transport.lock() != transport) return std::nullopt;
    return _sudo_helper.path;
}

SudoRoute::SudoRoute(RemoteLink& link, const std::string& command, const std::optional<SecretString>& password,
                     const std::shared_ptr<Transport>& transport, std::optional<Clock::time_point> deadline,
                     bool script_sudo)
    : link_(link), transport_(transport), sent_(command) {
    if (!transport || !password || password->empty() || (!script_sudo && !sudo_word_at(command))) return;
    auto wait_until = Clock::now() + HELPER_SETUP_WAIT;
    if (deadline) wait_until = std::min(wait_until, *deadline);
    // The first sudo command with a password on a profile without one sets it up.
    link._want_sudo_helper(transport);
    // Why the password goes to our prompt, when it does.
    std::string why_prompt = "the askpass helper's set-up on the server did not finish in time";
    if (auto helper = link._sudo_helper_for(transport, wait_until)) {
        std::string id = random_hex(4);
        id = link._helper_tag + "-" + id;
        auto with_askpass = script_sudo ? script_askpass_command(command, *helper, id)
                                        : askpass_command(command, *helper, id);
        if (with_askpass) {
            if (auto line = link._helper_line_for(transport); line && line->put(id, *password)) {
                line_ = std::move(line);
                sent_ = std::move(with_askpass->sent);
                helper_ = std::move(*helper);
                id_ = std::move(id);
                return;
            }
            try {
                placing_ = transport->open_session_channel(Transport::CHANNEL_RETRY_BUDGET, deadline);
                placing_->send_exec(askpass_put_command(*helper, id));
                placing_->send_all(password->view());
                placing_->send_eof();
                sent_ = std::move(with_askpass->sent);
                helper_ = std::move(*helper);
                id_ = std::move(id);
                return;
            } catch (const std::exception& e) {
                link.log.info("The sudo password could not be placed for askpass (%s): sudo asks on the terminal.",
                              std::string(e.what()));
                if (placing_) placing_->close();
                placing_.reset();
                why_prompt = "the password could not be placed for sudo's askpass helper";
            }
        } else {
            const auto sudo = asking_sudo(command);
            why_prompt = sudo && (sudo->options.own_askpass || sudo->options.own_stdin)
                             ? "the command gives sudo its own -S or -A"
                             : "the command's sudo options leave no place for -A";
        }
    } else {
        bool unsafe = false;
        if (std::string why = link._sudo_helper_why_not(transport, unsafe); !why.empty()) {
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
    link._reread_sudo_pattern();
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

SudoRoute::~SudoRoute() {
    if (placing_) placing_->close();
    placing_.reset();
    if (!askpass() || retired_) return;
    try {
        if (line_)
            line_->retire(id_);
        else
            link_._retire_password(transport_, askpass_end_command(helper_, id_));
    } catch (...) {
    }
}

void SudoRoute::before_own_channel() {
    if (!placing_) return;
    (void)finish_helper_command(*placing_, Clock::now() + HELPER_COMMAND_LIMIT);
    placing_->close();
    placing_.reset();
}

std::string SudoRoute::report() {
    if (!askpass() || retired_) return {};
    retired_ = true;
    if (line_) return line_->report(id_, Clock::now() + HELPER_COMMAND_LIMIT);
    before_own_channel();
    return run_helper_command(*transport_, askpass_end_command(helper_, id_), std::nullopt).value_or("");
}

}  // namespace quorvane::remote_link
