// quorvxfer's agent help: a plain-text manual for AI agents, printed by -? and
// --help-ai.

#include <string>

#include "quorvane/version/version.hpp"
#include "quorvxfer.hpp"

namespace quorvane::quorvxfer {

namespace {

// Holds the agent manual as one raw string literal and joins it, on first request, to a title line
// carrying the tool name and version. The body opens in the middle of that line, with a space and
// the end of the heading, so it only reads properly behind the prefix ai_help() builds. Everything
// between the literal's delimiters is printed as laid out here, and a closing parenthesis directly
// followed by a double quote would end it early. run() hands ai_help to client::answer_shortcuts
// before it parses arguments, loads the configuration or opens the daemon link. Options and
// defaults are written out by hand, so a change in build_parser() has to be repeated here.
constexpr const char* AI_HELP_BODY = R"( - AI Help ===
Transfer files to/from the remote SSH server via the persistent daemon's SFTP subsystem.

PREREQUISITE: Daemon must be running and connected (or use --connect / --server).

USAGE:
  quorvxfer upload   LOCAL_PATH REMOTE_PATH [OPTIONS]
  quorvxfer download REMOTE_PATH LOCAL_PATH [OPTIONS]
  quorvxfer verify   MANIFEST_PATH [OPTIONS]

EXAMPLES:
  quorvxfer --client-id build-agent upload  /local/deploy.tar.gz /tmp/deploy.tar.gz
  quorvxfer --client-id build-agent upload  ./src/main.ts /opt/app/src/main.ts --manifest ./deploy-manifest.json
  quorvxfer --client-id build-agent --server vps-main --connect upload ./file.txt /tmp/file.txt
  quorvxfer --client-id build-agent download /var/log/app.log ./app.log
  quorvxfer --client-id build-agent --connect --server vps-main verify ./deploy-manifest.json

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

  quorvxfer --client-id build-agent --server vps-main --connect verify ./deploy-manifest.json

BOM HANDLING:
  On upload, UTF-8 BOM is auto-stripped.  Use --no-strip-bom to preserve.
  The file is copied without its mark into a private temporary file, which is sent in its
  place. A file that changes while it is copied fails the upload (exit 2, "changed as it
  was read"), and so does a copy that cannot be made (a full or missing TMPDIR), with its
  reason: the file is never sent with its mark instead. The JSON's "local_path" names
  the file you gave.

SERVER PROFILES:
  Use --server NAME to connect using a named server profile.
  Without --server (and without default_server in config.json), a transfer goes to the
  one session its --client-id connected; it fails when that client id connected several
  (give --server) or when that session was invalidated (quorvadm forget-host), and only a
  client id that never connected a session uses the saved direct connection.
  The "Connected to ..." line of --server or --connect goes to stderr; stdout is the transfer's.

ENVIRONMENT INJECTION (for background workers):
  --env KEY=VALUE, --env-file PATH, or auto-load ~/.quorvane/env.json.

RESUME:
  --resume continues from last byte offset. SHA-256 checksum always verified.
  "verified" is the file as it landed. A resume whose kept bytes do not match the source
  (it changed since the cut, or the partial file held other bytes) warns, removes the
  partial file and exits 1; the next run copies afresh. A source that changes during the
  copy fails it (exit 2), nothing put in place: run again once it is still. With no
  partial file, a target as large as the source or larger is only reported when it
  matches, and copied afresh when it differs. A file another transfer of the daemon is
  writing is waited for up to 10 s, then: "a transfer to this file is in progress".

HOW A TRANSFER LANDS:
  A transfer copies into TARGET.part and puts it in place only once the SHA-256 of the
  bytes it wrote there equals the server's SHA-256 of the file, and only while TARGET.part
  is still the file it wrote and checked (an upload gives it a modification time of its
  own, which a same-size file written in the same second does not share; where the server
  refuses to set times, a warning says so once and the server's own look at the file tells
  it). A download hashes the bytes as they arrive, and refuses a TARGET.part that another
  process wrote into after its last byte. The server looks at the remote file (device,
  inode, size, both times to the nanosecond) right before and after it hashes it: looks
  that differ, from each other or from the copy's own, fail the transfer as a source that
  changed while it was read, also when its writer put its time back. Where the look cannot
  show a rewrite within the file's second (times in whole seconds: a file system that
  keeps no fractions, or a stat that prints none; no stat for the login user, said once
  per run in a warning), the server hashes a download's source only after the copy's last
  byte, as with MaxSessions 1, instead of beside the copy: equal digests then mean every
  part was read twice, by the copy and then by the checksum, with no change between, and
  a rewrite that keeps the size and second ends in a MISMATCH. The download takes longer
  by about the server's own sha256sum of the file, which no longer overlaps the copy
  (measured with 512 MiB on a busy machine: 4.7 s instead of 3.0 s). "verified" is never
  said of other bytes, nor of a source that changed while it was read; a MISMATCH counts
  the bytes this run moved and says what became of TARGET.part. An uploaded file gets the
  time it was written back (by name, or through an open file where the server refuses
  that); where neither works, a warning says so and the JSON lists it under "warnings".
  A partial file
  replaced during the copy, or a rename the server refuses (a sticky folder, another
  user's file at the target), fails the transfer saying so and what became of TARGET.part.
  A remote TARGET.part that is a link or not the login user's own regular file is
  replaced, never written through.
  Interrupted (Ctrl-C, a killed agent), quorvxfer stops the daemon's copy within a piece,
  so --resume at once continues the same partial file, opened and then checked to be the
  file it looked at (a regular file of the login user, same size and time, and one link on
  servers that list link counts, as OpenSSH's does), else the copy starts afresh.
  Two transfers of one file (either direction, or a sync whose folder holds it) never
  write it together, whatever names they give it (relative, absolute, through a linked
  folder: the server resolves the folder) and whichever profile, host name or login user
  reaches the server (it is known by its host key); the second waits as RESUME says.
  Modes: an upload gives the remote file the local file's permission bits (also when its
  byte-order mark is stripped), less the server's umask. A download lands under the
  caller's umask: the remote bits with the owner's read and write added; a file of yours
  already there keeps its own, and a link or another user's file in the target's place is
  replaced rather than followed.
  What tells that a local source changed is a look at it: its size, its modification and
  change times to the nanosecond, and which file it is (device and inode). A file saved
  within the clock's current second (on file systems that keep whole seconds) or tick is
  looked at again once that has passed, so a later write always shows. A write that
  changes none of these is not seen: a program writing through a shared memory mapping
  whose pages are already dirty changes no time until the system writes them out, and
  one long write in place that began before the look is stamped when it began.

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

  Temporaries: sync writes each file it copies into a hidden .NAME.quorvane-<12 hex>.part
  beside it and renames it into place. Only files of that shape are taken for its own:
  the next run removes those an interrupted run left in the destination and counts them
  in "temporaries_removed"; one in the source is not copied and is named in "skipped".
  One that --exclude names is left alone, as every excluded path is. Only the
  destination's own user's are removed (the login user's on the server, the daemon's
  here): another user's (a run of theirs may be writing it), or one whose owner cannot be
  told, stays and is named in "skipped". Every other file, a .NAME.part of your own
  included, is copied, or kept, or deleted only with --delete --force and then counted in
  "deleted".
  Earlier releases named their temporaries .NAME.<12 hex>.part: such a leftover can no
  longer be told from a file of yours, so it is treated as one (copied from the source,
  kept in the destination unless --delete --force removes it); remove old ones by hand.
  Times are compared to the second: a file copied within the second its source was saved
  in gets a time one second before the source's, so that the next sync compares the two
  by SHA-256 and copies a save made in that second (a server's times count within 2 s of
  this machine's clock); once found the same, the copy gets the source's time.
  Comparing by SHA-256 (--checksum, and such copies) costs a few server commands for
  the whole tree, not one per file: up to 2,048 files per command, as many as one command
  line carries, hashed with openssl where the server has it, else with sha256sum. The
  server looks at each file right before and after hashing it, as a transfer's
  checksum does; a file that look shows other than listed, or changing, counts as
  changed and is copied, and so does one the server's answer gives no digest for. A
  name holding a line break, a carriage return or a backslash is hashed by a command of
  its own. A file that cannot be copied is named in "errors" with why (a full disk with
  its free space).
  A LOCAL_DIR or REMOTE_DIR that is a file, or a folder that cannot be listed or made,
  ends the sync with one error naming it before anything is copied. A download sync
  makes its folders under the caller's umask, as its files land.

  Examples:
    quorvxfer --client-id deploy --server vps-prod sync ./dist /opt/app
    quorvxfer --client-id build-agent sync ./dist /opt/app --delete --force --dry-run
    quorvxfer --client-id build-agent sync . /opt/app --exclude "*.pyc" --exclude ".git/"
    quorvxfer --client-id build-agent sync ./backup /opt/app --direction download

EXIT CODES:
  0    Success (transfer verified / all manifest entries pass)
  1    Failure (checksum mismatch / manifest verification failed)
  2    Daemon error
  3    Cannot connect to daemon
  74   Output could not be written (full disk, I/O error); standard error names why,
       and that a transfer landed and was verified when only its report is lost
  141  The reader of standard output went away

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

// Returns a reference to a function-local static, so the text is built on the first call and later
// calls get the same object without another concatenation. The language makes that first
// initialisation happen once even with several threads calling. The reference stays good until
// static objects are destroyed at exit, so a caller may keep it while the program runs but must
// not use it from code that runs after that. run() passes this function itself, not its result, to
// client::answer_shortcuts, so a change of signature has to suit that call too.
const std::string& ai_help() {
    // The body's last line feed is dropped here: printing adds it.
    static const std::string text = [] {
        // The title is assembled around the body's first line: with a tool name of X and a version
        // of 1.2, the result starts "=== X quorvxfer v1.2 - AI Help ===". No space is added after
        // the version because the body brings its own; adding one here would print two. The
        // explicit std::string conversions make every + a string concatenation, since two plain
        // character pointers cannot be added, and the body can stay a bare pointer because
        // everything to its left is already a std::string by then.
        std::string t = "=== " + std::string(version::TOOL_NAME) + " quorvxfer v" + std::string(version::VERSION) +
                        AI_HELP_BODY;
        // This removes exactly one character, whatever it is, and relies on the literal's closing
        // delimiter standing on a line of its own, so that the text ends in a line feed. "Show
        // this help" plus line feed becomes "Show this help"; if the delimiter were moved up to
        // the end of that last text line, the same call would cut the final letter and leave "Show
        // this hel". A further blank line before the delimiter would leave one line feed in the
        // text. The string cannot be empty here, which pop_back() requires, because it starts with
        // the "=== " prefix.
        t.pop_back();
        // The lambda exists so that the text can be edited while it is a local and still end up in
        // a const static: t is moved or built in place into text, and nothing can change it
        // afterwards.
        return t;
    }();
    // Hands out the static itself, not the lambda's local, which is gone by now; returning a
    // reference to t would dangle.
    return text;
}

}  // namespace quorvane::quorvxfer
