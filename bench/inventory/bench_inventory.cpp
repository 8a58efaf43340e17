// Lookups on a store of 10,000 profiles: get_server and resolve_server must
// each stay under 20 ms, although every call reads and parses the whole file
// (nothing is cached, so other processes' changes are seen at once).
//
//   build/bench/inventory/bench_inventory            (use a Release build)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "quorvane/base/files.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/credentials/credentials.hpp"
#include "quorvane/inventory/peer_trust.hpp"
#include "quorvane/inventory/servers.hpp"

namespace inv = quorvane::inventory;
namespace fs = std::filesystem;

namespace {

constexpr int PROFILES = 10000;

std::string profile_name(int i) { return "server-" + std::to_string(i); }

// A store as add_server writes it: every tenth profile keeps its passwords in
// the credential store, the rest in the file.
void write_store() {
    inv::ProfileEntries entries;
    entries.reserve(PROFILES);
    for (int i = 0; i < PROFILES; ++i) {
        const bool keyring = i % 10 == 0;
        quorvane::Json e = quorvane::Json::object();
        e["host"] = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                    std::to_string(i % 256);
        e["port"] = 22 + i % 3;
        e["username"] = "deploy";
        e["password"] = keyring ? "" : "pw-" + std::to_string(i);
        e["sudo_password"] = "";
        e["hostkey_fingerprint"] = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
        e["identity_file"] = "/home/agent/.ssh/id_ed25519";
        e["credentials_in_keyring"] = keyring;
        e["sudo_prompt_pattern"] = "";
        e["auth_mode"] = "";
        e["cert_key_path"] = "";
        e["cert_deployed"] = false;
        e["agent_forwarding"] = false;
        entries.set(profile_name(i), std::move(e));
    }
    inv::save_profile_entries(entries);
    quorvane::credentials::store_server_credentials(profile_name(PROFILES - 10), std::string("secret"),
                                                    std::nullopt);
}

void BM_get_server(benchmark::State& state) {
    const std::string name = profile_name(PROFILES - 1);  // the last one: the whole store is walked
    for (auto _ : state) benchmark::DoNotOptimize(inv::get_server(name));
}
BENCHMARK(BM_get_server)->Unit(benchmark::kMillisecond);

void BM_resolve_server(benchmark::State& state) {
    const std::string name = profile_name(PROFILES - 10);  // passwords in the credential store
    for (auto _ : state) benchmark::DoNotOptimize(inv::resolve_server(name));
}
BENCHMARK(BM_resolve_server)->Unit(benchmark::kMillisecond);

void BM_list_servers(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(inv::list_servers());
}
BENCHMARK(BM_list_servers)->Unit(benchmark::kMillisecond);

void BM_save_sudo_pattern(benchmark::State& state) {
    const std::string name = profile_name(PROFILES / 2);
    for (auto _ : state) inv::save_sudo_pattern(name, "(?i)password for \\w+:");
}
BENCHMARK(BM_save_sudo_pattern)->Unit(benchmark::kMillisecond);

void BM_lookup_host_key(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(inv::lookup_host_key("10.0.39.15", 22));
}
BENCHMARK(BM_lookup_host_key)->Unit(benchmark::kMillisecond);

// The read of every write cycle (a whole tree is built there).
void BM_load_all(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(inv::load_profile_entries());
}
BENCHMARK(BM_load_all)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::string home = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (!::mkdtemp(home.data())) return 1;
    ::setenv("HOME", home.c_str(), 1);
    quorvane::credentials::set_credential_store(
        std::make_shared<quorvane::credentials::FileCredentialStore>(fs::path(home) / "credentials.json"));
    write_store();
    inv::HostKeyMap keys;
    for (int i = 0; i < PROFILES; ++i)
        keys.set("10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ":22",
                 "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
    inv::save_peer_trust(keys);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
