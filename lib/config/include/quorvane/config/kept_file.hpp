#pragma once

// Parsed content of a state file kept in memory while the file stays as it was
// read, so that a daemon serving many commands reads and parses it once per change.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvane::config {

namespace fs = std::filesystem;

// Which file a path named and the state of its content, as one stat saw it.
// Any change to the content moves the change time, which no writer can set.
struct FileStamp {
    bool present = false;  // false: no such file (all else zero)
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The file at path now, following links as an open does; none when stat fails
// for any reason but "no such file".
std::optional<FileStamp> stamp_of(const fs::path& path);

struct StampedText {
    std::optional<std::string> text;  // none: no such file
    // The fstat of the descriptor the text came from, taken before reading.
    // None when the content may not be kept: the file changed too recently
    // for a later change to be sure to move its times (see SETTLE_MARGIN).
    std::optional<FileStamp> stamp;
};

// Reads like read_file_if_exists, with the same errors.
StampedText read_stamped(const fs::path& path);

// A file changed less than this before it was read is read again next time:
// file times come from a coarse clock, so two writes of the same size within
// one tick could leave identical stamps.
inline constexpr std::chrono::seconds SETTLE_MARGIN{2};

namespace detail {
// Moves on whenever the margin changes: what was kept under another margin is dropped.
std::uint64_t settle_epoch();
}  // namespace detail

namespace test_hooks {
// Replaces SETTLE_MARGIN for this process (a negative margin makes files just
// written count as settled) and drops every kept value; none restores it.
// Returns the margin it replaced.
std::chrono::nanoseconds set_settle_margin(std::optional<std::chrono::nanoseconds> margin);
// How many times read_stamped has opened a file in this process.
std::uint64_t stamped_reads();
}  // namespace test_hooks

// One file's parsed content, kept while the file at the same path keeps the
// stamp it was read with. One value at a time, replaced on change; the value
// is shared read-only, so callers copy what they hand out.
template <class T>
class KeptFile {
public:
    // The kept value when path still names the file it was made from.
    std::shared_ptr<const T> find(const fs::path& path) const {
        {
            std::lock_guard lock(mutex_);
            if (!value_ || path_ != path || epoch_ != detail::settle_epoch()) return nullptr;
        }
        const std::optional<FileStamp> now = stamp_of(path);
        std::lock_guard lock(mutex_);
        if (!now || !value_ || path_ != path || stamp_ != *now || epoch_ != detail::settle_epoch()) return nullptr;
        return value_;
    }

    // Taken before reading; keep() ignores a value read before a drop().
    std::uint64_t generation() const {
        std::lock_guard lock(mutex_);
        return generation_;
    }

    void keep(const fs::path& path, const FileStamp& stamp, std::shared_ptr<const T> value, std::uint64_t generation) {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
        path_ = path;
        stamp_ = stamp;
        epoch_ = detail::settle_epoch();
        value_ = std::move(value);
    }

    // After this process writes the file.
    void drop() {
        std::lock_guard lock(mutex_);
        ++generation_;
        value_.reset();
    }

private:
    mutable std::mutex mutex_;
    fs::path path_;
    FileStamp stamp_;
    std::shared_ptr<const T> value_;
    std::uint64_t generation_ = 0;
    std::uint64_t epoch_ = 0;
};

}  // namespace quorvane::config
