#pragma once

// The real quorvane-daemon binary as a child process, and a client that
// speaks the real frame to it over the Unix socket or loopback TCP.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "quorvane/base/json.hpp"

namespace quorvane::daemon::testing {

namespace fs = std::filesystem;

// A loopback TCP port that was free a moment ago.
int free_port();

// The paths that match a glob pattern, such as the temporary files a program
// may leave behind.
std::vector<std::string> paths_matching(const std::string& pattern);

class DaemonProcess {
public:
    DaemonProcess() = default;
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Starts the binary with args; standard error goes to a file of its own.
    void spawn(const std::vector<std::string>& args);
    // Waits until a ping over socket answers; false when the process ended
    // first or nothing answered within the limit.
    bool wait_ready(const fs::path& socket, std::chrono::milliseconds limit = quorvane::testing::EVENT_LIMIT);
    // The exit status once the process has ended within limit (-1 for a
    // signal), or none.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    void signal(int sig);
    std::string stderr_text() const;

    // A daemon on a free TCP port that answers on socket: throws with what it
    // wrote to standard error when it does not come up.
    static std::unique_ptr<DaemonProcess> start_ready(const fs::path& socket);
    // The same with another build of the program (its environment is the test's).
    static std::unique_ptr<DaemonProcess> start_ready(const fs::path& socket, const std::string& binary);
    // Asks it to end and waits; what it wrote to standard error is shown
    // first when a test of this binary has failed.
    void stop_and_report();
    pid_t pid() const { return pid_; }

private:
    std::string binary_ = QUORVANE_DAEMON_PATH;
    pid_t pid_ = -1;
    fs::path stderr_path_;
    std::optional<int> status_;
};

class Client {
public:
    static Client unix_socket(const fs::path& path);
    static Client tcp(int port);
    Client(Client&& other) noexcept;
    ~Client();

    void send(const Json& request);
    // The next reply; none once the daemon closed the connection.
    std::optional<Json> recv();
    // Sends request and reads replies up to the final one; a connection that
    // closes first adds {"type": "<closed>"}.
    std::vector<Json> exchange(const Json& request);
    // Raw bytes, for broken frames.
    void send_raw(const std::string& bytes);
    int fd() const { return fd_; }

private:
    explicit Client(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Whether a reply of this kind ends an exchange (for any request).
bool is_final(const Json& reply);

using quorvane::testing::eventually;

// Process ids whose command line contains marker.
std::vector<pid_t> processes_with(const std::string& marker);

}  // namespace quorvane::daemon::testing
