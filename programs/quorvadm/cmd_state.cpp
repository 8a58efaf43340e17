// quorvadm export-state and import-state: the whole-state backup file and a
// short summary of what was written or merged.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "handlers.hpp"
#include "output.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/escape.hpp"
#include "quorvane/bundle_porter/bundle_porter.hpp"

namespace quorvane::quorvadm {

namespace {

const char* yes_no(bool value) { return value ? "yes" : "no"; }

// Prints nothing at all for an empty list, so the heading never stands alone.
void print_warnings(const std::vector<std::string>& warnings) {
    if (warnings.empty()) return;
    print("\nWarnings:\n");
    // A warning names entries of the backup file: shown escaped, one line each.
    for (const auto& warning : warnings) print("  - " + escape_control(warning) + "\n");
}

}  // namespace

// The host and port every handler receives are left unnamed because neither is used here. The
// summary is printed only after export_state has returned, so an exception from it leaves no
// partial summary.
void cmd_export_state(const ParsedArgs& args, const std::string&, int) {
    std::optional<std::filesystem::path> output;
    // Without an output argument the optional stays empty. The path shown below therefore comes
    // from the result, not from the argument.
    if (auto text = args.text("output")) output = std::filesystem::path(*text);
    const bundle_porter::StateExportResult result = bundle_porter::export_state(output);
    print("State exported to: " + result.file_path + "\n" +
          "  Servers:  " + std::to_string(result.server_count) + "\n" +
          "  Groups:   " + std::to_string(result.group_count) + "\n" +
          "  Policies: " + std::to_string(result.policy_count) + "\n" +
          "  CA key:   " + yes_no(result.has_ca) + "\n");
    print_warnings(result.warnings);
    print("\nNote: Credentials are NOT included in the export (Rule 3).\n"
          "After importing, re-enter credentials with: quorvadm server add --store\n");
}

void cmd_import_state(const ParsedArgs& args, const std::string&, int) {
    // Designated initializers must follow the order in which ImportOptions declares its fields, so
    // a new option goes in at its declared place.
    const bundle_porter::ImportOptions options{
        .overwrite = args.flag("overwrite"),
        .dry_run = args.flag("dry_run"),
        .import_ca = args.flag("import_ca"),
        .force_while_daemon_running = args.flag("force_while_daemon_running"),
    };
    // Declared outside the try block because the summary after it still reads the counts.
    bundle_porter::ImportResult result;
    try {
        result = bundle_porter::import_state(args.at("input_file").get<std::string>(), options);
    } catch (const InvalidArgument& e) {
        // Only InvalidArgument is turned into an error line here. Other exceptions travel on to
        // main_entry, which reports DamagedFile as an error and other standard exceptions as an
        // unexpected failure, both with status 1.
        fail("Error: " + e.message());
    }
    // A dry run and a real import print the same counts from the same result; only this heading
    // tells them apart.
    print(std::string(options.dry_run ? "DRY RUN \u2014 would import:" : "Imported:") + "\n" +
          "  Servers:  " + std::to_string(result.servers_imported) + " imported, " +
          std::to_string(result.servers_skipped) + " skipped\n" +
          "  Groups:   " + std::to_string(result.groups_imported) + "\n" +
          "  Policies: " + std::to_string(result.policies_imported) + "\n" +
          "  CA key:   " + yes_no(result.ca_imported) + "\n");
    print_warnings(result.warnings);
    // The reminder appears only when servers were really added: a dry run, or a run with 0
    // imported and 4 skipped, ends without it.
    if (!options.dry_run && result.servers_imported > 0)
        print("\nNote: Credentials were NOT imported. Re-enter them with:\n"
              "  quorvadm server add --name NAME -P PASSWORD --store\n");
}

}  // namespace quorvane::quorvadm
