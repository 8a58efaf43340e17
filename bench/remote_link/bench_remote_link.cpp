// A command on a live RemoteLink against a bare libssh exec of the same
// command on the same sshd, measured in turns round by round, and the memory
// a connected session holds at rest.
// Run as root (the fixture creates a login user):  ./bench_remote_link
//
// Targets: execute("true") adds under 0.5 ms to the bare exec; a session at
// rest holds under 256 KiB.

#include <benchmark/benchmark.h>
#include <libssh/libssh.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "quorvane/remote_link/remote_link.hpp"
#include "sshd_fixture.hpp"

namespace {

using quorvane::remote_link::ConnectOptions;
using quorvane::remote_link::ExecMode;
using quorvane::remote_link::RemoteLink;
using quorvane::testing::SshdFixture;
using Clock = std::chrono::steady_clock;

SshdFixture* fixture(benchmark::State& state) {
    const std::string why = SshdFixture::unavailable_reason();
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return nullptr;
    }
    return &SshdFixture::shared();
}

// A plain blocking libssh session running the same round as execute:
// channel, pseudo-terminal, exec, read to the end, exit status, close.
class BareSession {
public:
    explicit BareSession(const SshdFixture& sshd) : s_(ssh_new()) {
        const int port = sshd.port();
        const int on = 1;
        const bool no_config = false;
        ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no_config);
        ssh_options_set(s_, SSH_OPTIONS_HOST, sshd.host().c_str());
        ssh_options_set(s_, SSH_OPTIONS_PORT, &port);
        ssh_options_set(s_, SSH_OPTIONS_USER, sshd.user().c_str());
        ssh_options_set(s_, SSH_OPTIONS_NODELAY, &on);
        if (ssh_connect(s_) != SSH_OK || ssh_userauth_password(s_, nullptr, sshd.password().c_str()) != SSH_AUTH_SUCCESS)
            error_ = ssh_get_error(s_);
    }
    ~BareSession() {
        ssh_disconnect(s_);
        ssh_free(s_);
    }
    const std::string& error() const { return error_; }
    // The exit status of "true".
    int run_true() {
        char buffer[4096];
        ssh_channel c = ssh_channel_new(s_);
        ssh_channel_open_session(c);
        ssh_channel_request_pty_size(c, "dumb", 220, 50);
        ssh_channel_request_exec(c, "true");
        while (ssh_channel_read(c, buffer, sizeof buffer, 0) > 0) {
        }
        const int status = ssh_channel_get_exit_status(c);
        ssh_channel_close(c);
        ssh_channel_free(c);
        return status;
    }

private:
    ssh_session s_;
    std::string error_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// execute("true") on a live RemoteLink against the bare libssh round, in
// turns within every iteration (the side that goes first alternates), so
// that both see the same machine at the same moment. The overhead is the
// median of the per-round differences.
void BM_ExecuteOverheadOverBareLibssh(benchmark::State& state) {
    SshdFixture* sshd = fixture(state);
    if (!sshd) return;
    BareSession bare(*sshd);
    if (!bare.error().empty()) {
        state.SkipWithError(bare.error().c_str());
        return;
    }
    auto link = RemoteLink::create();
    link->connect(sshd->host(), sshd->port(), sshd->user(), ConnectOptions{.password = sshd->password()});
    auto ours = [&] {
        int exit_code = -2;
        for (auto& event : link->execute("true", {.mode = ExecMode::collected})) exit_code = event["exit_code"].get<int>();
        return exit_code;
    };
    std::vector<double> bare_ms, ours_ms, difference_ms;
    bool ours_first = false;
    for (auto _ : state) {
        ours_first = !ours_first;
        double t_bare = 0, t_ours = 0;
        for (int side = 0; side < 2; ++side) {
            const bool run_ours = (side == 0) == ours_first;
            const auto start = Clock::now();
            const int status = run_ours ? ours() : bare.run_true();
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (status != 0) state.SkipWithError("true failed");
            (run_ours ? t_ours : t_bare) = ms;
        }
        bare_ms.push_back(t_bare);
        ours_ms.push_back(t_ours);
        difference_ms.push_back(t_ours - t_bare);
        state.SetIterationTime((t_bare + t_ours) / 1000.0);
    }
    state.counters["bare_ms"] = median(bare_ms);
    state.counters["ours_ms"] = median(ours_ms);
    state.counters["overhead_ms"] = median(difference_ms);
    state.counters["target_ms"] = 0.5;
}

// Heap held per connected, idle session (after one command), over several.
void BM_SessionAtRest(benchmark::State& state) {
    SshdFixture* sshd = fixture(state);
    if (!sshd) return;
    constexpr int SESSIONS = 16;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::shared_ptr<RemoteLink>> links;
        links.reserve(SESSIONS);
        malloc_trim(0);
        const std::size_t before = mallinfo2().uordblks;
        for (int i = 0; i < SESSIONS; ++i) {
            auto link = RemoteLink::create();
            link->connect(sshd->host(), sshd->port(), sshd->user(), ConnectOptions{.password = sshd->password()});
            for (auto& event : link->execute("true", {.mode = ExecMode::collected})) benchmark::DoNotOptimize(event);
            links.push_back(std::move(link));
        }
        const std::size_t after = mallinfo2().uordblks;
        state.counters["heap_KiB_per_session"] =
            static_cast<double>(after - before) / SESSIONS / 1024.0;
        links.clear();
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_ExecuteOverheadOverBareLibssh)->MinTime(4.0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionAtRest)->Iterations(1);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
