// quorvxfer sync beside `rsync -a` over a live ssh ControlMaster, in one run
// on the same sshd (the test fixture's), the two taking turns run by run:
//   1. the first copy of 1,000 small files (10 KiB each, 10 MiB in all) into
//      an empty remote folder (target: at most 1.0x rsync);
//   2. the same sync again with nothing changed (target: at most 0.7x);
//   3. sync --checksum beside rsync -a --checksum of an unchanged tree of 300
//      and of 2,000 files of 1 to 33 KiB (target: at most 2.0x each);
//   4. the plain sync of that unchanged tree of 2,000 files (at most 0.35x).
// Prints a table of medians; with --rows, lines "NAME<tab>MEDIAN_MS<tab>P95_MS"
// for bench/run instead.
// Run as root: ./bench_sync [--rows] [runs]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_home.hpp"
#include "free_port.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/servers.hpp"
#include "sshd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvane::testing::SshdFixture;

constexpr int FILES = 1000;
constexpr std::size_t FILE_BYTES = 10 * 1024;

// Runs words with no output kept and returns the milliseconds it took.
double run(const std::vector<std::string>& words) {
    const auto start = Clock::now();
    const int status = quorvane::bench::wait_for(quorvane::bench::spawn(words));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (status != 0) throw std::runtime_error("a measured command failed: " + words[0]);
    return ms;
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto low = static_cast<std::size_t>(at);
    const std::size_t high = std::min(low + 1, v.size() - 1);
    return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

void chown_tree(const fs::path& root, uid_t uid) {
    ::lchown(root.c_str(), uid, static_cast<gid_t>(-1));
    for (const auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), uid, static_cast<gid_t>(-1));
}

// A tree of count files of 1 to 33 KiB in 20 folders, saved a while ago.
void make_tree(const fs::path& root, int count, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    for (int i = 0; i < count; ++i) {
        const fs::path f = root / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".bin");
        fs::create_directories(f.parent_path());
        std::string data(1024 + gen() % (32 * 1024 + 1), '\0');
        for (auto& c : data) c = static_cast<char>(gen());
        std::ofstream(f, std::ios::binary) << data;
        fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
}

// Every file of a tree, by relative path, with its bytes.
bool same_tree(const fs::path& a, const fs::path& b) {
    auto files = [](const fs::path& root) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) {
                std::ifstream in(e.path(), std::ios::binary);
                out.emplace_back(fs::relative(e.path(), root).string(),
                                 std::string(std::istreambuf_iterator<char>(in), {}));
            }
        std::sort(out.begin(), out.end());
        return out;
    };
    return files(a) == files(b);
}

}  // namespace

int main(int argc, char** argv) {
    bool rows = false;
    int runs = 7;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rows") == 0)
            rows = true;
        else
            runs = std::max(1, std::atoi(argv[i]));
    }
    if (const std::string why = SshdFixture::unavailable_reason(); !why.empty()) {
        std::fprintf(stderr, "skipped: %s\n", why.c_str());
        return 0;
    }
    const std::string home = quorvane::bench::use_throwaway_home();
    if (home.empty()) return 1;

    SshdFixture& sshd = SshdFixture::shared();
    const std::string fingerprint = sshd.host_key_fingerprint(quorvane::testing::HostKeyKind::ed25519);
    quorvane::bench::add_default_box(sshd, fingerprint);

    const pid_t daemon = quorvane::bench::start_daemon(QUORVANE_DAEMON_PATH);

    // The work area belongs to the login user: it is the "remote" side too.
    const fs::path work = fs::path(home) / "work";
    const fs::path tree = work / "tree", remote = work / "remote";
    fs::create_directories(remote);
    std::mt19937_64 gen(11);
    for (int i = 0; i < FILES; ++i) {
        const fs::path f = tree / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".bin");
        fs::create_directories(f.parent_path());
        std::string data(FILE_BYTES, '\0');
        for (auto& c : data) c = static_cast<char>(gen());
        std::ofstream(f, std::ios::binary) << data;
        // Saved a while ago, as a tree being deployed is: a file saved in the
        // second a sync copies it is compared by content on the next run.
        fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    ::chmod(home.c_str(), 0755);
    chown_tree(work, sshd.uid());

    const std::string control = (fs::path(home) / "cm.sock").string();
    const std::string target = sshd.user() + "@" + sshd.host();
    const std::string ssh = "ssh -p " + std::to_string(sshd.port()) + " -i " + sshd.key_path().string() +
                            " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                            " -o LogLevel=ERROR -o ControlPath=" + control;
    run({"sh", "-c", ssh + " -M -N -f -o ControlPersist=yes " + target});

    const std::string xfer = QUORVXFER_PATH;
    const std::string ours = (remote / "ours").string(), theirs = (remote / "theirs").string();
    auto sync_ours = [&] { return run({xfer, "--client-id", "bench", "sync", tree.string(), ours}); };
    auto sync_theirs = [&] { return run({"rsync", "-a", "-e", ssh, tree.string() + "/", target + ":" + theirs + "/"}); };
    // The session is connected once, outside the measurements.
    sync_ours();
    sync_theirs();
    if (!same_tree(tree, ours) || !same_tree(tree, theirs)) {
        std::fprintf(stderr, "bench_sync: a copy differs from the source tree\n");
        return 1;
    }

    std::vector<double> first_ours, first_theirs, again_ours, again_theirs;
    for (int i = 0; i < runs; ++i) {
        fs::remove_all(ours);
        first_ours.push_back(sync_ours());
        fs::remove_all(theirs);
        first_theirs.push_back(sync_theirs());
        again_ours.push_back(sync_ours());
        again_theirs.push_back(sync_theirs());
    }

    // By checksum: every file hashed on both sides, each run.
    struct ByChecksum {
        const char* count_text;
        int count;
        bool plain;  // the sync without --checksum measured too
        std::vector<double> ours, theirs, plain_ours, plain_theirs;
    };
    ByChecksum by_checksum[] = {{"300", 300, false, {}, {}, {}, {}}, {"2,000", 2000, true, {}, {}, {}, {}}};
    for (ByChecksum& b : by_checksum) {
        const fs::path source = work / ("tree" + std::to_string(b.count));
        make_tree(source, b.count, static_cast<std::uint64_t>(b.count));
        chown_tree(work, sshd.uid());
        const std::string into_ours = (remote / ("ours" + std::to_string(b.count))).string();
        const std::string into_theirs = (remote / ("theirs" + std::to_string(b.count))).string();
        auto ours_checksum = [&] {
            return run({xfer, "--client-id", "bench", "sync", source.string(), into_ours, "--checksum"});
        };
        auto theirs_checksum = [&] {
            return run({"rsync", "-a", "--checksum", "-e", ssh, source.string() + "/", target + ":" + into_theirs + "/"});
        };
        ours_checksum();
        theirs_checksum();
        if (!same_tree(source, into_ours) || !same_tree(source, into_theirs)) {
            std::fprintf(stderr, "bench_sync: a checksum copy differs from its source tree\n");
            return 1;
        }
        for (int i = 0; i < runs; ++i) {
            b.ours.push_back(ours_checksum());
            b.theirs.push_back(theirs_checksum());
            if (!b.plain) continue;
            b.plain_ours.push_back(run({xfer, "--client-id", "bench", "sync", source.string(), into_ours}));
            b.plain_theirs.push_back(run({"rsync", "-a", "-e", ssh, source.string() + "/", target + ":" + into_theirs + "/"}));
        }
    }

    const std::string c300 = "300 files, unchanged", c2000 = "2,000 files, unchanged";
    const std::string ours300 = "quorvxfer sync --checksum, " + c300, theirs300 = "rsync -a --checksum, ControlMaster, " + c300;
    const std::string ours2000 = "quorvxfer sync --checksum, " + c2000,
                      theirs2000 = "rsync -a --checksum, ControlMaster, " + c2000;
    const struct {
        const char* name;
        const std::vector<double>& ms;
    } results[] = {{"quorvxfer sync, 1,000 files, first copy", first_ours},
                   {"rsync -a, ControlMaster, 1,000 files, first copy", first_theirs},
                   {"quorvxfer sync, 1,000 files, unchanged", again_ours},
                   {"rsync -a, ControlMaster, 1,000 files, unchanged", again_theirs},
                   {ours300.c_str(), by_checksum[0].ours},
                   {theirs300.c_str(), by_checksum[0].theirs},
                   {ours2000.c_str(), by_checksum[1].ours},
                   {theirs2000.c_str(), by_checksum[1].theirs},
                   {"quorvxfer sync, 2,000 files, unchanged", by_checksum[1].plain_ours},
                   {"rsync -a, ControlMaster, 2,000 files, unchanged", by_checksum[1].plain_theirs}};
    if (rows) {
        for (const auto& r : results) std::printf("%s\t%.1f\t%.1f\n", r.name, quantile(r.ms, 0.5), quantile(r.ms, 0.95));
    } else {
        std::printf("quorvxfer sync beside rsync -a over a ControlMaster, %d files of %zu KiB, median of %d runs (ms)\n",
                    FILES, FILE_BYTES / 1024, runs);
        std::printf("%-24s %10s %10s %8s  target\n", "", "quorvxfer", "rsync", "ratio");
        std::printf("%-24s %10.0f %10.0f %8.2f  <= 1.00\n", "first copy", quantile(first_ours, 0.5),
                    quantile(first_theirs, 0.5), quantile(first_ours, 0.5) / quantile(first_theirs, 0.5));
        std::printf("%-24s %10.0f %10.0f %8.2f  <= 0.70\n", "unchanged", quantile(again_ours, 0.5),
                    quantile(again_theirs, 0.5), quantile(again_ours, 0.5) / quantile(again_theirs, 0.5));
        for (const ByChecksum& b : by_checksum) {
            const std::string what = std::string("--checksum, ") + b.count_text;
            std::printf("%-24s %10.0f %10.0f %8.2f  <= 2.00\n", what.c_str(), quantile(b.ours, 0.5),
                        quantile(b.theirs, 0.5), quantile(b.ours, 0.5) / quantile(b.theirs, 0.5));
        }
        const ByChecksum& b = by_checksum[1];
        std::printf("%-24s %10.0f %10.0f %8.2f  <= 0.35\n", "unchanged, 2,000", quantile(b.plain_ours, 0.5),
                    quantile(b.plain_theirs, 0.5), quantile(b.plain_ours, 0.5) / quantile(b.plain_theirs, 0.5));
    }

    run({"sh", "-c", ssh + " -O exit " + target});
    ::kill(daemon, SIGTERM);
    int status = 0;
    ::waitpid(daemon, &status, 0);
    fs::remove_all(home);
    return 0;
}
