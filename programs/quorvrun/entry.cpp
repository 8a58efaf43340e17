// quorvrun's entry: the order of its start-up steps, the fleet hand-off and
// the choice of one single-server runner.

#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "output.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/client/entry.hpp"
#include "quorvane/client/exchange.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/fleet_sets/fleet_sets.hpp"
#include "quorvane/startup/startup.hpp"
#include "quorvane/version/version.hpp"
#include "quorvrun.hpp"

namespace quorvane::quorvrun {

namespace {

using client::env_pairs;

std::string non_empty_or(const std::optional<std::string>& value, const std::string& fallback) {
    return value && !value->empty() ? *value : fallback;
}

// connection.sudo_password: missing, null and empty all mean none, so that a
// profile's own sudo password still applies (older saves wrote "" when unset).
std::optional<std::string> configured_sudo_password(const config::AppConfig& config) {
    return none_if_empty(config.connection.sudo_password);
}

int run(int argc, char** argv) {
    // 1-3. Path conversion off, the agent help, the exit-code reference.
    if (client::answer_shortcuts(argc, argv, ai_help)) return 0;

    // 4-6. MSYS2 repair and parse, then the sudo password out of the process
    // table at once.
    const auto parser = build_parser();
    const argtree::ParsedArgs args = client::parse_arguments(argc, argv, *parser);
    argtree::wipe_secret_words(argc, argv, args);

    // 7. The process-wide daemon endpoint, when asked for.
    client::install_endpoint_override(client::endpoint_options(args));

    // 8. Environment injection.
    startup::inject_env(env_pairs(args), args.text("env_file"));

    // 9.-12. Time-out, configuration, output mode, sudo password.
    ExecArgs exec;
    exec.command = *args.text("command");
    if (!args.flag("no_timeout")) exec.timeout = args.integer("timeout");
    // -t covers the whole call: the connect step's wait for the session too.
    const CallDeadline call(exec.timeout);
    const config::AppConfig config = config::load_config();
    const std::string output_mode =
        non_empty_or(args.text("output_mode"), non_empty_or(config.default_output_mode, "realtime"));
    const ExecMode mode = output_mode == "aggregated" ? ExecMode::collected : ExecMode::realtime;
    exec.sudo_password = args.text("sudo_password");
    if (!exec.sudo_password) exec.sudo_password = configured_sudo_password(config);

    // 13.-15. Secret, main connection, ping.
    // Every way out of run() closes it, once.
    client::DaemonLink main_link = client::open_daemon(&config);
    exec.auth = main_link.secret;

    // 16. Client identifier, unchanged.
    exec.client_id = *args.text("client_id");

    // 17. Fleet list.
    const std::string group_name = args.text("group_name").value_or("");
    std::optional<std::vector<std::string>> members;
    if (!group_name.empty()) {
        members = fleet_sets::get_group(group_name);
        if (!members) fail("Error: Server group '" + group_name + "' not found.", 1);
    }
    const auto fleet = fleet_list(args.text("multi_servers").value_or(""), members);

    // 18. Fleet hand-off: the workers open their own connections.
    if (!fleet.empty()) {
        main_link.sock.close();
        return run_fleet(fleet, exec);
    }

    // 19. Server.
    const std::string server_option = args.text("server_name").value_or("");
    exec.server = non_empty_or(server_option, config.default_server);

    // 20. Connect step.
    auto profile_sudo = client::run_connect_step(
        main_link, config,
        {.do_connect = args.flag("do_connect"),
         .server_option = server_option,
         .server = exec.server,
         .client_id = exec.client_id,
         .timeout = call.seconds_left()});
    if (!exec.sudo_password && profile_sudo) exec.sudo_password = profile_sudo;
    // What the connect step's wait took is the command's no more.
    if (exec.timeout && (args.flag("do_connect") || !server_option.empty())) {
        exec.timeout_given = exec.timeout;
        exec.timeout = call.seconds_left();
        exec.connect_took = *exec.timeout_given - *exec.timeout;
    }

    // 21. One runner; it ends the program with its own status.
    if (args.flag("follow")) run_exec(ExecMode::stream, main_link.sock.get(), exec);
    if (args.flag("script_mode")) {
        run_script_mode(main_link.sock, mode, exec);
        return 0;
    }
    run_exec(mode, main_link.sock.get(), exec);
}

}  // namespace

int main_entry(int argc, char** argv) {
    return client::guarded_main([&] { return run(argc, argv); });
}

}  // namespace quorvane::quorvrun
