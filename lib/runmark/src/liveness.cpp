// Whether a PID is alive, and whether it still runs the program it was recorded for.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

#include "quorvane/runmark/runmark.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace quorvane::runmark {

namespace {

bool fits_pid_t(std::int64_t pid) {
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max();
}

#ifdef __linux__
// Whether /proc/PID/exe is program: the same file, or program's path marked
// deleted because the binary was replaced after the process started.
bool runs_program(std::int64_t pid, const fs::path& program) {
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    struct stat running, wanted;
    if (::stat(exe.c_str(), &running) == 0 && ::stat(program.c_str(), &wanted) == 0 &&
        running.st_dev == wanted.st_dev && running.st_ino == wanted.st_ino)
        return true;
    std::error_code ec;
    const fs::path target = fs::read_symlink(exe, ec);
    if (ec) return false;
    const fs::path expected = fs::weakly_canonical(fs::absolute(program, ec), ec);
    if (ec) return false;
    return target.string() == expected.string() + " (deleted)";
}
#endif

}  // namespace

bool is_alive(std::int64_t pid) {
    if (pid <= 0) return false;
#ifdef _WIN32
    return is_alive_windows(pid);
#else
    return is_alive_posix(pid);
#endif
}

bool is_alive_posix(std::int64_t pid) {
    // kill() cannot take a value beyond pid_t, and 0 or a negative value would
    // address a process group.
    if (!fits_pid_t(pid)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    // Permission denied: the process exists under another user.
    return errno == EPERM || errno == EACCES;
}

bool is_alive_program(std::int64_t pid, const fs::path& program) {
    if (!is_alive(pid)) return false;
#ifdef __linux__
    return runs_program(pid, program);
#else
    (void)program;
    return true;
#endif
}

bool holds_open(std::int64_t pid, const fs::path& file) {
    if (!is_alive(pid)) return false;
#ifdef __linux__
    struct stat wanted {};
    if (::stat(file.c_str(), &wanted) != 0) return false;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        struct stat open_file {};
        if (::stat((fd_dir + "/" + entry->d_name).c_str(), &open_file) == 0 && open_file.st_dev == wanted.st_dev &&
            open_file.st_ino == wanted.st_ino) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
#else
    (void)file;
    return true;
#endif
}

bool is_alive_windows(std::int64_t pid, WindowsProcessApi& api) {
    if (pid <= 0 || pid > std::numeric_limits<std::uint32_t>::max()) return false;
    std::uint32_t last_error = 0;
    void* handle = api.open_process(QUERY_LIMITED_INFORMATION_ACCESS, false,
                                    static_cast<std::uint32_t>(pid), last_error);
    // Access denied: the process exists but may not be queried.
    if (handle == nullptr) return last_error == ACCESS_DENIED_ERROR;

    struct Closer {
        WindowsProcessApi& api;
        void* handle;
        ~Closer() { api.close_handle(handle); }
    } closer{api, handle};
    std::uint32_t exit_code = 0;
    if (!api.get_exit_code_process(handle, exit_code)) return true;
    // A terminated process can still be open elsewhere; its exit code tells.
    return exit_code == STILL_ACTIVE_EXIT_CODE;
}

#ifdef _WIN32
namespace {

class Kernel32 : public WindowsProcessApi {
public:
    void* open_process(std::uint32_t desired_access, bool inherit_handle, std::uint32_t pid,
                       std::uint32_t& last_error) override {
        HANDLE h = ::OpenProcess(desired_access, inherit_handle ? TRUE : FALSE, pid);
        if (h == nullptr) last_error = ::GetLastError();
        return h;
    }
    bool get_exit_code_process(void* handle, std::uint32_t& exit_code) override {
        DWORD code = 0;
        if (!::GetExitCodeProcess(static_cast<HANDLE>(handle), &code)) return false;
        exit_code = code;
        return true;
    }
    void close_handle(void* handle) override { ::CloseHandle(static_cast<HANDLE>(handle)); }
};

}  // namespace

bool is_alive_windows(std::int64_t pid) {
    Kernel32 api;
    return is_alive_windows(pid, api);
}
#endif

}  // namespace quorvane::runmark
