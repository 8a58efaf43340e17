#pragma once

// quorvrun's front: its grammar, agent help, runners, script and fleet modes
// and the entry point. The program is main.cpp alone; the tests link this.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvane/argtree/argtree.hpp"
#include "quorvane/bus/socket.hpp"
#include "quorvane/protocol/exec_mode.hpp"

namespace quorvane::quorvrun {

using Json = nlohmann::ordered_json;

// ---- Command line -----------------------------------------------------------

std::unique_ptr<argtree::Parser> build_parser();

// The sudo password when -P is not given: this variable of quorvrun's own
// environment (which only its account can read), out of the process table.
inline constexpr std::string_view SUDO_PASSWORD_VARIABLE = "QUORVANE_SUDO_PASSWORD";

// The agent help, without the line feed that printing adds.
const std::string& ai_help();

// ---- Single-server runners -----------------------------------------------------

using protocol::ExecMode;

// What every exec request of one run carries.
struct ExecArgs {
    std::string command;
    std::optional<double> timeout;  // seconds; none: no limit
    std::optional<std::string> sudo_password;
    std::string client_id;
    std::string server;
    std::string auth;
    bool script_sudo = false;  // the command runs a script written by sudo_script_text
    // -t as given, and what quorvrun's connect step took of it: the time-out
    // line names the call's time, not what was left for the command.
    std::optional<double> timeout_given;
    std::optional<double> connect_took;
};

// The daemon's "Command timed out after N second(s)." for a call whose -t
// was given and whose connect step took some of it: the -t given, and what
// the connect took. Any other message as it is.
std::string timeout_text(const std::string& message, const ExecArgs& args);

// The end of a call with a time-out, from the moment it is known.
class CallDeadline {
public:
    explicit CallDeadline(std::optional<double> seconds) {
        if (seconds)
            end_ = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*seconds));
    }
    // What is left, to the millisecond and never more: the command's
    // time-out after a connect step, which the daemon takes with its
    // fraction (an older one cuts it to whole seconds, which is less).
    std::optional<double> seconds_left() const {
        if (!end_) return std::nullopt;
        const auto left = std::chrono::floor<std::chrono::milliseconds>(*end_ - std::chrono::steady_clock::now());
        return std::max(0.0, static_cast<double>(left.count()) / 1000.0);
    }

    // True once a time-out was given and its end has come.
    bool passed() const { return end_ && std::chrono::steady_clock::now() >= *end_; }

private:
    std::optional<std::chrono::steady_clock::time_point> end_;
};

// The exec request of a mode, members in wire order.
Json exec_request(ExecMode mode, const ExecArgs& args);

// The line that follows an error reply when the link to the server failed
// under the command: what happened to it and what to run next. Empty for
// every other error.
std::string link_failure_next_step(const Json& error_reply);

// Sends the request on sock, relays the replies and ends the program by
// throwing ProcessExit with the remote exit code or an error status.
[[noreturn]] void run_exec(ExecMode mode, int sock, const ExecArgs& args);

// ---- Script mode ------------------------------------------------------------------

// "/tmp/_qorvix_script_" + 32 random hex digits + ".sh".
std::string remote_script_path();

// The script's text. Its first word sudo (or sudoedit, after blanks and
// line ends, followed by a blank, a tab or a line end) gets the password
// as the first word of a command does: the daemon passes the way in the
// script's environment, and the text asks sudo for it right after that
// word (leading_sudo true). Not where that sudo's options give -p, -S or
// -A of their own (read as the shell and sudo read them), or hold an
// option word that an expansion builds.
struct ScriptText {
    std::string text;
    bool leading_sudo = false;
};
ScriptText script_text(const std::string& command);

// Uploads the command as a script on sock (which it closes), runs it on a
// connection of its own in that mode, then removes it
// on a third connection whatever the run did. Ends the program like run_exec.
void run_script_mode(bus::Socket& sock, ExecMode mode, const ExecArgs& args);

// ---- Fleet mode ----------------------------------------------------------------------

// The fleet list: the --servers parts trimmed, empties dropped, repeats kept;
// then the group's members (unchanged) not yet in the list.
std::vector<std::string> fleet_list(const std::string& multi_servers,
                                    const std::optional<std::vector<std::string>>& group_members);

// Text cut after each line terminator (LF, CR LF, CR, VT, FF, FS, GS, RS, NEL,
// LS, PS), each line keeping its own; a trailing piece without one is a line.
std::vector<std::string> split_lines(std::string_view text);

// Runs args.command on every server at once, reports server by server in list
// order and returns the highest exit code, counted from 0.
int run_fleet(const std::vector<std::string>& server_names, const ExecArgs& args);

// ---- Entry ----------------------------------------------------------------------------

// The whole program; returns the exit status.
int main_entry(int argc, char** argv);

}  // namespace quorvane::quorvrun
