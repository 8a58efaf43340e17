// Start-up pieces shared by the client programs.

#include "quorvane/client/entry.hpp"

#include <signal.h>

#include "quorvane/base/console.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/client/output.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvane/version/version.hpp"

namespace quorvane::client {

// Turns raw command-line words into typed settings, and ways out of a run into exit statuses. The
// shortcuts compare argv directly, before any parsing, so they answer even when the rest of the
// line would not parse. The option factories tie each flag to a field name, and env_pairs and
// endpoint_options read the parsed values back under those same names, so a renamed field must
// change in both places. guarded_main encloses the run and catches what the other steps throw.
bool has_word(int argc, char** argv, std::initializer_list<std::string_view> words) {
    // Whole words are compared wherever they stand: "--exit-codes" matches even as the value of
    // another option, "--exit-codes=1" does not.
    for (int i = 0; i < argc; ++i)
        for (std::string_view word : words)
            if (word == argv[i]) return true;
    return false;
}

bool asks_ai_help(int argc, char** argv) { return has_word(argc, argv, {"-?", "--help-ai"}); }

bool answer_shortcuts(int argc, char** argv, const std::string& (*ai_help)()) {
    ::setenv("MSYS_NO_PATHCONV", "1", 1);
    if (asks_ai_help(argc, argv)) {
        write_out(ai_help() + "\n");
        return true;
    }
    if (has_word(argc, argv, {"--exit-codes"})) {
        write_out(std::string(outcome_catalog::OUTCOME_CATALOG) + "\n");
        return true;
    }
    return false;
}

argtree::ParsedArgs parse_arguments(int argc, char** argv, const argtree::Parser& parser) {
    // init_cli gets the program name too; rest is cut from words only afterwards, so it holds what
    // init_cli left there. With one word or none rest is empty, and begin() + 1 is not formed on
    // an empty vector.
    std::vector<std::string> words(argv, argv + argc);
    startup::init_cli(words);
    // Output is written as UTF-8 bytes already on POSIX; nothing to switch.
    std::vector<std::string> rest(words.size() > 1 ? words.begin() + 1 : words.end(), words.end());
    return parser.parse(rest);
}

std::vector<startup::KeyValue> env_pairs(const argtree::ParsedArgs& args) {
    std::vector<startup::KeyValue> pairs;
    // An absent or non-array field gives no pairs. A key given twice stays in the list twice.
    if (const auto* list = args.find("env_args"); list != nullptr && list->is_array())
        for (const auto& pair : *list) pairs.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    return pairs;
}

EndpointOptions endpoint_options(const argtree::ParsedArgs& args) {
    EndpointOptions given;
    given.host = args.text("daemon_host");
    if (auto port = args.integer("daemon_port")) given.port = static_cast<int>(*port);
    return given;
}

void install_endpoint_override(const EndpointOptions& given, const config::AppConfig* config) {
    auto endpoint = bus::build_override(given.host, given.port, config);
    if (!endpoint) return;
    bus::set_cli_override(endpoint);
    write_line("Connecting to daemon at " + endpoint->host + ":" + std::to_string(endpoint->port));
}

argtree::Json hostname_value(const std::string& raw) { return startup::hostname_type(raw); }
argtree::Json port_value(const std::string& raw) { return startup::port_type(raw); }
argtree::Json kv_pair_value(const std::string& raw) {
    // "A=b" is kept as the array ["A", "b"]; env_pairs reads position 0 as the key and position 1
    // as the value.
    auto [key, value] = startup::kv_pair_type(raw);
    return argtree::Json::array({key, value});
}

namespace common_option {

argtree::Option daemon_host(std::string help) {
    return {.flags = {"--daemon-host"}, .field = "daemon_host", .convert = hostname_value, .metavar = "HOST",
            .help = std::move(help)};
}

argtree::Option daemon_port(std::string help) {
    return {.flags = {"--daemon-port"}, .field = "daemon_port", .convert = port_value, .metavar = "PORT",
            .help = std::move(help)};
}

// Append gathers every --env into one array, each element made by kv_pair_value, which is the
// shape env_pairs walks.
argtree::Option env() {
    return {.flags = {"--env"}, .field = "env_args", .kind = argtree::Kind::Append, .convert = kv_pair_value,
            .metavar = "KEY=VALUE", .help = "Inject env variable (repeatable)."};
}

argtree::Option env_file() {
    return {.flags = {"--env-file"}, .field = "env_file", .metavar = "PATH", .help = "Load env vars from JSON file."};
}

argtree::Option exit_codes() {
    return {.flags = {"--exit-codes"}, .field = "show_exit_codes", .kind = argtree::Kind::Flag,
            .help = "Print the exit-code reference and exit."};
}

// Both spellings are repeated in asks_ai_help, as --exit-codes is in answer_shortcuts; change them
// together.
argtree::Option help_ai() { return {.flags = {"-?", "--help-ai"}, .field = "help_ai", .kind = argtree::Kind::Flag}; }

}  // namespace common_option

std::string daemon_port_help() {
    return "Daemon port 1..65535 (default: " + std::to_string(protocol::DEFAULT_DAEMON_PORT) + ").";
}

namespace {

// Runs inside the handlers of guarded_main, where a new exception would not reach the neighbouring
// handlers. warn throws ProcessExit when standard error cannot be written, so that is swallowed
// and the status already chosen stands.
void report(const std::string& message) {
    try {
        warn("Error: " + message);
    } catch (const ProcessExit&) {
    }
}

}  // namespace

int guarded_main(const std::function<int()>& run) {
    hold_standard_descriptors();
    // A reader that goes away shows as a failed write, handled where it happens.
    ::signal(SIGPIPE, SIG_IGN);
    // Handlers are tried from top to bottom: DamagedFile has to stand before Error to get its
    // status 1 instead of 2.
    try {
        return run();
    } catch (const ProcessExit& exit) {
        return exit.code;
    } catch (const DamagedFile& e) {
        // A stored file to mend, not a failed exchange.
        report(e.message());
        return 1;
    } catch (const Error& e) {
        report(e.message());
    } catch (const std::exception& e) {
        report(e.what());
    }
    return 2;
}

}  // namespace quorvane::client
