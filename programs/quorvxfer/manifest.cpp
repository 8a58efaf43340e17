// The deploy manifest: a local JSON file of what was uploaded with its
// checksum. Recordings are serialised by a lock file next to the manifest and
// land through a rename, so two runs at once keep both records and a crash
// leaves the previous manifest whole.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/json_reason.hpp"
#include "quorvane/base/unique_fd.hpp"
#include "quorvane/base/escape.hpp"
#include "quorvane/client/output.hpp"
#include "quorvxfer.hpp"

namespace quorvane::quorvxfer {

namespace fs = std::filesystem;

namespace {

// Both timestamps in a manifest, "deployed_at" and each record's "uploaded_at", come from here.
// They are UTC with second precision, in the form 2024-05-01T09:30:00Z.
std::string utc_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The mask can only be read by setting it, so it is set to 0 and put straight back. The mask
// belongs to the whole process, so no other thread may create files meanwhile. With a mask of 022
// the result is 0666 & ~022 = 0644.
mode_t default_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// An exclusive advisory lock on "<manifest>.lock", held for one recording:
// until the descriptor goes.
UniqueFd lock_manifest(const std::string& manifest_path) {
    const std::string path = manifest_path + ".lock";
    // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise share
    // the lock and prolong it. O_NOFOLLOW makes the open fail when the lock's name is a symbolic
    // link. The file itself is left behind, so later runs lock the same one.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, default_file_mode()));
    if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open the lock file " + path);
    // The call blocks until the other holder lets go. A handled signal can end the wait early with
    // EINTR, which only means trying again.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // Saved first, because building the message may itself change errno.
        const int err = errno;
        throw std::system_error(err, std::generic_category(), "cannot lock " + path);
    }
    return fd;
}

}  // namespace

Json empty_manifest() { return Json{{"deployed_at", nullptr}, {"files", Json::object()}}; }

LoadedManifest load_manifest(const std::string& path) {
    LoadedManifest result;
    result.manifest = empty_manifest();
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return result;
    // Set ahead of the checks, so each early return below only has to fill in the problem; the
    // state turns to loaded only after the last check.
    result.state = LoadedManifest::State::unloadable;
    if (!fs::is_regular_file(status)) {
        result.problem = "not a regular file";
        return result;
    }
    Json parsed;
    try {
        parsed = parse_json(read_file(path));
    } catch (const ParseError& e) {
        result.problem = plain_json_error(e.message());
        return result;
    } catch (const Error& e) {
        result.problem = e.message();
        return result;
    }
    if (!parsed.is_object()) {
        result.problem = "not a JSON object";
        return result;
    }
    // record_in_manifest writes into "files" and run_verify reads it without checking its type, so
    // a manifest whose "files" is absent or not an object must not leave here as loaded.
    auto files = parsed.find("files");
    if (files == parsed.end() || !files->is_object()) {
        result.problem = "no \"files\" object";
        return result;
    }
    result.state = LoadedManifest::State::loaded;
    result.manifest = std::move(parsed);
    return result;
}

void save_manifest(const std::string& path, const Json& manifest) {
    fs::path target(path);
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    // A manifest kept behind a symbolic link is rewritten where the link
    // points, so the link stays a link; an existing file keeps its mode.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        const fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    struct stat st {};
    // The mask 07777 drops the file-type bits of st_mode and keeps the permission, set-id and
    // sticky bits.
    const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : default_file_mode();
    atomic_replace(target, to_pretty_json(manifest), mode, Sync::best_effort);
}

void record_in_manifest(const std::string& manifest_path, const std::string& remote_path,
                        const std::string& checksum, const std::string& local_path, long long byte_count) {
    const fs::path target(manifest_path);
    // The lock file lives in the same folder, so the folder must exist before the lock is opened;
    // the same step in save_manifest would come too late.
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    // Taken before the load and held until the function returns, so load, change and save form one
    // step. Without it two runs could read the same old manifest, and the later save would drop
    // the earlier run's record.
    const UniqueFd lock = lock_manifest(manifest_path);

    LoadedManifest loaded = load_manifest(manifest_path);
    if (loaded.state == LoadedManifest::State::unloadable) {
        std::error_code ec;
        // Only a regular file is moved aside. A folder or device under that name stays where it is
        // and the recording fails.
        if (!fs::is_regular_file(manifest_path, ec))
            throw RuntimeFailure("Cannot record in manifest " + manifest_path + ": " + loaded.problem);
        const fs::path aside = move_aside_corrupt(manifest_path);
        client::warn("Warning: Manifest " + manifest_path + " could not be loaded (" +
                           escape_control(loaded.problem) + "); moved aside to " + aside.string() +
                           " and started anew.");
    }
    Json manifest = std::move(loaded.manifest);
    manifest["deployed_at"] = utc_now();
    Json record = {{"checksum", checksum}, {"local_path", local_path}, {"bytes", byte_count},
                   {"uploaded_at", utc_now()}};
    // The remote path is the key, so uploading to the same path again replaces its record and
    // leaves the others as they were.
    manifest["files"][remote_path] = std::move(record);
    save_manifest(manifest_path, manifest);
}

}  // namespace quorvane::quorvxfer
