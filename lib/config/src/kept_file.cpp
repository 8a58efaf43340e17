// Stamps of state files and reads that say whether their content may be kept.

#include "quorvane/config/kept_file.hpp"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include "quorvane/base/files.hpp"

namespace quorvane::config {

namespace {

std::atomic<std::int64_t> settle_margin_ns{std::chrono::nanoseconds(SETTLE_MARGIN).count()};
std::atomic<std::uint64_t> reads{0};
std::atomic<std::uint64_t> epoch{0};

std::int64_t ns_of(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

FileStamp stamp_from(const struct stat& st) {
    return FileStamp{.present = true,
                     .dev = st.st_dev,
                     .ino = st.st_ino,
                     .size = st.st_size,
                     .mtime_ns = ns_of(st.st_mtim),
                     .ctime_ns = ns_of(st.st_ctim)};
}

}  // namespace

std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return stamp_from(st);
    if (errno == ENOENT) return FileStamp{};
    return std::nullopt;
}

StampedText read_stamped(const fs::path& path) {
    ++reads;
    // Taken before the open: whatever changes the file after its fstat gets
    // times no earlier than this, less a clock tick.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t settled_before = ns_of(now) - settle_margin_ns.load();
    struct stat st;
    std::optional<std::string> text = read_file_if_exists(path, MAX_READ_BYTES, &st);
    if (!text) return {std::nullopt, FileStamp{}};
    FileStamp stamp = stamp_from(st);
    if (stamp.mtime_ns >= settled_before || stamp.ctime_ns >= settled_before) return {std::move(text), std::nullopt};
    return {std::move(text), stamp};
}

namespace detail {

std::uint64_t settle_epoch() { return epoch.load(std::memory_order_relaxed); }

}  // namespace detail

namespace test_hooks {

std::chrono::nanoseconds set_settle_margin(std::optional<std::chrono::nanoseconds> margin) {
    const std::int64_t before =
        settle_margin_ns.exchange(margin ? margin->count() : std::chrono::nanoseconds(SETTLE_MARGIN).count());
    ++epoch;
    return std::chrono::nanoseconds(before);
}

std::uint64_t stamped_reads() { return reads.load(); }

}  // namespace test_hooks

}  // namespace quorvane::config
