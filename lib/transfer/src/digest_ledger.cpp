// Building, saving, loading and verifying manifests; links to directories are never entered.

#include "quorvane/transfer/digest_ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <unordered_set>

#include "quorvane/base/files.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/digest/sha256.hpp"
#include "quorvane/mirror_steward/exclude.hpp"

namespace quorvane::transfer {

namespace {

using mirror_steward::matches_exclude;

// Builds a manifest of SHA-256 digests for a directory tree, stores it as JSON and checks a tree
// against it. generate_manifest and verify_manifest both use resolve_root and walk_tree, so they
// list a tree by the same rules. Generation hashes what the walk delivers; verification takes only
// the set of paths from the walk, then examines and hashes the listed keys itself. A file that
// cannot be read is logged and passed over or recorded as an error, while a bad root or a
// malformed manifest throws.
Logger& logger() {
    static Logger log("quorvane.digest_ledger");
    return log;
}

// The file's digest; a failure's text is the system's alone, as the warnings
// name the file themselves.
std::string file_digest(const std::string& path) {
    try {
        return digest::sha256_file(path);
    } catch (const SystemFailure& e) {
        throw SystemFailure("", e.error_code());
    }
}

// Errors that mean "nothing usable is there" rather than a refusal.
bool is_absent_errno(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Absolute, with "." and ".." dropped and links resolved as far as the path
// exists; fails with InvalidArgument when that is no existing directory.
fs::path resolve_root(const std::string& root) {
    std::error_code ec;
    // An empty root means the current directory.
    fs::path path = root.empty() ? fs::current_path(ec) : fs::absolute(root, ec);
    if (!ec) path = fs::weakly_canonical(path, ec);
    const std::string missing = "Directory does not exist: " + root;
    if (ec) {
        // Absence is reported as InvalidArgument, other causes such as a refused permission as
        // SystemFailure with the system's code, so callers can tell a wrong argument from a
        // trouble on the host.
        if (is_absent_errno(ec.value())) throw InvalidArgument(missing);
        throw SystemFailure("Cannot resolve " + root, ec.value());
    }
    // weakly_canonical accepts a path whose tail does not exist, so existence and type need a
    // check of their own.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (is_absent_errno(errno)) throw InvalidArgument(missing);
        throw_errno("Cannot examine " + root);
    }
    if (!S_ISDIR(st.st_mode)) throw InvalidArgument(missing);
    return path;
}

// relative_path is joined with "/" and has no leading slash; it becomes the key in the manifest.
// status comes from stat, which follows links, so for a link it describes the target.
struct WalkedFile {
    std::string full_path;
    std::string relative_path;
    struct stat status;
};

// Depth first, top down, in listing order. Directories the matcher excludes
// and links to directories are not entered; a directory that cannot be listed
// is passed over whole. Regular files (links to them included) are delivered
// with their status.
void walk_tree(const fs::path& root, const std::vector<std::string>& excludes, bool warn_on_stat,
               const std::function<void(const WalkedFile&)>& deliver) {
    struct Dir {
        fs::path path;
        std::string rel;
        bool is_link = false;
    };
    // A stack of pending directories takes the place of recursion. The root starts with an empty
    // rel, so its entries get bare names and deeper ones "sub/name".
    std::vector<Dir> stack{{root, {}}};
    while (!stack.empty()) {
        const Dir dir = std::move(stack.back());
        stack.pop_back();

        // The whole listing first: one that fails part-way counts as unlistable.
        std::vector<fs::directory_entry> entries;
        std::error_code ec;
        fs::directory_iterator it(dir.path, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
        if (ec) continue;

        std::vector<Dir> subdirs;
        std::vector<std::pair<std::string, std::string>> candidates;  // full, relative
        for (const auto& entry : entries) {
            const std::string name = entry.path().filename().string();
            std::string rel = dir.rel.empty() ? name : dir.rel + "/" + name;
            std::error_code type_ec;
            // is_directory follows links, so a link to a directory lands here too and is_symlink
            // tells it apart. An entry whose type cannot be read goes to the candidates, where
            // stat reports the failure.
            if (entry.is_directory(type_ec) && !type_ec) {
                std::error_code link_ec;
                // When the link test itself fails the entry counts as a link, so a doubtful
                // directory is not entered.
                const bool link = entry.is_symlink(link_ec) || link_ec;
                subdirs.push_back({entry.path(), std::move(rel), link});
            } else {
                candidates.emplace_back(entry.path().string(), std::move(rel));
            }
        }

        std::vector<Dir> enter;
        for (auto& sub : subdirs) {
            // A directory dropped here takes its whole subtree with it; the files below are not
            // matched one by one.
            if (matches_exclude(sub.rel, excludes, true)) continue;
            // A link to a directory is never entered: no loops, nothing from outside.
            if (!sub.is_link) enter.push_back(std::move(sub));
        }
        for (const auto& [full, rel] : candidates) {
            if (matches_exclude(rel, excludes)) continue;
            WalkedFile file{full, rel, {}};
            if (::stat(full.c_str(), &file.status) != 0) {
                const int err = errno;
                if (warn_on_stat) logger().warning("Cannot stat %s: %s", full, std::strerror(err));
                continue;
            }
            // FIFOs, sockets and devices are left out: they have no fixed content to hash, and
            // opening a FIFO could block.
            if (S_ISREG(file.status.st_mode)) deliver(file);
        }
        // Pushed in reverse because the stack pops its last element: for subdirectories a and b
        // the push order is b, a, so a and its subtree are finished before b.
        std::move(enter.rbegin(), enter.rend(), std::back_inserter(stack));
    }
}

// 1700000000 s and 500000000 ns give 1700000000.5. At that size neighbouring doubles lie about
// 0.24 microseconds apart, so the last nanosecond digits are not kept.
double mtime_of(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// A key that could lead outside the root, or that the OS would cut short.
bool is_unsafe_key(const std::string& key) {
    if (key.empty() || key.front() == '/' || key.find('\0') != std::string::npos) return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = key.find('/', start);
        // After the last slash, npos - start is a huge count, which substr cuts to the rest of the
        // key. Empty parts are refused too, so "a//b" and "a/" fail just as "a/../b" does.
        const std::string_view part = std::string_view(key).substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return true;
        if (slash == std::string::npos) return false;
        start = slash + 1;
    }
}

// What counts as "no checksum given": absent, null, false, 0, "", [] and {}.
bool is_empty_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !v.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return v.get<double>() == 0;
        case Json::value_t::string: return v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return v.empty();
        default: return false;
    }
}

}  // namespace

namespace detail {

// The fraction appears only when it is not zero: 1,500,000 microseconds after the epoch give
// "1970-01-01T00:00:01.500000+00:00", and 2,000,000 give "1970-01-01T00:00:02+00:00".
std::string iso_utc(std::chrono::system_clock::time_point when) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
    const long frac = static_cast<long>(micros % 1'000'000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    if (frac != 0) n += static_cast<std::size_t>(std::snprintf(buf + n, sizeof buf - n, ".%06ld", frac));
    return std::string(buf, n) + "+00:00";
}

}  // namespace detail

// The relative path is not part of the entry, because generate_manifest uses it as the entry's
// key.
Json FileChecksum::to_dict() const {
    Json entry = Json::object();
    entry["checksum"] = checksum;
    entry["size"] = size;
    entry["mtime"] = mtime;
    return entry;
}

// A file that cannot be hashed is logged and appears neither in the files nor in the totals, so
// the manifest can cover less than the walk delivered.
Json generate_manifest(const std::string& root, const std::vector<std::string>& excludes) {
    const fs::path resolved = resolve_root(root);
    std::map<std::string, FileChecksum> recorded;  // std::string orders bytewise: code-point order
    std::uint64_t total_bytes = 0;
    walk_tree(resolved, excludes, true, [&](const WalkedFile& file) {
        std::string digest;
        try {
            digest = file_digest(file.full_path);
        } catch (const SystemFailure& e) {
            logger().warning("Cannot read %s for checksum: %s", file.full_path, e.what());
            return;
        }
        // Size and mtime come from the walk's stat, made before the file was hashed, and not from
        // the bytes that were read.
        const auto size = static_cast<std::uint64_t>(file.status.st_size);
        recorded[file.relative_path] = FileChecksum{file.relative_path, digest, size, mtime_of(file.status)};
        total_bytes += size;
        // The level is tested first so that the shortened digest is not built for each file when
        // debug output is off.
        if (logger().enabled(LogLevel::debug))
            logger().debug("Checksummed %s: %s (%d bytes)", file.relative_path, digest.substr(0, 16) + "...",
                           size);
    });

    Json files = Json::object();
    // Keys are unique and already sorted: append without the map's linear look-up.
    auto& members = files.get_ref<Json::object_t&>();
    // The number of entries is known, so one reservation spares moving them while the container
    // grows.
    members.reserve(recorded.size());
    for (const auto& [rel, entry] : recorded) members.Container::emplace_back(rel, entry.to_dict());
    Json manifest = Json::object();
    manifest["version"] = MANIFEST_VERSION;
    manifest["generated_at"] = detail::iso_utc(std::chrono::system_clock::now());
    manifest["root"] = resolved.string();
    manifest["files"] = std::move(files);
    manifest["total_files"] = recorded.size();
    manifest["total_bytes"] = total_bytes;
    logger().info("Generated manifest for %s: %d files, %d bytes", resolved.string(), recorded.size(),
                  total_bytes);
    return manifest;
}

// Creates missing parent directories and replaces the content of an existing file. Any step that
// fails throws, so a normal return means that the write and the close both succeeded.
void save_manifest(const Json& manifest, const std::string& output_path) {
    // Whole text first: nothing is truncated unless there is something to write.
    const std::string text = to_pretty_json(manifest);
    const fs::path parent = fs::path(output_path).parent_path();
    // A bare name such as "m.json" has an empty parent, and there is nothing to create.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw SystemFailure("Cannot create " + parent.string(), ec.value());
    }
    UniqueFd fd(::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) throw_errno("Cannot open " + output_path);
    if (const int err = write_all(fd.get(), text)) throw SystemFailure("Cannot write " + output_path, err);
    // close can report a write error that the writes did not, so its result counts as part of the
    // saving.
    if (fd.close() != 0) throw_errno("Cannot write " + output_path);
    // The count serves only the log line; a manifest that is not a map or has no total_files is
    // logged with 0.
    const Json count = manifest.is_object() ? manifest.value("total_files", Json(0)) : Json(0);
    logger().info("Manifest saved to %s (%d files)", output_path, count);
}

// A path that is absent or not a regular file gives FileNotFound; text that is not UTF-8, not JSON
// or not of the expected shape gives InvalidArgument.
Json load_manifest(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw FileNotFound("Manifest file not found: " + path);
    const std::string text = read_file(path);
    if (!is_valid_utf8(text)) throw InvalidArgument("Manifest is not valid UTF-8: " + path);
    Json manifest;
    try {
        manifest = parse_json(text);
    } catch (const ParseError& e) {
        throw InvalidArgument(e.message());
    }
    // Only the presence of "files" is checked here. verify_manifest checks that it is a map, and
    // checks the entries as it reaches them.
    if (!manifest.is_object() || !manifest.contains("files"))
        throw InvalidArgument("Invalid manifest format: " + path);
    return manifest;
}

// The plain names carry counts and the "_files" names carry the paths. Matched files appear as a
// count only.
Json VerifyResult::to_dict() const {
    Json out = Json::object();
    out["ok"] = ok();
    out["matched"] = matched.size();
    out["mismatched"] = mismatched.size();
    out["missing"] = missing.size();
    out["extra"] = extra.size();
    out["errors"] = errors.size();
    out["total_files_on_disk"] = total_files;
    out["total_files_in_manifest"] = manifest_files;
    out["mismatched_files"] = mismatched;
    out["missing_files"] = missing;
    out["extra_files"] = extra;
    out["error_files"] = errors;
    return out;
}

// A key lands in at most one of matched, mismatched, missing and errors. Keys that are excluded or
// have no checksum land in none of them. Paths on disk that the manifest does not list become
// extra.
VerifyResult verify_manifest(const std::string& root, const Json& manifest,
                             const std::vector<std::string>& excludes) {
    const fs::path resolved = resolve_root(root);
    if (!manifest.is_object()) throw InvalidArgument("A manifest must be a map");
    // A manifest without "files" is verified like one with no entries. The object is static so
    // that the reference below stays valid.
    static const Json NO_FILES = Json::object();
    const auto files_it = manifest.find("files");
    const Json& files = files_it == manifest.end() ? NO_FILES : *files_it;
    if (!files.is_object()) throw InvalidArgument("The manifest's files must be a map");

    VerifyResult result;
    // Counts the skipped keys too, so it can be larger than the sum of the result lists.
    result.manifest_files = static_cast<std::int64_t>(files.size());

    std::unordered_set<std::string> on_disk;
    walk_tree(resolved, excludes, false, [&](const WalkedFile& file) { on_disk.insert(file.relative_path); });
    result.total_files = static_cast<std::int64_t>(on_disk.size());

    std::string base = resolved.string();
    // The root "/" already ends in a slash; "/srv/data" gets one, so that the key "a/b" becomes
    // "/srv/data/a/b".
    if (base.back() != '/') base += '/';
    for (const auto& [key, entry] : files.items()) {
        if (matches_exclude(key, excludes)) continue;
        if (!entry.is_object()) throw InvalidArgument("Manifest entry " + quoted_form(key) + " is not a map");
        const auto expected_it = entry.find("checksum");
        // An entry without a checksum is not examined, yet its key still counts as listed further
        // down, so its file does not become extra.
        if (expected_it == entry.end() || is_empty_value(*expected_it)) continue;

        const std::string full = base + key;
        struct stat st {};
        bool present = false;
        // A key that is_unsafe_key refuses is never looked up on disk; present stays false and it
        // is reported as missing.
        if (!is_unsafe_key(key)) {
            // Something other than a regular file under that name counts as missing. An error that
            // does not mean absence ends the verification with an exception.
            if (::stat(full.c_str(), &st) == 0) present = S_ISREG(st.st_mode);
            else if (!is_absent_errno(errno)) throw_errno("Cannot examine " + full);
        }
        if (!present) {
            result.missing.push_back(key);
            logger().warning("MISSING %s \xE2\x80\x94 in manifest but not on disk", key);
            continue;
        }
        std::string actual;
        try {
            actual = file_digest(full);
        } catch (const SystemFailure& e) {
            result.errors.push_back(key);
            logger().warning("ERROR %s \xE2\x80\x94 cannot read: %s", key, e.what());
            continue;
        }
        // Checked only after the file was found and hashed: an entry with the checksum 5 throws
        // when its file can be read, but is reported as missing or as an error otherwise.
        if (!expected_it->is_string())
            throw InvalidArgument("Manifest entry " + quoted_form(key) + " has a checksum that is not text");
        const std::string& expected = expected_it->get_ref<const std::string&>();
        // The texts must be equal byte for byte, letter case included.
        if (actual == expected) {
            result.matched.push_back(key);
            logger().debug("OK %s \xE2\x80\x94 SHA-256 verified", key);
        } else {
            result.mismatched.push_back(key);
            // The expected value can be any text from the manifest, so utf8_head picks the cut;
            // the computed digest is cut at 16 directly.
            logger().warning("MISMATCH %s \xE2\x80\x94 expected=%s got=%s", key,
                             expected.substr(0, utf8_head(expected, 16)) + "...", actual.substr(0, 16) + "...");
        }
    }

    // Built from the whole manifest, skipped keys included, so that only paths the manifest does
    // not mention become extra.
    std::unordered_set<std::string> listed;
    for (const auto& [key, entry] : files.items()) listed.insert(key);
    for (const auto& path : on_disk)
        if (!listed.count(path)) result.extra.push_back(path);
    // The set has no defined order; sorting makes the result the same from run to run.
    std::sort(result.extra.begin(), result.extra.end());

    if (result.ok())
        logger().info("Verification PASSED: %d/%d files match", result.matched.size(), result.manifest_files);
    else
        logger().warning("Verification FAILED: %d matched, %d mismatched, %d missing, %d extra, %d errors",
                         result.matched.size(), result.mismatched.size(), result.missing.size(),
                         result.extra.size(), result.errors.size());
    return result;
}

}  // namespace quorvane::transfer
