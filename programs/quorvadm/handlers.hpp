#pragma once

// The command handlers of SUBCOMMAND_MAP; each command group has its own
// cmd_<group>.cpp.

#include <string>

#include "quorvadm.hpp"

namespace quorvane::quorvadm {

void cmd_connect(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_disconnect(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_done(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_status(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_start_daemon(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_stop_daemon(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_restart_daemon(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_save_config(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_set_sudo_password(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_ping(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_peer_trust(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_forget_host(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
// Covers all actions of `server`, since that is the only top-level word they have; server_action
// tells them apart.
void cmd_server(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
// The "group" action of server.
void cmd_server_group(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
// In quorvadm the body of this one, and of the export, import, ca, policy, auth and rbac handlers,
// is in handoff_exec.cpp; a changed signature has to be changed there too.
void cmd_recording(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_export_state(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_export(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_import_state(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_ca(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_policy(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_auth(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_rbac(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_docker(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);
void cmd_service(const ParsedArgs& args, const std::string& daemon_host, int daemon_port);

}  // namespace quorvane::quorvadm
