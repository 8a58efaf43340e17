// Atomic replacement through an exclusive temporary file, and bounded file reads.

#include "quorvane/base/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>
#include <cstdlib>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/random.hpp"

namespace quorvane {

namespace {

// Replaces files whole through a temporary file and a rename, reads regular files up to a size
// limit, and handles the directories, modes and locks around them. Both replacing functions go
// through replace_through, which writes by write_all and removes the temporary file on failure, so
// a reader of the target sees either the old content or all of the new. Reads of a caller's file
// go through open_regular_file, which judges the opened descriptor and not the path. Failures
// carry their error number in SystemFailure, by which callers here tell a taken name or an absent
// file from the rest.
void sync_directory(const fs::path& dir) {
    const UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

// Writes data to an exclusively created temp and renames it over target.
void replace_through(const fs::path& target, const fs::path& temp, std::string_view data,
                     mode_t mode, Sync sync,
                     const std::function<void(const fs::path&)>& before_rename = {}) {
    // O_EXCL makes a taken name fail with EEXIST. That is thrown before the try block, so a file
    // that another writer made under this name is not unlinked.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) throw_errno("create " + temp.string());
    try {
        // The mode given to open is cut by the umask; this sets it exactly. 0664 under umask 022
        // would otherwise end as 0644.
        if (::fchmod(fd.get(), mode) != 0) throw_errno("chmod " + temp.string());
        if (const int err = write_all(fd.get(), data)) throw SystemFailure("write " + temp.string(), err);
        if (sync == Sync::full && ::fsync(fd.get()) != 0) throw_errno("fsync " + temp.string());
        if (sync == Sync::best_effort) ::fsync(fd.get());
        // Some file systems report a failed write only at close, so the result is checked before
        // the rename puts the file in place.
        if (fd.close() != 0) throw_errno("close " + temp.string());
        if (before_rename) before_rename(temp);
        if (::rename(temp.c_str(), target.c_str()) != 0) throw_errno("rename " + target.string());
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // The rename is a change to the directory, so it is sure to last through a crash only once
    // that is synced too. A failure of this last sync is not reported.
    if (sync == Sync::full) sync_directory(target.parent_path());
}

// A full descriptor that was made non-blocking (a parent may hand down a
// pipe so, whose reader is late) is waited for: the output goes on whole.
// A blocking one is full only when its send time-out has passed, and that
// is the answer: EAGAIN. 0 once there is room.
int wait_for_room(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) == 0) return EAGAIN;
    pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
    // An error or hang-up shows at the next write, with its own errno.
    while (::poll(&ready, 1, -1) < 0)
        if (errno != EINTR) return errno;
    return 0;
}

}  // namespace

// Answers 0 or an errno value; on an error part of the data may already be out. It tries send
// first, since MSG_NOSIGNAL turns a closed socket into EPIPE instead of SIGPIPE, and on ENOTSOCK
// uses write for the rest of the call.
int write_all(int fd, std::string_view data) noexcept {
    bool socket = true;  // until the descriptor says it is not one
    while (!data.empty()) {
        const ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                                 : ::write(fd, data.data(), data.size());
        if (n < 0 && errno == ENOTSOCK && socket) {
            socket = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const int err = wait_for_room(fd)) return err;
            continue;
        }
        if (n < 0) return errno;
        if (n == 0) return EIO;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void atomic_replace(const fs::path& target, std::string_view data, mode_t mode, Sync sync) {
    for (int attempt = 0;; ++attempt) {
        fs::path temp = target;
        // The name stands next to the target, as rename works only within one file system, and is
        // drawn anew on each try.
        temp += ".tmp-" + random_hex(6);
        try {
            replace_through(target, temp, data, mode, sync);
            return;
        } catch (const SystemFailure& e) {
            // Only a taken temporary name is worth a new try; attempts 0 to 5 make six in all.
            if (e.error_code() != EEXIST || attempt >= 5) throw;
        }
    }
}

void atomic_replace_via(const fs::path& target, const fs::path& temp, std::string_view data,
                        mode_t mode, Sync sync,
                        const std::function<void(const fs::path&)>& before_rename) {
    // A temporary file left by an earlier run would make the exclusive create fail. The name is
    // the caller's choice, so callers that share one must take turns.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) throw_errno("remove " + temp.string());
    replace_through(target, temp, data, mode, sync, before_rename);
}

UniqueFd open_regular_file(const fs::path& path, struct stat* opened, bool no_follow) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0)));
    if (!fd) throw SystemFailure("read " + path.string(), errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw SystemFailure("read " + path.string(), errno);
    if (S_ISDIR(st.st_mode)) throw SystemFailure("read " + path.string(), EISDIR);
    if (!S_ISREG(st.st_mode)) throw SystemFailure(EINVAL, "read " + path.string() + ": not a regular file");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw SystemFailure("read " + path.string(), errno);
    if (opened) *opened = st;
    return fd;
}

std::optional<std::string> read_file_if_exists(const fs::path& path, std::size_t max_bytes, struct stat* opened) {
    struct stat st {};
    UniqueFd fd;
    try {
        fd = open_regular_file(path, &st);
    } catch (const SystemFailure& e) {
        if (e.error_code() == ENOENT) return std::nullopt;
        throw;
    }
    const auto too_large = [&] {
        return SystemFailure(EFBIG, "read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
    };
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) throw too_large();
    if (opened) *opened = st;
    // Read straight into the result, with room for one byte more than the
    // file's size: a file that grows while it is read (or a kernel file that
    // gives no size) is seen in the same pass. No buffer of our own, whose
    // stack pages every short-lived program would fault in.
    const std::size_t cap = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
    // With a size of 10 and a limit of 100 this makes 11 bytes: the first read fills 10, the
    // second finds the end at the spare one, and nothing is resized.
    std::string out(std::min(static_cast<std::size_t>(st.st_size) + 1, cap), '\0');
    std::size_t have = 0;
    for (;;) {
        // A file that gives size 0 starts with 1 byte, goes to 4096 and doubles from there, up to
        // cap. A buffer full at cap holds one byte more than the limit allows.
        if (have == out.size()) {
            if (have >= cap) throw too_large();
            out.resize(std::min(std::max(have * 2, std::size_t{4096}), cap));
        }
        const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("read " + path.string());
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > max_bytes) throw too_large();
    out.resize(have);
    return out;
}

std::string read_file(const fs::path& path, std::size_t max_bytes) {
    auto data = read_file_if_exists(path, max_bytes);
    if (!data) throw SystemFailure("read " + path.string(), ENOENT);
    return *data;
}

void ensure_directory(const fs::path& dir, mode_t mode) {
    if (dir.empty()) return;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw SystemFailure("create directory " + dir.string(), ENOTDIR);
        return;
    }
    // Parents come first and get the same mode. The root is its own parent, so it is turned into
    // the empty path that ends the recursion.
    ensure_directory(dir.parent_path() == dir ? fs::path{} : dir.parent_path(), mode);
    if (::mkdir(dir.c_str(), mode) != 0) {
        // Another process may have made it since the stat above; its mode is then left as it is.
        if (errno == EEXIST) return;
        throw_errno("create directory " + dir.string());
    }
    ::chmod(dir.c_str(), mode);  // mkdir applies the umask
}

void ensure_private_directory(const fs::path& dir) {
    // Folders made here get 0700 at once; one that existed keeps its mode in this call, which is
    // why it is looked at next.
    ensure_directory(dir, 0700);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) throw_errno("inspect " + dir.string());
    // Another user's folder is left alone; writing into it fails on its own.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0700) != 0)
        throw_errno("chmod " + dir.string());
}

namespace {
std::optional<fs::path> password_database_home() {
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> home_variable() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::optional<fs::path>(home) : std::nullopt;
}
}  // namespace

fs::path home_directory() {
    if (auto home = home_variable()) return *home;
    return password_database_home().value_or("/");
}

// The password database comes before HOME here, the reverse of home_directory, so a changed
// environment does not move the result while the account has a home on record. Both end at "/".
fs::path account_home_directory() {
    if (auto home = password_database_home()) return *home;
    return home_variable().value_or("/");
}

std::string utc_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

std::optional<std::string> unsendable_file(const std::string& path, struct stat* found) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return "Local file not found: " + path;
        return "Cannot read local file " + path + ": " + std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) return "Cannot upload " + path + ": it is a directory, not a file.";
    if (!S_ISREG(st.st_mode)) return "Cannot upload " + path + ": it is not a regular file.";
    if (found) *found = st;
    return std::nullopt;
}

// Read from /proc because umask() can tell the value only by setting it, for every thread of the
// process. The number is octal: "Umask:\t0022" gives 022.
mode_t current_umask() {
    // C stdio: the C++ streams would build the whole locale on first use.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> status(std::fopen("/proc/self/status", "re"), &std::fclose);
    char line[256];
    while (status && std::fgets(line, sizeof line, status.get()))
        if (std::strncmp(line, "Umask:", 6) == 0) return static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8)) & 0777;
    return 077;  // unknown: the owner's alone
}

mode_t landing_mode(int dir, const std::string& name, std::optional<std::uint32_t> source_bits, mode_t umask) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
        return st.st_mode & 0777;
    const mode_t source = source_bits ? static_cast<mode_t>(*source_bits & 0777) : 0666;
    // The owner can read and write before the umask is applied: source 0444 becomes 0644, and
    // umask 022 takes nothing more from it. With no source, 0666 under 022 gives 0644.
    return (source | 0600) & ~umask & 0777;
}

fs::path move_aside_corrupt(const fs::path& path) {
    const std::string base = path.string() + ".corrupt-" + utc_stamp();
    for (int n = 0;; ++n) {
        fs::path aside = n == 0 ? fs::path(base) : fs::path(base + "." + std::to_string(n));
        // link() never replaces an existing name, so no earlier copy is lost.
        if (::link(path.c_str(), aside.c_str()) == 0) {
            if (::unlink(path.c_str()) != 0) throw_errno("remove " + path.string());
            return aside;
        }
        // The stamp counts seconds, so a second move within the same one finds the name taken and
        // goes on to ".1", ".2" and so on.
        if (errno == EEXIST) continue;
        if (::rename(path.c_str(), aside.c_str()) == 0) return aside;
        throw_errno("move " + path.string());
    }
}

FileLock::FileLock(const fs::path& path, Clock::time_point deadline, std::chrono::milliseconds poll) {
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) throw_errno("open " + path.string());
    // The lock is tried before the deadline is looked at, so a deadline already past still gets
    // one try. The lock belongs to the open descriptor and ends when that is closed; the lock file
    // itself stays.
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK || Clock::now() >= deadline) {
            fd_.reset();
            if (err != EWOULDBLOCK) throw SystemFailure("lock " + path.string(), err);
            throw LockTimeout("Timed out waiting for the lock on " + path.string());
        }
        std::this_thread::sleep_for(poll);
    }
}

FileLock::~FileLock() = default;

}  // namespace quorvane
