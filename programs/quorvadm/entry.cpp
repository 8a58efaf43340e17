// quorvadm's entry: the order of its start-up steps and the single dispatch.

#include <signal.h>

#include "handlers.hpp"
#include "handoff.hpp"
#include "output.hpp"
#include "quorvadm.hpp"
#include "quorvane/base/console.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/client/entry.hpp"
#include "quorvane/client/output.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/credentials/credentials.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvane/startup/startup.hpp"
#include "quorvane/version/version.hpp"

namespace quorvane::quorvadm {

const std::vector<std::pair<std::string_view, CommandHandler>> SUBCOMMAND_MAP{
    {"connect", cmd_connect},
    {"disconnect", cmd_disconnect},
    {"done", cmd_done},
    {"status", cmd_status},
    {"start-daemon", cmd_start_daemon},
    {"stop-daemon", cmd_stop_daemon},
    {"restart-daemon", cmd_restart_daemon},
    {"save-config", cmd_save_config},
    {"set-sudo-password", cmd_set_sudo_password},
    {"ping", cmd_ping},
    {"peer-trust", cmd_peer_trust},
    {"forget-host", cmd_forget_host},
    {"server", cmd_server},
    {"recording", cmd_recording},
    {"export-state", cmd_export_state},
    {"export", cmd_export},
    {"import-state", cmd_import_state},
    {"ca", cmd_ca},
    {"policy", cmd_policy},
    {"auth", cmd_auth},
    {"rbac", cmd_rbac},
    {"docker", cmd_docker},
    {"service", cmd_service},
};

void _print_exit_codes_and_exit() {
    print(outcome_catalog::OUTCOME_CATALOG);
    print("\n");
    throw ProcessExit{0};
}

void wipe_secret_arguments(int argc, char** argv, const ParsedArgs& args) {
    argtree::wipe_secret_words(argc, argv, args);
}

namespace {

CommandHandler find_handler(std::string_view word) {
    for (const auto& [name, handler] : SUBCOMMAND_MAP)
        if (name == word) return handler;
    return nullptr;
}

int run(int argc, char** argv, bool keyring_available) {
    // 1. The agent help wins over everything, wherever it stands.
    if (client::asks_ai_help(argc, argv)) {
        print(compose_ai_help(keyring_available));
        print("\n");
        return 0;
    }

    // 2.-4. MSYS2 repair of the argument list and parse, then the passwords
    // out of the process table at once.
    std::unique_ptr<argtree::Parser> parser = build_parser();
    ParsedArgs args = client::parse_arguments(argc, argv, *parser);
    // 4a. A command that needs the large libraries starts over in
    // quorvadm-full from the very same words; nothing has been printed yet.
    if (auto command = args.text("subcommand")) hand_off_if_elsewhere(*command, argv);
    wipe_secret_arguments(argc, argv, args);

    // 5. The exit-code reference.
    if (args.flag("show_exit_codes")) _print_exit_codes_and_exit();

    // 6. Environment injection, before the missing-command check so that its
    // warnings show either way.
    startup::inject_env(client::env_pairs(args), args.text("env_file"));

    // 7. No command word.
    auto command = args.text("subcommand");
    if (!command) {
        print(parser->format_help());
        return 0;
    }

    // 8., 9. The endpoint every handler receives; the daemon's port file is
    // deliberately not consulted here.
    config::AppConfig config = config::load_config();
    const client::EndpointOptions given = client::endpoint_options(args);
    std::string daemon_host = given.host                        ? *given.host
                              : !config.daemon.tcp_host.empty() ? config.daemon.tcp_host
                                                                : std::string(protocol::DEFAULT_DAEMON_HOST);
    int daemon_port = given.port                     ? *given.port
                      : config.daemon.tcp_port != 0 ? config.daemon.tcp_port
                                                    : protocol::DEFAULT_DAEMON_PORT;

    // 10. The process-wide override, only when asked for on the command line.
    client::install_endpoint_override(given, &config);

    // 11., 12. Dispatch.
    CommandHandler handler = find_handler(*command);
    if (handler == nullptr) {
        client::warn("Error: Unknown subcommand '" + *command + "'.");
        print(parser->format_help());
        return 1;
    }
    handler(args, daemon_host, daemon_port);
    return 0;
}

// An error's line as the program ends: status, or the status of a
// standard error that cannot take the line.
int last_word(const std::string& line, int status) {
    try {
        client::warn(line);
    } catch (const ProcessExit& exit) {
        return exit.code;
    }
    return status;
}

}  // namespace

int main_entry(int argc, char** argv) {
    hold_standard_descriptors();
    // A reader that goes away shows as a failed write: 141, as the other programs.
    ::signal(SIGPIPE, SIG_IGN);
    int status = 1;
    try {
        // The credential store is asked on every start, whether or not the
        // agent help, the one text its answer shapes, is printed.
        status = run(argc, argv, credentials::is_keyring_available());
    } catch (const ProcessExit& exit) {
        status = exit.code;
    } catch (const DamagedFile& e) {
        status = last_word("Error: " + e.message(), 1);
    } catch (const std::exception& e) {
        status = last_word(std::string("quorvadm: unexpected failure: ") + e.what(), 1);
    }
    return status;
}

}  // namespace quorvane::quorvadm
