// Local files of a transfer: opened without following links, partial files
// locked while written, digests of their first bytes.

#include "files/local_files.hpp"
#include "files/sftp_client.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/remote_link/session_link.hpp"
#include "quorvane/remote_link/target_claims.hpp"

namespace quorvane::remote_link {

// --- LocalFile ----------------------------------------------------------------------

namespace {

RuntimeFailure foreign_partial(const std::string& path) {
    return RuntimeFailure("Refusing the partial file " + path + ": it is not a regular file owned by this user.");
}

}  // namespace

bool local_file_is_ours(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

namespace {

// Another process writes this partial file, or has just put it in its
// target's place: it is not touched.
void lock_partial(int fd, int folder, const std::string& name, const std::string& path) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) throw RuntimeFailure(path + ": " + TRANSFER_IN_PROGRESS);
        throw SystemFailure(path, errno);
    }
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) != 0) throw SystemFailure(path, errno);
    if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino)
        throw RuntimeFailure(path + ": " + TRANSFER_IN_PROGRESS);
}

// A partial file for writing: created exclusively, the owner's alone until
// it is renamed, when absent; an existing one only when it is a regular file
// of ours, never through a link. Either is locked (flock) before a byte of
// it changes, for as long as a descriptor of its open stays. name lies in
// folder (AT_FDCWD: name is the path).
UniqueFd open_partial(int folder, const std::string& name, const std::string& path, bool append) {
    UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
        lock_partial(fd.get(), folder, name, path);
        return fd;
    }
    if (errno != EEXIST) throw SystemFailure(path, errno);
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw SystemFailure(path, errno);
    if (!local_file_is_ours(st)) throw foreign_partial(path);
    // Non-blocking, so that a FIFO swapped in meanwhile cannot hold the open.
    fd.reset(::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0)));
    if (!fd) {
        if (errno == ELOOP || errno == ENXIO) throw foreign_partial(path);
        throw SystemFailure(path, errno);
    }
    if (::fstat(fd.get(), &st) != 0) throw SystemFailure(path, errno);
    if (!local_file_is_ours(st)) throw foreign_partial(path);
    lock_partial(fd.get(), folder, name, path);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 || (!append && ::ftruncate(fd.get(), 0) != 0))
        throw SystemFailure(path, errno);
    return fd;
}

// The file to send, only when it is a regular file; failures name the path
// alone, as every other failure of a LocalFile does.
UniqueFd open_to_read(const std::string& path) {
    try {
        return open_regular_file(path);
    } catch (const SystemFailure& e) {
        if (e.error_code() == EINVAL) throw SystemFailure(EINVAL, path + ": not a regular file");
        throw SystemFailure(path, e.error_code());
    }
}

}  // namespace

LocalFile::LocalFile(std::string path, Mode mode) : path_(std::move(path)) {
    switch (mode) {
        case Mode::read: fd_ = open_to_read(path_); break;
        case Mode::truncate: fd_ = open_partial(AT_FDCWD, path_, path_, false); break;
        case Mode::append: fd_ = open_partial(AT_FDCWD, path_, path_, true); break;
    }
}

LocalFile::LocalFile(int folder, const std::string& name, std::string path, Mode mode) : path_(std::move(path)) {
    if (mode == Mode::read) throw InvalidArgument("a file in a held folder is opened for writing only");
    fd_ = open_partial(folder, name, path_, mode == Mode::append);
}

std::optional<std::uint64_t> own_partial_size(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !local_file_is_ours(st)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::string LocalFile::read(std::size_t max) {
    std::string buffer(max, '\0');
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer.data(), max);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SystemFailure(path_, errno);
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
}

void LocalFile::write(std::string_view data) {
    if (const int err = write_all(fd_.get(), data)) throw SystemFailure(path_, err);
}

UniqueFd LocalFile::share() const {
    UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) throw SystemFailure(path_, errno);
    return copy;
}

void LocalFile::seek(std::uint64_t offset) {
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) throw SystemFailure(path_, errno);
}

void LocalFile::close() {
    if (fd_.close() != 0 && errno != EINTR) throw SystemFailure(path_, errno);
}

// --- The source's look ---------------------------------------------------------------

namespace {

constexpr long NANOS_PER_SECOND = 1'000'000'000;

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool whole_seconds(const struct stat& st) { return st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0; }

// Whether a write made at now (the coarse clock) could leave st's times as
// they are. A time up to a second ahead counts too (a clock a step behind);
// one further ahead shows any write.
bool racy(const struct stat& st, const timespec& now) {
    const timespec latest = earlier(st.st_mtim, st.st_ctim) ? st.st_ctim : st.st_mtim;
    if (whole_seconds(st)) return latest.tv_sec >= now.tv_sec && latest.tv_sec <= now.tv_sec + 1;
    return !earlier(latest, now) && latest.tv_sec <= now.tv_sec + 1;
}

bool same_look(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

struct stat settled_local_look(const std::string& path, const struct stat& first) {
    for (;;) {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (!racy(first, now)) break;
        timespec pause{0, NANOS_PER_SECOND / 1000};
        if (whole_seconds(first)) {
            timespec fine {};
            ::clock_gettime(CLOCK_REALTIME, &fine);
            if (fine.tv_sec == now.tv_sec) pause.tv_nsec = NANOS_PER_SECOND - fine.tv_nsec;
        }
        while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
    struct stat again {};
    if (::stat(path.c_str(), &again) != 0 || !same_look(again, first)) return first;
    return again;
}

bool local_source_changed(const std::string& path, const struct stat& before) {
    struct stat now {};
    return ::stat(path.c_str(), &now) != 0 || !same_look(now, before);
}

void hash_prefix(int fd, const std::string& path, std::uint64_t length, Sha256& digest,
                 const std::function<bool()>& stopping) {
    std::string buffer(SFTP_CHUNK, '\0');
    for (std::uint64_t at = 0; at < length;) {
        if (stopping && stopping()) return;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(SFTP_CHUNK, length - at));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SystemFailure(path, errno);
        if (n == 0) break;
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        at += static_cast<std::uint64_t>(n);
    }
}

std::uint64_t file_size(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw SystemFailure(path, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

void hash_prefix(const std::string& path, std::uint64_t length, Sha256& digest,
                 const std::function<bool()>& stopping) {
    LocalFile file(path, LocalFile::Mode::read);
    while (length > 0) {
        if (stopping && stopping()) return;
        const std::string piece = file.read(static_cast<std::size_t>(std::min<std::uint64_t>(SFTP_CHUNK, length)));
        if (piece.empty()) break;
        digest.update(piece);
        length -= piece.size();
    }
}

}  // namespace quorvane::remote_link
