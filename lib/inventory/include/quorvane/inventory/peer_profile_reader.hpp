#pragma once

// Importing server profiles from an OpenSSH client configuration.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::inventory {

// One accepted Host block of an OpenSSH client configuration.
struct SSHHostEntry {
    std::string host_alias;  // the whole Host value
    std::string hostname;
    std::string user;
    int port = 22;
    std::string identity_file;  // a leading ~ expanded
    bool forward_agent = false;

    // hostname, or host_alias when hostname is empty.
    const std::string& effective_hostname() const { return hostname.empty() ? host_alias : hostname; }

    friend bool operator==(const SSHHostEntry&, const SSHHostEntry&) = default;
};

// What the import did with one entry: action is "created", "updated" or
// "skipped".
struct ImportRecord {
    std::string name;
    std::string action;
    std::string details;

    friend bool operator==(const ImportRecord&, const ImportRecord&) = default;
};

// The Host entries of the file (default ~/.ssh/config), in file order. A
// missing or unreadable file gives an empty list and a warning, never an error.
std::vector<SSHHostEntry> parse_ssh_config(const std::optional<std::filesystem::path>& config_path = std::nullopt);

// Creates or updates one profile per entry (no passwords, no pinned key,
// nothing in the credential store) and reports each, in entry order. A dry run
// reports the same from the profiles that exist and writes nothing.
std::vector<ImportRecord> import_to_profiles(const std::vector<SSHHostEntry>& entries, bool dry_run = false,
                                             bool overwrite = false);

}  // namespace quorvane::inventory
