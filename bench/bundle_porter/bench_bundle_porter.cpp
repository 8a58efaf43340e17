// State export and import of 10,000 profiles (each must stay under 2 s), and
// the reading of a 16 MiB backup whose objects hold a million keys, which must
// grow with the size of the file, not with the square of its keys. Beside
// them, the same texts parsed into an ordered JSON tree, as a reader without
// its own parser would.
//
//   build/bench/bundle_porter/bench_bundle_porter      (use a Release build)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "quorvane/base/files.hpp"
#include "quorvane/bundle_porter/bundle_porter.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/fleet_sets/fleet_sets.hpp"
#include "quorvane/inventory/servers.hpp"

namespace bp = quorvane::bundle_porter;
namespace inv = quorvane::inventory;
namespace fs = std::filesystem;
using quorvane::Json;

namespace {

constexpr int PROFILES = 10000;

fs::path g_home;
fs::path backup_path() { return g_home / "state.json"; }
fs::path big_path() { return g_home / "big.json"; }

void write_profiles() {
    inv::ProfileEntries entries;
    entries.reserve(PROFILES);
    for (int i = 0; i < PROFILES; ++i) {
        Json e = Json::object();
        e["host"] = "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
        e["port"] = 22;
        e["username"] = "deploy";
        e["password"] = "";
        e["sudo_password"] = "";
        e["hostkey_fingerprint"] = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
        e["identity_file"] = "/home/agent/.ssh/id_ed25519";
        e["credentials_in_keyring"] = false;
        e["sudo_prompt_pattern"] = "";
        e["auth_mode"] = "";
        e["cert_key_path"] = "";
        e["cert_deployed"] = false;
        e["agent_forwarding"] = false;
        entries.set("server-" + std::to_string(i), std::move(e));
    }
    inv::save_profile_entries(entries);
    std::vector<std::pair<std::string, quorvane::fleet_sets::Members>> groups;
    for (int g = 0; g < 100; ++g) {
        quorvane::fleet_sets::Members m;
        for (int i = g; i < PROFILES; i += 100) m.push_back("server-" + std::to_string(i));
        groups.emplace_back("group-" + std::to_string(g), std::move(m));
    }
    quorvane::fleet_sets::default_store().add_groups(groups);
}

// A valid backup of about 16 MiB whose "config" object holds a million keys.
void write_big_backup() {
    std::string text = R"({"__format": "quorvane_state", "__version": 2, "config": {)";
    for (int i = 0; text.size() < bp::MAX_STATE_FILE_BYTES - 64; ++i) {
        if (i) text += ", ";
        text += "\"k" + std::to_string(i) + "\": 0";
    }
    text += "}}";
    std::ofstream(big_path(), std::ios::binary) << text;
}

void BM_export_10000_profiles(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bp::export_state(backup_path()));
}
BENCHMARK(BM_export_10000_profiles)->Unit(benchmark::kMillisecond);

// Into an empty state directory each time: the whole store is written.
void BM_import_10000_profiles(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(quorvane::config::SERVERS_FILE());
        fs::remove(quorvane::config::CONFIG_DIR() / "groups.json");
        state.ResumeTiming();
        const auto r = bp::import_state(backup_path());
        if (r.servers_imported != PROFILES) state.SkipWithError("profiles were skipped");
    }
}
BENCHMARK(BM_import_10000_profiles)->Unit(benchmark::kMillisecond);

// Over an existing store of the same profiles: every one replaced in place.
void BM_import_10000_profiles_overwrite(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bp::import_state(backup_path(), {.overwrite = true}));
}
BENCHMARK(BM_import_10000_profiles_overwrite)->Unit(benchmark::kMillisecond);

void BM_check_16MiB_backup_of_a_million_keys(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bp::import_state(big_path(), {.dry_run = true}));
}
BENCHMARK(BM_check_16MiB_backup_of_a_million_keys)->Unit(benchmark::kMillisecond);

// One object of n members.
std::string keys_object(std::int64_t n) {
    std::string text = "{";
    for (std::int64_t i = 0; i < n; ++i) text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 0";
    return text + "}";
}

void BM_parse_keys_backup_reader(benchmark::State& state) {
    const std::string text = keys_object(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(bp::parse_backup_json(text));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_parse_keys_backup_reader)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity()->Unit(benchmark::kMillisecond);

void BM_parse_keys_ordered_tree(benchmark::State& state) {
    const std::string text = keys_object(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_parse_keys_ordered_tree)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::string home = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (!::mkdtemp(home.data())) return 1;
    g_home = home;
    ::setenv("HOME", home.c_str(), 1);
    write_profiles();
    write_big_backup();
    bp::export_state(backup_path());

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
