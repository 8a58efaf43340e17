// quorvadm as a user meets it: whole runs of the real binary, from spawn to
// exit, beside /bin/true and `quorvadm --version` run the same way.
// Run as root (the fixture creates a login user):  ./bench_quorvadm
//
// Targets: start-daemon returns within 300 ms, status within 20 ms, connect
// to an already live session within 10 ms; --version and status, with a
// daemon and without, within 1.5x /bin/true.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/base/process.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/runmark/runmark.hpp"
#include "sshd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::ProcessResult;
using quorvane::testing::SshdFixture;

constexpr int DAEMON_PORT = 19466;

const fs::path& daemon_program() {
    static const fs::path path = fs::path(QUORVADM_PATH).parent_path() / "quorvane-daemon";
    return path;
}

ProcessResult run(const std::vector<std::string>& argv) { return quorvane::run_process(argv); }

ProcessResult quorvadm(std::vector<std::string> args) {
    args.insert(args.begin(), QUORVADM_PATH);
    return run(args);
}

std::optional<pid_t> daemon_pid() {
    auto pid = quorvane::runmark::read_pid(quorvane::config::RUNMARK_FILE());
    if (!pid || !quorvane::runmark::is_alive_program(*pid, daemon_program())) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

void stop_daemon() {
    auto pid = daemon_pid();
    if (!pid) return;
    ::kill(*pid, SIGTERM);
    while (quorvane::runmark::is_alive_program(*pid, daemon_program()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool ensure_daemon() {
    if (daemon_pid()) return true;
    return quorvadm({"start-daemon", "--port", std::to_string(DAEMON_PORT)}).exit_code == 0;
}

// Times one whole run per iteration and reports the median and p90 in ms.
template <typename Before>
void timed_runs(benchmark::State& state, const std::vector<std::string>& argv, Before before) {
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        before();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        ProcessResult r = run(argv);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (r.exit_code != 0) {
            state.SkipWithError((argv.back() + " failed: " + r.err).c_str());
            break;
        }
    }
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

void BM_BinTrue(benchmark::State& state) { timed_runs(state, {"/bin/true"}, [] {}); }

void BM_QuorvadmVersion(benchmark::State& state) { timed_runs(state, {QUORVADM_PATH, "--version"}, [] {}); }

void BM_StartDaemon(benchmark::State& state) {
    timed_runs(state, {QUORVADM_PATH, "start-daemon", "--port", std::to_string(DAEMON_PORT)}, stop_daemon);
}

void BM_Status(benchmark::State& state) {
    if (!ensure_daemon()) return state.SkipWithError("no daemon");
    timed_runs(state, {QUORVADM_PATH, "status"}, [] {});
}

void BM_StatusNoDaemon(benchmark::State& state) {
    stop_daemon();
    timed_runs(state, {QUORVADM_PATH, "status"}, [] {});
}

void BM_ConnectLiveSession(benchmark::State& state) {
    const std::string why = SshdFixture::unavailable_reason();
    if (!why.empty()) return state.SkipWithError(why.c_str());
    SshdFixture& sshd = SshdFixture::shared();
    if (!ensure_daemon()) return state.SkipWithError("no daemon");
    const std::vector<std::string> argv{QUORVADM_PATH, "connect",  "--client-id", "bench", "-H", sshd.host(), "-p",
                                        std::to_string(sshd.port()), "-u", sshd.user(), "-P", sshd.password()};
    // The first connect makes the session; every timed one finds it live.
    if (run(argv).exit_code != 0) return state.SkipWithError("first connect failed");
    timed_runs(state, argv, [] {});
}

}  // namespace

BENCHMARK(BM_BinTrue)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuorvadmVersion)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartDaemon)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Status)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusNoDaemon)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectLiveSession)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // A state directory of its own: the benchmark never meets a user's daemon.
    std::string home = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (!::mkdtemp(home.data())) return 1;
    ::setenv("HOME", home.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_daemon();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
