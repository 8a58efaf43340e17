// A 512 MiB upload and download through RemoteLink, each measured beside
// OpenSSH's own sftp client moving the same file to and from the same sshd in
// the same run. Run as root (the fixture creates a login user):
//   ./bench_remote_link_transfers
//
// Targets: the upload, verification included, takes at most 1.5 times as
// long as `sftp put`; the download, verification included, at most as long
// as `sftp get`. The "ratio" counter is ours divided by sftp's.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quorvane/base/process.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "sshd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::remote_link::ConnectOptions;
using quorvane::remote_link::RemoteLink;
using quorvane::testing::SshdFixture;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSize = 512ull << 20;

struct Setup {
    SshdFixture* sshd = nullptr;
    fs::path local_dir;
    fs::path remote_dir;
    fs::path source;  // kSize random bytes, local
};

Setup g_setup;

Setup* setup(benchmark::State& state) {
    Setup& s = g_setup;
    if (s.sshd) return &s;
    if (const std::string why = SshdFixture::unavailable_reason(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return nullptr;
    }
    s.sshd = &SshdFixture::shared();
    s.local_dir = fs::temp_directory_path() / ("quorvane-bench-" + std::to_string(::getpid()));
    fs::create_directories(s.local_dir);
    s.remote_dir = s.sshd->home() / "bench";
    fs::create_directories(s.remote_dir);
    ::chown(s.remote_dir.c_str(), s.sshd->uid(), static_cast<gid_t>(-1));
    s.source = s.local_dir / "source";
    std::mt19937_64 engine(42);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(s.source, std::ios::binary);
    for (std::uint64_t written = 0; written < kSize; written += block.size() * 8) {
        for (auto& word : block) word = engine();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    return &s;
}

// OpenSSH's sftp in batch mode with the fixture's key, timed.
double sftp_batch(const Setup& s, const std::string& command) {
    const fs::path batch = s.local_dir / "batch";
    std::ofstream(batch) << command << "\n";
    const auto start = Clock::now();
    const auto r = quorvane::run_process({"sftp", "-q", "-b", batch.string(), "-P", std::to_string(s.sshd->port()), "-i",
                                          s.sshd->key_path().string(), "-o", "StrictHostKeyChecking=no", "-o",
                                          "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                                          s.sshd->user() + "@" + s.sshd->host()});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (r.exit_code != 0) throw std::runtime_error("sftp failed: " + r.err);
    return seconds;
}

std::shared_ptr<RemoteLink> connected(const Setup& s) {
    auto link = RemoteLink::create();
    link->connect(s.sshd->host(), s.sshd->port(), s.sshd->user(),
                  ConnectOptions{.identity_file = s.sshd->key_path().string()});
    return link;
}

struct Timing {
    double copy = 0;   // to the final progress event
    double total = 0;  // to the verified end
};

// Runs a transfer to its end; false unless it was verified.
bool run(quorvane::Generator<quorvane::Json> events, Timing& timing) {
    const auto start = Clock::now();
    bool verified = false;
    for (auto& e : events) {
        if (e["type"] == "transfer_progress" && e["percent"] == 100.0 && e["bytes_transferred"] == kSize)
            timing.copy += std::chrono::duration<double>(Clock::now() - start).count();
        if (e["type"] == "transfer_complete") verified = e["verified"].get<bool>();
    }
    timing.total += std::chrono::duration<double>(Clock::now() - start).count();
    return verified;
}

// The copy alone and the remote check (sha256sum on the server) are shown
// apart, so that a miss can be told apart from the server's own digest time.
void report(benchmark::State& state, const Timing& ours, double sftp, double target) {
    const auto n = static_cast<double>(state.iterations());
    state.counters["sftp_s"] = sftp / n;
    state.counters["copy_s"] = ours.copy / n;
    state.counters["verify_s"] = (ours.total - ours.copy) / n;
    state.counters["ratio"] = ours.total / sftp;
    state.counters["target"] = target;
}

void BM_Upload512MiB(benchmark::State& state) {
    Setup* s = setup(state);
    if (!s) return;
    auto link = connected(*s);
    const fs::path ours = s->remote_dir / "up-ours";
    const fs::path theirs = s->remote_dir / "up-sftp";
    Timing ours_time;
    double total_sftp = 0;
    for (auto _ : state) {
        fs::remove(ours);
        fs::remove(theirs);
        total_sftp += sftp_batch(*s, "put " + s->source.string() + " " + theirs.string());
        const double before = ours_time.total;
        if (!run(link->upload(s->source.string(), ours.string()), ours_time)) state.SkipWithError("upload not verified");
        state.SetIterationTime(ours_time.total - before);
    }
    report(state, ours_time, total_sftp, 1.5);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_Download512MiB(benchmark::State& state) {
    Setup* s = setup(state);
    if (!s) return;
    auto link = connected(*s);
    const fs::path remote = s->remote_dir / "down-source";
    fs::copy_file(s->source, remote, fs::copy_options::overwrite_existing);
    const fs::path ours = s->local_dir / "down-ours";
    const fs::path theirs = s->local_dir / "down-sftp";
    Timing ours_time;
    double total_sftp = 0;
    for (auto _ : state) {
        fs::remove(ours);
        fs::remove(theirs);
        total_sftp += sftp_batch(*s, "get " + remote.string() + " " + theirs.string());
        const double before = ours_time.total;
        if (!run(link->download(remote.string(), ours.string()), ours_time))
            state.SkipWithError("download not verified");
        state.SetIterationTime(ours_time.total - before);
    }
    report(state, ours_time, total_sftp, 1.0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_Upload512MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download512MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    if (!g_setup.local_dir.empty()) fs::remove_all(g_setup.local_dir, ec);
    if (!g_setup.remote_dir.empty()) fs::remove_all(g_setup.remote_dir, ec);
    return 0;
}
