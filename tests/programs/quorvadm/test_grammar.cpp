// quorvadm's grammar over a table of command lines: each one is parsed in
// process (the record's fields) and run through the real binary (streams and
// status).

#include <gtest/gtest.h>

#include "quorvadm.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/base/process.hpp"
#include "test_home.hpp"

namespace quorvane::quorvadm {
namespace {

using argtree::Json;

ProcessResult run_quorvadm(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QUORVADM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // In the scratch HOME: commands that write a file (export) write it there.
    return run_process(argv, {.timeout = std::chrono::seconds(20), .cwd = testing::test_home().string()});
}

struct Case {
    std::vector<std::string> words;
    // Parses: fields the record holds (JSON). Fails: text of the error line.
    std::string expect;
    std::vector<std::string> absent = {};
};

void PrintTo(const Case& c, std::ostream* os) {
    for (const auto& w : c.words) *os << "[" << w << "] ";
}

const std::string NAME_65(65, 'n');
const std::string NAME_64(64, 'n');

class Parses : public ::testing::TestWithParam<Case> {};

TEST_P(Parses, InProcessAndThroughTheBinary) {
    const Case& c = GetParam();
    std::string out, err;
    ParsedArgs args;
    try {
        args = build_parser()->parse(c.words, out, err);
    } catch (const ProcessExit& e) {
        FAIL() << "ended with " << e.code << ": " << err;
    }
    Json expect = Json::parse(c.expect);
    for (const auto& [field, value] : expect.items()) {
        ASSERT_TRUE(args.has(field)) << field << " missing from " << args.record().dump();
        EXPECT_EQ(args.at(field), value) << field << " in " << args.record().dump();
    }
    for (const auto& field : c.absent) EXPECT_FALSE(args.has(field)) << field << " in " << args.record().dump();

    // The binary gets past the parser: no usage text, no status 2 (but ca
    // sign ends with 2 on its own refusals, such as a missing CA). Words that
    // start a daemon are left to the daemon command tests, which stop what
    // they start.
    if (!c.words.empty() && (c.words[0] == "start-daemon" || c.words[0] == "restart-daemon")) return;
    ProcessResult r = run_quorvadm(c.words);
    const bool handler_ends_with_two = c.words.size() >= 2 && c.words[0] == "ca" && c.words[1] == "sign";
    if (!handler_ends_with_two) {
        EXPECT_NE(r.exit_code, 2) << r.err;
    }
    EXPECT_EQ(r.err.find("usage: "), std::string::npos) << r.err;
}

// The fields every record holds, whatever the command.
const std::vector<std::string> GLOBAL = {"daemon_host", "daemon_port", "env_args", "env_file", "show_exit_codes",
                                          "subcommand"};

INSTANTIATE_TEST_SUITE_P(
    Sessions, Parses,
    ::testing::Values(
        Case{{},
             R"({"subcommand": null, "env_args": null, "env_file": null, "daemon_host": null, "daemon_port": null,
                 "show_exit_codes": false})"},
        Case{{"--env", "A=1"}, R"({"subcommand": null, "env_args": [["A", "1"]]})"},
        Case{{"--env", "A=1", "--env", "B=x=y", "status"},
             R"({"subcommand": "status", "env_args": [["A", "1"], ["B", "x=y"]]})", {"client_id", "port"}},
        Case{{"--daemon-port", " 19300 ", "--daemon-host", "[::1]", "--env-file", "e.json", "status"},
             R"({"daemon_port": 19300, "daemon_host": "[::1]", "env_file": "e.json"})"},
        Case{{"--daemon-h=h", "ping"}, R"({"daemon_host": "h"})"},
        Case{{"connect", "--client-id", "a"},
             R"({"subcommand": "connect", "client_id": "a", "host": null, "port": 22, "user": null,
                 "password": "", "identity_file": null, "hostkey": null, "sudo_password": null, "save": false,
                 "store": false, "server_name": null, "agent_forwarding": false})",
             {"force", "output"}},
        Case{{"connect", "--client-id", "a", "-p", "65535"}, R"({"port": 65535})"},
        Case{{"connect", "--client-id=a", "--ser", "web", "--agent", "-Hh", "-u", "u", "-P", "-1"},
             R"({"client_id": "a", "server_name": "web", "agent_forwarding": true, "host": "h", "password": "-1"})"},
        Case{{"save-config", "-H", "h", "-u", "u"},
             R"({"host": "h", "user": "u", "port": 22, "password": "", "identity_file": null, "hostkey": null,
                 "sudo_password": null})",
             {"client_id", "save", "store"}},
        Case{{"start-daemon"}, R"({"log_level": "INFO", "port": null, "foreground": false, "force": false})"},
        Case{{"restart-daemon", "--port", "2222", "--log-level", "ERROR", "--foreground"},
             R"({"port": 2222, "log_level": "ERROR", "foreground": true})", {"force"}},
        Case{{"export", "--no-policies", "--output", "a.zip"},
             R"({"output": "a.zip", "include_policies": false, "include_recordings": false})"},
        Case{{"export", "--output", "a.zip", "--include-recordings"},
             R"({"include_policies": true, "include_recordings": true})"},
        Case{{"done", "--client-id", "a"}, R"({"client_id": "a", "stop_daemon": false, "server_name": null})"},
        Case{{"disconnect", "--client-id", "a", "--server", "web"}, R"({"server_name": "web"})", {"stop_daemon"}},
        Case{{"forget-host", "a:b:c"}, R"({"target": "a:b:c"})"},
        // A password that begins with a dash, written as the manual writes -P PASS.
        Case{{"server", "add", "--name", "a", "-H", "h", "-u", "u", "-P", "-x9", "-s", "--store"},
             R"({"password": "-x9", "sudo_password": "--store", "store": false})"},
        Case{{"set-sudo-password", "--", "-x"}, R"({"password": "-x"})"},
        Case{{"set-sudo-password", "s3cret"}, R"({"password": "s3cret"})"},
        Case{{"ping"}, R"({"subcommand": "ping"})"},
        Case{{"peer-trust"}, R"({"subcommand": "peer-trust"})"},
        Case{{"stop-daemon"}, R"({"subcommand": "stop-daemon"})"}));

INSTANTIATE_TEST_SUITE_P(
    Inventory, Parses,
    ::testing::Values(
        Case{{"server"}, R"({"server_action": null})", {"group_action", "name"}},
        Case{{"server", "group"}, R"({"server_action": "group", "group_action": null})", {"group_name"}},
        Case{{"server", "add", "--name", "web_1", "-H", "h", "-u", "u"},
             R"({"name": "web_1", "host": "h", "user": "u", "port": 22, "password": "", "identity_file": null,
                 "hostkey": null, "sudo_password": null, "store": false, "agent_forwarding": false})"},
        Case{{"server", "add", "--name", NAME_64, "-H", "h", "-u", "u", "--store", "--agent-forwarding"},
             R"({"store": true, "agent_forwarding": true})"},
        Case{{"server", "remove", NAME_65}, R"({"server_action": "remove"})"},
        Case{{"server", "set-default", "a b"}, R"({"name": "a b"})"},
        Case{{"server", "show", "a/b"}, R"({"name": "a/b"})"},
        Case{{"server", "list"}, R"({"server_action": "list"})", {"name"}},
        Case{{"server", "group", "add", "g", "s1", "s2"},
             R"({"server_action": "group", "group_action": "add", "group_name": "g", "servers": ["s1", "s2"]})"},
        Case{{"server", "group", "remove", "g"}, R"({"group_name": "g", "servers": []})"},
        Case{{"server", "group", "list"}, R"({"group_action": "list"})", {"group_name", "servers"}},
        Case{{"server", "import-ssh-config"}, R"({"file": null, "dry_run": false, "overwrite": false})"},
        Case{{"recording"}, R"({"recording_action": null})"},
        Case{{"recording", "replay", "f.sshrec"},
             R"({"file": "f.sshrec", "speed": 1.0, "text_only": false, "json_mode": false})"},
        Case{{"recording", "replay", "f", "--speed", "-0.5", "--text-only", "--json"},
             R"({"speed": -0.5, "text_only": true, "json_mode": true})"},
        Case{{"recording", "replay", "f", "--speed", "0"}, R"({"speed": 0.0})"},
        Case{{"import-state", "b.json"},
             R"({"input_file": "b.json", "overwrite": false, "dry_run": false, "import_ca": false,
                 "force_while_daemon_running": false})"},
        Case{{"export-state"}, R"({"output": null})"}));

INSTANTIATE_TEST_SUITE_P(
    CertificatesAccessSignIn, Parses,
    ::testing::Values(
        Case{{"ca"}, R"({"ca_action": null})", {"ephemeral_action"}},
        Case{{"ca", "ephemeral"}, R"({"ca_action": "ephemeral", "ephemeral_action": null})"},
        Case{{"ca", "sign", "--principal", "deploy"},
             R"({"principal": "deploy", "validity": "24h", "server_name": null})"},
        Case{{"ca", "issue-cert", "--principal", "deploy"}, R"({"ttl": "1h", "server_name": null})"},
        Case{{"ca", "issue-cert", "--principal", "p", "--ttl", "whenever"}, R"({"ttl": "whenever"})"},
        Case{{"ca", "sign", "--principal", "p", "--validity", "soon"}, R"({"validity": "soon"})"},
        Case{{"ca", "init", "--deploy"}, R"({"deploy": true, "force": false, "server_name": null})", {"dry_run"}},
        Case{{"ca", "init", "--server", "web"}, R"({"deploy": false, "server_name": "web"})"},
        Case{{"ca", "deploy", "--server", "web"}, R"({"server_name": "web", "dry_run": false})"},
        Case{{"ca", "ephemeral", "revoke"}, R"({"ephemeral_action": "revoke", "cert_id": null, "server_name": null})"},
        Case{{"ca", "ephemeral", "list"}, R"({"ephemeral_action": "list"})"},
        Case{{"auth"}, R"({"auth_action": null})"},
        Case{{"auth", "login"}, R"({"auth_action": "login", "provider": null})"},
        Case{{"auth", "status", "--provider", "corp"}, R"({"provider": "corp"})"},
        Case{{"rbac"}, R"({"rbac_action": null})"},
        Case{{"rbac", "user-add", "ops1"}, R"({"username": "ops1", "role": null})"},
        Case{{"rbac", "set-role", "ops1", "admin"}, R"({"username": "ops1", "role": "admin"})"}));

INSTANTIATE_TEST_SUITE_P(
    Policy, Parses,
    ::testing::Values(
        Case{{"policy"}, R"({"policy_action": null})"},
        Case{{"policy", "keygen"}, R"({"keyring": false, "force": false})", {"re_encrypt"}},
        Case{{"policy", "rotate-key", "--re-encrypt"}, R"({"keyring": false, "re_encrypt": true})"},
        Case{{"policy", "import-key", "--input", "k.bin"}, R"({"input": "k.bin"})"},
        Case{{"policy", "encrypt", "--input", "p.json"}, R"({"input": "p.json", "output": null})"},
        Case{{"policy", "decrypt", "--input", "p.policy.enc"}, R"({"output": null})"},
        Case{{"policy", "sign", "--input", "p.json", "--encrypt", "--binary"},
             R"({"encrypt": true, "binary": true, "key": null, "output": null})"},
        Case{{"policy", "verify"}, R"({"input": null, "pubkey": null, "all": false})"},
        Case{{"policy", "verify", "--all"}, R"({"all": true})"},
        Case{{"policy", "keygen-signing"}, R"({"policy_action": "keygen-signing"})"}));

INSTANTIATE_TEST_SUITE_P(
    ContainersServices, Parses,
    ::testing::Values(
        Case{{"docker"}, R"({"docker_action": null})"},
        Case{{"service"}, R"({"service_action": null})"},
        Case{{"docker", "ps"}, R"({"all": false, "sudo": false, "server_name": null, "client_id": ""})"},
        Case{{"docker", "ps", "-a"}, R"({"all": true})"},
        Case{{"docker", "ps", "--all"}, R"({"all": true})"},
        Case{{"docker", "inspect", "web1", "--server", "prod", "--sudo", "--client-id", "ops"},
             R"({"container": "web1", "server_name": "prod", "sudo": true, "client_id": "ops"})"},
        Case{{"docker", "compose-up"}, R"({"path": ""})"},
        Case{{"docker", "stats"}, R"({"docker_action": "stats"})", {"all", "path", "container"}},
        Case{{"service", "logs", "nginx"}, R"({"service": "nginx", "lines": 50, "since": ""})"},
        Case{{"service", "logs", "nginx", "--lines", "0", "--since", "1h ago"}, R"({"lines": 0, "since": "1h ago"})"},
        Case{{"service", "list"}, R"({"service_action": "list", "client_id": ""})", {"service"}},
        Case{{"service", "enable", "nginx", "--sudo"}, R"({"service": "nginx", "sudo": true})"}));

class Fails : public ::testing::TestWithParam<Case> {};

// The binary writes the usage of the parser concerned and the error line on
// standard error, nothing on standard output, and ends with status 2.
TEST_P(Fails, WithUsageAndStatusTwo) {
    const Case& c = GetParam();
    ProcessResult r = run_quorvadm(c.words);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    std::string prog = c.expect.substr(0, c.expect.find(": error: "));
    EXPECT_EQ(r.err.rfind("usage: " + prog + " [-h]", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\n" + c.expect), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, Fails,
    ::testing::Values(
        Case{{"--env", "=x", "status"}, "quorvadm: error: argument --env: KEY must be non-empty (got '=x')\n"},
        Case{{"--env", "A", "status"}, "quorvadm: error: argument --env: must be KEY=VALUE (got 'A')\n"},
        Case{{"--daemon-port", "70000", "status"},
             "quorvadm: error: argument --daemon-port: must be 1..65535 (got: 70000)\n"},
        Case{{"--daemon-port", "0", "status"}, "quorvadm: error: argument --daemon-port: must be 1..65535 (got: 0)\n"},
        Case{{"--daemon-host", "", "status"},
             "quorvadm: error: argument --daemon-host: must be a non-empty hostname\n"},
        Case{{"--daemon-host", "a b", "status"}, "quorvadm: error: argument --daemon-host: contains invalid characters"},
        Case{{"--dae", "x", "status"},
             "quorvadm: error: ambiguous option: --dae could match --daemon-host, --daemon-port\n"},
        Case{{"status", "--daemon-port", "19300"},
             "quorvadm status: error: unrecognized arguments: --daemon-port 19300\n"},
        Case{{"bogus"}, "quorvadm: error: argument COMMAND: invalid choice: 'bogus' (choose from 'connect', "
                        "'disconnect', 'done', 'status', 'start-daemon', 'stop-daemon', 'restart-daemon', "
                        "'save-config', 'set-sudo-password', 'ping', 'peer-trust', 'forget-host', 'server', "
                        "'recording', 'export-state', 'export', 'import-state', 'ca', 'policy', 'auth', 'rbac', "
                        "'docker', 'service')\n"},
        Case{{"connect", "-H", "h", "-u", "u"},
             "quorvadm connect: error: the following arguments are required: --client-id\n"},
        Case{{"connect", "--client-id", "a", "-p", "x"},
             "quorvadm connect: error: argument -p/--port: must be an integer 1..65535 (got 'x')\n"},
        // Once sent as 9223372036854775807, or an unexpected failure in save-config.
        Case{{"connect", "--client-id", "a", "-p", "99999999999999999999"},
             "quorvadm connect: error: argument -p/--port: must be 1..65535 (got: 99999999999999999999)\n"},
        Case{{"save-config", "-H", "h", "-u", "u", "-p", "3000000000"},
             "quorvadm save-config: error: argument -p/--port: must be 1..65535 (got: 3000000000)\n"},
        Case{{"server", "add", "--name", "a", "-H", "h", "-u", "u", "-p", "0"},
             "quorvadm server add: error: argument -p/--port: must be 1..65535 (got: 0)\n"},
        Case{{"connect", "--client-id", "a", "--s", "x"},
             "quorvadm connect: error: ambiguous option: --s could match --sudo-password, --save, --store, "
             "--server\n"},
        Case{{"connect", "--client-id", "a", "-P"},
             "quorvadm connect: error: argument -P/--password: expected one argument\n"},
        Case{{"save-config", "-H", "h"},
             "quorvadm save-config: error: the following arguments are required: -u/--user\n"},
        Case{{"start-daemon", "--log-level", "debug"},
             "quorvadm start-daemon: error: argument --log-level: invalid choice: 'debug' (choose from 'DEBUG', "
             "'INFO', 'WARNING', 'ERROR')\n"},
        Case{{"start-daemon", "--port", "0"},
             "quorvadm start-daemon: error: argument --port: must be 1..65535 (got: 0)\n"},
        Case{{"restart-daemon", "--force"}, "quorvadm restart-daemon: error: unrecognized arguments: --force\n"},
        Case{{"export", "--include-recordings"},
             "quorvadm export: error: the following arguments are required: --output\n"},
        Case{{"done"}, "quorvadm done: error: the following arguments are required: --client-id\n"},
        Case{{"forget-host"}, "quorvadm forget-host: error: the following arguments are required: HOST:PORT\n"},
        Case{{"forget-host", "a", "b"}, "quorvadm forget-host: error: unrecognized arguments: b\n"},
        Case{{"set-sudo-password", "pw", "-x"}, "quorvadm set-sudo-password: error: unrecognized arguments: -x\n"},
        // A password that looks like an option is never echoed back.
        Case{{"set-sudo-password", "-MyS3cret"},
             "quorvadm set-sudo-password: error: the following arguments are required: PASSWORD\n"},
        Case{{"done", "--client-id", "a", "--stop-daemon="},
             "quorvadm done: error: argument --stop-daemon: ignored explicit argument ''\n"},
        Case{{"ping", "now"}, "quorvadm ping: error: unrecognized arguments: now\n"}));

INSTANTIATE_TEST_SUITE_P(
    Inventory, Fails,
    ::testing::Values(
        Case{{"server", "add", "--name", NAME_65, "-H", "h", "-u", "u"},
             "quorvadm server add: error: argument --name: profile name must match [A-Za-z0-9_.-]{1,64} (got '" +
                 NAME_65 + "')\n"},
        Case{{"server", "add", "--name", "a b", "-H", "h", "-u", "u"},
             "quorvadm server add: error: argument --name: profile name must match [A-Za-z0-9_.-]{1,64} (got "
             "'a b')\n"},
        Case{{"server", "add", "--name", "a/b", "-H", "h", "-u", "u"}, "quorvadm server add: error: argument --name"},
        Case{{"server", "add", "--name", "a", "-H", "h"},
             "quorvadm server add: error: the following arguments are required: -u/--user\n"},
        Case{{"server", "add", "--name", "a", "-H", "h", "-u", "u", "-p", "22x"},
             "quorvadm server add: error: argument -p/--port: must be an integer 1..65535 (got '22x')\n"},
        Case{{"server", "group", "add", "g"},
             "quorvadm server group add: error: the following arguments are required: SERVER\n"},
        Case{{"server", "bogus"},
             "quorvadm server: error: argument ACTION: invalid choice: 'bogus' (choose from 'add', 'list', 'remove', "
             "'set-default', 'show', 'import-ssh-config', 'group')\n"},
        Case{{"server", "remove"}, "quorvadm server remove: error: the following arguments are required: NAME\n"},
        Case{{"recording", "replay", "f", "--speed", "fast"},
             "quorvadm recording replay: error: argument --speed: invalid float value: 'fast'\n"},
        Case{{"recording", "replay"},
             "quorvadm recording replay: error: the following arguments are required: FILE\n"},
        Case{{"import-state"}, "quorvadm import-state: error: the following arguments are required: FILE\n"}));

INSTANTIATE_TEST_SUITE_P(
    CertificatesAccessSignIn, Fails,
    ::testing::Values(
        Case{{"ca", "sign"}, "quorvadm ca sign: error: the following arguments are required: --principal\n"},
        Case{{"ca", "issue-cert"},
             "quorvadm ca issue-cert: error: the following arguments are required: --principal\n"},
        Case{{"ca", "deploy"}, "quorvadm ca deploy: error: the following arguments are required: --server\n"},
        Case{{"ca", "ephemeral", "bogus"}, "quorvadm ca ephemeral: error: argument ACTION: invalid choice: 'bogus'"},
        Case{{"rbac", "set-role", "ops1"},
             "quorvadm rbac set-role: error: the following arguments are required: ROLE\n"},
        Case{{"rbac", "user-remove"},
             "quorvadm rbac user-remove: error: the following arguments are required: USERNAME\n"},
        Case{{"auth", "login", "corp"}, "quorvadm auth login: error: unrecognized arguments: corp\n"}));

INSTANTIATE_TEST_SUITE_P(
    Policy, Fails,
    ::testing::Values(
        Case{{"policy", "keygen", "--re-encrypt"},
             "quorvadm policy keygen: error: unrecognized arguments: --re-encrypt\n"},
        Case{{"policy", "export-key"},
             "quorvadm policy export-key: error: the following arguments are required: --output\n"},
        Case{{"policy", "sign", "--encrypt"},
             "quorvadm policy sign: error: the following arguments are required: --input\n"},
        Case{{"policy", "keygen-signing", "--force"},
             "quorvadm policy keygen-signing: error: unrecognized arguments: --force\n"}));

INSTANTIATE_TEST_SUITE_P(
    ContainersServices, Fails,
    ::testing::Values(
        Case{{"docker", "inspect"},
             "quorvadm docker inspect: error: the following arguments are required: CONTAINER\n"},
        Case{{"docker", "--server", "prod", "ps"}, "quorvadm docker: error: unrecognized arguments: --server\n"},
        Case{{"docker", "stats", "--all"}, "quorvadm docker stats: error: unrecognized arguments: --all\n"},
        Case{{"service", "logs", "nginx", "--lines", "ten"},
             "quorvadm service logs: error: argument --lines: invalid int value: 'ten'\n"},
        Case{{"service", "enable"},
             "quorvadm service enable: error: the following arguments are required: SERVICE\n"},
        Case{{"service", "list", "nginx"}, "quorvadm service list: error: unrecognized arguments: nginx\n"}));

// The help of every level is its own, on standard output with status 0.
TEST(QuorvadmHelp, EveryLevelAnswersHelp) {
    auto root = build_parser();
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"status", "--help"}, {"server", "group", "add", "-h"}, {"ca", "-h"},
          {"docker", "ps", "--he"}}) {
        ProcessResult r = run_quorvadm(words);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        const argtree::Parser* level = root.get();
        for (const auto& word : words)
            if (word[0] != '-') level = level->group()->find(word);
        EXPECT_EQ(r.out, level->format_help());
    }
    ProcessResult r = run_quorvadm({"status", "--help"});
    EXPECT_EQ(r.out, "usage: quorvadm status [-h]\n\noptions:\n  -h, --help  show this help message and exit\n");
}

TEST(QuorvadmHelp, ActionListingsFollowDeclaredOrder) {
    std::string help = build_parser()->group()->find("service")->format_help();
    EXPECT_NE(help.find("  ACTION\n"
                        "    status    Show service status.\n"
                        "    start     Start a service.\n"
                        "    stop      Stop a service.\n"
                        "    restart   Restart a service.\n"
                        "    enable    Enable a service at boot.\n"
                        "    disable   Disable a service at boot.\n"
                        "    list      List all services.\n"
                        "    logs      Show service journal logs.\n"),
              std::string::npos)
        << help;
    std::string logs = build_parser()->group()->find("service")->group()->find("logs")->format_help();
    EXPECT_EQ(logs.rfind("usage: quorvadm service logs [-h] [--lines N] [--since TIME] [--server NAME]\n"
                         "                             [--sudo] [--client-id NAME]\n"
                         "                             SERVICE\n",
                         0),
              0u)
        << logs;
    std::string start = build_parser()->group()->find("start-daemon")->format_usage();
    EXPECT_EQ(start,
              "usage: quorvadm start-daemon [-h] [--port PORT]\n"
              "                             [--log-level {DEBUG,INFO,WARNING,ERROR}]\n"
              "                             [--foreground] [--force]\n");
}

TEST(QuorvadmTable, CommandWordsMatchTheGrammar) {
    std::vector<std::string> words;
    for (const auto& [word, handler] : SUBCOMMAND_MAP) {
        words.emplace_back(word);
        EXPECT_NE(handler, nullptr);
    }
    EXPECT_EQ(words.size(), 23u);
    EXPECT_EQ(words, build_parser()->group()->words());
}

}  // namespace
}  // namespace quorvane::quorvadm
