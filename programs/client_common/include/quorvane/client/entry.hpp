#pragma once

// The start-up pieces that the three programs share: the raw-argument
// shortcuts, the parsed environment options, the daemon endpoint override,
// the value converters of the global options, and the outer frame of quorvrun
// and quorvxfer that turns every way out into a status.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/argtree/argtree.hpp"
#include "quorvane/startup/startup.hpp"

namespace quorvane::config {
struct AppConfig;
}

namespace quorvane::client {

// Whether any raw argument (the program name included) is one of words.
bool has_word(int argc, char** argv, std::initializer_list<std::string_view> words);

// Whether "-?" or "--help-ai" stands anywhere among the raw arguments: the
// agent help then wins over everything else.
bool asks_ai_help(int argc, char** argv);

// The first steps of quorvrun and quorvxfer: path conversion off for whatever
// the process starts, then the agent help (composed by ai_help, only when
// asked for) or the exit-code reference when asked for anywhere among the raw
// arguments. True when one was written: the run then ends with status 0.
bool answer_shortcuts(int argc, char** argv, const std::string& (*ai_help)());

// The arguments after the program name, repaired for MSYS2, parsed.
argtree::ParsedArgs parse_arguments(int argc, char** argv, const argtree::Parser& parser);

// The parsed --env pairs, in order.
std::vector<startup::KeyValue> env_pairs(const argtree::ParsedArgs& args);

// --daemon-host and --daemon-port as given; none when absent.
struct EndpointOptions {
    std::optional<std::string> host;
    std::optional<int> port;
};
EndpointOptions endpoint_options(const argtree::ParsedArgs& args);

// Installs the process-wide daemon override when either option was given and
// announces it with "Connecting to daemon at HOST:PORT" on standard error. A
// missing half comes from config when given, else from the configuration read
// then (see bus::build_override).
void install_endpoint_override(const EndpointOptions& given, const config::AppConfig* config = nullptr);

// Converters of --daemon-host, --daemon-port and --env for argtree.
argtree::Json hostname_value(const std::string& raw);
argtree::Json port_value(const std::string& raw);
argtree::Json kv_pair_value(const std::string& raw);

// The options all three programs take, declared once; each program places
// them where its usage has them. help is the program's own help text, if any.
namespace common_option {
argtree::Option daemon_host(std::string help = {});
argtree::Option daemon_port(std::string help = {});
argtree::Option env();
argtree::Option env_file();
argtree::Option exit_codes();
// -? and --help-ai, of quorvrun and quorvxfer.
argtree::Option help_ai();
}  // namespace common_option

// "Daemon port 1..65535 (default: PORT).", for the help of --daemon-port.
std::string daemon_port_help();

// Runs the program with SIGPIPE ignored and the standard descriptors held
// (hold_standard_descriptors) and returns its status: run's result,
// a ProcessExit's code, or 2 after "Error: <message>" for any other failure.
int guarded_main(const std::function<int()>& run);

}  // namespace quorvane::client
