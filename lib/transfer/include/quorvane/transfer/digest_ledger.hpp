#pragma once

// SHA-256 manifests of a directory tree: built, saved, loaded and verified against the tree.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/json.hpp"

namespace quorvane::transfer {

inline constexpr const char* MANIFEST_VERSION = "1.0";

// A manifest file that is not there (or is no regular file).
class FileNotFound : public Error {
public:
    using Error::Error;
};

// One manifest entry while a manifest is built.
struct FileChecksum {
    std::string path;      // relative to the root, components joined by "/"
    std::string checksum;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
    double mtime = 0;      // seconds since the epoch

    // {"checksum", "size", "mtime"}: the path is the entry's key.
    Json to_dict() const;
    bool operator==(const FileChecksum&) const = default;
};

// The SHA-256 manifest of every regular file below root (symbolic links to
// files followed, links to directories never entered), skipping paths that
// mirror_steward's matches_exclude excludes. Throws InvalidArgument
// "Directory does not exist: <root>" when root is no directory.
Json generate_manifest(const std::string& root, const std::vector<std::string>& excludes = {});

// Writes the manifest as indented JSON, creating missing parent directories.
// The text is complete before the file is opened, so a failure to build it
// leaves a previous manifest untouched.
void save_manifest(const Json& manifest, const std::string& output_path);

// Reads a manifest. Throws FileNotFound "Manifest file not found: <path>",
// InvalidArgument for text that is not UTF-8 JSON or not an object with
// "files", SystemFailure when reading fails.
Json load_manifest(const std::string& path);

// What a verification found. Paths are manifest keys, except extra (paths on
// disk that the manifest does not list, sorted by code point).
struct VerifyResult {
    std::vector<std::string> matched;
    std::vector<std::string> mismatched;
    std::vector<std::string> missing;
    std::vector<std::string> extra;
    std::vector<std::string> errors;
    std::int64_t total_files = 0;     // regular, non-excluded files on disk
    std::int64_t manifest_files = 0;  // entries of the manifest's "files"

    // No mismatch, nothing missing, nothing unreadable; extra files are fine.
    bool ok() const { return mismatched.empty() && missing.empty() && errors.empty(); }
    Json to_dict() const;
    bool operator==(const VerifyResult&) const = default;
};

// Compares the tree below root with the manifest's checksums. Keys that are
// absolute or hold an empty, "." or ".." component count as missing without
// touching the disk, so a manifest cannot make this read outside root.
VerifyResult verify_manifest(const std::string& root, const Json& manifest,
                             const std::vector<std::string>& excludes = {});

namespace detail {
// ISO 8601 UTC with microseconds ("2024-05-01T12:00:00.123456+00:00"), the
// fraction left out when it is zero.
std::string iso_utc(std::chrono::system_clock::time_point when);
}  // namespace detail

}  // namespace quorvane::transfer
