// quorvadm's inventory commands on a large store, as whole runs of the real
// binary beside /bin/true and `quorvadm --version` run the same way.
//   ./bench_quorvadm_inventory
//
// Target: `quorvadm server list` on 10,000 profiles within 100 ms.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/config/config.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int PROFILES = 10000;

// servers.json as server add leaves it, with every key of an entry.
void write_store() {
    // One tree is built in memory and written in a single replace, so the cost of making 10,000
    // entries is a single file write.
    quorvane::Json store = quorvane::Json::object();
    for (int i = 0; i < PROFILES; ++i) {
        // 7919 shares no factor with 10,000, so the products modulo PROFILES hit every number from
        // 0 to 9999 exactly once: i = 1 gives srv-7919, i = 2 gives srv-5838. A PROFILES value
        // divisible by 7919 would make names collide and shrink the store.
        const std::string name = "srv-" + std::to_string((i * 7919) % PROFILES);  // not in sorted order
        // Division and remainder by 250 keep each octet in range and each address distinct: i =
        // 9999 becomes 10.0.39.249.
        store[name] = {{"host", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
                       {"port", 22},
                       {"username", "deploy"},
                       {"password", "pw-" + std::to_string(i)},
                       {"sudo_password", ""},
                       {"hostkey_fingerprint", "SHA256:abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG"},
                       {"identity_file", "/home/u/.ssh/id_ed25519"},
                       {"credentials_in_keyring", i % 3 == 0},
                       {"sudo_prompt_pattern", ""},
                       {"auth_mode", ""},
                       {"cert_key_path", ""},
                       {"cert_deployed", false},
                       {"agent_forwarding", false}};
    }
    // The home directory is new and empty, so the directory has to exist before the two files are
    // put in it.
    quorvane::config::ensure_config_dir();
    quorvane::atomic_replace(quorvane::config::SERVERS_FILE(), quorvane::to_pretty_json(store));
    quorvane::atomic_replace(quorvane::config::CONFIG_FILE(), R"({"default_server": "srv-42"})");
}

// Times one whole run per iteration and reports the median and p90 in ms.
void timed_runs(benchmark::State& state, const std::vector<std::string>& argv) {
    std::vector<double> ms;
    for (auto _ : state) {
        // The clock spans the whole child, from spawn to exit, with its output collected.
        const auto t0 = std::chrono::steady_clock::now();
        quorvane::ProcessResult r = quorvane::run_process(argv);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (r.exit_code != 0) {
            state.SkipWithError((argv.back() + " failed: " + r.err).c_str());
            break;
        }
    }
    // With no sample, the index 0 below would already be out of range.
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    // For 50 runs these are the sorted entries 25 and 45. An even count takes the upper of the two
    // middle values, not their mean.
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

void BM_BinTrue(benchmark::State& state) { timed_runs(state, {"/bin/true"}); }
void BM_QuorvadmVersion(benchmark::State& state) { timed_runs(state, {QUORVADM_PATH, "--version"}); }
void BM_ServerList10k(benchmark::State& state) { timed_runs(state, {QUORVADM_PATH, "server", "list"}); }
// srv-9999 is the entry made at i = 2321, so it exists and is not flagged as having its
// credentials in the keyring.
void BM_ServerShow10k(benchmark::State& state) { timed_runs(state, {QUORVADM_PATH, "server", "show", "srv-9999"}); }

}  // namespace

// Real time is needed because the work happens in a child process, whose CPU time is not charged
// to this one. The fixed count also sets how many samples the median and p90 rest on.
BENCHMARK(BM_BinTrue)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuorvadmVersion)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerList10k)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerShow10k)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // mkdtemp overwrites the six X characters in place, so afterwards the string holds the real
    // path. HOME must be set before the store is written, and the spawned binaries inherit it.
    std::string home = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (!::mkdtemp(home.data())) return 1;
    ::setenv("HOME", home.c_str(), 1);
    write_store();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // With an error code remove_all does not throw on a filesystem error, so a failed cleanup
    // leaves the exit status at 0.
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
