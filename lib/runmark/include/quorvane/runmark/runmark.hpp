#pragma once

// The daemon's PID file and the checks of whether a recorded process still runs our program.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorvane::runmark {

namespace fs = std::filesystem;

// ---- PID file ---------------------------------------------------------------
// The file holds the PID as decimal ASCII digits only. Callers pass the path
// (config::RUNMARK_FILE() everywhere in this system).

// Replaces the file at path atomically with pid's digits, mode 0600, creating
// missing parent directories. A pid of 0 or less throws InvalidArgument
// before anything is touched; operating-system errors throw SystemFailure and
// leave no temporary file behind.
void write_pid_atomically(std::int64_t pid, const fs::path& path);
// A boolean is not a PID.
template <typename T>
    requires std::same_as<T, bool>
void write_pid_atomically(T, const fs::path&) = delete;

// write_pid_atomically with the calling process's id.
void write_own_pid(const fs::path& path);

// The positive PID stored at path, or none: nothing there, blank content, text
// that is not an integer or not valid UTF-8 (those two with a warning on
// "quorvane.runmark"), or a value of 0 or less. Other operating-system errors
// (no permission, a directory at the path) throw SystemFailure.
std::optional<std::int64_t> read_pid(const fs::path& path);

// Deletes the PID file; every operating-system error is swallowed. A directory
// at the path is left alone.
void remove_pid(const fs::path& path);

// ---- Liveness ---------------------------------------------------------------

// Whether a process with this PID exists and has not terminated (a zombie
// counts as alive; so does another user's process). 0 and below, and values
// the platform's PID type cannot hold, give false. Never throws.
bool is_alive(std::int64_t pid);

// The signal-0 probe.
bool is_alive_posix(std::int64_t pid);

// Whether the live process with this PID runs the given program file, so a
// caller about to signal it can refuse a process that merely reuses the PID.
// On Linux it compares /proc/PID/exe with program (same file, or the same
// path of a since replaced file). True only when that is confirmed: a dead
// process, a zombie or an unreadable /proc entry give false. On platforms
// without /proc it falls back to is_alive.
bool is_alive_program(std::int64_t pid, const fs::path& program);

// Whether the live process with this PID holds file open (the same file by
// device and inode). Tells which state directory a daemon serves: it keeps
// that directory's lock file open for its whole life. False when that cannot
// be confirmed (no such process, an unreadable /proc entry, no such file);
// on platforms without /proc it is true, as the answer cannot be had there.
bool holds_open(std::int64_t pid, const fs::path& file);

// The Windows process query behind a small interface, so its decisions can be
// tested anywhere. Handles are opaque; null means "no handle".
class WindowsProcessApi {
public:
    virtual ~WindowsProcessApi() = default;
    // OpenProcess; on failure returns null and sets last_error to the thread's
    // last-error code, read at once.
    virtual void* open_process(std::uint32_t desired_access, bool inherit_handle,
                               std::uint32_t pid, std::uint32_t& last_error) = 0;
    // GetExitCodeProcess; false when the call fails.
    virtual bool get_exit_code_process(void* handle, std::uint32_t& exit_code) = 0;
    virtual void close_handle(void* handle) = 0;
};

inline constexpr std::uint32_t QUERY_LIMITED_INFORMATION_ACCESS = 0x1000;
inline constexpr std::uint32_t STILL_ACTIVE_EXIT_CODE = 259;
inline constexpr std::uint32_t ACCESS_DENIED_ERROR = 5;
inline constexpr std::uint32_t INVALID_PARAMETER_ERROR = 87;

// The Windows answer through api: a failed open is alive only when access was
// denied; an open process is alive when its exit code is still-active or
// cannot be read. The handle is closed on every path.
bool is_alive_windows(std::int64_t pid, WindowsProcessApi& api);

#ifdef _WIN32
// The Windows answer through kernel32.
bool is_alive_windows(std::int64_t pid);
#endif

}  // namespace quorvane::runmark
