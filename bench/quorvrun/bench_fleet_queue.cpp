// A fleet `true` over many profiles spread over several sshd instances: the
// first run connects every session (the daemon queues handshakes beyond its
// bound, so none may time out), later runs go over live sessions and are set
// beside as many ControlMaster clients started in parallel.
// Run as root: ./bench_fleet_queue [profiles=1000] [sshd instances=4] [runs=5]

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/base/process.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/servers.hpp"
#include "bench_home.hpp"
#include "free_port.hpp"
#include "sshd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvane::testing::SshdFixture;

// ControlMasters started at once while setting up the other side.
constexpr std::size_t MASTER_BATCH = 32;

using quorvane::bench::spawn;
using quorvane::bench::wait_for;

// Whether something on 127.0.0.1:port greets with an SSH banner.
bool answers_ssh(int port) {
    // Close-on-exec keeps this probe socket out of the processes spawned later.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        char banner[4] = {};
        // MSG_WAITALL joins a greeting that arrives in pieces. If the peer closes early the count
        // is below 4 and the port counts as not answering.
        ok = ::recv(fd, banner, sizeof banner, MSG_WAITALL) == 4 && std::string(banner, 4) == "SSH-";
    }
    ::close(fd);
    return ok;
}

// Another sshd like the fixture's, on its own port.
pid_t start_sshd_copy(const SshdFixture& sshd, int index, int& port) {
    // Port lines are dropped because sshd listens on every Port it is given, and the fixture's own
    // port is already taken. The other lines stay, so a copy behaves like the fixture; main relies
    // on this when it stores one host key fingerprint and one login for all instances.
    std::ifstream in(sshd.dir() / "sshd_config");
    std::ostringstream text;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Port ", 0) == 0) continue;
        text << line << "\n";
    }
    // A port found free can be taken by another process before sshd binds it, so each attempt
    // picks a new one. On success the caller gets that port through the reference and owns the
    // returned process, which it must stop and reap.
    for (int attempt = 0; attempt < 10; ++attempt) {
        port = quorvane::testing::free_tcp_port();
        const fs::path config = sshd.dir() / ("sshd_config_bench" + std::to_string(index));
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before sshd reads it. A retry overwrites the same file, as the name depends only on the
        // index.
        std::ofstream(config) << "Port " << port << "\n" << text.str();
        // With -D sshd stays in the foreground, so this pid is the server itself and can be
        // signalled and waited for.
        const pid_t pid = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", config.string()});
        // Polls for up to about 10 seconds (500 times 20 ms) before giving the attempt up.
        for (int i = 0; i < 500; ++i) {
            if (answers_ssh(port)) return pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, SIGTERM);
        wait_for(pid);
    }
    throw std::runtime_error("an extra sshd did not start");
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Sorts its own copy, so the caller's order is kept. An even count averages the two middle values:
// 1, 2, 3, 10 gives 2.5. The input must not be empty, which main ensures by making at least one
// run.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Counts matches that do not overlap, since the search resumes after each one. The searched text
// must not be empty, or the position would never advance.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so such an argument ends up as 1, as do zero and
    // negative values.
    const int size = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int instances = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    if (const std::string why = SshdFixture::unavailable_reason(); !why.empty()) {
        std::fprintf(stderr, "skipped: %s\n", why.c_str());
        return 0;
    }
    // Has to precede the add_server calls and the daemon's start, so that both use the throwaway
    // home.
    const std::string home = quorvane::bench::use_throwaway_home();
    if (home.empty()) return 1;

    SshdFixture& sshd = SshdFixture::shared();
    const std::string fingerprint = sshd.host_key_fingerprint(quorvane::testing::HostKeyKind::ed25519);
    // The fixture's own sshd is instance 0, so the loop starts at 1 and only the extra ones are
    // stopped by hand at the end.
    std::vector<int> ports{sshd.port()};
    std::vector<pid_t> extra_sshd;
    for (int i = 1; i < instances; ++i) {
        int port = 0;
        extra_sshd.push_back(start_sshd_copy(sshd, i, port));
        ports.push_back(port);
    }

    std::string fleet_list;
    for (int i = 0; i < size; ++i) {
        const std::string name = "f" + std::to_string(i);
        // Profiles go round the instances in turn: with four of them, f0, f4 and f8 share the
        // fixture's port. The ssh helper below uses the same i % instances, so both sides put the
        // same load on each sshd.
        quorvane::inventory::add_server({.name = name, .host = sshd.host(),
                                         .port = ports[static_cast<std::size_t>(i % instances)],
                                         .username = sshd.user(), .password = sshd.password(),
                                         .hostkey_fingerprint = fingerprint});
        fleet_list += (i ? "," : "") + name;
    }
    const int bound = quorvane::config::load_config().max_concurrent_connects;

    const pid_t daemon = spawn({QUORVANE_DAEMON_PATH, "--port", std::to_string(quorvane::testing::free_tcp_port())});
    // Waiting here keeps the daemon's own start out of the cold time.
    quorvane::bench::wait_until_daemon_answers();

    const std::string report = home + "/fleet.out";
    const std::vector<std::string> fleet{QUORVRUN_PATH, "--client-id", "bench", "--servers", fleet_list, "--", "true"};
    // Runs the fleet once with its output sent to a file and returns the wall time, taken before
    // the file is read. Success is judged by counting the exit code lines: reported counts all of
    // them, zero only those that are exactly 0.
    auto run_fleet = [&](std::size_t& reported, std::size_t& zero) {
        const auto start = Clock::now();
        wait_for(spawn(fleet, {.out = report.c_str()}));
        const double took = ms_since(start);
        std::ifstream in(report);
        std::stringstream text;
        text << in.rdbuf();
        reported = count_of(text.str(), "] exit_code=");
        zero = count_of(text.str(), "] exit_code=0\n");
        return took;
    };

    std::size_t reported = 0, zero = 0;
    // This must be the first run against the fresh daemon, as it opens the sessions that the later
    // runs reuse.
    const double cold = run_fleet(reported, zero);
    std::printf("fleet of %d over %d sshd (handshake bound %d), all connecting: %.0f ms, %zu exit codes, %zu zero\n",
                size, instances, bound, cold, reported, zero);
    if (zero != static_cast<std::size_t>(size)) std::printf("FAILED: not every server ran the command\n");
    std::fflush(stdout);  // the masters below take a while

    // One ControlMaster per profile, started a batch at a time.
    const std::vector<std::string> ssh_common{"ssh", "-i", sshd.key_path().string(), "-o", "BatchMode=yes",
                                              "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                              "-o", "LogLevel=ERROR"};
    const fs::path masters = fs::path(home) / "cm";
    // ssh does not create the directory of a ControlPath, so it must exist before the first master
    // starts.
    fs::create_directories(masters);
    // Options have to come before the destination, because ssh takes the words after it as the
    // remote command. The socket name depends only on i, so the master, its clients and the final
    // exit request for one profile all meet at the same socket.
    auto ssh = [&](int i, std::vector<std::string> extra) {
        std::vector<std::string> words = ssh_common;
        words.insert(words.end(), {"-p", std::to_string(ports[static_cast<std::size_t>(i % instances)]), "-o",
                                   "ControlPath=" + (masters / ("m" + std::to_string(i))).string()});
        words.insert(words.end(), extra.begin(), extra.end());
        words.push_back(sshd.user() + "@" + sshd.host());
        return words;
    };
    // With -f ssh goes to the background only after it has authenticated, so a zero exit means
    // that master is ready. ControlPersist=yes then keeps it open with no client attached. 1000
    // profiles take 32 batches, the last one starting at 992 with 8 masters.
    for (int first = 0; first < size; first += static_cast<int>(MASTER_BATCH)) {
        std::vector<pid_t> batch;
        for (int i = first; i < std::min(size, first + static_cast<int>(MASTER_BATCH)); ++i)
            batch.push_back(spawn(ssh(i, {"-M", "-N", "-f", "-o", "ControlPersist=yes"})));
        for (pid_t pid : batch)
            if (wait_for(pid) != 0) throw std::runtime_error("a ControlMaster did not start");
    }
    // All clients are spawned before the first is waited for, so they overlap and the time runs
    // until the last has been reaped. It includes the cost of starting one process per profile.
    auto cm_fleet = [&] {
        const auto start = Clock::now();
        std::vector<pid_t> pids;
        for (int i = 0; i < size; ++i) {
            auto words = ssh(i, {});
            words.push_back("true");
            pids.push_back(spawn(words));
        }
        for (pid_t pid : pids)
            if (wait_for(pid) != 0) throw std::runtime_error("a ControlMaster client failed");
        return ms_since(start);
    };

    std::vector<double> ours, theirs;
    // The two sides alternate, so a change in machine load during the benchmark tends to touch
    // both.
    for (int r = 0; r < runs; ++r) {
        ours.push_back(run_fleet(reported, zero));
        if (zero != static_cast<std::size_t>(size)) std::printf("FAILED: a warm run missed servers (%zu)\n", zero);
        theirs.push_back(cm_fleet());
    }
    std::printf("%-52s %10s %10s %8s\n", "median wall time (ms), live sessions", "quorvrun", "OpenSSH", "ratio");
    // The ratio is quorvrun's time over OpenSSH's, so a value below 1 means quorvrun was faster.
    std::printf("%-52s %10.0f %10.0f %8.2f\n",
                ("fleet of " + std::to_string(size) + " vs " + std::to_string(size) + " ControlMaster clients").c_str(),
                median(ours), median(theirs), median(ours) / median(theirs));
    std::printf("runs: %d\n", runs);

    // The masters went to the background, so the pids waited for earlier are not theirs and they
    // are asked to exit through their sockets. This must come before the home directory, which
    // holds those sockets, is removed.
    for (int i = 0; i < size; ++i) wait_for(spawn(ssh(i, {"-O", "exit"})));
    ::kill(daemon, SIGTERM);
    // The daemon is reaped before its home is deleted, so it cannot write there during the
    // removal.
    wait_for(daemon);
    for (pid_t pid : extra_sshd) {
        ::kill(pid, SIGTERM);
        wait_for(pid);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
