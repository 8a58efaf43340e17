#pragma once

// State export and import: the portable state of the workstation (server
// profiles without credentials, server groups, a configuration subset, policy
// files and the CA public key) in one JSON backup file, and its validated,
// limited, locked and atomic import.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/base/json.hpp"
#include "quorvane/base/record.hpp"

namespace quorvane::fleet_sets {
class GroupStore;
}

namespace quorvane::bundle_porter {

namespace fs = std::filesystem;

inline constexpr int STATE_FORMAT_VERSION = 2;
inline constexpr std::uint64_t MAX_STATE_FILE_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t MAX_STATE_DEPTH = 16;
inline constexpr std::size_t MAX_SERVERS = 10000;
inline constexpr std::size_t MAX_GROUPS = 1000;
inline constexpr std::size_t MAX_POLICIES = 1000;
inline constexpr std::size_t MAX_POLICY_CONTENT_BYTES = 65536;
inline constexpr std::size_t MAX_STRING_FIELD_LEN = 512;
inline constexpr std::size_t MAX_CA_PUB_KEY_BYTES = 8192;
inline constexpr std::size_t MAX_WARNINGS = 100;

struct StateExportResult {
    std::string file_path;
    std::int64_t server_count;
    std::int64_t group_count;
    std::int64_t policy_count;
    bool has_ca;
    std::vector<std::string> warnings;
};

struct ImportResult {
    std::int64_t servers_imported;
    std::int64_t servers_skipped;
    std::int64_t groups_imported;
    std::int64_t policies_imported;
    bool ca_imported;
    std::vector<std::string> warnings;
};

struct ImportOptions {
    bool overwrite = false;   // replace existing profiles, groups and policy files
    bool dry_run = false;     // validate and report, write nothing
    bool import_ca = false;   // install the file's CA public key
    bool force_while_daemon_running = false;
};

// The outside components the porter calls; the defaults are the real ones.
struct Components {
    fleet_sets::GroupStore* groups = nullptr;  // null: fleet_sets::default_store()
    bool policies_travel = true;  // false: policies are left out of export and import
};

// Writes the backup file (default: state_backup_<local time>.json in the state
// directory) under the state lock. Limits and UTF-8 faults raise
// InvalidArgument, a lock not obtained within 5 s LockTimeout, file-system
// faults SystemFailure; unreadable policies or CA key only add warnings.
StateExportResult export_state(const std::optional<fs::path>& output_path = std::nullopt,
                               const Components& components = {});

// Validates the backup file and, unless a dry run, merges it into the stores
// under the state lock. Every refusal of the file is an InvalidArgument whose
// message is the whole text to show; bad entries are skipped with warnings.
// The lock's LockTimeout and file-system faults pass as they are.
ImportResult import_state(const fs::path& input_path, const ImportOptions& options = {},
                          const Components& components = {});

// --- Pieces of the format, public for their callers and tests ------------

// InvalidArgument when a value of the document lies deeper than
// MAX_STATE_DEPTH containers; iterative.
void check_depth(const Json& document);

// First 16 lower-case hex digits of the SHA-256 of the text's UTF-8 bytes.
std::string sha256_of_text(std::string_view text);

// The backup reader's JSON: NaN, Infinity and -Infinity accepted, a repeated
// key keeps its first place and takes the last value, linear in the size of
// the text whatever the number of keys. Values below max_depth containers are
// checked but not built, and then set *too_deep. Throws ParseError.
Json parse_backup_json(std::string_view text, std::size_t max_depth = SIZE_MAX, bool* too_deep = nullptr);

// The validation records of the file, its server entries and its groups.
const record::Schema& state_file_model();
const record::Schema& state_server_entry();
const record::Schema& state_group_entry();

// Validates a document as the file model: the header is also accepted under
// "format", "version" and "exported_at" (the "__" keys win when both are
// given). Throws ValidationError.
record::Record validate_state_file(Json document);

// Validates one group's value: members that are not texts are turned into
// text, each cut to MAX_STRING_FIELD_LEN code points. ValidationError "group
// members must be a list" when the value is not an array.
std::vector<std::string> validate_group_members(const Json& value);

// Replaces dest through dest + ".tmp" (a leftover there is removed, never
// followed; created 0600 on its descriptor), synced, then renamed over dest.
// InvalidArgument for a dest without a final name.
void atomic_write_text(const fs::path& dest, std::string_view text);

}  // namespace quorvane::bundle_porter
