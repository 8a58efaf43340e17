// Script mode: the command becomes the body of a bash script that is uploaded
// through the daemon, run there and removed again.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "output.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/base/random.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/shell.hpp"
#include "quorvane/bus/requests.hpp"
#include "quorvane/bus/socket.hpp"
#include "quorvane/client/exchange.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvrun.hpp"
#include "terminal/shell_words.hpp"
#include "terminal/sudo_options.hpp"

namespace quorvane::quorvrun {

namespace {

constexpr const char* REMOTE_SCRIPT_PREFIX = "/tmp/_qorvix_script_";
constexpr int CLEANUP_TIMEOUT_S = 10;
constexpr std::string_view SCRIPT_HEAD = "#!/bin/bash\n";

// Right after the script's leading sudo: -A -p %p where the daemon placed
// the password for the askpass helper, -p with our prompt where it did not;
// nothing where no password goes (each expands to a word or to none).
std::string asked_way() {
    const std::string id(protocol::SCRIPT_ASKPASS_ID_VARIABLE);
    const std::string prompt(protocol::SCRIPT_SUDO_PROMPT_VARIABLE);
    return " ${" + id + ":+-A} ${" + id + ":+-p} ${" + id + ":+%p} ${" + prompt + ":+-p} ${" + prompt + ":+\"$" +
           prompt + "\"}";
}

// The local copy of the script; removed when it goes, whatever happened.
class LocalScript {
public:
    explicit LocalScript(const std::string& text) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qorvix_XXXXXX.sh";
        // mkstemps creates the file exclusively, readable and writable by its owner only.
        UniqueFd fd(::mkstemps(pattern.data(), 3));
        if (!fd) throw SystemFailure("cannot create the local script file", errno);
        path_ = pattern;
        if (const int err = write_all(fd.get(), text)) throw SystemFailure("cannot write the local script file", err);
        if (fd.close() != 0) throw SystemFailure("cannot write the local script file", errno);
    }
    LocalScript(const LocalScript&) = delete;
    LocalScript& operator=(const LocalScript&) = delete;
    ~LocalScript() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

Json upload_request(const std::string& local_path, const std::string& remote_path, const ExecArgs& args) {
    return bus::build_request(bus::UploadFields{.local_path = local_path,
                                                .remote_path = remote_path,
                                                .resume = false,
                                                .client_id = args.client_id,
                                                .server = args.server,
                                                .auth = args.auth,
                                                .auth_first = true});
}

// Sends the script and waits for its verified arrival; every other outcome ends the program.
void upload_script(int sock, const std::string& text, const std::string& remote_path, const ExecArgs& args) {
    LocalScript script(text);
    protocol::send_message(sock, upload_request(script.path(), remote_path, args));
    const auto reply = client::read_until_final(sock, bus::TRANSFER_FINAL_REPLIES, nullptr);
    if (!reply) client::lost_connection("Error: Connection to daemon lost during command execution.");
    if ((*reply)["type"] == bus::ERROR_REPLY)
        fail("Error uploading script: " + shown(client::text_member(*reply, "message")), 2);
    auto verified = reply->find("verified");
    if (verified == reply->end() || *verified != true) fail("Error: Script upload failed checksum verification.", 2);
}

// The run and the removal reach the server's login shell, whichever it is,
// as one fixed line. The run's starts sh as a plain command: the daemon may
// put "env NAME=..." for sudo's password before it.
std::string script_run_command(const std::string& remote_path) {
    return remote_sh_line("exec /bin/bash " + shell_operand(remote_path), "");
}

std::string removal_command(const std::string& remote_path) {
    return remote_sh_line("rm -f " + shell_operand(remote_path));
}

// Removes the remote script on a connection of its own. Never ends the program
// and never changes its status: a failure here only abandons the clean-up.
void remove_remote_script(const std::string& remote_path, const ExecArgs& args) {
    try {
        bus::Socket sock = client::reconnect_daemon();
        protocol::send_message(sock.get(), bus::build_request(bus::ExecFields{.auth = args.auth,
                                                                              .command = removal_command(remote_path),
                                                                              .client_id = args.client_id,
                                                                              .server = args.server,
                                                                              .mode = ExecMode::collected,
                                                                              .timeout = CLEANUP_TIMEOUT_S}));
        client::read_exec_reply(sock.get());
    } catch (const ProcessExit&) {
        // require_daemon has written its line; the run's status stands.
    } catch (const std::exception&) {
    }
}

}  // namespace

ScriptText script_text(const std::string& command) {
    ScriptText script{std::string(SCRIPT_HEAD) + command + "\n", false};
    // The sudo that a one-line command would give the password to: the
    // script's first command, as the same reader finds it.
    const std::optional<remote_link::ShellToken> sudo = remote_link::leading_sudo(command);
    if (!sudo) return script;
    // Ours goes right after the word: not where the options give a way of
    // their own, or hold a word whose meaning an expansion decides.
    const remote_link::SudoOptions options = remote_link::read_sudo_options(command, *sudo);
    if (options.own_prompt || options.own_askpass || options.own_stdin || options.expanded) return script;
    script.text = std::string(SCRIPT_HEAD) + command.substr(0, sudo->end) + asked_way() + command.substr(sudo->end) + "\n";
    script.leading_sudo = true;
    return script;
}

std::string remote_script_path() {
    try {
        return REMOTE_SCRIPT_PREFIX + random_hex(16) + ".sh";
    } catch (const SystemFailure& e) {
        throw SystemFailure("the random source failed", e.error_code());
    }
}

void run_script_mode(bus::Socket& sock, ExecMode mode, const ExecArgs& args) {
    // 1.-4. Local file, upload, local removal.
    const std::string remote_path = remote_script_path();
    const ScriptText script = script_text(args.command);
    upload_script(sock.get(), script.text, remote_path, args);

    // 5. The first connection is done with.
    sock.close();

    // 6. The run connection, neither pinged nor connected.
    bus::Socket run_sock = client::reconnect_daemon();

    // 7., 8. Run; the clean-up follows however the run ends.
    ExecArgs run = args;
    run.command = script_run_command(remote_path);
    run.script_sudo = script.leading_sudo;
    try {
        run_exec(mode, run_sock.get(), run);
    } catch (...) {
        remove_remote_script(remote_path, args);
        throw;
    }
}

}  // namespace quorvane::quorvrun
