#pragma once

// How one command's sudo gets its password: through sudo's own askpass
// helper where it can, else at the prompt of our own (sudo_prompt.hpp);
// and the steps on the server that the askpass way takes around the command.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quorvane/base/secret_string.hpp"

namespace quorvane::remote_link {

class HelperLine;
class SessionLink;
class SudoHelper;
class Transport;

class SudoRoute {
public:
    using Clock = std::chrono::steady_clock;

    // What a route holds: the command as sent, and how the password goes.
    struct Way {
        std::string sent;
        std::string token;                 // of our prompt
        std::string id;                    // of the password placed for askpass
        std::string notice;                // why our prompt, for the user
        std::shared_ptr<HelperLine> line;  // the helper's line, when the password went on it
        std::string keeper;                // else the command that placed it on a channel of its own
    };

    // Chooses the way for command, a sudo command with a password to give
    // (none or empty: no way, the command goes as given). The askpass way
    // places the password on the server first and waits for the answer: on
    // the helper's line (one round trip), else on a channel of its own; the
    // server checks the path to the helper's folder and the folder before
    // it writes the password. Where that fails, or sudo cannot take -A
    // there, our prompt when the command has a terminal (with a notice why).
    // Throws SSHError "EXEC_FAILED" where sudo takes -A and only the
    // helper's folder, which other accounts can change, stands in the way,
    // and where the put found the path or the folder changed: the command
    // is then not started.
    // script_sudo: command runs a script whose first word is sudo, which
    // takes the way through variables of its environment (ExecuteOptions).
    static SudoRoute choose(SessionLink& link, const std::string& command, const std::optional<SecretString>& password,
                            const std::shared_ptr<Transport>& transport, std::optional<Clock::time_point> deadline,
                            bool script_sudo = false);
    // Retires the password on the server (in the background) unless the
    // report has done it already.
    ~SudoRoute();
    SudoRoute(const SudoRoute&) = delete;
    SudoRoute& operator=(const SudoRoute&) = delete;

    const std::string& sent_command() const { return way_.sent; }
    // Of our prompt; empty on the askpass way and when the command goes as given.
    const std::string& token() const { return way_.token; }
    bool askpass() const { return !way_.id.empty(); }
    // Why the password goes to our prompt and what that risks, for the
    // user; empty on the askpass way and when no password goes.
    const std::string& notice() const { return way_.notice; }

    // What the helper did, as the keeper's "end" tells it (asked now, once): sudo's evidence.
    // Asked within OWN_COMMAND_LIMIT and never past deadline, the command's own.
    std::string report(std::optional<Clock::time_point> deadline = std::nullopt);

private:
    SudoRoute(SessionLink& link, std::shared_ptr<Transport> transport, Way way)
        : link_(link), transport_(std::move(transport)), way_(std::move(way)) {}

    SessionLink& link_;
    std::shared_ptr<Transport> transport_;
    Way way_;
    bool retired_ = false;
};

}  // namespace quorvane::remote_link
