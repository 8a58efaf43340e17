// quorvadm's command tree: every command, action, option and positional, in the
// order of the usage and help texts.

#include <string>

#include "quorvadm.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/client/entry.hpp"
#include "quorvane/inventory/profile_name.hpp"
#include "quorvane/startup/startup.hpp"
#include "quorvane/version/version.hpp"

namespace quorvane::quorvadm {

namespace {

using argtree::Json;
using argtree::Kind;
using argtree::Nargs;
using argtree::Option;
using argtree::Parser;
using argtree::Positional;

using client::port_value;

// Only --name of server add goes through this converter. The remove, set-default and show actions
// take NAME as a plain positional, so the grammar does not hold an already stored name to the rule
// there.
Json profile_name_value(const std::string& raw) { return startup::profile_name_type(raw); }
// A new group's name follows the profile-name rule; remove takes any name, so
// a group stored before the rule can still go.
Json group_name_value(const std::string& raw) {
    // The check runs while the command line is parsed, so a refused name raises ArgumentTypeError
    // before a handler sees it. The message carries both the rule and the rejected text in quoted
    // form.
    if (!inventory::is_valid_name(raw))
        throw startup::ArgumentTypeError("group name must match " + std::string(inventory::NAME_RULE) + " (got " +
                                         quoted_form(raw) + ")");
    // The text goes into the record unchanged, as a Json string; this converter checks and does
    // not normalise.
    return raw;
}

// Takes a single spelling, so an option with a short form as well, such as --all/-a of docker ps,
// has to be written out as an Option. A flag given no help text keeps an empty one.
Option flag(std::string name, std::string field = {}, std::string help = {}) {
    return {.flags = {std::move(name)}, .field = std::move(field), .kind = Kind::Flag, .help = std::move(help)};
}

// The seven connection options of connect, save-config and server add.
void add_connection_options(Parser& p, bool host_and_user_required) {
    // Only host and user depend on the parameter; the other five are optional everywhere. An
    // omitted --password reads as an empty string and an omitted port as the number 22, while
    // identity_file, hostkey and sudo_password get no default here. Both password options set
    // .secret, as does the PASSWORD positional of set-sudo-password; a new option that carries a
    // password needs the same mark.
    p.add({.flags = {"-H", "--host"}, .field = "host", .required = host_and_user_required, .metavar = "HOST"})
        .add({.flags = {"-p", "--port"}, .field = "port", .convert = port_value, .default_value = 22,
              .metavar = "PORT"})
        .add({.flags = {"-u", "--user"}, .field = "user", .required = host_and_user_required, .metavar = "USER"})
        .add({.flags = {"-P", "--password"}, .field = "password", .default_value = "", .metavar = "PASS",
              .secret = true})
        .add({.flags = {"-i", "--identity"}, .field = "identity_file", .metavar = "PATH"})
        .add({.flags = {"-k", "--hostkey"}, .field = "hostkey", .metavar = "FINGERPRINT"})
        .add({.flags = {"-s", "--sudo-password"}, .field = "sudo_password", .metavar = "PASS", .secret = true});
}

// Has the signature of a command builder, so restart-daemon passes it directly while start-daemon
// calls it and then adds --force. Unlike the connection options, --port has no default here, so
// the grammar does not fill in a number when it is left out. The default of --log-level must stay
// one of the listed choices.
void add_daemon_options(Parser& p) {
    p.add({.flags = {"--port"}, .field = "port", .convert = port_value, .metavar = "PORT"})
        .add({.flags = {"--log-level"},
              .field = "log_level",
              .default_value = "INFO",
              .choices = {"DEBUG", "INFO", "WARNING", "ERROR"}})
        .add(flag("--foreground", "foreground"));
}

// Shared by disconnect and done. The client id is required here, whereas the docker and service
// actions let it fall back to an empty string. The value of --server is stored as server_name, the
// field name used for that option throughout the tree.
void add_session_options(Parser& p, std::string client_id_help) {
    p.add({.flags = {"--client-id"}, .field = "client_id", .required = true, .metavar = "NAME",
           .help = std::move(client_id_help)})
        .add({.flags = {"--server"}, .field = "server_name", .metavar = "NAME",
              .help = "Server profile name to disconnect."});
}

// Covers a positional that takes exactly one raw value. It has no parameter for a converter or a
// value count, so the server group actions, which need those, build their Positional in place.
Positional positional(std::string field, std::string metavar, std::string help = {}, bool secret = false) {
    return {.field = std::move(field), .metavar = std::move(metavar), .help = std::move(help), .secret = secret};
}

// Neither converts the path nor sets a default. A default mentioned in the help text, such as
// ~/.ssh/config for import-ssh-config, is therefore only described here; the code that reads the
// record has to apply it.
Option path_option(std::string name, std::string field, bool required, std::string help) {
    return {.flags = {std::move(name)}, .field = std::move(field), .required = required, .metavar = "PATH",
            .help = std::move(help)};
}

// ---- Part of the daemon and session commands -------------------------------

void build_connect(Parser& connect) {
    // Added before the shared connection options so that the one required option of connect leads
    // its usage text.
    connect.add({.flags = {"--client-id"}, .field = "client_id", .required = true, .metavar = "NAME",
                 .help = "Agent ID or username for audit trail (required)."});
    // Host and user stay optional because --server can name a profile instead. The grammar
    // therefore accepts `connect --client-id ci` with neither a host nor a profile; deciding
    // whether that is enough is left to the code after parsing.
    add_connection_options(connect, false);
    connect.add(flag("--save", "save"))
        .add(flag("--store", "store", "Store credentials in OS keyring."))
        .add({.flags = {"--server"}, .field = "server_name", .metavar = "NAME",
              .help = "Connect using a named server profile."})
        .add(flag("--agent-forwarding", "agent_forwarding", "Forward local SSH agent to remote server."));
}

// Builder for a command without options or positionals of its own. The commands of the root group
// are all added together with a builder, so these need one that does nothing.
void nothing_more(Parser&) {}

// The words added here have to agree with SUBCOMMAND_MAP, which pairs the same top-level words
// with their handlers in the order of the help listing. A new command needs an entry in both, at
// the same place.
void add_session_commands(argtree::CommandGroup& commands) {
    commands.add("connect", "Connect to SSH server.", build_connect);
    commands.add("disconnect", "Disconnect from SSH server.",
                 [](Parser& p) { add_session_options(p, "Agent ID or username for audit trail."); });
    // Same options as disconnect, plus the choice to stop the daemon as well.
    commands.add("done", "Signal session finished.", [](Parser& done) {
        add_session_options(done, "Agent ID or username for audit trail.");
        done.add(flag("--stop-daemon", "stop_daemon"));
    });

    commands.add("status", "Show connection status.", nothing_more);
    // --force is added here and not in add_daemon_options, since restart-daemon shares that
    // function and does not offer it.
    commands.add("start-daemon", "Start the daemon.", [](Parser& start) {
        add_daemon_options(start);
        start.add(flag("--force", "force"));
    });
    commands.add("stop-daemon", "Stop the daemon.", nothing_more);
    commands.add("restart-daemon", "Restart the daemon.", add_daemon_options);

    // Passing true makes --host and --user mandatory: this command has no --server option that
    // could supply them from a profile.
    commands.add("save-config", "Save connection settings.", [](Parser& p) { add_connection_options(p, true); });
    commands.add("set-sudo-password", "Save sudo password.",
                 [](Parser& p) { p.add(positional("password", "PASSWORD", {}, /*secret=*/true)); });
    commands.add("ping", "Ping the daemon.", nothing_more);
    commands.add("peer-trust", "List stored host key fingerprints.", nothing_more);
    // HOST:PORT is only the placeholder in the usage text. The target is kept as one raw string,
    // so splitting it and judging the port are not done by the grammar.
    commands.add("forget-host", "Remove a stored host key.",
                 [](Parser& p) { p.add(positional("target", "HOST:PORT")); });
}

// ---- Inventory commands ------------------------------------------------------

void build_server(Parser& command) {
    // The action word has its own field, server_action, and the nested group level uses
    // group_action. For `server group add web db1` the record can thus hold both "group" and "add"
    // without one replacing the other.
    auto& actions = command.add_group("server_action", "ACTION");

    Parser& add = actions.add("add", "Add or update a server profile.");
    // The pattern in the help text is written out by hand, while the check itself sits in the
    // converter. If the naming rule changes, this sentence has to be changed with it.
    add.add({.flags = {"--name"}, .field = "name", .convert = profile_name_value, .required = true,
             .metavar = "NAME",
             .help = "Unique name for the server (chosen by AI/client). Must match [A-Za-z0-9_.-]{1,64}."});
    // A profile being added has to say where to connect and as whom, so both are required, also
    // when the call updates an existing profile.
    add_connection_options(add, true);
    add.add(flag("--store", "store", "Store credentials in OS keyring."))
        .add(flag("--agent-forwarding", "agent_forwarding", "Enable SSH agent forwarding for this server."));

    actions.add("list", "List all server profiles.");
    actions.add("remove", "Remove a server profile.").add(positional("name", "NAME"));
    actions.add("set-default", "Set default server profile.").add(positional("name", "NAME"));
    actions.add("show", "Show server profile details.").add(positional("name", "NAME"));
    actions.add("import-ssh-config", "Import server profiles from OpenSSH config.")
        .add(path_option("--file", "file", false, "Path to SSH config file (default: ~/.ssh/config)."))
        .add(flag("--dry-run", "dry_run", "Show what would be imported without creating profiles."))
        .add(flag("--overwrite", "overwrite", "Overwrite existing profiles with the same name."));

    // add_group on the new action opens a second level of actions below `server group`; the action
    // itself has no options.
    auto& group = actions.add("group", "Manage server groups.").add_group("group_action", "ACTION");
    // At least one server is required. `server group add web db1 db2` gives group_name "web" and
    // the two names in servers, while `server group add web` is refused by the parser.
    group.add("add", "Add servers to a group.")
        .add(Positional{.field = "group_name", .convert = group_name_value, .metavar = "NAME", .help = "Group name."})
        .add(Positional{.field = "servers", .nargs = Nargs::OneOrMore, .metavar = "SERVER",
                        .help = "Server profile names to add."});
    // Nargs::Any lets the list be empty, and an empty list has a meaning of its own: `server group
    // remove web` asks for the whole group to go, `server group remove web db1` for one member
    // only. Code that reads servers must not treat the empty list as missing input.
    group.add("remove", "Remove a group or servers from a group.")
        .add(positional("group_name", "NAME", "Group name."))
        .add(Positional{.field = "servers", .nargs = Nargs::Any, .metavar = "SERVER",
                        .help = "Servers to remove (omit to remove entire group)."});
    group.add("list", "List all server groups.");
}

// The default of --speed is the number 1.0, not text, so that the record holds the same type
// whether or not the option is given. --text-only and --json are independent flags; the grammar
// lets both be set in one call.
void build_recording(Parser& command) {
    auto& actions = command.add_group("recording_action", "ACTION");
    actions.add("list", "List all session recordings.");
    actions.add("replay", "Replay a session recording.")
        .add(positional("file", "FILE", "Path to .sshrec recording file."))
        .add({.flags = {"--speed"}, .field = "speed", .convert = argtree::to_decimal, .default_value = 1.0,
              .metavar = "N", .help = "Playback speed multiplier (default: 1.0)."})
        .add(flag("--text-only", "text_only", "Dump as plain text with timestamps."))
        .add(flag("--json", "json_mode", "Output each event as JSON line."));
}

// --output is optional for export-state, whose help promises a timestamped file, but required for
// export, which has no such fallback.
void add_state_commands(argtree::CommandGroup& commands) {
    commands.add("export-state", "Export daemon state to backup.", [](Parser& p) {
        p.add(path_option("--output", "output", false, "Output file path (default: timestamped file in ~/.quorvane/)."));
    });
    commands.add("export", "Export all data to a portable ZIP archive.", [](Parser& p) {
        // Recordings are left out unless asked for, policies are put in unless refused. FlagFalse
        // stores false when --no-policies is given, so the field keeps the positive name
        // include_policies and is read the same way round as include_recordings.
        p.add(path_option("--output", "output", true, "Output ZIP file path."))
            .add(flag("--include-recordings", "include_recordings", "Include session recordings (can be large)."))
            .add({.flags = {"--no-policies"}, .field = "include_policies", .kind = Kind::FlagFalse,
                  .help = "Exclude policy configuration files."});
    });
    // Each risky step has a flag of its own, and none implies another: --overwrite covers servers,
    // groups and policies, while replacing the CA public key takes --import-ca as well.
    commands.add("import-state", "Import daemon state from backup.", [](Parser& p) {
        p.add(positional("input_file", "FILE", "Path to state backup JSON file."))
            .add(flag("--overwrite", "overwrite", "Overwrite existing servers/groups/policies."))
            .add(flag("--dry-run", "dry_run", "Show what would be imported without making changes."))
            .add(flag("--import-ca", "import_ca",
                      "Install the CA public key from the state file (overwrites current CA \u2014 use with caution)."))
            .add(flag("--force-while-daemon-running", "force_while_daemon_running",
                      "Bypass daemon-running check (not recommended)."));
    });
}

// ---- Certificate, access and sign-in commands --------------------------------

Option server_name_option(std::string help, bool required = false) {
    // The server is optional unless the caller says otherwise; `ca deploy` is the one action that
    // requires it, having no other target.
    return {.flags = {"--server"}, .field = "server_name", .required = required, .metavar = "NAME",
            .help = std::move(help)};
}

void build_ca(Parser& command) {
    auto& actions = command.add_group("ca_action", "ACTION");
    // That --server needs --deploy is stated in the help only. The two options are not tied
    // together here, so `ca init --server web` parses.
    actions.add("init", "Initialize CA keypair.")
        .add(flag("--force", "force", "Regenerate CA (invalidates all existing certificates)."))
        .add(flag("--deploy", "deploy", "Deploy CA to server after init."))
        .add(server_name_option("Server to deploy to (requires --deploy)."));
    // The validity is passed on as text such as "24h", with no converter, so a malformed duration
    // is not caught by the grammar. The default is repeated by hand in the help text. --ttl of
    // issue-cert works alike, with "1h".
    actions.add("sign", "Issue a signed certificate.")
        .add({.flags = {"--principal"}, .field = "principal", .required = true, .metavar = "NAME",
              .help = "Username/identity to embed (usually the SSH username)."})
        .add({.flags = {"--validity"}, .field = "validity", .default_value = "24h", .metavar = "DURATION",
              .help = "Certificate validity (e.g. 8h, 24h, 7d, 30d). Default: 24h."})
        .add(server_name_option("Update server profile to use this certificate."));
    actions.add("deploy", "Deploy CA to remote server (configure sshd).")
        .add(server_name_option("Server to deploy CA to.", true))
        .add(flag("--dry-run", "dry_run", "Show what would be done without making changes."));
    actions.add("status", "Show CA and certificate status.");
    actions.add("issue-cert", "Issue a short-lived (ephemeral) SSH certificate.")
        .add({.flags = {"--principal"}, .field = "principal", .required = true, .metavar = "NAME",
              .help = "Username/identity to embed in the certificate."})
        .add({.flags = {"--ttl"}, .field = "ttl", .default_value = "1h", .metavar = "DURATION",
              .help = "Certificate validity (e.g. 30m, 1h, 8h). Default: 1h."})
        .add(server_name_option("Target server (used for tracking and optional profile update)."));

    // The help text names the four actions of this level by hand; adding or renaming one below
    // means changing it here too.
    auto& ephemeral = actions.add("ephemeral", "Manage ephemeral certificates (list, purge, revoke, status).")
                          .add_group("ephemeral_action", "ACTION");
    ephemeral.add("list", "List active ephemeral certificates.");
    ephemeral.add("purge", "Delete expired ephemeral certificates.");
    // Neither option is required, because one certificate or all those of a server can be chosen.
    // The grammar accepts both together or none at all, so the choice has to be checked after
    // parsing.
    ephemeral.add("revoke", "Revoke an ephemeral certificate.")
        .add({.flags = {"--cert-id"}, .field = "cert_id", .metavar = "ID", .help = "Specific certificate ID to revoke."})
        .add(server_name_option("Revoke all certificates for this server."));
    ephemeral.add("status", "Show ephemeral certificate status summary.");
}

void build_auth(Parser& command) {
    auto& actions = command.add_group("auth_action", "ACTION");
    // Builds a new Option per call because the help text differs between login and the other two
    // actions. No default is set: the default_provider of the configuration is not known to the
    // grammar.
    auto provider = [](std::string help) {
        return Option{.flags = {"--provider"}, .field = "provider", .metavar = "NAME", .help = std::move(help)};
    };
    actions.add("login", "Authenticate via SSO (OIDC Device Flow).")
        .add(provider("SSO provider name (default: config default_provider)."));
    actions.add("logout", "Remove stored SSO token.").add(provider("SSO provider name."));
    actions.add("status", "Show SSO authentication status.").add(provider("SSO provider name."));
}

// The role is an option in user-add, where leaving it out means the configured default, and a
// positional in set-role, where it must be given. Both store it in the field role. Role names are
// not limited by choices, so an unknown one passes the parser.
void build_rbac(Parser& command) {
    auto& actions = command.add_group("rbac_action", "ACTION");
    actions.add("user-add", "Create an RBAC user.")
        .add(positional("username", "USERNAME", "Unique username."))
        .add({.flags = {"--role"}, .field = "role", .metavar = "ROLE",
              .help = "Role to assign (default: config default_role)."});
    actions.add("user-remove", "Remove an RBAC user.").add(positional("username", "USERNAME", "Username to remove."));
    actions.add("user-list", "List all RBAC users.");
    actions.add("set-role", "Change a user's role.")
        .add(positional("username", "USERNAME"))
        .add(positional("role", "ROLE", "New role name."));
    actions.add("roles", "List available roles and permissions.");
    actions.add("status", "Show RBAC status summary.");
}

// ---- Policy commands ---------------------------------------------------------

void build_policy(Parser& command) {
    // In this group a missing --output means something different for each action: encrypt derives
    // the name from the input, decrypt prints to standard output, and sign overwrites a JSON
    // input. That is why the option has no default here and why the actions cannot share one
    // fallback. For export-key the path is required.
    auto& actions = command.add_group("policy_action", "ACTION");
    actions.add("keygen", "Generate a new encryption key.")
        .add(flag("--keyring", "keyring", "Store key in OS keyring (DPAPI/libsecret) instead of file."))
        .add(flag("--force", "force", "Overwrite existing key."));
    actions.add("rotate-key", "Rotate the encryption key.")
        .add(flag("--keyring", "keyring", "Store new key in OS keyring."))
        .add(flag("--re-encrypt", "re_encrypt", "Re-encrypt all .policy.enc files with the new key."));
    actions.add("export-key", "Export encryption key to file.")
        .add(path_option("--output", "output", true, "Output file path for the key backup."));
    actions.add("import-key", "Import encryption key from file.")
        .add(path_option("--input", "input", true, "Input file path with the key to import."));
    actions.add("encrypt", "Encrypt a plaintext policy JSON to .policy.enc format.")
        .add(path_option("--input", "input", true, "Input plaintext policy JSON file."))
        .add(path_option("--output", "output", false, "Output .policy.enc file (default: input with .policy.enc ext)."));
    actions.add("decrypt", "Decrypt a .policy.enc file to plaintext JSON.")
        .add(path_option("--input", "input", true, "Input .policy.enc file."))
        .add(path_option("--output", "output", false, "Output JSON file (default: print to stdout)."));
    actions.add("keygen-signing", "Generate Ed25519 signing keypair for policy signing.");
    // --encrypt and --binary select the output format but are two separate flags, so the grammar
    // allows both in one call.
    actions.add("sign", "Sign a policy file with Ed25519 private key.")
        .add(path_option("--input", "input", true, "Input plaintext policy JSON file."))
        .add(path_option("--key", "key", false, "Signing private key file (default: keys/rule_sealer.key)."))
        .add(path_option("--output", "output", false,
                         "Output file (default: overwrite input for JSON, auto for binary)."))
        .add(flag("--encrypt", "encrypt", "Sign and encrypt to .policy.enc format."))
        .add(flag("--binary", "binary", "Sign to .policy.signed binary format."));
    // --input is optional only because --all can take its place. A call with neither still parses,
    // which leaves that case to the code reading the record.
    actions.add("verify", "Verify signature of a signed policy file.")
        .add(path_option("--input", "input", false, "Input signed policy file."))
        .add(path_option("--pubkey", "pubkey", false, "Signing public key file (default: keys/rule_sealer.pub)."))
        .add(flag("--all", "all", "Verify all policy files in the policies directory."));
}

// ---- Container and host-service commands -------------------------------------

void add_common(Parser& action, std::string sudo_help) {
    // Gives an action the three values that a RemoteCall carries besides its adapter. Every docker
    // and service action gets them, after its own arguments, so that they come last in each help
    // text. The client id defaults to an empty string, matching the "else empty" of
    // RemoteCall::cid.
    action.add(server_name_option("Target server profile."))
        .add(flag("--sudo", "sudo", std::move(sudo_help)))
        .add({.flags = {"--client-id"}, .field = "client_id", .default_value = "", .metavar = "NAME",
              .help = "Agent ID or username for audit trail."});
}

void build_docker(Parser& command) {
    auto& actions = command.add_group("docker_action", "ACTION");
    Parser& ps = actions.add("ps", "List containers.");
    // Written out because flag() takes only one spelling.
    ps.add({.flags = {"--all", "-a"}, .field = "all", .kind = Kind::Flag,
            .help = "Show all containers (default: running only)."});
    _dk_add_common(ps);
    // Actions of the same shape share one loop, so they cannot drift apart in their arguments. The
    // order of the pairs is the order in the help text, and a further action on a single container
    // is one more pair.
    for (const auto& [word, help] : {std::pair{"inspect", "Inspect a container."},
                                     std::pair{"restart", "Restart a container."},
                                     std::pair{"stop", "Stop a container."}, std::pair{"start", "Start a container."}}) {
        Parser& action = actions.add(word, help);
        action.add(positional("container", "CONTAINER"));
        _dk_add_common(action);
    }
    _dk_add_common(actions.add("stats", "Container resource usage."));
    for (const auto& [word, help] : {std::pair{"compose-ps", "List Compose services."},
                                     std::pair{"compose-up", "Start Compose services."},
                                     std::pair{"compose-down", "Stop Compose services."}}) {
        Parser& action = actions.add(word, help);
        // An omitted --path and an empty one both arrive as "", so the reader of the record has a
        // single case to test for.
        action.add({.flags = {"--path"}, .field = "path", .default_value = "", .metavar = "PATH",
                    .help = "Remote path to docker-compose.yml directory."});
        _dk_add_common(action);
    }
}

void build_service(Parser& command) {
    auto& actions = command.add_group("service_action", "ACTION");
    // These six take exactly one service name, which is stored unconverted. list and logs stand
    // outside the loop because the first takes no name and the second has options of its own.
    for (const auto& [word, help] : {std::pair{"status", "Show service status."}, std::pair{"start", "Start a service."},
                                     std::pair{"stop", "Stop a service."}, std::pair{"restart", "Restart a service."},
                                     std::pair{"enable", "Enable a service at boot."},
                                     std::pair{"disable", "Disable a service at boot."}}) {
        Parser& action = actions.add(word, help);
        action.add(positional("service", "SERVICE"));
        _svc_add_common(action);
    }
    _svc_add_common(actions.add("list", "List all services."));
    Parser& logs = actions.add("logs", "Show service journal logs.");
    // --lines is converted to an integer and its default is the number 50, so the field has one
    // type in either case. --since stays free text without a check; a value with a space, such as
    // '1h ago', has to be quoted in the shell to arrive as one argument.
    logs.add(positional("service", "SERVICE"))
        .add({.flags = {"--lines"}, .field = "lines", .convert = argtree::to_integer, .default_value = 50,
              .metavar = "N", .help = "Number of log lines to show (default: 50)."})
        .add({.flags = {"--since"}, .field = "since", .default_value = "", .metavar = "TIME",
              .help = "Show logs since TIME (e.g. '1h ago', '2026-01-01')."});
    _svc_add_common(logs);
}

}  // namespace

// Stands outside the unnamed namespace because quorvadm.hpp declares it for other sources; that
// declaration is also what lets build_docker call it further up. It differs from its service
// counterpart only in the help of --sudo.
void _dk_add_common(Parser& action) { add_common(action, "Run docker commands with sudo."); }
void _svc_add_common(Parser& action) { add_common(action, "Run systemctl/journalctl with sudo."); }

// Builds a new tree on every call and hands its ownership to the caller. The root gets the options
// common to all commands first, then one group whose field, subcommand, tells which command was
// chosen.
std::unique_ptr<Parser> build_parser() {
    auto root = std::make_unique<Parser>(
        "quorvadm", "Manage the " + std::string(version::TOOL_NAME) + " SSH daemon and connections.");
    root->add(client::common_option::daemon_host("Daemon host (default: 127.0.0.1)."))
        .add(client::common_option::daemon_port(client::daemon_port_help()))
        .add(client::common_option::env())
        .add(client::common_option::env_file())
        .add_version({"--version"}, version::version_text())
        .add(client::common_option::exit_codes());

    // The calls below fix the order of the help listing, which SUBCOMMAND_MAP follows, so moving
    // one means moving its entry there.
    argtree::CommandGroup& commands = root->add_group("subcommand", "COMMAND");
    add_session_commands(commands);
    commands.add("server", "Manage server profiles.", build_server);
    commands.add("recording", "Session recording management.", build_recording);
    add_state_commands(commands);  // export-state, export, import-state
    commands.add("ca", "Certificate Authority management.", build_ca);
    commands.add("policy", "Policy encryption key management.", build_policy);
    commands.add("auth", "SSO/OIDC authentication.", build_auth);
    commands.add("rbac", "Role-Based Access Control management.", build_rbac);
    commands.add("docker", "Docker container management.", build_docker);
    commands.add("service", "Systemd service management.", build_service);
    return root;
}

}  // namespace quorvane::quorvadm
