#pragma once

// quorvadm's front: its grammar, agent help, command table and entry point.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvane/argtree/argtree.hpp"

namespace quorvane::quorvadm {

using argtree::ParsedArgs;

// Every command handler: the parsed record, then the daemon host and port that
// main chose. Returning means status 0; other statuses are thrown as ProcessExit.
using CommandHandler = void (*)(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);

// Top-level command words and their handlers, in the order of the help listing.
extern const std::vector<std::pair<std::string_view, CommandHandler>> SUBCOMMAND_MAP;

// The whole command tree.
std::unique_ptr<argtree::Parser> build_parser();

// Declare --server, --sudo and --client-id on one docker or service action.
void _dk_add_common(argtree::Parser& action);
void _svc_add_common(argtree::Parser& action);

// The agent help for the given answer of the credential store.
std::string compose_ai_help(bool keyring_available);

// Writes the exit-code reference and ends with status 0.
[[noreturn]] void _print_exit_codes_and_exit();

// Overwrites the parsed password values in the process's argument memory so
// that other local users cannot read them from the process table.
void wipe_secret_arguments(int argc, char** argv, const ParsedArgs& args);

// The whole program; returns the exit status.
int main_entry(int argc, char** argv);

}  // namespace quorvane::quorvadm
