#pragma once

// The portable data export: one ZIP archive for moving to another machine or
// tool. Top level: profiles/, ca/, policies/ (optional), config/,
// openssh/config and recordings/ (optional). No password, private key or other
// credential is ever written into it.

#include <string>
#include <vector>

#include "quorvane/base/json.hpp"
#include "quorvane/inventory/servers.hpp"

namespace quorvane::data_export {

struct ExportSummary {
    std::string file_path;
    int server_count = 0;
    int policy_count = 0;
    int recording_count = 0;
    bool has_ca = false;              // the CA's public key is inside
    bool has_openssh_config = false;  // at least one Host block was written
    std::vector<std::string> warnings;
};

// Writes the archive at output_path: created 0600 as a temporary file beside
// it and renamed into place, so a failed export leaves no partial file and an
// existing one untouched. Failures throw (SystemFailure, RuntimeFailure).
ExportSummary export_data(const std::string& output_path, bool include_recordings, bool include_policies);

// The OpenSSH client configuration for the profiles; a profile whose values
// cannot be written safely is left out with a warning.
std::string openssh_config_text(const inventory::ServerMap& profiles, std::vector<std::string>& warnings);

// The document without any member whose name speaks of a password, secret or
// token, at any depth.
Json without_credentials(const Json& document);

// Whether the bytes hold a PEM or OpenSSH private key.
bool holds_private_key(std::string_view bytes);

}  // namespace quorvane::data_export
