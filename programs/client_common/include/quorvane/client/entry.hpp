#pragma once

// The start-up pieces that quorvrun and quorvxfer share: the raw-argument
// shortcuts, the parsed environment options, the value converters of the
// global options, and the outer frame that turns every way out into a status.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/argtree/argtree.hpp"
#include "quorvane/startup/startup.hpp"

namespace quorvane::client {

// Whether any raw argument (the program name included) is one of words.
bool has_word(int argc, char** argv, std::initializer_list<std::string_view> words);

// The first steps of every run: path conversion off for whatever the process
// starts, then the agent help (given) or the exit-code reference when asked
// for anywhere among the raw arguments. True when one was written: the run
// then ends with status 0.
bool answer_shortcuts(int argc, char** argv, const std::string& ai_help);

// The arguments after the program name, repaired for MSYS2, parsed.
argtree::ParsedArgs parse_arguments(int argc, char** argv, const argtree::Parser& parser);

// The parsed --env pairs, in order.
std::vector<startup::KeyValue> env_pairs(const argtree::ParsedArgs& args);

// Converters of --daemon-host, --daemon-port and --env for argtree.
argtree::Json hostname_value(const std::string& raw);
argtree::Json port_value(const std::string& raw);
argtree::Json kv_pair_value(const std::string& raw);

// Runs the program with SIGPIPE ignored and returns its status: run's result,
// a ProcessExit's code, or 2 after "Error: <message>" for any other failure.
int guarded_main(const std::function<int()>& run);

}  // namespace quorvane::client
