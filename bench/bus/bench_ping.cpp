// A ping round trip to the daemon's listener, client connect included: what
// every quorvrun and quorvxfer call pays before its real work. Target: a median
// under 200 microseconds over the Unix socket.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvane/bus/caller.hpp"
#include "quorvane/bus/listener.hpp"
#include "quorvane/protocol/protocol.hpp"

namespace {

using namespace quorvane;

// Both benchmarks share one body and differ only in transport: a listener is started in this
// process, and its handler answers every message with a pong until the client hangs up. Each
// sample is timed by hand, since percentiles need the single values and not the mean over all
// iterations.
void pong_handler(int sock, const bus::PeerAddress&) {
    while (auto request = protocol::recv_message(sock)) protocol::send_message(sock, protocol::Json{{"type", "pong"}});
}

void ping_round_trip(benchmark::State& state, bool over_unix) {
    std::string dir = (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string path = dir + "/daemon.sock";
    // Derived from the process id so that parallel runs seldom collide: pid 12345 gives 19345, and
    // the range is 19000 to 19999.
    const int port = 19000 + static_cast<int>(::getpid() % 1000);
    bus::BusListener listener(pong_handler, over_unix ? bus::ListenerOptions{.socket_path = path}
                                                      : bus::ListenerOptions{.port = port});
    listener.start();
    config::AppConfig config;
    config.daemon.socket_path = path;
    const bus::ConnectOptions options{
        .config = &config,
        .override = over_unix ? std::nullopt : std::optional(bus::DaemonOverride{"127.0.0.1", port})};

    std::vector<double> micros;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto sock = bus::connect_to_daemon(options);
        const bool pong = sock && bus::ping_daemon(sock->get());
        // Closing before the clock is read again puts the close into the sample; it also ends the
        // handler's receive loop.
        sock.reset();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (!pong) {
            state.SkipWithError("no pong");
            break;
        }
    }
    listener.stop();
    std::filesystem::remove_all(dir);
    // With no samples the indexing below would read past the end.
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    // Integer division keeps each index below the size: 250 samples give 125, 225 and 247, and a
    // single sample gives 0 for all three.
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p90_us"] = micros[micros.size() * 9 / 10];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_PingUnixSocket(benchmark::State& state) { ping_round_trip(state, true); }
void BM_PingTcpLoopback(benchmark::State& state) { ping_round_trip(state, false); }

}  // namespace

BENCHMARK(BM_PingUnixSocket)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PingTcpLoopback)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
