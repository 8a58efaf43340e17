// quorvrun's agent help: a plain-text manual for AI agents, printed by -? and
// --help-ai.

#include <string>

#include "quorvane/protocol/protocol.hpp"
#include "quorvane/version/version.hpp"
#include "quorvrun.hpp"

namespace quorvane::quorvrun {

namespace {

// The text starts in the middle of the title line and stops right after "(default: ", since
// ai_help() puts the name and version before it and the port number after it. Both edges must keep
// their exact blanks and take no line feed. As a raw string, backslashes and line ends are printed
// as they stand, and percent signs such as %p are plain text because nothing formats it. A closing
// parenthesis directly followed by a double quote would end the literal, so no example may contain
// that pair. Options, defaults and statuses here are typed by hand and must follow run() in
// entry.cpp when that changes.
constexpr const char* AI_HELP_BODY = R"( - AI Help ===

Execute commands on the remote SSH server via the persistent daemon.

PREREQUISITE: Daemon must be running and connected (or use --connect / --server).

USAGE:
  quorvrun [OPTIONS] COMMAND

EXAMPLES:
  quorvrun --client-id build-agent "ls -la /var/log"
  quorvrun --client-id build-agent "sudo apt update" -P tealkite55
  quorvrun --client-id build-agent "sudo systemctl restart nginx" -o aggregated
  quorvrun --client-id build-agent "tail -f /var/log/syslog" --follow
  quorvrun --client-id build-agent --server vps-main "cat /etc/hostname" -o aggregated --connect
  A command of several words is one argument: quote it whole ("uname -a", not uname -a).

SCRIPT MODE (--script / -s):
  For complex commands with pipes, quotes, semicolons or variable expansion,
  use --script to avoid shell quoting issues. The command is
  written to a temp script, uploaded via SFTP, executed, and cleaned up.

  quorvrun --client-id build-agent -s "find /opt -name '*.conf' | xargs grep -l 'listen' | wc -l"
  quorvrun --client-id build-agent -s "for f in /var/log/*.log; do echo \"\$f\"; wc -l \"\$f\"; done"
  A sudo that is the script's first word (after blanks and line ends) gets the sudo password as in
  the one-line form: the script asks it for the way right after its word (-A -p %p, or our prompt
  where the helper is missing), through the environment the daemon gives the script. Not where its
  own options give -p, -S or -A (quoted too) or an expansion builds one, nor a later sudo of the
  script, nor one after assignments: begin the script with sudo bash -c '...' for several.

ENVIRONMENT INJECTION (local process only):
  Injects variables into the LOCAL quorvrun process environment, NOT the remote shell.
  Useful when background shells strip PATH and other env vars (causing exit code 127).
  Use --env or --env-file to set variables before the daemon connection is made.
  If ~/.quorvane/env.json exists, it is auto-loaded.

  quorvrun --client-id build-agent --env PATH=/usr/bin:/usr/local/bin --env LANG=C.UTF-8 "whoami"
  quorvrun --client-id build-agent --env-file /path/to/env.json "whoami"
  Leave HOME alone: quorvrun finds its state there (~/.quorvane, the daemon's secret).

SERVER PROFILES:
  Use --server NAME to connect using a named server profile.
  Profiles are managed with: quorvadm server add/list/remove
  Without --server (and without default_server in config.json), a command runs on the
  one session its --client-id connected; it fails when that client id connected several
  (give --server) or when that session was invalidated (quorvadm forget-host), and only a
  client id that never connected a session uses the saved direct connection. A session
  stays open while a client id that used it (connect, or --server) holds it: a done or
  disconnect of quorvadm ends that client id's own hold, never another agent's session.
  The "Connected to ..." line of --server or --connect goes to stderr; stdout is the command's.

PASSWORDS OFF THE COMMAND LINE:
  A value on the command line (-P PASSWORD) stands in the process table from quorvrun's start until
  it is parsed: other local accounts can read it there (ps, /proc/PID/cmdline). Instead:
    printf '%s\n' "$PW" | quorvrun --client-id build-agent -P - "sudo id -u"   # -P - reads a line of stdin
    export QUORVANE_SUDO_PASSWORD; quorvrun --client-id build-agent "sudo id -u"   # read from its environment
  The second reads quorvrun's own environment (only its account can read that) when -P is not
  given and the variable is not empty; not env NAME=VALUE,
  whose own command line shows it. Then config.json's sudo_password, then the profile's. A value
  that begins with a dash is the value: -P -x9 or --sudo-password=-x9. quorvrun reads nothing else
  of its standard input.

ONE COMMAND AT A TIME:
  Commands on one server run one after another, from every client: a long command holds
  the others (--follow streams and file transfers run beside it). -t covers the wait for
  the server: when it passes first, quorvrun ends with status 124 and the command never ran.

TERMINAL:
  Every command runs on a pseudo-terminal (vt220, 220x50), as on a person's terminal: line ends come
  out as CR LF, and what is typed is echoed.
  vt220 has no colours: ls prints none, but git, grep and systemctl colour their output on every
  terminal type but dumb (give them --no-color or --color=never).

  sudo: for a command whose first word is sudo or sudoedit (after leading blanks or line ends;
  after assignments without $(...) or env with them, as sudoedit needs its editor: EDITOR=~/ed.sh
  sudoedit FILE, SUDO_EDITOR=... sudo -e FILE, env EDITOR=... sudoedit FILE; after nohup, nice
  [-n N], time [-p], exec or command, which run it once with their terminal; after sudo -k; or,
  in fish, sudo -k; and, the sudo that follows), the sudo password (-P, else
  the profile's) goes to sudo's own askpass helper, never to the terminal. The command runs as
  env QUORVANE_ASKPASS_ID=ID SUDO_ASKPASS=HELPER sudo OPTIONS -A -p '%p' ... (a -p of the command's
  own is left out: askpass shows no prompt; only a blank, a tab or a line end may follow the word
  sudo). HELPER is a script without a secret in a 0700 folder .quorvane-sudo of the login user in
  $XDG_RUNTIME_DIR (when it is the user's own, 0700), else in the home, written at connect
  for a profile with a sudo password, else by the first sudo command with -P. That folder and every
  one above it must be root's or the user's and writable by group or others only when sticky (as
  sshd's StrictModes judges a home); where another account holds the name (a sticky home), the
  folder gets a random name. A setgid bit (a home's, which the folder inherits) gives no account a
  right and is accepted. An ACL counts as the mode does: an entry that lets another account write
  fails the rule, and on the home a default entry too (what is made inside inherits it); one that
  gives no write does not. Without getfacl and setfacl the modes tell it (a POSIX ACL's mask stands
  in the group bits; a default ACL shows in the mode of a file made 0666 under umask 077), and the
  error then says those tools are missing; the helper's folder and files keep modes that leave no
  entry a right. Where the home or a folder above it fails that rule, a sudo command with a
  password fails (status 2) with an error naming the folder, its owner and mode, and runs nothing:
  no other account can then move the helper aside. Per command the password goes on the input of
  the helper's line, a channel without a terminal that the connection keeps open (a refused channel
  takes its slot back; the password then goes on a channel of its own), never in a command line or
  an environment. That line runs no program that a path leads to: /bin/sh runs the helper's text
  from quorvane's own command line, checks the whole path from / to the folder (each step a folder,
  not a link, root's or the user's, writable by group or others only when sticky) and that the
  folder is still the one it made (device, inode, owner, mode), and only then writes pw-ID (0600,
  made new). The command starts once that answer has come (one round trip); where anything
  changed it is not started, the password is placed nowhere, and it fails (status 2) with an error
  saying what changed (the folder, its owner and mode). The helper that sudo runs checks the same
  again, gives the password once, only when sudo asks for the login user's own, and removes it.
  sudo runs the helper as /proc/PID/cwd/askpass, PID a process of that check's whose working folder
  is the helper's: a path to the folder itself, which no other account can turn elsewhere between
  the check and sudo's start of the helper. Where the helper finds the folder's path changed when
  sudo asks, it gives nothing, and the command fails (status 2) with an error saying what changed,
  whatever its own status. What cannot be closed: on a server without /proc (not Linux) sudo runs
  the helper by its folder's path, and a folder above it that another account may write in that
  moment lets that account put a program of its own there, which sudo runs as the login user and
  which can read the password; where the path is still changed when the command ends, it fails
  (status 2) with an error saying so, whatever its own status. The programs a command names, sudo
  among them, are found through the login user's PATH as the login shell has it: a folder on it
  that another account can change gives that account the command. What sudo never asked for
  (NOPASSWD, a ticket) is removed when the command ends, by the line's own sweep (one per
  connection, no process per command) within 10 s once 60 s have passed, when the line ends, and
  when the helper is next written. Only sudo and the login user's own processes can read it; no other account, no program
  sudo runs as another can.
  No password goes to a sudo further on (cd /srv && sudo make install, a second sudo: write sudo sh
  -c 'cd /srv && make install'), nor behind timeout, setsid, xargs, find -exec, coproc, sg, su or
  a shell's -c (they take it off the terminal, run it many times, or as another), nor when sudo asks for another account's (targetpw, rootpw: the
  error says so), nor when none can be given (a key login without -P: the error says to give -P or
  store one in the profile).
  Verdicts come from the helper's record, never from output: after a wrong password sudo asks the
  helper again; that second ask alone says "the sudo password was refused". A command that fails
  after the helper gave the password once passed (its status is passed through), whatever it
  prints last. With passwd_tries=1 sudo never asks twice: there a failing status with sudo's last
  line "1 incorrect password attempt" is refused, and the error says it rests on that line.
  Where -A cannot be used (a sudo that does not take it, found once per connection; the command's
  own -S, -A or --askpass; no folder where programs may run), the command runs as sudo -p '<prompt
  with a random token of this command>' ... (the command's own -p left out), the password is typed
  once, only at a prompt that carries that token, and the output shows sudo's usual "[sudo]
  password for USER: " there (an echo of the answer as ********). quorvrun then says once on
  standard error, with "Warning: ", that the password goes to the terminal's prompt and why. What
  remains there: while sudo runs, the token stands in the process list, so any text the command
  shows, from any account (a program sudo runs as another, a log another account writes into that
  the command prints), can carry that prompt and have the password typed into the command's
  terminal, and into sudo's I/O log where log_input is on. Use a sudo that takes -A, and no -S or
  -A of the command's own, to stay off it.
  Refused there: our prompt stands again after the answer, unchanged for 0.3 s (no input goes to
  it meanwhile) or until its line ends, or sudo's "N incorrect password attempts" with a failing
  status; the token inside other output (ps -ef) is no prompt. Only a -p inside quoted options
  (-S'p' TEXT) cannot give way to ours: its prompt is answered only when it matches the profile's
  sudo_prompt_pattern (a regular expression matched case-insensitively at the end of the output, in
  ~/.quorvane/servers.json, read when a command runs); sudoers' passprompt_override gets nothing.

  End of input, as from /dev/null: the terminal's end-of-file character once the command has been
  quiet 0.25 s, the next three after pauses that double, then one per 3 s of quiet, 16 in all. read,
  cat, python3 and y/N questions get it and go on; a program that turns the terminal raw reads
  these characters as data. A command that runs sudo (wherever sudo runs as a command, also behind
  timeout, xargs, find -exec or coproc and in the code given to sh -c, bash -c, su -c, sg, eval or
  ssh; not in a comment, nor as words given to another program: grep -c sudo, echo 'sudo ...')
  gets none until sudo's prompt or other output shows, 8 s at most: sudo relaying to a terminal of
  its own (use_pty) would hand an earlier one to the program as a NUL byte. Through sudo's askpass
  helper (the saved password) only a question that stands unended counts as such output: a line (a
  start-up file's greeting) may come while sudo still checks the password. So sudo tee FILE, waiting
  silently, gets end of input after 8 s (behind a slower sudo, as NUL bytes, their ^@ echoes taken
  out). Where our prompt is used, a prompt later than 8 s (a slow shell start-up file) reads that
  end of input first: sudo gives up, and the password is not typed; and after the answer, end of
  input waits 1.5 s for the program's output (a slower password check lets one reach the program as
  a NUL byte, its ^@ echo taken out of the output).

  Pagers end with their whole text. A pager gets its keys when the server names it as the program
  that holds the command's terminal: once what looks like a pager's prompt stands on the last row,
  the server is asked, once per pager (sh runs the question, whatever the login shell), on a channel
  of the connection without a terminal, kept open between commands (one sh waiting on the server;
  the channel gives its session slot to any channel of ours that needs it), for the programs of that
  terminal's foreground process group (tpgid, from /proc with the shell's own reads, else ps; less,
  more, most, pg, pager and the like count), and where sudo (use_pty), script or the like holds it,
  for those of the terminal that program made for its command. With each key the server is asked to
  say when the pager has drawn its page and waits on its terminal again (after a few ms: every
  5 ms whether it still holds it), no process started: a page waits no round trip, and a program
  that took the terminal gets no pager key (one typed less than a round trip after it took the
  terminal can reach it). So a pager that code the line does not show (./script ending in | less,
  sh -c ./script, sudo ./script, a program that starts less) gets them, and a program that only
  shows a pager's prompt gets end of input whatever the line names: seq 60; git --version;
  printf -- '--More--'; read v reads nothing. A line of pagers by name (less FILE, cd DIR && more
  FILE) asks nothing, nor one whose last command is a program that pages its own output, with
  nothing before it but cd and assignments (cd DIR && git log, man ls): the pager prompts on its
  terminal are taken as its pager's, so a program such a command runs that shows a pager's very
  prompt after a screenful (an editor git opens, a git alias to a script) gets the pager's keys.
  Where the server allows no more sessions (MaxSessions), the question takes the slot of the
  spare, of sudo's helper line or of the channel that placed sudo's password; where no slot can be
  had (MaxSessions 1, whose one slot the command holds, or other channels such as a followed
  stream or a transfer holding every slot), the pager is known by its prompt alone (a first such
  prompt waits up to 3 s for a slot; after a refusal on MaxSessions 1 the connection asks no
  more). What remains there: a program that shows a pager's very prompt after a screenful and
  reads a key raw gets that pager's key (a space, 999999j, 999999999jq or q), as it would beside a
  pager; one that reads a line echoes it and gets no more. Where the server cannot tell (neither
  /proc nor ps and awk, a login shell that does not give its place to the question's sh, or su,
  ssh or a sudo without a terminal of its own behind it in the foreground, which hide what runs
  behind them), quorvrun says on standard error that a pager-like prompt waited and why, and so
  does a -t time-out's text, and the line decides: less, more, man, git's paging commands,
  journalctl, systemctl, pydoc, psql and the like, also after sudo, env, timeout, xargs or find
  -exec and in the code of sh -c, su -c, sg, eval or ssh, a pager named in a PAGER, GIT_PAGER,
  MANPAGER or SYSTEMD_PAGER that the command sets, and code the line does not show (bash FILE,
  source, so script mode too). less (also git's and man's) gets 999999j, more a space per page,
  and each q once it shows its highlighted (END), twice at most; its (END) - Next: FILE gets :n.
  On a line that ends with a program that pages its own output (above) nothing reads the terminal
  after the pager, which has one text: less then gets 999999999jq at once, so that its end waits
  no round trip for its q, and its (END) a q only if it still stands 0.25 s later. busybox's less
  (also busybox less FILE; its highlighted name or : on a row it cleared first) gets a space per
  page and q at its (END), or when a space brings its name back (a text that fits the screen);
  busybox's more (--More-- (13% of 1092 bytes), a pipe's --More-- , its (Enter:next line
  Space:next page Q:quit R:show the rest)) a space per page. less's and more's page prompts count
  only after a screenful; (END) and more's next file at once (less shows a short text's end at
  once). A key answered by its echo (a program that reads a line) ends the paging; a program that
  shows a pager's prompt while a pager holds the terminal (beside it in a pipeline) gets its keys.
  more pads its last page with blank lines; pagers that quit when the text fits one screen (git's,
  systemd's) just print it.

  Waits until -t: full-screen programs (vim, watch), a pager with a prompt of its own, and a
  program that end of input does not end. One whose output has ended as at a prompt (the cursor
  right after text on its last row) and that has written nothing for 30 s is named on standard
  error with that text ("Warning: The command has written nothing for 30 s and waited at ..."),
  once per quiet spell, three times at most a command; a -t time-out's text names it too. A shell
  start-up file that starts an interactive shell on a terminal ([ -t 0 ] && exec zsh in .bashrc)
  runs that shell instead of the command (guard it with case $- in *i*); one that prints text
  breaks SFTP. A server that refuses terminals (PermitTTY no) runs commands without one; sudo's
  askpass needs none.

FLEET MANAGEMENT (--servers / --group):
  Execute commands on multiple servers in parallel. Output is prefixed
  with the server name. Exit code is the highest of all servers. -t covers
  each server's connect and command together.

  quorvrun --servers vps-prod-1,vps-prod-2 "systemctl status nginx" --client-id deploy
  quorvrun --group prod "df -h" --client-id monitor
  quorvrun --group staging --servers extra-host "uname -a" --client-id check
  Groups are managed with: quorvadm server group add/remove/list

LOG STREAMING (--follow / -f):
  Keeps the SSH channel open and streams stdout/stderr continuously — like tail -f over SSH.
  The channel stays open until the remote
  command exits, the connection drops, or the timeout is reached.
  Useful for following log files and watching long builds.

  quorvrun --client-id build-agent --follow "tail -f /var/log/syslog"
  quorvrun --client-id build-agent -f "journalctl -f" --timeout 300

OUTPUT MODES:
  realtime (default)  Output printed as it arrives.
  aggregated          Wait for command to finish, then print all output at once.

EXIT CODES:
  The remote command's exit status passes through unchanged: 0 when it succeeded, else its
  own code; a command ended by a signal gives 128 + the signal's number, as a shell does
  (137 for KILL, 143 for TERM). quorvrun's own statuses, each given with an "Error: " line (a usage error:
  "quorvrun: error: ") on stderr:
  1    Server profile or group not found
  2    Daemon error (not connected, command failed) or usage error
  3    Cannot connect to daemon
  74   Output could not be written (full disk, I/O error)
  124  Command timed out (-t)
  141  The reader of standard output went away (no line: nobody is reading)
  A remote command that exits with one of these codes gives it without that line.

CLIENT IDENTIFICATION (REQUIRED):
  --client-id NAME   Identify the calling agent (e.g. build-agent)
                     Proxy agents append ":proxy" to the originating
                     agent's name, e.g. build-agent:proxy

OPTIONS:
  -f, --follow            Log streaming mode: keep channel open, stream continuously
  -o realtime|aggregated  Output mode (default: realtime)
  -t SECS                 Timeout in seconds for the whole call, the wait for the server included
  --no-timeout            Disable timeout entirely (for long-running operations)
  -P PASSWORD             sudo password override; given only to the sudo that begins a command (sudo sh -c 'cd /srv && make install'); -P - reads it from stdin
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

// Joins the title, the body, the default port and the remaining options into one text. The port
// comes from the protocol constant, so the help follows a change of it, while the default daemon
// host is typed into the last part and has to be edited there. That last part begins with the
// parenthesis that closes "(default: " after the number. The string is built at the first call and
// kept; run() hands over the function itself, before it parses any arguments, so the text is put
// together only when something asks for it. The wrapped std::string values are needed because two
// plain character pointers cannot be joined with +.
const std::string& ai_help() {
    // The printed form adds one line feed, so the text keeps its own final one.
    static const std::string text = "=== " + std::string(version::TOOL_NAME) + " quorvrun v" +
                                    std::string(version::VERSION) + AI_HELP_BODY +
                                    std::to_string(protocol::DEFAULT_DAEMON_PORT) + AI_HELP_AFTER_PORT;
    // The reference stays valid after the call because the string is static, and repeated calls
    // give the same object without building or copying it again.
    return text;
}

}  // namespace quorvane::quorvrun
