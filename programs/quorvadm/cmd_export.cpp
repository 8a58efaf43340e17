// export: the portable ZIP archive of this workstation's data, and what it holds.

#include "handlers.hpp"
#include "output.hpp"
#include "quorvane/data_export/data_export.hpp"

namespace quorvane::quorvadm {

// Has data_export write the archive, then turns the returned ExportSummary into one report. The
// counts, yes/no marks and warnings come from the summary, while the list of archive contents is
// fixed text. The report is built whole in one string and printed once, after export_data has
// returned.
void cmd_export(const ParsedArgs& args, const std::string&, int) {
    const bool include_recordings = args.flag("include_recordings");
    // Policies are included unless the flag says otherwise, as its default is true.
    const data_export::ExportSummary summary = data_export::export_data(
        args.text("output").value_or(""), include_recordings, args.flag("include_policies", true));

    auto yes_no = [](bool value) { return value ? "yes" : "no"; };
    std::string out;
    out += "Data exported to: " + summary.file_path + "\n";
    out += "  Server profiles: " + std::to_string(summary.server_count) + "\n";
    out += "  Policies:        " + std::to_string(summary.policy_count) + "\n";
    out += "  Recordings:      " + std::to_string(summary.recording_count) + "\n";
    // The std::string wrapper is needed: yes_no returns a const char*, and two C strings cannot be
    // joined with +.
    out += std::string("  CA certificates: ") + yes_no(summary.has_ca) + "\n";
    out += std::string("  OpenSSH config:  ") + yes_no(summary.has_openssh_config) + "\n";
    if (!summary.warnings.empty()) {
        out += "\nWarnings:\n";
        for (const auto& warning : summary.warnings) out += "  - " + warning + "\n";
    }
    out += "\nThe ZIP archive contains:\n";
    out += "  profiles/      \u2014 Server profiles (credentials excluded)\n";
    out += "  ca/            \u2014 CA keys and signed certificates\n";
    out += "  policies/      \u2014 Policy configurations (Quorvane-specific)\n";
    out += "  config/        \u2014 Daemon configuration\n";
    out += "  openssh/config \u2014 OpenSSH-compatible config for basic SSH access\n";
    // Follows the request, not the count, so the line appears even when zero recordings were
    // exported.
    if (include_recordings) out += "  recordings/    \u2014 Session recordings\n";
    out += "\nCredentials are NOT included (security policy).\n";
    out += "After migration, re-enter passwords in your new tool.\n";
    print_now(out);
}

}  // namespace quorvane::quorvadm
