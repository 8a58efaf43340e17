// Issuing a short-lived certificate and logging in with it on the fixture's
// sshd (which trusts our CA), beside the same round with OpenSSH's own tools:
// ssh-keygen twice and an ssh login running `true`.
// Run as root (the fixture creates a login user):  ./bench_cert_issuer
//
// Target: issue plus login (an authenticated session) under 60 ms. The
// variant that also runs `true` shows the first command on a new session.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "quorvane/base/process.hpp"
#include "quorvane/cert_issuer/cert_issuer.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "quorvane/transient_issuer/transient_issuer.hpp"
#include "sshd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::remote_link::ConnectOptions;
using quorvane::remote_link::ExecMode;
using quorvane::remote_link::RemoteLink;
using quorvane::testing::SshdFixture;

// The fixture's sshd, trusting the CA of this process's state directory.
SshdFixture* fixture(benchmark::State& state) {
    static std::string why = SshdFixture::unavailable_reason();
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return nullptr;
    }
    static SshdFixture* sshd = [] {
        if (!quorvane::cert_issuer::ca_exists()) quorvane::cert_issuer::ca_init();
        SshdFixture* s = &SshdFixture::shared();
        s->restart_with_config("TrustedUserCAKeys " + quorvane::config::CA_PUB_FILE().string());
        return s;
    }();
    return sshd;
}

void remove_files(const std::string& key) {
    std::error_code ec;
    for (const std::string& f : {key, key + ".pub", key + "-cert.pub"}) fs::remove(f, ec);
}

// Issue, then an authenticated session on it; with run_true also the first
// command of that session.
void issue_and_log_in(benchmark::State& state, bool run_true) {
    SshdFixture* sshd = fixture(state);
    if (!sshd) return;
    for (auto _ : state) {
        auto cert = quorvane::transient_issuer::issue_ephemeral_cert(sshd->user(), "bench", 300);
        auto link = RemoteLink::create();
        link->connect(sshd->host(), sshd->port(), sshd->user(), ConnectOptions{.cert_key_path = cert.key_path});
        if (run_true) {
            int code = -1;
            for (auto& event : link->execute("true", {.mode = ExecMode::collected})) code = event.value("exit_code", -1);
            if (code != 0) state.SkipWithError("true failed");
        }
        link->disconnect();
        state.PauseTiming();
        remove_files(cert.key_path);
        state.ResumeTiming();
    }
}

void BM_IssueShortLivedCertAndLogIn(benchmark::State& state) { issue_and_log_in(state, false); }
void BM_IssueLogInAndRunTrue(benchmark::State& state) { issue_and_log_in(state, true); }

void BM_IssueShortLivedCertOnly(benchmark::State& state) {
    SshdFixture* sshd = fixture(state);
    if (!sshd) return;
    for (auto _ : state) {
        auto cert = quorvane::transient_issuer::issue_ephemeral_cert(sshd->user(), "bench", 300);
        state.PauseTiming();
        remove_files(cert.key_path);
        state.ResumeTiming();
    }
}

// What a user would do by hand: a key, a signature and an ssh login.
void BM_OpenSshKeygenSignAndSshLogin(benchmark::State& state) {
    SshdFixture* sshd = fixture(state);
    if (!sshd) return;
    const std::string key = (sshd->dir() / "bench_openssh_key").string();
    const std::string ca = quorvane::config::CA_KEY_FILE().string();
    for (auto _ : state) {
        remove_files(key);
        quorvane::run_process({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
        quorvane::run_process({"ssh-keygen", "-q", "-s", ca, "-I", "bench", "-n", sshd->user(), "-V", "-1m:+300s",
                               key + ".pub"});
        auto r = quorvane::run_process({"ssh", "-F", "none", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                        "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-i", key, "-p",
                                        std::to_string(sshd->port()), sshd->user() + "@" + sshd->host(), "true"});
        if (r.exit_code != 0) state.SkipWithError(("ssh failed: " + r.err).c_str());
    }
    remove_files(key);
}

BENCHMARK(BM_IssueShortLivedCertAndLogIn)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IssueLogInAndRunTrue)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IssueShortLivedCertOnly)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSshKeygenSignAndSshLogin)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // A state directory of its own, never the user's.
    char tmpl[] = "/tmp/quorvane-bench-ca-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    ::setenv("HOME", tmpl, 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return 0;
}
