// quorvxfer's agent help: a plain-text manual for AI agents, printed by -? and
// --help-ai.

#include <string>

#include "quorvane/version/version.hpp"
#include "quorvxfer.hpp"

namespace quorvane::quorvxfer {

namespace {

constexpr const char* AI_HELP_BODY = R"( - AI Help ===
Transfer files to/from the remote SSH server via the persistent daemon's SFTP subsystem.

PREREQUISITE: Daemon must be running and connected (or use --connect / --server).

USAGE:
  quorvxfer upload   LOCAL_PATH REMOTE_PATH [OPTIONS]
  quorvxfer download REMOTE_PATH LOCAL_PATH [OPTIONS]
  quorvxfer verify   MANIFEST_PATH [OPTIONS]

EXAMPLES:
  quorvxfer upload  /local/deploy.tar.gz /tmp/deploy.tar.gz
  quorvxfer upload  ./src/main.ts /opt/app/src/main.ts --manifest ./deploy-manifest.json
  quorvxfer --server vps-main --connect upload ./file.txt /tmp/file.txt
  quorvxfer download /var/log/app.log ./app.log
  quorvxfer --connect --server vps-main verify ./deploy-manifest.json

DEPLOY MANIFEST (--manifest):
  When uploading with --manifest PATH, the file's SHA-256 checksum is recorded
  in a local JSON manifest after successful upload.  This manifest can later be
  verified against the VPS using the verify subcommand.

  Manifest format:
    {"deployed_at": "...", "files": {"remote_path": {"checksum": "...", ...}}}

VERIFY:
  The verify subcommand reads a manifest and checks every listed file on the
  VPS against its recorded SHA-256 checksum.  Reports per-file PASS/FAIL and
  an overall result.

  quorvxfer --server vps-main --connect verify ./deploy-manifest.json

BOM HANDLING:
  On upload, UTF-8 BOM is auto-stripped.  Use --no-strip-bom to preserve.

SERVER PROFILES:
  Use --server NAME to connect using a named server profile.
  Without --server (and without default_server in config.json), a transfer goes to the
  one session its --client-id connected; it fails when that client id connected several
  (give --server) or when that session was disconnected by another client or invalidated,
  and only a client id that never connected a session uses the saved direct connection.
  The "Connected to ..." line of --server or --connect goes to stderr; stdout is the transfer's.

ENVIRONMENT INJECTION (for background workers):
  --env KEY=VALUE, --env-file PATH, or auto-load ~/.quorvane/env.json.

RESUME:
  --resume continues from last byte offset. SHA-256 checksum always verified.
  "verified" is the file as it landed. A resume whose kept bytes do not match the source
  (it changed since the cut, or the partial file held other bytes) warns, removes the
  partial file and exits 1; the next run copies afresh. A source that changes during the
  copy fails it (exit 2), nothing put in place: run again once it is still. With no
  partial file, a target as large or larger that differs is copied afresh. A file another transfer of the
  daemon is writing is waited for up to 10 s, then: "a transfer to this file is in progress".

SYNC (rsync-like bidirectional sync):
  quorvxfer sync LOCAL_DIR REMOTE_DIR [OPTIONS]
    Bidirectional directory sync. Default direction: upload (local -> remote).
    Use --direction download for remote -> local.

  Options:
    --direction upload|download   Sync direction (default: upload)
    --delete                      Delete files absent from source (requires --force)
    --force                       Confirm destructive operations (delete/rmdir)
    --dry-run                     Show what would change without executing
    --checksum                    Use SHA-256 for change detection (default: mtime+size)
    --no-checksum                 Use mtime+size only (faster for large trees)
    --exclude PATTERN             Exclude files matching PATTERN (repeatable)
    --server NAME                 Target server

  Output: JSON SyncReport on stdout.

  Examples:
    quorvxfer --client-id deploy --server vps-prod sync ./dist /opt/app
    quorvxfer sync ./dist /opt/app --delete --force --dry-run
    quorvxfer sync . /opt/app --exclude "*.pyc" --exclude ".git/"
    quorvxfer sync ./backup /opt/app --direction download

EXIT CODES:
  0    Success (transfer verified / all manifest entries pass)
  1    Failure (checksum mismatch / manifest verification failed)
  2    Daemon error
  3    Cannot connect to daemon

LINE ENDING CONVERSION (--eol):
  --eol=auto (default): auto-detect OS conventions and convert if needed.
    If local and remote OS use the same line endings, no conversion occurs.
  --eol=on: convert text files to destination's line ending convention.
  --eol=off: never convert (pass-through mode).
  Binary files are detected automatically and never converted.

OPTIONS:
  --client-id NAME        REQUIRED: Agent ID or username for audit trail
  --server NAME           Target server (auto-connects if needed)
  --eol MODE             Line ending conversion: auto|on|off (default: auto)
  --resume               Resume interrupted transfer
  --manifest PATH        Record checksum in deploy manifest after upload
  --no-strip-bom         Preserve UTF-8 BOM on upload (default: strip)
  --env KEY=VALUE         Inject env variable (repeatable)
  --env-file PATH         Load env vars from JSON file
  --connect              Connect to SSH server before operation
  --version              Show version
  -?                     Show this help
)";

}  // namespace

const std::string& ai_help() {
    // The body's last line feed is dropped here: printing adds it.
    static const std::string text = [] {
        std::string t = "=== " + std::string(version::TOOL_NAME) + " quorvxfer v" + std::string(version::VERSION) +
                        AI_HELP_BODY;
        t.pop_back();
        return t;
    }();
    return text;
}

}  // namespace quorvane::quorvxfer
