// quorvrun's command line: one positional command and its options, in the
// order of the help listing.

#include <string>

#include "quorvane/client/entry.hpp"
#include "quorvane/startup/startup.hpp"
#include "quorvane/version/version.hpp"
#include "quorvrun.hpp"

namespace quorvane::quorvrun {

namespace {

using argtree::Json;
using argtree::Kind;
using argtree::Option;
using argtree::Parser;
using argtree::Positional;
namespace common_option = client::common_option;

// Fits startup::positive_int_type to the convert member of -t: the raw word goes in and a Json
// value comes out. The rule for what counts as a valid number stays in startup, so change it there
// and not here.
Json positive_int_value(const std::string& raw) { return startup::positive_int_type(raw); }

// Builds an option that takes no value, which is why it sets neither metavar nor convert nor
// choices. Designated initialisers must follow the order in which Option declares its members, so
// a member added here has to go in its place.
Option flag(std::vector<std::string> names, std::string field, std::string help = {}) {
    return {.flags = std::move(names), .field = std::move(field), .kind = Kind::Flag, .help = std::move(help)};
}

}  // namespace

// The field strings are the keys under which parsed values are found, so renaming one means
// changing its readers too. Related options are declared independently: no entry here rules out
// --timeout beside --no-timeout, or --servers beside --group, whose names fleet_list merges.
std::unique_ptr<argtree::Parser> build_parser() {
    auto parser = std::make_unique<Parser>(
        "quorvrun", "Execute a command on the remote SSH server via " + std::string(version::TOOL_NAME) + ".");
    // The chain works through a reference while the unique_ptr keeps ownership until it is
    // returned.
    Parser& p = *parser;
    // Positional is named because a bare braced list would not say which kind of argument is
    // meant; the lists below name flags and become Option.
    p.add(Positional{.field = "command",
                     .metavar = "COMMAND",
                     .help = "Shell command to run on the remote server.",
                     .whole_command = true})
        .add({.flags = {"-o", "--output"}, .field = "output_mode", .metavar = "MODE",
              .choices = {"realtime", "aggregated"}})
        .add({.flags = {"-t", "--timeout"}, .field = "timeout", .convert = positive_int_value, .metavar = "SECS",
              .help = "Command timeout in seconds (>0). Use --no-timeout to disable."})
        .add(flag({"--no-timeout"}, "no_timeout", "Disable timeout entirely (for long-running operations)."))
        .add({.flags = {"-P", "--sudo-password"}, .field = "sudo_password", .metavar = "PW", .secret = true,
              .env = std::string(SUDO_PASSWORD_VARIABLE)})
        .add(flag({"-f", "--follow"}, "follow", "Log streaming: keep channel open, stream output continuously."))
        .add(flag({"-s", "--script"}, "script_mode", "Wrap command in a temp script to avoid shell quoting issues."))
        .add({.flags = {"--client-id"}, .field = "client_id", .required = true, .metavar = "NAME",
              .help = "REQUIRED: Agent ID or username for audit trail."})
        .add(common_option::env())
        .add(common_option::env_file())
        .add(common_option::daemon_host())
        .add(common_option::daemon_port())
        .add(common_option::exit_codes())
        .add(flag({"--connect"}, "do_connect", "Connect to SSH server before executing."))
        .add({.flags = {"--server"}, .field = "server_name", .metavar = "NAME",
              .help = "Use named server profile for --connect."})
        .add({.flags = {"--servers"}, .field = "multi_servers", .metavar = "S1,S2,...",
              .help = "Execute on multiple servers in parallel (comma-separated)."})
        .add({.flags = {"--group"}, .field = "group_name", .metavar = "NAME",
              .help = "Execute on all servers in a named group."})
        .add_version({"--version"}, version::version_text())
        .add(common_option::help_ai());
    return parser;
}

}  // namespace quorvane::quorvrun
