// Stamps of state files and reads that say whether their content may be kept.

#include "quorvane/config/kept_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "quorvane/base/files.hpp"

namespace quorvane::config {

namespace {

std::atomic<std::int64_t> settle_margin_ns{std::chrono::nanoseconds(kSettleMargin).count()};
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

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The whole regular file behind fd, or none on any trouble (the caller then
// reads again the usual way, for its exact error).
std::optional<std::string> read_regular(int fd, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > MAX_READ_BYTES) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        if (out.size() + static_cast<std::size_t>(n) > MAX_READ_BYTES) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
    }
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
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (raw < 0) {
        if (errno == ENOENT) return {std::nullopt, FileStamp{}};
        return {read_file_if_exists(path), std::nullopt};
    }
    Fd fd(raw);
    struct stat st;
    std::optional<std::string> text;
    if (::fstat(fd.get(), &st) == 0) text = read_regular(fd.get(), st);
    if (!text) return {read_file_if_exists(path), std::nullopt};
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
        settle_margin_ns.exchange(margin ? margin->count() : std::chrono::nanoseconds(kSettleMargin).count());
    ++epoch;
    return std::chrono::nanoseconds(before);
}

std::uint64_t stamped_reads() { return reads.load(); }

}  // namespace test_hooks

}  // namespace quorvane::config
