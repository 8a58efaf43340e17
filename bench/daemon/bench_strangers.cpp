// The daemon under clients that do not know the secret, as any local user can
// open them over loopback TCP: 2,000 that ping once and stay idle, then 8 that
// each send 32 MiB of a frame announced as 64 MiB. Reports the daemon's
// resident size, descriptors and threads, and the owner's ping latency over
// the socket and over TCP, each measured with the crowd in place. Last, run
// as root, another user (nobody) holds 600 connections, each with the first
// bytes of a frame, and replaces every one the daemon closes, while the
// owner makes its calls over TCP as quorvrun does (the peer check, a ping,
// then a request with the secret, on a fresh connection): how many of those
// fail, and how long they take.
//
//   ./bench_strangers [path-of-quorvane-daemon]     (another build's, to compare)

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "free_port.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/protocol/protocol.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr int IDLE_STRANGERS = 2000;
constexpr int BIG_FRAMES = 8;
constexpr std::size_t BIG_FRAME_SENT = 32u << 20;
constexpr int PINGS = 200;
constexpr std::size_t FLOOD_HELD = 600;  // the flood's connections open at once

int connect_unix(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connect_tcp(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends request and reads one reply within 5 s: whether it is of type want.
bool answered(int fd, const Json& request, const char* want) {
    quorvane::protocol::send_message(fd, request);
    const auto reply = quorvane::protocol::recv_message(fd, Clock::now() + std::chrono::seconds(5));
    return reply && reply->value("type", "") == want;
}

// How long steps took on a fresh connection in ms, or -1 when they failed.
// fd is closed.
double timed_ms(int fd, const std::function<bool(int)>& steps) {
    if (fd < 0) return -1;
    const auto t = Clock::now();
    double ms = -1;
    try {
        if (steps(fd)) ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    } catch (const std::exception&) {
    }
    ::close(fd);
    return ms;
}

// One ping; its round trip in ms, or -1 without a pong.
double ping_ms(int fd) {
    return timed_ms(fd, [](int s) { return answered(s, Json{{"type", "ping"}}, "pong"); });
}

// One call as quorvrun makes it: the check that the listener is the owner's
// own (which reads the socket tables, long under a flood), a ping, then a
// request with the secret. Its time in ms, or -1 when a reply did not come.
double call_ms(int fd, const std::string& secret) {
    return timed_ms(fd, [&](int s) {
        return quorvane::bus::peer_is_own(s) && answered(s, Json{{"type", "ping"}}, "pong") &&
               answered(s, Json{{"type", "status"}, {"auth", secret}, {"client_id", "bench"}}, "status");
    });
}

// In a child under the "nobody" user: FLOOD_HELD connections, each with two
// bytes of a frame; each one the daemon closes is replaced at once, so new
// ones keep coming as fast as the daemon takes them, until the caller
// closes the writing end of the pipe stop. Its pid, or -1.
pid_t flood_as_nobody(int port, const int (&stop)[2]) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close(stop[1]);
    const int stop_fd = stop[0];
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    std::vector<pollfd> held;
    for (;;) {
        while (held.size() < FLOOD_HELD) {
            const int fd = connect_tcp(port);
            if (fd < 0 || ::send(fd, "\0\0", 2, MSG_NOSIGNAL) != 2) ::_exit(2);
            held.push_back({fd, POLLRDHUP, 0});
        }
        held.push_back({stop_fd, POLLIN, 0});
        ::poll(held.data(), held.size(), 1000);
        if (held.back().revents) ::_exit(0);
        held.pop_back();
        std::erase_if(held, [](const pollfd& p) {
            if (!(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
            ::close(p.fd);
            return true;
        });
    }
}

std::string read_secret() {
    std::ifstream in(quorvane::config::CONFIG_DIR() / "ipc_secret");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

long resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

long entries(const fs::path& dir) {
    std::error_code ec;
    long n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

// missing names what a try without an answer lacked ("a pong", "its reply").
void report_pings(const char* label, std::vector<double> times, const char* missing = "a pong") {
    const auto failed = std::count(times.begin(), times.end(), -1.0);
    times.erase(std::remove(times.begin(), times.end(), -1.0), times.end());
    std::sort(times.begin(), times.end());
    if (times.empty()) {
        std::printf("  %-28s none answered in %d tries\n", label, PINGS);
        return;
    }
    std::printf("  %-28s median %.3f ms, p99 %.3f ms, %ld of %d without %s\n", label, times[times.size() / 2],
                times[std::min(times.size() - 1, times.size() * 99 / 100)], static_cast<long>(failed), PINGS,
                missing);
}

void report(const char* when, pid_t daemon, const fs::path& socket, int port) {
    const fs::path proc = "/proc/" + std::to_string(daemon);
    std::printf("%s\n  resident %ld KiB, %ld descriptors, %ld threads\n", when, resident_kib(daemon),
                entries(proc / "fd"), entries(proc / "task"));
    std::vector<double> local, tcp;
    for (int i = 0; i < PINGS; ++i) {
        local.push_back(ping_ms(connect_unix(socket)));
        tcp.push_back(ping_ms(connect_tcp(port)));
    }
    report_pings("owner's ping, socket:", local);
    report_pings("owner's ping, TCP:", tcp);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 1 ? argv[1] : QUORVANE_DAEMON_PATH;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::signal(SIGPIPE, SIG_IGN);

    char home_template[] = "/tmp/quorvane-bench-strangers-XXXXXX";
    if (!::mkdtemp(home_template)) return 1;
    ::setenv("HOME", home_template, 1);
    const int port = quorvane::testing::free_tcp_port();
    const fs::path socket = quorvane::config::CONFIG_DIR() / "daemon.sock";
    std::string port_text = std::to_string(port);
    std::vector<char*> args{const_cast<char*>(program.c_str()), const_cast<char*>("--port"), port_text.data(),
                            const_cast<char*>("--log-level"), const_cast<char*>("WARNING"), nullptr};
    pid_t daemon = -1;
    if (::posix_spawn(&daemon, args[0], nullptr, nullptr, args.data(), environ) != 0) return 1;
    bool up = false;
    for (int i = 0; i < 500 && !(up = ping_ms(connect_unix(socket)) >= 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!up) {
        std::fprintf(stderr, "the daemon did not start\n");
        return 1;
    }
    std::printf("daemon: %s\n", program.c_str());
    report("idle, no other client:", daemon, socket, port);

    std::vector<int> crowd;
    for (int i = 0; i < IDLE_STRANGERS; ++i) {
        const int fd = connect_tcp(port);
        if (fd < 0) break;
        quorvane::protocol::send_message(fd, Json{{"type", "ping"}});
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) > 0) {
            char buffer[64];
            [[maybe_unused]] ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        }
        crowd.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let cut-off threads end
    std::printf("\n%zu idle TCP connections that pinged once:\n", crowd.size());
    report("", daemon, socket, port);

    // Frames announced as 64 MiB with no secret, half sent and held.
    std::vector<std::thread> senders;
    std::atomic<int> finished{0};
    std::atomic<bool> release{false};
    std::atomic<std::size_t> total_sent{0};
    for (int i = 0; i < BIG_FRAMES; ++i)
        senders.emplace_back([&, port] {
            const int fd = connect_tcp(port);
            if (fd < 0) {
                ++finished;
                return;
            }
            const std::uint32_t n = 64u << 20;
            std::string chunk{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                              static_cast<char>(n)};
            chunk += R"({"type":"exec","command":")";
            chunk.resize(1u << 20, 'x');
            std::size_t sent = 0;
            while (sent < BIG_FRAME_SENT) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 2000) <= 0) break;  // the daemon stopped reading
                const ssize_t w = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w <= 0) break;
                sent += static_cast<std::size_t>(w);
                chunk.assign(1u << 20, 'x');
            }
            total_sent += sent;
            ++finished;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::close(fd);
        });
    while (finished < BIG_FRAMES) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("\n%d more sending 32 MiB each of a 64 MiB frame without the secret (%zu MiB taken in all):\n",
                BIG_FRAMES, total_sent.load() >> 20);
    report("", daemon, socket, port);
    release = true;
    for (auto& t : senders) t.join();
    for (int fd : crowd) ::close(fd);

    std::printf("\nanother user holding %zu connections with two bytes of a frame, each closed one replaced:\n",
                FLOOD_HELD);
    int stop[2];
    const pid_t flood = ::geteuid() == 0 && ::pipe(stop) == 0 ? flood_as_nobody(port, stop) : -1;
    if (flood > 0) {
        const std::string secret = read_secret();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the flood under way
        std::vector<double> calls;
        for (int i = 0; i < PINGS; ++i) calls.push_back(call_ms(connect_tcp(port), secret));
        report_pings("owner's calls, TCP:", calls, "its reply");
        ::close(stop[1]);
        ::waitpid(flood, nullptr, 0);
        ::close(stop[0]);
    } else {
        std::printf("  skipped: needs root to act as another user\n");
    }

    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    std::error_code ec;
    fs::remove_all(home_template, ec);
    return 0;
}
