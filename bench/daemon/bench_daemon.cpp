// The daemon's cost on a live session, measured beside a bare libssh exec in
// the same run and interleaved round by round; then an idle daemon holding
// many sessions: its resident memory and the CPU it uses between keepalive
// probes. Run as root (the fixture creates a login user):  ./bench_daemon
//
// Targets: a client's connect to the daemon plus exec of `true` adds under
// 1 ms to the bare exec at the median; 100 idle sessions stay under 64 MiB
// resident and use no CPU between probes; after a load of 50 clients with
// large outputs the idle daemon is back under 64 MiB.

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/config/config.hpp"
#include "quorvane/inventory/servers.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "free_port.hpp"
#include "sshd_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvane::testing::SshdFixture;
using Json = nlohmann::ordered_json;

constexpr int ROUNDS = 400;
constexpr int IDLE_SESSIONS = 100;
constexpr int PROBE_INTERVAL_MS = 15000;  // the sessions' keepalive interval
constexpr int PROBE_SLACK_MS = 500;      // kept away from either burst of probes
constexpr int CPU_ROUNDS = 600;
constexpr int LOAD_CLIENTS = 50;
constexpr int LOAD_COMMANDS_EACH = 4;
constexpr int LOAD_SERVERS = 10;
constexpr int SETTLE_SECONDS = 10;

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

// Sends one request on a fresh connection and reads to the final reply.
Json request(const fs::path& socket, const Json& message) {
    int fd = connect_unix(socket);
    if (fd < 0) return Json{{"type", "<unreachable>"}};
    quorvane::protocol::send_message(fd, message);
    Json last;
    while (auto reply = quorvane::protocol::recv_message(fd)) {
        last = *reply;
        const std::string kind = last.value("type", "");
        if (kind != "output" && kind != "warning" && kind != "reconnected") break;
    }
    ::close(fd);
    return last;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

long cpu_ticks(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

ssh_session bare_session(SshdFixture& sshd) {
    ssh_session s = ssh_new();
    const int port = sshd.port();
    const int on = 1;
    const bool no_config = false;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no_config);
    ssh_options_set(s, SSH_OPTIONS_HOST, sshd.host().c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, sshd.user().c_str());
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &on);
    if (ssh_connect(s) != SSH_OK || ssh_userauth_password(s, nullptr, sshd.password().c_str()) != SSH_AUTH_SUCCESS) {
        std::fprintf(stderr, "bare libssh login failed: %s\n", ssh_get_error(s));
        std::exit(1);
    }
    return s;
}

// The same round as the daemon's session makes: channel, pseudo-terminal,
// exec, read to the end, exit status, close.
void bare_exec_true(ssh_session s) {
    char buffer[4096];
    ssh_channel c = ssh_channel_new(s);
    ssh_channel_open_session(c);
    ssh_channel_request_pty_size(c, "dumb", 220, 50);
    ssh_channel_request_exec(c, "true");
    while (ssh_channel_read(c, buffer, sizeof buffer, 0) > 0) {
    }
    ssh_channel_get_exit_status(c);
    ssh_channel_close(c);
    ssh_channel_free(c);
}

}  // namespace

int main() {
    const std::string why = SshdFixture::unavailable_reason();
    if (!why.empty()) {
        std::fprintf(stderr, "skipped: %s\n", why.c_str());
        return 0;
    }
    char home_template[] = "/tmp/quorvane-bench-daemon-XXXXXX";
    if (!::mkdtemp(home_template)) return 1;
    ::setenv("HOME", home_template, 1);
    SshdFixture& sshd = SshdFixture::shared();

    const int port = quorvane::testing::free_tcp_port();
    const fs::path socket = quorvane::config::CONFIG_DIR() / "daemon.sock";
    std::string port_text = std::to_string(port);
    // QUORVANE_BENCH_DAEMON: another build of the daemon, for a before/after.
    const char* daemon_path = std::getenv("QUORVANE_BENCH_DAEMON") ? std::getenv("QUORVANE_BENCH_DAEMON")
                                                                   : QUORVANE_DAEMON_PATH;
    std::vector<char*> argv{const_cast<char*>(daemon_path), const_cast<char*>("--port"), port_text.data(),
                            const_cast<char*>("--log-level"), const_cast<char*>("WARNING"), nullptr};
    pid_t daemon = -1;
    if (::posix_spawn(&daemon, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 1;
    for (int i = 0; i < 500 && request(socket, {{"type", "ping"}}).value("type", "") != "pong"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string secret = read_text(quorvane::config::CONFIG_DIR() / "ipc_secret");

    quorvane::inventory::add_server({.name = "bench", .host = sshd.host(), .port = sshd.port(), .username = sshd.user(),
                                     .password = sshd.password()});
    const Json exec{{"type", "exec"}, {"auth", secret}, {"server", "bench"}, {"client_id", "bench"},
                    {"command", "true"}, {"realtime", false}, {"timeout", 60}};
    if (request(socket, exec).value("type", "") != "result") {
        std::fprintf(stderr, "the daemon did not run the command\n");
        return 1;
    }

    // Interleaved, so both see the same machine load.
    // Also, for the breakdown: a connect plus ping (the channel alone) and
    // the session engine's execute without the daemon.
    ssh_session bare = bare_session(sshd);
    auto engine = quorvane::remote_link::RemoteLink::create();
    engine->connect(sshd.host(), sshd.port(), sshd.user(), {.password = sshd.password()});
    std::vector<double> through_daemon, bare_times, ping_times, engine_times, kept_times;
    const int kept = connect_unix(socket);  // one connection kept for a round of its own
    auto ms_since = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
    for (int i = 0; i < ROUNDS; ++i) {
        auto t = Clock::now();
        request(socket, exec);
        through_daemon.push_back(ms_since(t));
        t = Clock::now();
        bare_exec_true(bare);
        bare_times.push_back(ms_since(t));
        t = Clock::now();
        request(socket, {{"type", "ping"}});
        ping_times.push_back(ms_since(t));
        t = Clock::now();
        for (auto& event : engine->execute("true", {.mode = quorvane::remote_link::ExecMode::collected})) (void)event;
        engine_times.push_back(ms_since(t));
        t = Clock::now();
        quorvane::protocol::send_message(kept, exec);
        while (auto reply = quorvane::protocol::recv_message(kept))
            if (reply->value("type", "") == "result" || reply->value("type", "") == "error") break;
        kept_times.push_back(ms_since(t));
    }
    ::close(kept);
    engine->disconnect();
    ssh_disconnect(bare);
    ssh_free(bare);
    const double ours = median(through_daemon), theirs = median(bare_times);
    std::printf("exec true, median of %d interleaved rounds: connect to daemon + exec %.3f ms, bare libssh exec "
                "%.3f ms, added %.3f ms (target < 1 ms)\n",
                ROUNDS, ours, theirs, ours - theirs);
    std::printf("  breakdown: connect to daemon + ping %.3f ms; exec on a kept connection %.3f ms; session engine "
                "execute without the daemon %.3f ms\n",
                median(ping_times), median(kept_times), median(engine_times));

    // The daemon's CPU per command as the profile store grows: a command on a
    // live session should cost the same at 1,000 profiles as at 10.
    auto cpu_per_exec_us = [&] {
        for (int i = 0; i < 20; ++i) request(socket, exec);  // settle
        // Whole-process ticks: they keep the time of client threads that
        // have ended, which per-thread counters lose.
        const long before = cpu_ticks(daemon);
        for (int i = 0; i < CPU_ROUNDS; ++i) request(socket, exec);
        return static_cast<double>(cpu_ticks(daemon) - before) * 1e6 / ::sysconf(_SC_CLK_TCK) / CPU_ROUNDS;
    };
    auto grow_store_to = [](int profiles) {
        auto entries = quorvane::inventory::load_profile_entries();
        const Json model = *entries.find("bench");
        for (int i = 0; entries.size() < static_cast<std::size_t>(profiles); ++i)
            entries.set("filler" + std::to_string(i), model);
        quorvane::inventory::save_profile_entries(entries);
    };
    grow_store_to(10);
    const double at_10 = cpu_per_exec_us();
    grow_store_to(1000);
    const double at_1000 = cpu_per_exec_us();
    std::printf("daemon CPU per exec on a live session, mean of %d: %.0f us at 10 profiles, %.0f us at 1,000 "
                "(%+.1f%%; target within 10%%)\n",
                CPU_ROUNDS, at_10, at_1000, (at_1000 / at_10 - 1.0) * 100.0);

    // Idle sessions: one profile each, connected through the daemon. Each
    // session probes its link every 15 s from its own connect on, so the
    // probes come in bursts as long as the connects took; the quiet stretch
    // is between the end of the first burst and the start of the second.
    for (int i = 0; i < IDLE_SESSIONS; ++i)
        quorvane::inventory::add_server({.name = "idle" + std::to_string(i), .host = sshd.host(), .port = sshd.port(),
                                         .username = sshd.user(), .password = sshd.password()});
    const auto first_connect = Clock::now();
    for (int i = 0; i < IDLE_SESSIONS; ++i) {
        Json connect{{"type", "connect"}, {"auth", secret}, {"server", "idle" + std::to_string(i)}, {"client_id", "bench"}};
        const Json reply = request(socket, connect);
        if (reply.value("type", "") != "connected") {
            std::fprintf(stderr, "session %d: %s\n", i, reply.dump().c_str());
            break;
        }
    }
    const auto last_connect = Clock::now();
    const Json status = request(socket, {{"type", "status"}, {"auth", secret}});
    const double connects_s = std::chrono::duration<double>(last_connect - first_connect).count();
    const auto quiet_from = last_connect + std::chrono::milliseconds(PROBE_INTERVAL_MS + PROBE_SLACK_MS);
    const auto quiet_until = first_connect + std::chrono::milliseconds(2 * PROBE_INTERVAL_MS - PROBE_SLACK_MS);
    if (quiet_until > quiet_from) {
        std::this_thread::sleep_until(quiet_from);
        const auto measured_from = Clock::now();
        const long ticks_before = cpu_ticks(daemon);
        std::this_thread::sleep_until(quiet_until);
        const long ticks_after = cpu_ticks(daemon);
        // The window the samples really spanned, not the one planned.
        const double quiet_s = std::chrono::duration<double>(Clock::now() - measured_from).count();
        std::printf("idle daemon with %zu sessions: %.1f MiB resident (target < 64 MiB); CPU between keepalive "
                    "probes (%.1f s measured, connects took %.1f s): %ld ms\n",
                    status["sessions"].size(), static_cast<double>(resident_kib(daemon)) / 1024.0, quiet_s,
                    connects_s, (ticks_after - ticks_before) * 1000 / ::sysconf(_SC_CLK_TCK));
    } else {
        std::printf("idle daemon with %zu sessions: %.1f MiB resident (target < 64 MiB); CPU between keepalive "
                    "probes not measured: the connects took %.1f s, so the probe bursts left no quiet window\n",
                    status["sessions"].size(), static_cast<double>(resident_kib(daemon)) / 1024.0, connects_s);
    }

    // Memory after a load: many clients with large outputs at once, then
    // nothing. What the daemon holds afterwards is what an idle daemon keeps.
    const long before_load_kib = resident_kib(daemon);
    std::atomic<long> peak_kib{before_load_kib};
    std::atomic<int> failed{0};
    const auto load_start = Clock::now();
    std::vector<std::thread> clients;
    for (int t = 0; t < LOAD_CLIENTS; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < LOAD_COMMANDS_EACH; ++i) {
                Json big{{"type", "exec"}, {"auth", secret}, {"server", "idle" + std::to_string(t % LOAD_SERVERS)},
                         {"client_id", "bench"}, {"command", "head -c 1000000 /dev/zero | base64"},
                         {"realtime", (t + i) % 2 == 0}, {"timeout", 120}};
                const std::string kind = request(socket, big).value("type", "");
                if (kind != "result" && kind != "done") ++failed;
                const long seen = resident_kib(daemon);
                for (long was = peak_kib.load(); seen > was && !peak_kib.compare_exchange_weak(was, seen);) {
                }
            }
        });
    for (auto& c : clients) c.join();
    const double load_s = std::chrono::duration<double>(Clock::now() - load_start).count();
    const long right_after_kib = resident_kib(daemon);
    // QUORVANE_BENCH_SETTLE_SECONDS=300 gives the five-minute figure.
    const char* settle_text = std::getenv("QUORVANE_BENCH_SETTLE_SECONDS");
    const int settle_s = settle_text ? std::max(1, std::atoi(settle_text)) : SETTLE_SECONDS;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long after_1s_kib = resident_kib(daemon);
    std::this_thread::sleep_for(std::chrono::seconds(settle_s - 1));
    const long settled_kib = resident_kib(daemon);
    std::printf("load of %d clients x %d commands of 1.3 MB output on %d sessions (%.1f s, %d failed): resident "
                "%.1f MiB before, %.1f MiB peak, %.1f MiB at the end, %.1f MiB 1 s later, %.1f MiB %d s later "
                "(target <= 64 MiB)\n",
                LOAD_CLIENTS, LOAD_COMMANDS_EACH, LOAD_SERVERS, load_s, failed.load(), before_load_kib / 1024.0,
                peak_kib.load() / 1024.0, right_after_kib / 1024.0, after_1s_kib / 1024.0, settled_kib / 1024.0,
                settle_s);

    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    std::error_code ec;
    fs::remove_all(home_template, ec);
    return 0;
}
