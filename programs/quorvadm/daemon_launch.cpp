// The daemon's command line and its spawn: by absolute path, never through a
// shell or a PATH search.

#include "daemon_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "daemon_io.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/unique_fd.hpp"

extern char** environ;

namespace quorvane::quorvadm {

namespace {

constexpr const char* CAPTURE_PREFIX = "quorvane-daemon-stderr-";
constexpr const char* CAPTURE_SUFFIX = ".log";

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// Owns the spawn attributes and file actions of one launch.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawnattr_init(&attr_);
        ::posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The child starts with an empty signal mask and default dispositions of
    // the signals a caller may have ignored, whatever quorvadm does with them.
    void clean_signals(short extra_flags) {
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setsigdefault(&attr_, &defaults);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
    }
    posix_spawn_file_actions_t* actions() { return &actions_; }

    pid_t spawn(const DaemonCommand& command) {
        std::vector<char*> argv;
        for (const auto& word : command.argv) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int err = ::posix_spawn(&pid, command.program.c_str(), &actions_, &attr_, argv.data(), environ);
        if (err != 0) throw SystemFailure("Cannot start the daemon program " + command.program.string(), err);
        return pid;
    }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return decode_status(status);
}

// Ignores one signal while it lives.
class IgnoredSignal {
public:
    explicit IgnoredSignal(int sig) : sig_(sig) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(sig_, &ignore, &old_);
    }
    ~IgnoredSignal() { ::sigaction(sig_, &old_, nullptr); }
    IgnoredSignal(const IgnoredSignal&) = delete;
    IgnoredSignal& operator=(const IgnoredSignal&) = delete;

private:
    int sig_;
    struct sigaction old_ {};
};

// Runs the daemon on quorvadm's own terminal until it ends. Like a shell's
// foreground job, quorvadm leaves Ctrl-C to the daemon, which shuts down on it.
void run_foreground(const DaemonCommand& command) {
    SpawnSetup setup;
    setup.clean_signals(0);
    ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
    IgnoredSignal interrupt(SIGINT), quit(SIGQUIT);
    wait_for(setup.spawn(command));
}

// A new owner-only capture file; returns its descriptor and fills path.
UniqueFd create_capture_file(std::filesystem::path& path) {
    std::string name = (std::filesystem::temp_directory_path() / CAPTURE_PREFIX).string() + "XXXXXX" + CAPTURE_SUFFIX;
    UniqueFd fd(::mkostemps(name.data(), static_cast<int>(std::char_traits<char>::length(CAPTURE_SUFFIX)),
                            O_CLOEXEC));
    if (!fd) throw_errno("Cannot create the daemon's standard error file in " +
                            std::filesystem::temp_directory_path().string());
    path = name;
    return fd;
}

}  // namespace

std::optional<int> DaemonChild::exit_code() {
    if (exit_code_ || pid_ <= 0) return exit_code_;
    int status = 0;
    pid_t rc;
    do rc = ::waitpid(pid_, &status, WNOHANG);
    while (rc < 0 && errno == EINTR);
    if (rc == pid_) exit_code_ = decode_status(status);
    return exit_code_;
}

DaemonCommand build_daemon_cmd(std::optional<int> port, const std::string& log_level,
                               const std::optional<std::string>& socket_path) {
    DaemonCommand command{daemon_program(), {"daemon"}};
    if (port) {
        command.argv.push_back("--port");
        command.argv.push_back(std::to_string(*port));
    }
    command.argv.push_back("--log-level");
    command.argv.push_back(log_level);
    if (socket_path && !socket_path->empty()) {
        command.argv.push_back("--socket-path");
        command.argv.push_back(*socket_path);
    }
    return command;
}

LaunchResult start_daemon_process(std::optional<int> port, const std::string& log_level, bool foreground,
                                  const std::optional<std::string>& socket_path) {
    const DaemonCommand command = build_daemon_cmd(port, log_level, socket_path);
    if (foreground) {
        run_foreground(command);
        return {};
    }

    std::filesystem::path capture_path;
    const UniqueFd capture_fd = create_capture_file(capture_path);
    SpawnSetup setup;
    // A session of its own: no controlling terminal, out of quorvadm's
    // process group, so a hang-up or Ctrl-C there does not reach it.
    setup.clean_signals(POSIX_SPAWN_SETSID);
    ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(setup.actions(), capture_fd.get(), 2);
    ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
    return {DaemonChild(setup.spawn(command)), capture_path};
}

}  // namespace quorvane::quorvadm
