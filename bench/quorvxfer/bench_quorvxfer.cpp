// quorvxfer beside OpenSSH's sftp, in one run on the same sshd (the test
// fixture's), medians over several runs, the two sides taking turns:
//   1. upload and download of a large file (512 MiB by default): quorvxfer's
//      copy (up to its 100% progress line) and its SHA-256 verification (the
//      rest) reported apart, beside `sftp put` / `sftp get` over a live
//      ControlMaster connection (target: copy at most 0.8x);
//   2. a sync of 1,000 unchanged small files (target: under 1 s).
// Run as root: ./bench_quorvxfer [MiB] [runs]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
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

// When no mark is found, both fields are equal, so a caller that subtracts them gets 0 for the
// part after the mark.
struct Timing {
    double total_ms = 0;
    double until_mark_ms = 0;  // when the mark appeared on standard error; total when it never did
};

// Runs words, standard output to /dev/null, and times it; mark, when given, is
// looked for on standard error.
Timing run(const std::vector<std::string>& words, const std::string& mark = {}) {
    // Close-on-exec keeps the raw pipe ends from leaking into the started program.
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const auto start = Clock::now();
    // Our copy of the write end is closed right after the start; while it stayed open, the read
    // loop below would never see the end of the stream.
    const pid_t pid = quorvane::bench::spawn(words, {.err_fd = err[1]});
    ::close(err[1]);
    std::string text;
    std::optional<Clock::time_point> marked;
    char buf[4096];
    // Reading to the end before waiting keeps the child from blocking on a full pipe.
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
        // The search covers all the text so far, because a mark may be split between two reads.
        // Only the first sighting counts, and its time is when we read it.
        if (!mark.empty() && !marked && text.find(mark) != std::string::npos) marked = Clock::now();
    }
    ::close(err[0]);
    const int status = quorvane::bench::wait_for(pid);
    const auto end = Clock::now();
    // The captured error text goes into the exception, as it is shown nowhere else.
    if (status != 0)
        throw std::runtime_error("a measured command failed: " + words[0] + "\n" + text);
    auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - start).count(); };
    return {ms(end), ms(marked.value_or(end))};
}

// Takes a copy, so the caller's order stays. It needs at least one value: 5, 1, 3 gives 3, while
// 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The iterator doesn't yield the root itself, hence the separate call. lchown changes a symbolic
// link rather than what it points to, and a group of -1 leaves the group as it is.
void chown_tree(const fs::path& root, uid_t uid) {
    ::lchown(root.c_str(), uid, static_cast<gid_t>(-1));
    for (const auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), uid, static_cast<gid_t>(-1));
}

}  // namespace

int main(int argc, char** argv) {
    // Text that isn't a number reads as 0 and is raised to 1 MiB.
    const long mib = argc > 1 ? std::max(1L, std::atol(argv[1])) : 512;
    // At least one run, so that median() has a value to work on.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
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
    // Creates work as well, which the big file below needs.
    fs::create_directories(work / "remote");
    {
        // The block closes the stream, so the whole file is written out before anything copies it.
        std::ofstream out(work / "big.bin", std::ios::binary);
        // A fixed seed gives the same bytes on every run of the benchmark, and random data leaves
        // compression nothing to gain.
        std::mt19937_64 gen(7);
        // 131,072 words of 8 bytes are 1,048,576 bytes, so each pass of the loop adds one MiB.
        std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
        for (long i = 0; i < mib; ++i) {
            for (auto& x : block) x = gen();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    for (int i = 0; i < 1000; ++i) {
        // Spreads the files over 20 folders of 50: file 37 is d17/f37.txt. The warm-up upload
        // below relies on d0/f0.txt.
        const fs::path f = work / "tree" / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".txt");
        fs::create_directories(f.parent_path());
        std::ofstream(f) << "file " << i << "\n";
    }
    ::chmod(home.c_str(), 0755);
    // Must follow the last file created above, since only what exists by now changes owner. It
    // also lets the login user create files in work/remote.
    chown_tree(work, sshd.uid());

    const std::string xfer = QUORVXFER_PATH;
    const std::string control = (fs::path(home) / "cm.sock").string();
    // Kept apart from the master's options because sftp takes the port as -P and ssh as -p. The
    // shared ControlPath makes sftp use the master's connection.
    const std::vector<std::string> ssh_opts{"-P", std::to_string(sshd.port()), "-i", sshd.key_path().string(),
                                            "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                                            "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o",
                                            "ControlPath=" + control};
    const std::string target = sshd.user() + "@" + sshd.host();
    {
        // With -f, ssh goes to the background only after logging in, so the connection is up when
        // run() returns.
        std::vector<std::string> master{"ssh", "-p", std::to_string(sshd.port()), "-i", sshd.key_path().string(),
                                        "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                                        "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-M", "-N", "-f",
                                        "-o", "ControlPersist=yes", "-o", "ControlPath=" + control, target};
        run(master);
    }
    // Each call overwrites the same batch file, so run the returned command before calling this
    // again. In batch mode a failed put or get ends sftp with an error, which run() turns into an
    // exception.
    auto sftp = [&](const std::string& command) {
        const fs::path batch = fs::path(home) / "batch";
        std::ofstream(batch) << command << "\n";
        std::vector<std::string> words{"sftp", "-q", "-b", batch.string()};
        words.insert(words.end(), ssh_opts.begin(), ssh_opts.end());
        words.push_back(target);
        return words;
    };

    const std::string big = (work / "big.bin").string();
    const std::string up_ours = (work / "remote" / "up-ours.bin").string();
    const std::string up_sftp = (work / "remote" / "up-sftp.bin").string();
    const std::string down_ours = (work / "down-ours.bin").string();
    const std::string down_sftp = (work / "down-sftp.bin").string();
    // Connect the session once, outside the measurements.
    run({xfer, "--client-id", "bench", "--connect", "upload", (work / "tree" / "d0" / "f0.txt").string(),
         (work / "remote" / "warm.txt").string()});

    std::vector<double> up_copy, up_verify, up_total, put, down_copy, down_verify, down_total, get;
    for (int i = 0; i < runs; ++i) {
        // The mark splits the run: with 900 ms in all and the mark at 700, the copy is 700 and the
        // verification 200.
        Timing t = run({xfer, "--client-id", "bench", "upload", big, up_ours}, "(100.0%)");
        up_copy.push_back(t.until_mark_ms);
        up_verify.push_back(t.total_ms - t.until_mark_ms);
        up_total.push_back(t.total_ms);
        put.push_back(run(sftp("put " + big + " " + up_sftp)).total_ms);
        // Each download starts without a local file; in the first round there is nothing to
        // remove, which is no error.
        fs::remove(down_ours);
        // Fetches the file uploaded earlier in this round, so the upload has to come first.
        t = run({xfer, "--client-id", "bench", "download", up_ours, down_ours}, "(100.0%)");
        down_copy.push_back(t.until_mark_ms);
        down_verify.push_back(t.total_ms - t.until_mark_ms);
        down_total.push_back(t.total_ms);
        fs::remove(down_sftp);
        get.push_back(run(sftp("get " + up_sftp + " " + down_sftp)).total_ms);
    }

    const std::string tree = (work / "tree").string();
    const std::string remote_tree = (work / "remote" / "tree").string();
    // This untimed sync fills the remote tree, leaving the timed ones nothing to change.
    run({xfer, "--client-id", "bench", "sync", tree, remote_tree});
    std::vector<double> sync_unchanged;
    // At least five runs, even with the default of three for the large file.
    for (int i = 0; i < std::max(runs, 5); ++i)
        sync_unchanged.push_back(run({xfer, "--client-id", "bench", "sync", tree, remote_tree}).total_ms);

    std::printf("quorvxfer beside OpenSSH sftp, %ld MiB, median of %d runs (ms)\n", mib, runs);
    std::printf("%-44s %10s %10s %8s  target\n", "", "quorvxfer", "sftp", "ratio");
    // A ratio below 1 means quorvxfer was faster: 400 ms against 500 gives 0.80.
    std::printf("%-44s %10.0f %10.0f %8.2f  <= 0.80\n", "upload: copy vs sftp put", median(up_copy), median(put),
                median(up_copy) / median(put));
    std::printf("%-44s %10.0f\n", "upload: SHA-256 verification", median(up_verify));
    // The median of the totals needn't equal the two medians added: copies of 100, 200, 300 with
    // verifications of 30, 10, 20 give 200 + 20, but the totals' median is 210.
    std::printf("%-44s %10.0f %10.0f %8.2f\n", "upload: whole run vs sftp put", median(up_total), median(put),
                median(up_total) / median(put));
    std::printf("%-44s %10.0f %10.0f %8.2f  <= 0.80\n", "download: copy vs sftp get", median(down_copy), median(get),
                median(down_copy) / median(get));
    std::printf("%-44s %10.0f\n", "download: SHA-256 verification", median(down_verify));
    std::printf("%-44s %10.0f %10.0f %8.2f\n", "download: whole run vs sftp get", median(down_total), median(get),
                median(down_total) / median(get));
    std::printf("%-44s %10.0f %10s %8s  < 1000\n", "sync of 1,000 unchanged small files", median(sync_unchanged), "-",
                "-");

    // The control socket lies in home, so the master is told to exit before home is removed.
    run({"ssh", "-o", "ControlPath=" + control, "-O", "exit", target});
    ::kill(daemon, SIGTERM);
    // Waiting for the daemon to end keeps it from using the directory while it is being deleted.
    int status = 0;
    ::waitpid(daemon, &status, 0);
    fs::remove_all(home);
    // The targets are only printed; missing one doesn't change the exit status.
    return 0;
}
