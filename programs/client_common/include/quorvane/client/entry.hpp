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
