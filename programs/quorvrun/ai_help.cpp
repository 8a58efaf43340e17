// quorvrun's agent help: a plain-text manual for AI agents, printed by -? and
// --help-ai.

#include <string>

#include "quorvane/protocol/protocol.hpp"
#include "quorvane/version/version.hpp"
#include "quorvrun.hpp"

namespace quorvane::quorvrun {

namespace {

constexpr const char* AI_HELP_BODY = R"( - AI Help ===

Execute commands on the remote SSH server via the persistent daemon.

PREREQUISITE: Daemon must be running and connected (or use --connect / --server).

USAGE:
  quorvrun [OPTIONS] COMMAND

EXAMPLES:
  quorvrun "ls -la /var/log"
  quorvrun "sudo apt update" -P tealkite55
  quorvrun "sudo systemctl restart nginx" -o aggregated
  quorvrun "tail -f /var/log/syslog" --follow
  quorvrun --server vps-main "cat /etc/hostname" -o aggregated --connect

SCRIPT MODE (--script / -s):
  For complex commands with pipes, quotes, semicolons or variable expansion,
  use --script to avoid shell quoting issues. The command is
  written to a temp script, uploaded via SFTP, executed, and cleaned up.

  quorvrun -s "find /opt -name '*.conf' | xargs grep -l 'listen' | wc -l"
  quorvrun -s "for f in /var/log/*.log; do echo \"\$f\"; wc -l \"\$f\"; done"

ENVIRONMENT INJECTION (local process only):
  Injects variables into the LOCAL quorvrun process environment, NOT the remote shell.
  Useful when background shells strip PATH and other env vars (causing exit code 127).
  Use --env or --env-file to set variables before the daemon connection is made.
  If ~/.quorvane/env.json exists, it is auto-loaded.

  quorvrun --env PATH=/usr/bin:/usr/local/bin --env HOME=/root "whoami"
  quorvrun --env-file /path/to/env.json "whoami"

SERVER PROFILES:
  Use --server NAME to connect using a named server profile.
  Profiles are managed with: quorvadm server add/list/remove
  Without --server (and without default_server in config.json), a command runs on the
  one session its --client-id connected; it fails when that client id connected several
  (give --server) or when that session was disconnected by another client or invalidated,
  and only a client id that never connected a session uses the saved direct connection.
  The "Connected to ..." line of --server or --connect goes to stderr; stdout is the command's.

ONE COMMAND AT A TIME:
  Commands on one server run one after another, from every client: a long command holds
  the others (--follow streams and file transfers run beside it). -t covers the wait for
  the server: when it passes first, quorvrun ends with status 124 and the command never ran.

FLEET MANAGEMENT (--servers / --group):
  Execute commands on multiple servers in parallel. Output is prefixed
  with the server name. Exit code is the highest of all servers.

  quorvrun --servers vps-prod-1,vps-prod-2 "systemctl status nginx" --client-id deploy
  quorvrun --group prod "df -h" --client-id monitor
  quorvrun --group staging --servers extra-host "uname -a" --client-id check
  Groups are managed with: quorvadm server group add/remove/list

LOG STREAMING (--follow / -f):
  Keeps the SSH channel open and streams stdout/stderr continuously — like tail -f over SSH.
  The channel stays open until the remote
  command exits, the connection drops, or the timeout is reached.
  Useful for following log files and watching long builds.

  quorvrun --follow "tail -f /var/log/syslog"
  quorvrun -f "journalctl -f" --timeout 300

OUTPUT MODES:
  realtime (default)  Output printed as it arrives.
  aggregated          Wait for command to finish, then print all output at once.

EXIT CODES:
  0  Success
  1  Remote command exited with non-zero code
  2  Daemon error (not connected, command failed)
  3  Cannot connect to daemon

CLIENT IDENTIFICATION (REQUIRED):
  --client-id NAME   Identify the calling agent (e.g. build-agent)
                     Proxy agents append ":proxy" to the originating
                     agent's name, e.g. build-agent:proxy

OPTIONS:
  -f, --follow            Log streaming mode: keep channel open, stream continuously
  -o realtime|aggregated  Output mode (default: realtime)
  -t SECS                 Timeout in seconds for the whole call, the wait for the server included
  --no-timeout            Disable timeout entirely (for long-running operations)
  -P PASSWORD             sudo password override; typed only for a command that begins with sudo (sudo sh -c 'cd /srv && make install')
  -s, --script            Script mode: auto-wraps command in a temp script
  --client-id NAME        REQUIRED: Agent ID or username for audit trail
  --env KEY=VALUE         Inject environment variable (repeatable)
  --env-file PATH         Load env vars from JSON file
  --server NAME           Target server (auto-connects if needed)
  --servers S1,S2,...     Target multiple servers (comma-separated, parallel execution)
  --group NAME            Target a server group (parallel execution)
  --connect               Connect to server before executing (uses saved config or --server)
  --daemon-port PORT      Daemon port (default: )";

// The rest, after the default port.
constexpr const char* AI_HELP_AFTER_PORT = R"()
  --daemon-host HOST      Daemon host (default: 127.0.0.1)
  --version               Show version
  -?                      Show this help
)";

}  // namespace

const std::string& ai_help() {
    // The printed form adds one line feed, so the text keeps its own final one.
    static const std::string text = "=== " + std::string(version::TOOL_NAME) + " quorvrun v" +
                                    std::string(version::VERSION) + AI_HELP_BODY +
                                    std::to_string(protocol::DEFAULT_DAEMON_PORT) + AI_HELP_AFTER_PORT;
    return text;
}

}  // namespace quorvane::quorvrun
