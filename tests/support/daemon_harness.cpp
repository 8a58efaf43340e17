/*
 * Runs a daemon program as a forked child and talks to it over a Unix socket or loopback TCP.
 * start_ready spawns the child with its standard error in a file, then pings the socket until it
 * answers pong, so a caller gets a daemon that already serves. The child's state is its pid and
 * its exit status, and once wait_exit has stored the status, neither signals nor waits touch that
 * pid again. A client sends one request and gathers replies until is_final recognises the last one
 * or the connection ends.
 */
#include "daemon_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

#include "quorvane/protocol/protocol.hpp"
#include "free_port.hpp"
#include "process_table.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

namespace quorvane::daemon::testing {

namespace {

using namespace std::chrono_literals;

// Appends the text of errno, so it belongs straight after the system call that failed.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

int free_port() { return quorvane::testing::free_tcp_port(); }

// A child not yet reaped gets SIGKILL and up to 10 seconds to be collected, so a test that throws
// leaves no daemon running. The error_code overload of remove keeps a failed removal from throwing
// out of the destructor.
DaemonProcess::~DaemonProcess() {
    if (pid_ > 0 && !status_) {
        signal(SIGKILL);
        wait_exit(10s);
    }
    std::error_code ec;
    if (!stderr_path_.empty()) fs::remove(stderr_path_, ec);
}

std::unique_ptr<DaemonProcess> DaemonProcess::start_ready(const fs::path& socket) {
    return start_ready(socket, QUORVANE_DAEMON_PATH);
}

// When the daemon does not come up, the exception copies its standard error first; unwinding then
// destroys the DaemonProcess, which kills the child and removes that file.
std::unique_ptr<DaemonProcess> DaemonProcess::start_ready(const fs::path& socket, const std::string& binary) {
    auto daemon = std::make_unique<DaemonProcess>();
    daemon->binary_ = binary;
    daemon->spawn({"--port", std::to_string(free_port())});
    if (!daemon->wait_ready(socket)) throw std::runtime_error("the daemon did not start: " + daemon->stderr_text());
    return daemon;
}

// The standard error is read before SIGTERM, so the text shown ends where the shutdown begins. If
// 20 seconds are not enough, status_ stays empty and the destructor follows with SIGKILL.
void DaemonProcess::stop_and_report() {
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0)
        std::fprintf(stderr, "daemon stderr:\n%s\n", stderr_text().c_str());
    signal(SIGTERM);
    wait_exit(20s);
}

// No match makes glob return non-zero and the result is empty. The zeroed glob_t lets globfree run
// on either path.
std::vector<std::string> paths_matching(const std::string& pattern) {
    std::vector<std::string> found;
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (std::size_t i = 0; i < g.gl_pathc; ++i) found.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
    return found;
}

// The counter gives each spawn in this test binary its own standard error file. The argument array
// is built before fork because the child may not allocate memory between fork and exec.
void DaemonProcess::spawn(const std::vector<std::string>& args) {
    static int counter = 0;
    stderr_path_ = quorvane::testing::test_home() / ("daemon-stderr-" + std::to_string(++counter) + ".txt");
    std::vector<std::string> argv{binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const int err_fd = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (err_fd < 0 || null_fd < 0) fail("open daemon stderr");
    // Forgets the status of an earlier child; otherwise wait_exit would return it for the new one.
    status_.reset();
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        // Async-signal-safe calls only until exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(err_fd, 2);
        // The signal mask survives fork and exec, so a SIGTERM blocked in the test's thread would
        // stay blocked in the daemon and stop_and_report could not end it.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(err_fd);
    ::close(null_fd);
}

// Checks for an exit before each ping, so a daemon that dies at start, or an exec that failed with
// 127, ends the wait at once. A refused connection or missing socket throws, which just means
// another try 20 ms later.
bool DaemonProcess::wait_ready(const fs::path& socket, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (wait_exit(0ms)) return false;
        try {
            Client c = Client::unix_socket(socket);
            auto replies = c.exchange(Json{{"type", "ping"}});
            if (!replies.empty() && replies[0]["type"] == "pong") return true;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The status is kept because a child can be reaped only once; later calls return the stored value.
// A limit of 0 still polls once, which wait_ready relies on. None means still running or never
// spawned.
std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// After reaping, the kernel may give the same pid to another process, so a stored status turns
// this into a no-op.
void DaemonProcess::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string DaemonProcess::stderr_text() const { return quorvane::testing::read_text(stderr_path_); }

Client Client::unix_socket(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short, which keeps the path terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fail("connect " + path.string());
    }
    return Client(fd);
}

Client Client::tcp(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fail("connect to port " + std::to_string(port));
    }
    return Client(fd);
}

// Leaves -1 in the source so that only one of the two destructors closes the descriptor.
Client::Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

void Client::send(const Json& request) { protocol::send_message(fd_, request); }

std::optional<Json> Client::recv() { return protocol::recv_message(fd_); }

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test binary. A partial send counts as a failure too.
void Client::send_raw(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) fail("send");
}

// The result is never empty: its last element is a final reply or the "<closed>" marker. Two
// "output" replies and a "done" give three elements. An exception from recv leaves the reply empty
// and is treated like a closed connection.
std::vector<Json> Client::exchange(const Json& request) {
    send(request);
    std::vector<Json> replies;
    for (;;) {
        std::optional<Json> reply;
        try {
            reply = recv();
        } catch (const std::exception&) {
        }
        if (!reply) {
            replies.push_back(Json{{"type", "<closed>"}});
            return replies;
        }
        replies.push_back(*reply);
        if (is_final(*reply)) return replies;
    }
}

// A reply type missing from this set, such as "output", keeps exchange reading, so a new closing
// type has to be added here.
bool is_final(const Json& reply) {
    static const std::set<std::string> kinds{"pong",  "status", "connected", "disconnected", "invalidate_session_ok",
                                             "error", "done",   "result",    "transfer_complete", "sync_complete"};
    return reply.is_object() && reply.contains("type") && kinds.count(reply.value("type", "")) > 0;
}

// Arguments are separated by null bytes; turning those into spaces lets a marker span several, so
// "--port 4000" finds a process started with "--port" and "4000". It is a substring match: "--port
// 400" finds that process as well.
std::vector<pid_t> processes_with(const std::string& marker) {
    std::vector<pid_t> found;
    for (auto& process : quorvane::testing::process_lines()) {
        for (char& c : process.cmdline)
            if (c == '\0') c = ' ';
        if (process.cmdline.find(marker) != std::string::npos) found.push_back(process.pid);
    }
    return found;
}

}  // namespace quorvane::daemon::testing
