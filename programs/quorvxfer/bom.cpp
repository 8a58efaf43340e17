// The copy of an upload without its leading UTF-8 byte-order mark: a
// temporary file created exclusively in a folder of its own that only its
// owner can enter, so that it can carry the user's file's permission bits
// (the upload hands them on) while nobody else can read it. The caller
// removes both. The copy is the one version of the file the upload sends, so
// the file is looked at before and after it, and a change fails it.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvxfer.hpp"

namespace quorvane::quorvxfer {

namespace {

constexpr unsigned char UTF8_BOM[3] = {0xEF, 0xBB, 0xBF};
constexpr std::size_t COPY_BLOCK = 65536;
constexpr long NANOS_PER_SECOND = 1'000'000'000;

std::string temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The kernel stamps file times from its coarse clock.
timespec coarse_now() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

// Whether a write made now could leave the file's times as st shows them:
// its latest time lies in the clock's current step, a whole second on a file
// system that keeps whole seconds, else the coarse clock's tick. A time up to
// a second ahead counts too (a clock a step ahead); one further ahead shows
// any write.
bool racy(const struct stat& st, const timespec& now) {
    const timespec latest = before(st.st_mtim, st.st_ctim) ? st.st_ctim : st.st_mtim;
    if (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0)
        return latest.tv_sec >= now.tv_sec && latest.tv_sec <= now.tv_sec + 1;
    return !before(latest, now) && latest.tv_sec <= now.tv_sec + 1;
}

bool same_look(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The look at the open file that the look after the copy is held against,
// taken once no later write can share the times it shows (as version-control
// tools treat racy entries): at most a second's wait, for a file saved just
// now. first is the look taken when the file was opened; one written since
// is being written: SourceChangedDuringCopy.
struct stat settled_look(int fd, const std::string& path, const struct stat& first) {
    for (struct stat st = first;;) {
        const timespec now = coarse_now();
        if (!racy(st, now)) return st;
        // Until the coarse clock leaves the step the file's times lie in.
        timespec pause{0, NANOS_PER_SECOND / 1000};
        if (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0) {
            timespec fine {};
            ::clock_gettime(CLOCK_REALTIME, &fine);
            if (fine.tv_sec == now.tv_sec) pause.tv_nsec = NANOS_PER_SECOND - fine.tv_nsec;
        }
        while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        if (::fstat(fd, &st) != 0) throw SystemFailure(path, errno);
        if (!same_look(st, first)) throw SourceChangedDuringCopy(path + " changed as it was read");
    }
}

// Whether the file at path is still the one seen: the same file, its size
// and its times to the nanosecond.
bool still_as_seen(const std::string& path, const struct stat& seen) {
    struct stat now {};
    return ::stat(path.c_str(), &now) == 0 && same_look(now, seen);
}

// Reads up to n bytes at offset; -1 (errno set) on failure.
ssize_t read_at(int fd, char* buf, std::size_t n, off_t offset) {
    for (;;) {
        const ssize_t r = ::pread(fd, buf, n, offset);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

bool starts_with_bom(int fd) {
    unsigned char head[3];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t r = read_at(fd, reinterpret_cast<char*>(head) + got, sizeof head - got, static_cast<off_t>(got));
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return std::memcmp(head, UTF8_BOM, sizeof head) == 0;
}

// Removes a copy that failed, then throws error.
template <typename E>
[[noreturn]] void drop_copy(const std::string& copy, E error) {
    remove_bom_copy(copy.c_str());
    throw error;
}

}  // namespace

std::optional<std::string> strip_bom_if_needed(const std::string& local_path,
                                               const std::function<void(const std::string&)>& created) {
    UniqueFd in;
    struct stat opened {};
    try {
        in = open_regular_file(local_path, &opened);
    } catch (const SystemFailure&) {
        return std::nullopt;  // the upload itself says why it cannot read it
    }
    if (!starts_with_bom(in.get())) return std::nullopt;
    // The mark was read after the first look, which the look after the copy
    // covers; after a wait for a racy look, it is read again.
    const struct stat seen = settled_look(in.get(), local_path, opened);
    if (!same_look(seen, opened) || !starts_with_bom(in.get()))
        throw SourceChangedDuringCopy(local_path + " changed as it was read");

    const std::string temp = temp_directory();
    std::string folder = temp + "/qorvit_nobom_XXXXXX";
    const auto cannot_make = [&](int err) {
        return SystemFailure(err, "cannot make the copy of " + local_path + " without its byte-order mark in " + temp +
                                      ": " + std::strerror(err));
    };
    if (::mkdtemp(folder.data()) == nullptr) throw cannot_make(errno);  // 0700
    std::string name = folder + "/qorvit_nobom_XXXXXX";
    UniqueFd out(::mkostemp(name.data(), O_CLOEXEC));  // 0600, created exclusively
    if (!out) {
        const int err = errno;
        ::rmdir(folder.c_str());
        throw cannot_make(err);
    }
    if (created) created(name);

    const auto copy_failed = [&](int err, bool reading) {
        return SystemFailure(err, "cannot copy " + local_path + " without its byte-order mark (" +
                                      (reading ? std::string("reading it") : "writing " + name) +
                                      "): " + std::strerror(err));
    };
    std::string block(COPY_BLOCK, '\0');
    off_t at = 3;
    for (;;) {
        const ssize_t r = read_at(in.get(), block.data(), block.size(), at);
        if (r < 0) drop_copy(name, copy_failed(errno, true));
        if (r == 0) break;
        if (const int err = write_all(out.get(), std::string_view(block.data(), static_cast<std::size_t>(r))))
            drop_copy(name, copy_failed(err, false));
        at += r;
    }
    // The bits the file itself would have been uploaded with.
    if (::fchmod(out.get(), seen.st_mode & 0777) != 0) drop_copy(name, copy_failed(errno, false));
    if (out.close() != 0) drop_copy(name, copy_failed(errno, false));
    // Every byte read belongs to the version seen only when the file at the
    // name is still that version, whole.
    if (at != seen.st_size || !still_as_seen(local_path, seen))
        drop_copy(name, SourceChangedDuringCopy(local_path + " changed as it was read"));
    return name;
}

void remove_bom_copy(const char* path) noexcept {
    ::unlink(path);
    char folder[PATH_MAX];
    const std::size_t length = std::strlen(path);
    if (length >= sizeof folder) return;
    std::memcpy(folder, path, length + 1);
    char* slash = std::strrchr(folder, '/');
    if (slash == nullptr || slash == folder) return;
    *slash = '\0';
    ::rmdir(folder);  // only ever empty once the copy is gone
}

}  // namespace quorvane::quorvxfer
