// A command on a live RemoteLink against a bare libssh exec of the same
// command on the same sshd, and the memory a connected session holds at rest.
// Run as root (the fixture creates a login user):  ./bench_remote_link
//
// Targets: execute("true") adds under 0.5 ms to the bare exec; a session at
// rest holds under 256 KiB.

#include <benchmark/benchmark.h>
#include <libssh/libssh.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvane/remote_link/remote_link.hpp"
#include "sshd_fixture.hpp"

namespace {

using quorvane::remote_link::ConnectOptions;
using quorvane::remote_link::RemoteLink;
using quorvane::testing::SshdFixture;

SshdFixture* fixture(benchmark::State& state) {
    const std::string why = SshdFixture::unavailable_reason();
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return nullptr;
    }
    return &SshdFixture::shared();
}

void BM_RemoteLinkExecuteTrue(benchmark::State& state) {
    SshdFixture* sshd = fixture(state);
    if (!sshd) return;
    auto link = RemoteLink::create();
    link->connect(sshd->host(), sshd->port(), sshd->user(), ConnectOptions{.password = sshd->password()});
    for (auto _ : state) {
        int exit_code = -2;
        for (auto& event : link->execute("true", false)) exit_code = event["exit_code"].get<int>();
        if (exit_code != 0) state.SkipWithError("true failed");
    }
}

// The same round on a plain blocking libssh session: channel, pseudo-terminal,
// exec, read to the end, exit status, close.
void BM_BareLibsshExecTrue(benchmark::State& state) {
    SshdFixture* sshd = fixture(state);
    if (!sshd) return;
    ssh_session s = ssh_new();
    const int port = sshd->port();
    const int on = 1;
    const bool no_config = false;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no_config);
    ssh_options_set(s, SSH_OPTIONS_HOST, sshd->host().c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, sshd->user().c_str());
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &on);
    if (ssh_connect(s) != SSH_OK || ssh_userauth_password(s, nullptr, sshd->password().c_str()) != SSH_AUTH_SUCCESS) {
        state.SkipWithError(ssh_get_error(s));
        ssh_free(s);
        return;
    }
    char buffer[4096];
    for (auto _ : state) {
        ssh_channel c = ssh_channel_new(s);
        ssh_channel_open_session(c);
        ssh_channel_request_pty_size(c, "dumb", 220, 50);
        ssh_channel_request_exec(c, "true");
        while (ssh_channel_read(c, buffer, sizeof buffer, 0) > 0) {
        }
        if (ssh_channel_get_exit_status(c) != 0) state.SkipWithError("true failed");
        ssh_channel_close(c);
        ssh_channel_free(c);
    }
    ssh_disconnect(s);
    ssh_free(s);
}

// Heap held per connected, idle session (after one command), over several.
void BM_SessionAtRest(benchmark::State& state) {
    SshdFixture* sshd = fixture(state);
    if (!sshd) return;
    constexpr int kSessions = 16;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::shared_ptr<RemoteLink>> links;
        links.reserve(kSessions);
        malloc_trim(0);
        const std::size_t before = mallinfo2().uordblks;
        for (int i = 0; i < kSessions; ++i) {
            auto link = RemoteLink::create();
            link->connect(sshd->host(), sshd->port(), sshd->user(), ConnectOptions{.password = sshd->password()});
            for (auto& event : link->execute("true", false)) benchmark::DoNotOptimize(event);
            links.push_back(std::move(link));
        }
        const std::size_t after = mallinfo2().uordblks;
        state.counters["heap_KiB_per_session"] =
            static_cast<double>(after - before) / kSessions / 1024.0;
        links.clear();
        state.ResumeTiming();
    }
}

// Prints the comparison the targets are about.
class ComparingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (!run.error_occurred) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto ours = times_.find("BM_RemoteLinkExecuteTrue");
        const auto bare = times_.find("BM_BareLibsshExecTrue");
        if (ours != times_.end() && bare != times_.end())
            std::printf("execute(\"true\") overhead over a bare libssh exec: %.3f ms (target < 0.5 ms)\n",
                        (ours->second - bare->second) / 1e6);
    }

private:
    std::map<std::string, double> times_;  // nanoseconds
};

}  // namespace

BENCHMARK(BM_BareLibsshExecTrue)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RemoteLinkExecuteTrue)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SessionAtRest)->Iterations(1);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ComparingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
