// quorvxfer's command line: global options before one of four subcommands,
// each with its own arguments, in the order of the help listing.

#include <string>

#include "quorvane/client/entry.hpp"
#include "quorvane/version/version.hpp"
#include "quorvxfer.hpp"

namespace quorvane::quorvxfer {

namespace {

using argtree::Kind;
using argtree::Option;
using argtree::Parser;
using argtree::Positional;
namespace common_option = client::common_option;

// Describes the command line as data: a parser with global options and a group of four
// subcommands, plus two helpers that build options used more than once. run() builds the parser,
// has client::parse_arguments apply it, and then reads the results by field name through text(),
// flag() and texts(). Those names are plain strings, so a field renamed here must be renamed in
// its readers as well, and no compiler error points out a missed one. Global options are added to
// the parser itself, the others to the subcommand that takes them.
Option flag(std::vector<std::string> names, std::string field, std::string help = {}) {
    // The parameters are taken by value and moved into the option, so the vectors and strings a
    // caller passes as temporaries are not copied again. A caller that leaves out help, as
    // --connect and --resume do, gets an option with an empty help text.
    return {.flags = std::move(names), .field = std::move(field), .kind = Kind::Flag, .help = std::move(help)};
}

// Upload and download both add this option, so they share one set of values and one default; a
// mode added here reaches both. Sync does not add it. The default has to be one of the listed
// choices.
Option eol_option() {
    return {.flags = {"--eol"}, .field = "eol", .default_value = "auto", .metavar = "MODE",
            .help = "Line ending conversion: auto|on|off (default: auto).", .choices = {"auto", "on", "off"}};
}

}  // namespace

// Builds a new parser on each call and gives the caller ownership. run() keeps it past parsing,
// because it still needs format_help() when no subcommand was given.
std::unique_ptr<argtree::Parser> build_parser() {
    auto parser =
        std::make_unique<Parser>("quorvxfer", "Transfer files via " + std::string(version::TOOL_NAME) + ".");
    // A plain reference for the chained calls below; parser keeps ownership, and returning it
    // moves only the pointer, not the Parser object.
    Parser& p = *parser;
    // --client-id is marked required because run() dereferences its text without a check. --server
    // is optional: when it is absent or empty, run() falls back to the configuration's
    // default_server. Designated initialisers must follow the order in which Option declares its
    // members, so keep that order when adding one.
    p.add(common_option::daemon_host())
        .add(common_option::daemon_port())
        .add({.flags = {"--client-id"}, .field = "client_id", .required = true, .metavar = "NAME",
              .help = "REQUIRED: Agent ID or username for audit trail."})
        .add(flag({"--connect"}, "do_connect"))
        .add({.flags = {"--server"}, .field = "server_name", .metavar = "NAME",
              .help = "Target server (auto-connects if needed)."})
        .add(common_option::env())
        .add(common_option::env_file())
        .add_version({"--version"}, version::version_text())
        .add(common_option::help_ai())
        .add(common_option::exit_codes());

    // The name of the chosen subcommand is read back from the field "direction", and run()
    // compares it with the four literals added below. When it is absent, run() prints the help and
    // returns 0. Sync's own --direction therefore needs a different field, sync_direction.
    auto& commands = p.add_group("direction", "DIRECTION");

    // The positionals are matched in the order they are added, source first: here the local path,
    // then the remote one.
    commands.add("upload", "Upload a local file to the remote server.")
        .add(Positional{.field = "local_path", .metavar = "LOCAL_PATH"})
        .add(Positional{.field = "remote_path", .metavar = "REMOTE_PATH"})
        .add(flag({"--resume"}, "resume"))
        .add(flag({"--no-strip-bom"}, "no_strip_bom", "Preserve UTF-8 BOM instead of stripping it."))
        .add({.flags = {"--manifest"}, .field = "manifest_path", .metavar = "PATH",
              .help = "Record checksum in deploy manifest after successful upload."})
        .add(eol_option());

    // Same two fields as upload in the opposite order: "download /var/log/app.log ./app.log" sets
    // remote_path to /var/log/app.log and local_path to ./app.log. Swapping these two lines would
    // exchange source and target.
    commands.add("download", "Download a remote file to local.")
        .add(Positional{.field = "remote_path", .metavar = "REMOTE_PATH"})
        .add(Positional{.field = "local_path", .metavar = "LOCAL_PATH"})
        .add(flag({"--resume"}, "resume"))
        .add(eol_option());

    // This positional shares its field with upload's --manifest, so refuse_non_utf8_paths checks
    // both through one name. Here run() dereferences it unchecked, which holds only while it stays
    // a mandatory argument.
    commands.add("verify", "Verify remote files against a deploy manifest.")
        .add(Positional{.field = "manifest_path", .metavar = "MANIFEST_PATH",
                        .help = "Path to the deploy manifest JSON file."});

    // Combinations are not judged here: --delete without --force, or both checksum flags together,
    // are passed on in the sync request. The limited choices for --direction are what lets run()
    // turn the text into a SyncDirection. --exclude collects its values, so --exclude "*.pyc"
    // --exclude ".git/" yields two patterns, which run() reads with texts().
    commands.add("sync", "Bidirectional directory sync (rsync-like).")
        .add(Positional{.field = "local_dir", .metavar = "LOCAL_DIR", .help = "Local directory path."})
        .add(Positional{.field = "remote_dir", .metavar = "REMOTE_DIR", .help = "Remote directory path."})
        .add({.flags = {"--direction"}, .field = "sync_direction", .default_value = "upload",
              .help = "Sync direction: upload (local→remote) or download (remote→local). Default: upload.",
              .choices = {"upload", "download"}})
        .add(flag({"--delete"}, "delete", "Delete files in destination absent from source (requires --force)."))
        .add(flag({"--force"}, "force", "Confirm destructive delete/rmdir operations."))
        .add(flag({"--dry-run"}, "dry_run", "Show what would change without executing."))
        .add(flag({"--checksum"}, "checksum", "Use SHA-256 checksums for change detection (slower, more accurate)."))
        .add(flag({"--no-checksum"}, "no_checksum", "Use mtime+size only (faster for large trees)."))
        .add({.flags = {"--exclude"}, .field = "exclude", .kind = Kind::Append, .metavar = "PATTERN",
              .help = "Exclude files matching PATTERN (repeatable)."});
    return parser;
}

}  // namespace quorvane::quorvxfer
