#pragma once

// Starting the daemon program: detached with its standard error captured in a
// temporary file, or attached to quorvadm's terminal in the foreground.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::quorvadm {

// The program file and its whole argument vector, argv[0] included.
struct DaemonCommand {
    std::filesystem::path program;
    std::vector<std::string> argv;
};

// "daemon", "--port" and port when one is named (without one the daemon takes
// its default port, and on this platform does without TCP when that is busy),
// "--log-level", level, then "--socket-path" and the path when a non-empty
// one is given; the program is daemon_program().
DaemonCommand build_daemon_cmd(std::optional<int> port, const std::string& log_level,
                               const std::optional<std::string>& socket_path = std::nullopt);

// A detached child, asked without waiting whether it has ended.
class DaemonChild {
public:
    DaemonChild() = default;
    explicit DaemonChild(pid_t pid) : pid_(pid) {}
    pid_t pid() const { return pid_; }
    // The exit status once it has ended (minus the signal that ended it), or
    // none while it runs. Reaps the child; asks again only while it runs.
    std::optional<int> exit_code();
    bool running() { return !exit_code().has_value(); }

private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

struct LaunchResult {
    std::optional<DaemonChild> child;                 // none in the foreground
    std::optional<std::filesystem::path> capture_path;  // none in the foreground
};

// Detached: a new session, standard input and output on /dev/null, standard
// error on a new owner-only file "quorvane-daemon-stderr-*.log" in the
// temporary folder, no other descriptor inherited. Foreground: waits for the
// daemon to end and returns two nones. A program that cannot be started
// throws SystemFailure (the capture file stays behind).
LaunchResult start_daemon_process(std::optional<int> port, const std::string& log_level, bool foreground,
                                  const std::optional<std::string>& socket_path = std::nullopt);

}  // namespace quorvane::quorvadm
