// The cost of asking for the OS keyring, which quorvadm pays at every start,
// and of one store and retrieve. Run inside a desktop session (or a private
// bus with a keyring daemon) for the keyring figures; without a session bus
// only the first one runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "quorvane/credentials/credentials.hpp"

namespace {

using quorvane::credentials::credential_store;

void BM_AvailabilityWithoutSessionBus(benchmark::State& state) {
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string address = saved ? saved : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    for (auto _ : state) benchmark::DoNotOptimize(quorvane::credentials::is_keyring_available());
    if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}
BENCHMARK(BM_AvailabilityWithoutSessionBus);

void BM_AvailabilityWithKeyring(benchmark::State& state) {
    if (!quorvane::credentials::is_keyring_available()) {
        state.SkipWithError("no Secret Service on this session bus");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(quorvane::credentials::is_keyring_available());
}
BENCHMARK(BM_AvailabilityWithKeyring)->Unit(benchmark::kMicrosecond);

void BM_StoreAndRetrieve(benchmark::State& state) {
    if (!quorvane::credentials::is_keyring_available()) {
        state.SkipWithError("no Secret Service on this session bus");
        return;
    }
    auto& store = credential_store();
    for (auto _ : state) {
        store.store_secret("bench:secret", "bench-value");
        benchmark::DoNotOptimize(store.retrieve_secret("bench:secret"));
    }
    store.delete_secret("bench:secret");
}
BENCHMARK(BM_StoreAndRetrieve)->Unit(benchmark::kMicrosecond);

// What quorvrun pays per command for a profile kept in the keyring (the
// process-wide connection already open).
void BM_Retrieve(benchmark::State& state) {
    if (!quorvane::credentials::is_keyring_available()) {
        state.SkipWithError("no Secret Service on this session bus");
        return;
    }
    auto& store = credential_store();
    store.store_secret("bench:secret", "bench-value");
    for (auto _ : state) benchmark::DoNotOptimize(store.retrieve_secret("bench:secret"));
    store.delete_secret("bench:secret");
}
BENCHMARK(BM_Retrieve)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
