// Transfers through RemoteLink, each measured beside OpenSSH's own sftp client
// moving the same file to and from the same sshd, round by round in turns
// (which side goes first alternates), with sftp held to the cipher the
// engine negotiated. Run as root (the fixture creates a login user):
//   ./bench_remote_link_transfers
//
// Rows: a 512 MiB upload and download on the loopback; a 64 MiB download at a
// 50 ms round trip (through the test proxy holding every byte 25 ms each
// way); a 64 MiB download from an sftp-server whose reads are capped at
// 32 KiB (servers may answer a read with less than asked).
//
// sftp's time is its copy alone: each round also times an sftp session that
// only logs in and quits, and takes that off (process start, key exchange,
// login). Ours is shown as the copy (to the final progress event), the
// verification (the server's sha256sum) and the total.
//
// Targets: the upload, verification included, takes at most 1.5 times as
// long as `sftp put`; the download, verification included, at most as long
// as `sftp get`. "ratio" is our total over sftp's copy; "copy_ratio" our copy
// over sftp's copy.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quorvane/base/process.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "tcp_proxy.hpp"
#include "sshd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::remote_link::ConnectOptions;
using quorvane::remote_link::RemoteLink;
using quorvane::testing::TcpProxy;
using quorvane::testing::SshdFixture;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t LARGE = 512ull << 20;
constexpr std::uint64_t MEDIUM = 64ull << 20;

struct Setup {
    SshdFixture* sshd = nullptr;
    fs::path local_dir;
    fs::path remote_dir;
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
    return &s;
}

// size random bytes at path (made once).
void make_file(const fs::path& path, std::uint64_t size, uid_t owner = 0) {
    if (fs::exists(path) && fs::file_size(path) == size) return;
    std::mt19937_64 engine(size);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
        for (auto& word : block) word = engine();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    out.close();
    if (owner != 0) ::chown(path.c_str(), owner, static_cast<gid_t>(-1));
}

// Where both clients connect: the sshd itself or a link in front of it.
struct Endpoint {
    std::string host;
    int port;
};

// OpenSSH's sftp in batch mode with the fixture's key and the given cipher, timed.
double sftp_batch(const Setup& s, const Endpoint& at, const std::string& cipher, const std::string& command) {
    const fs::path batch = s.local_dir / "batch";
    std::ofstream(batch) << command << "\n";
    const auto start = Clock::now();
    const auto r = quorvane::run_process({"sftp", "-q", "-b", batch.string(), "-c", cipher, "-P", std::to_string(at.port),
                                          "-i", s.sshd->key_path().string(), "-o", "StrictHostKeyChecking=no", "-o",
                                          "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                                          s.sshd->user() + "@" + at.host});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (r.exit_code != 0) throw std::runtime_error("sftp failed: " + r.err);
    return seconds;
}

std::shared_ptr<RemoteLink> connected(const Setup& s, const Endpoint& at) {
    auto link = RemoteLink::create();
    link->connect(at.host, at.port, s.sshd->user(), ConnectOptions{.identity_file = s.sshd->key_path().string()});
    return link;
}

struct Totals {
    double copy = 0;    // ours, to the final progress event
    double total = 0;   // ours, to the verified end
    double sftp = 0;    // sftp's copy, its login taken off
    double login = 0;   // sftp's process start and login
};

// Runs one transfer of ours to its end; false unless it was verified.
bool run(quorvane::Generator<quorvane::Json> events, std::uint64_t size, Totals& totals) {
    const auto start = Clock::now();
    bool verified = false;
    for (auto& e : events) {
        if (e["type"] == "transfer_progress" && e["percent"] == 100.0 && e["bytes_transferred"] == size)
            totals.copy += std::chrono::duration<double>(Clock::now() - start).count();
        if (e["type"] == "transfer_complete") verified = e["verified"].get<bool>();
    }
    totals.total += std::chrono::duration<double>(Clock::now() - start).count();
    return verified;
}

void report(benchmark::State& state, const Totals& t, double target, const std::string& cipher) {
    const auto n = static_cast<double>(state.iterations());
    state.counters["sftp_s"] = t.sftp / n;
    state.counters["sftp_login_s"] = t.login / n;
    state.counters["copy_s"] = t.copy / n;
    state.counters["verify_s"] = (t.total - t.copy) / n;
    state.counters["total_s"] = t.total / n;
    state.counters["copy_ratio"] = t.copy / t.sftp;
    state.counters["ratio"] = t.total / t.sftp;
    state.counters["target"] = target;
    state.SetLabel(cipher);
}

enum class Direction { upload, download };

// Rounds of sftp and ours in turns: the side that goes first alternates.
void compare(benchmark::State& state, const Setup& s, const Endpoint& at, Direction d, std::uint64_t size,
             double target) {
    const std::string tag = std::to_string(size >> 20) + "-" + std::to_string(at.port);
    const fs::path local_source = s.local_dir / ("source-" + std::to_string(size));
    const fs::path remote_source = s.remote_dir / ("source-" + std::to_string(size));
    if (d == Direction::upload)
        make_file(local_source, size);
    else
        make_file(remote_source, size, s.sshd->uid());
    auto link = connected(s, at);
    const std::string cipher = link->current_transport()->cipher();
    const fs::path ours = (d == Direction::upload ? s.remote_dir : s.local_dir) / ("ours-" + tag);
    const fs::path theirs = (d == Direction::upload ? s.remote_dir : s.local_dir) / ("sftp-" + tag);
    const std::string sftp_command = d == Direction::upload ? "put " + local_source.string() + " " + theirs.string()
                                                            : "get " + remote_source.string() + " " + theirs.string();
    Totals totals;
    bool ours_first = false;
    for (auto _ : state) {
        fs::remove(ours);
        fs::remove(theirs);
        ours_first = !ours_first;
        double ours_time = 0;
        auto run_ours = [&] {
            const double before = totals.total;
            const bool verified = d == Direction::upload
                                      ? run(link->upload(local_source.string(), ours.string()), size, totals)
                                      : run(link->download(remote_source.string(), ours.string()), size, totals);
            if (!verified) state.SkipWithError("transfer not verified");
            ours_time = totals.total - before;
        };
        auto run_sftp = [&] {
            const double login = sftp_batch(s, at, cipher, "pwd");
            const double whole = sftp_batch(s, at, cipher, sftp_command);
            totals.login += login;
            totals.sftp += whole - login;
        };
        if (ours_first) {
            run_ours();
            run_sftp();
        } else {
            run_sftp();
            run_ours();
        }
        state.SetIterationTime(ours_time);
    }
    report(state, totals, target, cipher);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    std::error_code ec;
    fs::remove(ours, ec);
    fs::remove(theirs, ec);
}

Endpoint direct(const Setup& s) { return {s.sshd->host(), s.sshd->port()}; }

void BM_Upload512MiB(benchmark::State& state) {
    if (Setup* s = setup(state)) compare(state, *s, direct(*s), Direction::upload, LARGE, 1.5);
}

void BM_Download512MiB(benchmark::State& state) {
    if (Setup* s = setup(state)) compare(state, *s, direct(*s), Direction::download, LARGE, 1.0);
}

void BM_Download64MiB_RoundTrip50ms(benchmark::State& state) {
    Setup* s = setup(state);
    if (!s) return;
    TcpProxy proxy(s->sshd->host(), s->sshd->port());
    proxy.set_delay(std::chrono::milliseconds(25));
    compare(state, *s, {proxy.host(), proxy.port()}, Direction::download, MEDIUM, 1.0);
}

void BM_Download64MiB_ReadsCappedAt32KiB(benchmark::State& state) {
    Setup* s = setup(state);
    if (!s) return;
    s->sshd->restart_with_config("", std::string(SFTP_SHIM) + " --cap 32768 " + SFTP_SERVER);
    compare(state, *s, direct(*s), Direction::download, MEDIUM, 1.0);
    s->sshd->restart_with_config("");
}

BENCHMARK(BM_Upload512MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download512MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download64MiB_RoundTrip50ms)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download64MiB_ReadsCappedAt32KiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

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
