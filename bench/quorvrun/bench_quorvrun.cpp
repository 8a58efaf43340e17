// quorvrun beside OpenSSH, in one run on the same sshd (the test fixture's),
// medians over many runs, the two sides taking turns so that load changes hit
// both alike:
//   1. `quorvrun -- true` on a live session vs `ssh -o ControlPath=<master>
//      host true` (target: at most 0.6x) and vs a fresh `ssh host true`
//      (target: at least 15x faster);
//   2. a fleet run of `true` on 50 live sessions vs 50 ControlMaster clients
//      started in parallel, one master per server (target: at most 0.5x);
//   3. the program's own start (`quorvrun --version`) beside /bin/true.
// Run as root: ./bench_quorvrun [runs]

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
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

constexpr int FLEET_SIZE = 50;

using quorvane::bench::wait_for;

// Their errors stay on our standard error.
pid_t spawn(const std::vector<std::string>& words) { return quorvane::bench::spawn(words, {.keep_err = true}); }

// Wall time of starting all the commands at once and waiting for every one.
double timed(const std::vector<std::vector<std::string>>& commands) {
    const auto start = Clock::now();
    std::vector<pid_t> pids;
    for (const auto& c : commands) pids.push_back(spawn(c));
    for (pid_t pid : pids)
        if (int rc = wait_for(pid); rc != 0) throw std::runtime_error("a measured command failed: " + std::to_string(rc));
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Pair {
    double ours;
    double theirs;
};

// Runs the two sides in turns, runs times each, and returns their medians.
Pair side_by_side(int runs, const std::function<double()>& ours, const std::function<double()>& theirs) {
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
        a.push_back(ours());
        b.push_back(theirs());
    }
    return {median(a), median(b)};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(50, std::atoi(argv[1])) : 100;
    if (const std::string why = SshdFixture::unavailable_reason(); !why.empty()) {
        std::fprintf(stderr, "skipped: %s\n", why.c_str());
        return 0;
    }
    // A state directory of our own.
    const std::string home = quorvane::bench::use_throwaway_home();
    if (home.empty()) return 1;

    SshdFixture& sshd = SshdFixture::shared();
    const std::string fingerprint = sshd.host_key_fingerprint(quorvane::testing::HostKeyKind::ed25519);
    const std::string target = sshd.user() + "@" + sshd.host();
    const std::string port = std::to_string(sshd.port());
    quorvane::inventory::add_server({.name = "box", .host = sshd.host(), .port = sshd.port(), .username = sshd.user(),
                                     .password = sshd.password(), .hostkey_fingerprint = fingerprint});
    std::vector<std::string> fleet_names;
    for (int i = 0; i < FLEET_SIZE; ++i) {
        fleet_names.push_back("f" + std::to_string(i));
        quorvane::inventory::add_server({.name = fleet_names.back(), .host = sshd.host(), .port = sshd.port(),
                                         .username = sshd.user(), .password = sshd.password(),
                                         .hostkey_fingerprint = fingerprint});
    }
    std::string fleet_list;
    for (const auto& n : fleet_names) fleet_list += (fleet_list.empty() ? "" : ",") + n;
    quorvane::config::AppConfig config = quorvane::config::load_config();
    config.default_server = "box";
    quorvane::config::save_config(config);

    const pid_t daemon = spawn({QUORVANE_DAEMON_PATH, "--port", std::to_string(quorvane::testing::free_tcp_port())});
    quorvane::bench::wait_until_daemon_answers();

    const std::vector<std::string> ssh_common{"ssh", "-p", port, "-i", sshd.key_path().string(), "-o", "BatchMode=yes",
                                              "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                              "-o", "LogLevel=ERROR"};
    auto ssh = [&](std::vector<std::string> extra, const std::vector<std::string>& tail) {
        std::vector<std::string> words = ssh_common;
        words.insert(words.end(), extra.begin(), extra.end());
        words.push_back(target);
        words.insert(words.end(), tail.begin(), tail.end());
        return words;
    };

    // ControlMasters: one for the single command, one per fleet server.
    const fs::path masters = fs::path(home) / "cm";
    fs::create_directories(masters);
    auto control_path = [&](int i) { return (masters / ("m" + std::to_string(i))).string(); };
    for (int i = 0; i <= FLEET_SIZE; ++i)
        if (wait_for(spawn(ssh({"-M", "-N", "-f", "-o", "ControlPersist=yes", "-o", "ControlPath=" + control_path(i)}, {}))) != 0)
            throw std::runtime_error("the ControlMaster did not start");

    const std::vector<std::string> quorvrun_true{QUORVRUN_PATH, "--client-id", "bench", "--", "true"};
    const std::vector<std::string> cm_true = ssh({"-o", "ControlPath=" + control_path(FLEET_SIZE)}, {"true"});
    const std::vector<std::string> fresh_true = ssh({"-o", "ControlPath=none"}, {"true"});
    std::vector<std::vector<std::string>> cm_fleet;
    for (int i = 0; i < FLEET_SIZE; ++i) cm_fleet.push_back(ssh({"-o", "ControlPath=" + control_path(i)}, {"true"}));
    const std::vector<std::string> quorvrun_fleet{QUORVRUN_PATH, "--client-id", "bench", "--servers", fleet_list, "--", "true"};

    // Warm: the sessions are live before anything is measured.
    timed({{QUORVRUN_PATH, "--client-id", "bench", "--server", "box", "--", "true"}});
    timed({quorvrun_fleet});
    timed({cm_true});
    timed(cm_fleet);

    const Pair vs_cm = side_by_side(runs, [&] { return timed({quorvrun_true}); }, [&] { return timed({cm_true}); });
    const Pair vs_fresh =
        side_by_side(50, [&] { return timed({quorvrun_true}); }, [&] { return timed({fresh_true}); });
    const Pair fleet = side_by_side(50, [&] { return timed({quorvrun_fleet}); }, [&] { return timed(cm_fleet); });
    const Pair start = side_by_side(runs, [&] { return timed({{QUORVRUN_PATH, "--version"}}); },
                                    [&] { return timed({{"/bin/true"}}); });

    std::printf("%-58s %10s %10s %8s  %s\n", "median wall time (ms)", "quorvrun", "OpenSSH", "ratio", "target");
    std::printf("%-58s %10.2f %10.2f %8.2f  <= 0.60\n", "true on a live session vs ssh -o ControlPath=<master>",
                vs_cm.ours, vs_cm.theirs, vs_cm.ours / vs_cm.theirs);
    std::printf("%-58s %10.2f %10.2f %8.1fx  >= 15x faster\n", "true on a live session vs a fresh ssh", vs_fresh.ours,
                vs_fresh.theirs, vs_fresh.theirs / vs_fresh.ours);
    std::printf("%-58s %10.2f %10.2f %8.2f  <= 0.50\n", "fleet of 50 vs 50 ControlMaster clients in parallel",
                fleet.ours, fleet.theirs, fleet.ours / fleet.theirs);
    std::printf("%-58s %10.2f %10.2f %8.2f  (start beside /bin/true)\n", "quorvrun --version vs /bin/true", start.ours,
                start.theirs, start.ours / start.theirs);
    std::printf("runs: %d (fresh ssh and fleet: 50)\n", runs);

    for (int i = 0; i <= FLEET_SIZE; ++i)
        wait_for(spawn(ssh({"-o", "ControlPath=" + control_path(i), "-O", "exit"}, {})));
    ::kill(daemon, SIGTERM);
    wait_for(daemon);
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
