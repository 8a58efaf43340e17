#pragma once

// Whole-file writes that never leave a half-written target, and bounded reads.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvane/base/unique_fd.hpp"

namespace quorvane {

namespace fs = std::filesystem;

// best_effort syncs the file but ignores a failing sync (some file systems
// refuse it) and leaves the folder unsynced.
enum class Sync { none, full, best_effort };

// Replaces target with data: a temporary file is created exclusively
// (O_CREAT|O_EXCL|O_NOFOLLOW) in the target's folder with mode set on its
// descriptor, written, optionally synced, and renamed over the target. On any
// failure the target is left as it was and the temporary file removed.
void atomic_replace(const fs::path& target, std::string_view data, mode_t mode = 0600,
                    Sync sync = Sync::full);

// Same, through a fixed temporary path: a leftover there (file or symlink) is
// removed first, never followed. before_rename, when given, runs on the closed
// temporary file just before it is renamed into place.
void atomic_replace_via(const fs::path& target, const fs::path& temp, std::string_view data,
                        mode_t mode = 0600, Sync sync = Sync::none,
                        const std::function<void(const fs::path&)>& before_rename = {});

// Writes all of data to fd, again after a short write or EINTR. Gives 0 once
// all is written, else the failing write's errno (EIO for a write that took
// nothing); what went before it stays written. A non-blocking descriptor that
// is full is waited for (poll) until it takes more; a blocking socket whose
// send time-out passes gives EAGAIN. A socket is sent to with MSG_NOSIGNAL,
// so a peer gone gives EPIPE instead of ending the program.
int write_all(int fd, std::string_view data) noexcept;

// Largest file the readers below take unless told otherwise: far above any
// store or manifest, below what would exhaust memory.
inline constexpr std::size_t MAX_READ_BYTES = std::size_t{1} << 30;

// Opens path for reading only when it is a regular file, and gives it in
// blocking mode. The open itself does not block, so a FIFO without a writer in
// the file's place is refused at once rather than waited on. Throws
// SystemFailure "read PATH" with the cause: ENOENT, EISDIR for a folder,
// EINVAL "not a regular file" for anything else, or the open's own error.
// With opened, gives the fstat of what was opened. no_follow refuses a
// symbolic link in the last component (ELOOP).
UniqueFd open_regular_file(const fs::path& path, struct stat* opened = nullptr, bool no_follow = false);

// Whole file contents; empty only when the file does not exist. Every other
// error throws SystemFailure: permissions, I/O, anything but a regular file in
// its place (a FIFO, device or folder is never waited on or read), or a file
// larger than max_bytes. With opened, it also gives the fstat of the file the
// contents came from, taken before they were read.
std::optional<std::string> read_file_if_exists(const fs::path& path, std::size_t max_bytes = MAX_READ_BYTES,
                                               struct stat* opened = nullptr);

// Whole file contents; throws SystemFailure on any error.
std::string read_file(const fs::path& path, std::size_t max_bytes = MAX_READ_BYTES);

// Why an upload cannot send path, as one sentence that names it: "Local file
// not found: PATH" when nothing is there, else the cause (a directory, another
// kind of file, a status that cannot be read). None for a regular file
// (symbolic links are followed), whose status then goes to found when given.
std::optional<std::string> unsendable_file(const std::string& path, struct stat* found = nullptr);

// The process's file-creation mask, read without setting it: a change, even
// for a moment, would reach the files of every other thread.
mode_t current_umask();

// The permission bits a file copied in from elsewhere lands with as name in
// the folder dir (AT_FDCWD with a path works too). A regular file of ours
// already there keeps its own bits. Anything else there, a symbolic link
// above all (its target's bits were chosen by whoever planted it), or a file
// of another user, is replaced, and the copy gets the bits of a new file: the
// source's (0666 when unknown) with the owner's read and write added, less
// umask, never a set-id or sticky bit.
mode_t landing_mode(int dir, const std::string& name, std::optional<std::uint32_t> source_bits, mode_t umask);

// Creates the directory with its parents; a directory this creates gets mode.
void ensure_directory(const fs::path& dir, mode_t mode = 0700);

// Like ensure_directory with 0700, and an existing folder of ours that others
// may enter is narrowed to 0700: it holds secrets.
void ensure_private_directory(const fs::path& dir);

// $HOME when set and not empty, else account_home_directory().
fs::path home_directory();

// The home of the password database's entry for the real uid, whatever $HOME
// says (where ssh looks for the user's keys), else $HOME, else "/".
fs::path account_home_directory();

// UTC time as used in file names: 20261212T181839Z.
std::string utc_stamp();

// Moves an unreadable store aside as NAME.corrupt-<UTC time> and returns the
// new path. Never overwrites: a numeric suffix is added when the name is taken.
fs::path move_aside_corrupt(const fs::path& path);

// An exclusive advisory lock (flock) on a lock file, so that two processes
// changing the store it guards do not lose each other's change. The file is
// created 0600 and never opened through a symbolic link.
class FileLock {
public:
    using Clock = std::chrono::steady_clock;
    // Waits until deadline, asking again every poll. Throws SystemFailure
    // ("open PATH" / "lock PATH") when the file cannot be opened or locked,
    // LockTimeout ("Timed out waiting for the lock on PATH") once deadline
    // passes with another holder.
    FileLock(const fs::path& path, Clock::time_point deadline,
             std::chrono::milliseconds poll = std::chrono::milliseconds(5));
    FileLock(const fs::path& path, Clock::duration wait,
             std::chrono::milliseconds poll = std::chrono::milliseconds(5))
        : FileLock(path, Clock::now() + wait, poll) {}
    ~FileLock();  // releases the lock
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    UniqueFd fd_;
};

}  // namespace quorvane
