#pragma once

// The shared IPC secret: made at daemon start, kept owner-only, compared in constant time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane::bus {

// The shared secret that authenticates IPC requests: 64 lower-case hex
// characters from 32 random bytes, new at every daemon start, kept in
// ipc_secret (readable by its owner alone) and compared in constant time.
// Neither the secret nor any part of it is ever logged or put into a message.

// ipc_secret and its temporary file in the state directory.
std::filesystem::path IPC_SECRET_FILE();
std::filesystem::path TMP_SECRET_FILE();

std::string generate_secret();

// Writes token as the whole file, through ipc_secret.tmp: any leftover there
// (a file of any mode, a symlink) is removed, the temporary file is created
// exclusively with mode 0600, written, and renamed over ipc_secret. Creates the
// state directory when missing. System errors propagate; on Windows a failure
// to set the ACL is only a warning.
void write_secret(std::string_view token);

// The file's text without surrounding white space (an empty file gives empty
// text); none when the file is missing (silently) or cannot be read (with a
// warning). Content that is not UTF-8 counts as unreadable.
std::optional<std::string> read_secret();

// read_secret, or the error line on standard error and ProcessExit{3}.
std::string read_secret_or_exit();

// Removes ipc_secret and ipc_secret.tmp; never throws.
void delete_secret();

// Whether the request's auth is non-empty text equal to expected, compared in
// constant time, exactly (no trimming, case significant).
bool validate_secret(const nlohmann::ordered_json& request, std::string_view expected);

// Whether the start of a request's JSON text (cut anywhere) already holds a
// top-level auth member that validate_secret would accept. Members after the
// cut are unknown, so a later duplicate may still change the full request.
bool prefix_carries_secret(std::string_view json_prefix, std::string_view expected);

// Restricts the file to its owner: mode 0600, or on Windows the ACL below.
// Failures are logged as warnings, never thrown.
void set_file_permissions(const std::filesystem::path& path);

// Windows: inheritance removed, Everyone / Authenticated Users / Users removed,
// read granted to USERNAME, through icacls. Throws when USERNAME is unset or
// icacls fails.
void set_windows_acl(const std::filesystem::path& path);

}  // namespace quorvane::bus
