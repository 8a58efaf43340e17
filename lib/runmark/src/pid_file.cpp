// Writing, reading and removing the PID file, a damaged one reading as no PID.

#include <unistd.h>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/runmark/runmark.hpp"

namespace quorvane::runmark {

namespace {

Logger& logger() {
    static Logger log("quorvane.runmark");
    return log;
}

}  // namespace

void write_pid_atomically(std::int64_t pid, const fs::path& path) {
    if (pid <= 0) throw InvalidArgument("pid must be a positive int, got: " + std::to_string(pid));
    // The file lives in the state directory, which is owner-only.
    ensure_private_directory(path.parent_path());
    // Some file systems refuse fsync; the PID is still worth writing there.
    atomic_replace(path, std::to_string(pid), 0600, Sync::best_effort);
}

void write_own_pid(const fs::path& path) { write_pid_atomically(::getpid(), path); }

std::optional<std::int64_t> read_pid(const fs::path& path) {
    const auto content = read_file_if_exists(path, 4096);
    if (!content) return std::nullopt;
    // A damaged file must not break every command that asks whether the
    // daemon runs: it reads as no PID.
    if (!is_valid_utf8(*content)) {
        logger().warning("PID file %s is not valid UTF-8; ignoring it", path.string());
        return std::nullopt;
    }
    if (strip_unicode(*content).empty()) return std::nullopt;
    const auto pid = parse_int(*content);
    if (!pid) {
        logger().warning("PID file %s does not hold a process id; ignoring it", path.string());
        return std::nullopt;
    }
    if (*pid <= 0) return std::nullopt;
    return pid;
}

void remove_pid(const fs::path& path) {
    // unlink, not remove: a directory in the file's place stays.
    ::unlink(path.c_str());
}

}  // namespace quorvane::runmark
