// The help written for AI agents: fixed text, not derived from the grammar.

#include <string>

#include "quorvadm.hpp"
#include "quorvane/version/version.hpp"

namespace quorvane::quorvadm {

namespace {

// From the rest of line 2 up to "  Keyring available: ".
constexpr const char* BODY_BEFORE_KEYRING =
    R"( daemon, SSH connections, and server profiles.

AI CLIENT CONVENTION:
  When finished with the SSH session, ALWAYS run:
    quorvadm done --client-id my-agent
  It ends only this client id's hold: the SSH connection stays open for other client ids
  that use it, and closes with the last one's done.

QUICK START (with server profiles):
  1. quorvadm start-daemon
  2. quorvadm server add --name vps-prod -H 203.0.113.10 -u admin -P example-pass --store
  3. quorvadm connect --client-id my-agent --server vps-prod
  4. quorvrun --client-id my-agent "uname -a"
  5. quorvadm done --client-id my-agent

QUICK START (direct connection):
  1. quorvadm start-daemon
  2. quorvadm connect --client-id my-agent -H 192.168.0.10 -u admin -P example-pass [--store]
  3. quorvrun --client-id my-agent "uname -a"
  4. quorvadm done --client-id my-agent

COMMANDS:

  connect --client-id NAME [-H HOST -u USER -P PASS | --server NAME] [--store] [--save] [--agent-forwarding]
    Connect to SSH server. Use --server for named profiles, or -H/-u/-P for direct.
    --client-id NAME     REQUIRED )"
    "\u2014"
    R"( Agent ID or username for the audit trail (v4.0.3+).
    --store              Store credentials in OS keyring (Windows Credential Locker / macOS Keychain)
    --save               Save to config.json
    --agent-forwarding   Forward local SSH agent to remote (enables git clone etc. on server)

  disconnect [--server NAME]
    Disconnect from SSH server (daemon keeps running).
    Ends this client id's hold on the session: a session is held by every client id that
    connected it or ran commands or transfers on it with --server (connecting twice is one
    hold), and its SSH connection closes only when none holds it any more; the line says
    whether it closed or stays open for other client ids (status shows "Held by:"). Without
    --server, the one session the --client-id connected; it fails when that client id
    connected several (give --server), and a client id that never connected a session
    ends what its commands opened (the direct one among them). quorvrun and quorvxfer
    route alike. A hold lasts until its client id ends it, whether or not that agent still
    runs: end a forgotten one with disconnect --client-id THAT-ID --server NAME.

  done [--server NAME] [--stop-daemon]
    Disconnect (as disconnect does) and signal session finished: "SSH connection closed.", or
    "stays open for N other client ids". --stop-daemon ends every hold of the client id,
    then stops the daemon, which closes every session.

  status
    Show daemon and connection status.

  start-daemon [--port PORT] [--log-level LEVEL] [--foreground] [--force]
    Start the daemon.

  stop-daemon
    Stop the daemon.

  restart-daemon [--port PORT] [--log-level LEVEL]
    Restart the daemon.

  save-config -H HOST -u USER -P PASSWORD [-p PORT] [-k HOSTKEY] [-s SUDO_PW]
    Save connection settings without connecting.

  set-sudo-password PASSWORD
    Update the sudo password in config; it is typed only for a command that begins with sudo (sudo sh -c 'cd /srv && make install').

  ping
    Check if daemon is alive.

  peer-trust
    List all stored host key fingerprints.

  forget-host HOST:PORT
    Remove a stored host key.

  server add --name NAME -H HOST -u USER [-P PASS] [-s SUDO_PW] [-i KEY] [--store] [--agent-forwarding]
    Add or update a named server profile. --store puts credentials in OS keyring.
    --agent-forwarding   Enable SSH agent forwarding for this profile (persistent).

  server list
    List all server profiles.

  server remove NAME
    Remove a server profile (and its keyring credentials).

  server set-default NAME
    Set the default server profile.

  server show NAME
    Show details of a server profile.

  server import-ssh-config [--file PATH] [--dry-run] [--overwrite]
    Import server profiles from OpenSSH config (~/.ssh/config).
    --file PATH   Use a custom SSH config path (default: ~/.ssh/config).
    --dry-run     Show what would be imported without creating profiles.
    --overwrite   Overwrite existing profiles with the same name.

  server group add NAME SERVER [SERVER ...]
    Create or add servers to a named group.

  server group remove NAME [SERVER ...]
    Remove servers from a group. Without servers, removes the entire group.

  server group list
    List all server groups and their members.

RECORDING MANAGEMENT:
  recording list
    List all session recordings.

  recording replay FILE [--speed 1.0] [--text-only] [--json]
    Replay a session recording. Default: real-time playback.
    --speed N     Playback speed multiplier (e.g., 2.0 = 2x, 0.5 = half speed)
    --text-only   Dump as plain text with timestamps (for grep/analysis)
    --json        Output each event as JSON line (for SIEM/programmatic use)

STATE MANAGEMENT:
  export-state [--output PATH]
    Export daemon state (servers, groups, policies, config) to a JSON backup.
    Credentials are NEVER exported.

  import-state FILE [--overwrite] [--dry-run]
    Import daemon state from a backup file.
    --overwrite   Overwrite existing servers/groups/policies.
    --dry-run     Show what would be imported without making changes.

DATA PORTABILITY (#062):
  export --output PATH [--include-recordings] [--no-policies]
    Export ALL data to a portable ZIP archive for migration.
    Includes: server profiles, CA keys/certs, policies, config, OpenSSH config.
    --include-recordings   Include session recordings (can be large).
    --no-policies          Exclude policy configuration files.
    Credentials are NEVER exported. OpenSSH config is auto-generated.

CREDENTIAL STORAGE:
  --store flag stores passwords in the OS secure keyring instead of plaintext config.
  Keyring available: )";

// From the line break that ends line 124 to the end.
constexpr const char* BODY_AFTER_KEYRING =
    R"(

ENVIRONMENT INJECTION (for background workers):
  --env KEY=VALUE          Inject env variable (repeatable)
  --env-file PATH          Load env vars from JSON file
  Auto-loads ~/.quorvane/env.json if present.

CERTIFICATE AUTH (ca subcommand):
  ca init [--force] [--deploy --server NAME]
    Initialize CA keypair (Ed25519). Optionally deploy to server immediately.

  ca sign --principal USERNAME [--validity 24h] [--server NAME]
    Issue a signed certificate for a user. --server updates the profile to use cert auth.

  ca deploy --server NAME [--dry-run]
    Deploy CA to remote server: upload pub key, configure sshd, validate, reload.
    --dry-run shows the plan without making changes.
    SAFEGUARDS: backup before changes, sshd -t validation, rollback on failure.
    Does NOT disable password auth )"
    "\u2014"
    R"( certificate auth is additive.

  ca status
    Show CA status, issued certificates, and servers with cert auth.

FILE TRANSFER:
  Use quorvxfer for uploading/downloading files via SFTP:
    quorvxfer --client-id NAME [--server NAME] upload   LOCAL_PATH REMOTE_PATH [--resume]
    quorvxfer --client-id NAME [--server NAME] download REMOTE_PATH LOCAL_PATH [--resume]

DOCKER MANAGEMENT (#016):
  docker ps [--server NAME] [--all]
    List running containers (JSON output).
  docker inspect CONTAINER [--server NAME]
    Get detailed container information.
  docker restart CONTAINER [--server NAME]
    Restart a container.
  docker stop CONTAINER [--server NAME]
    Stop a container.
  docker start CONTAINER [--server NAME]
    Start a container.
  docker stats [--server NAME]
    Container resource usage (one-shot, not streaming).
  docker compose-ps [--path PATH] [--server NAME]
    List Docker Compose services.
  docker compose-up [--path PATH] [--server NAME]
    Start Compose services (detached).
  docker compose-down [--path PATH] [--server NAME]
    Stop Compose services.
  Note: add --sudo to run Docker commands with sudo.

SERVICE MANAGEMENT (#017 )"
    "\u2014"
    R"( Linux/systemd only):
  service status SERVICE [--server NAME]
    Show structured service status.
  service start SERVICE [--server NAME]
    Start a service.
  service stop SERVICE [--server NAME]
    Stop a service.
  service restart SERVICE [--server NAME]
    Restart a service.
  service enable SERVICE [--server NAME]
    Enable a service at boot.
  service disable SERVICE [--server NAME]
    Disable a service at boot.
  service list [--server NAME]
    List all services.
  service logs SERVICE [--server NAME] [--lines N] [--since TIME]
    Show service journal logs (non-streaming).
  Note: add --sudo to run systemctl/journalctl with sudo.

PASSWORDS OFF THE COMMAND LINE:
  A password written on the command line (-P PASS, -s SUDO_PW, set-sudo-password PASSWORD) stands
  in the process table from quorvadm's start until it is parsed: other local accounts can read it
  there (ps, /proc/PID/cmdline). Write - instead and give it as one line of standard input; each -
  reads the next line, in command-line order (printf is the shell's own, no process shows it):
    printf '%s\n' "$PW" "$SUDO_PW" | quorvadm server add --name web -H HOST -u USER -P - -s - --store
    printf '%s\n' "$SUDO_PW" | quorvadm set-sudo-password -
  A value that begins with a dash is the value (-P -x9, or --password=-x9); set-sudo-password takes
  one after -- (set-sudo-password -- -x9).
)";

}  // namespace

// Joins a heading line, the first body, the keyring answer and the second body. Only the tool
// name, the version and that answer vary; the commands and options are literal text, so a change
// to an option must be made in the bodies by hand. The caller decides whether a keyring is
// available: nothing is probed here, and the same argument gives the same text within one build.
std::string compose_ai_help(bool keyring_available) {
    // Held as a std::string because the heading below is built with +, which cannot join two plain
    // literals. The name is used twice, once in the heading and once in the sentence under it.
    const std::string tool(version::TOOL_NAME);
    std::string text = "=== " + tool + " quorvadm v" + std::string(version::VERSION) + " - AI Help ===\nManage the " +
                       tool + BODY_BEFORE_KEYRING;
    // The first body stops after "Keyring available: " with a trailing space and no line break, so
    // the answer completes that line: true gives "  Keyring available: YES". The negative answer
    // also says what to install, since --store as described just above it depends on a keyring.
    // Neither answer may end in a line break, because the second body supplies it.
    text += keyring_available ? "YES" : "NO (install OS keyring support: a Secret Service provider such as gnome-keyring)";
    // Opens with two line breaks: the first ends the keyring line, the second leaves the blank
    // line before "ENVIRONMENT INJECTION". The printf examples near its end rely on the raw
    // literal too: '%s\n' must reach the reader with its backslash, as something to type in a
    // shell. The text is appended, not used as a format, so the percent signs stay as they are.
    text += BODY_AFTER_KEYRING;
    // The text already ends with a line break, so a caller that prints it need not add one.
    // Nothing is written to a stream here, which lets the whole help be compared as a string.
    return text;
}

}  // namespace quorvane::quorvadm
