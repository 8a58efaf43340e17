// quorvxfer as the real binary against the real daemon and a real sshd on
// this machine (so remote paths are local paths the test can look at):
// transfers with progress and verification, resume after a cut, the deploy
// manifest and its verification, and directory sync.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <random>

#include "daemon_harness.hpp"
#include "free_port.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/servers.hpp"
#include "sshd_fixture.hpp"
#include "tcp_proxy.hpp"
#include "test_home.hpp"

namespace quorvane::quorvxfer {
namespace {

namespace fs = std::filesystem;
using testing::SshdFixture;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void spill(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// The JSON record: the last line of standard output (a connect line may come first).
Json record_of(const std::string& out) {
    const auto end = out.find_last_not_of('\n');
    const auto start = out.rfind('\n', end);
    return parse_json(out.substr(start == std::string::npos ? 0 : start + 1));
}

std::vector<std::string> leftover_copies() { return daemon::testing::paths_matching("/tmp/qorvit_nobom_*"); }

class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!SshdFixture::unavailable_reason().empty()) return;
        sshd_ = &SshdFixture::shared();
        daemon_ = daemon::testing::DaemonProcess::start_ready(bus::DEFAULT_SOCKET_PATH());
        const std::string fingerprint = sshd_->host_key_fingerprint(testing::HostKeyKind::ed25519);
        inventory::add_server("box", sshd_->host(), sshd_->port(), sshd_->user(), sshd_->password(), "", fingerprint);
        proxy_ = new testing::TcpProxy(sshd_->host(), sshd_->port());
        inventory::add_server("cut", proxy_->host(), proxy_->port(), sshd_->user(), sshd_->password(), "",
                              fingerprint);
    }
    static void TearDownTestSuite() {
        if (daemon_) daemon_->stop_and_report();
        daemon_.reset();
        delete proxy_;
        proxy_ = nullptr;
    }
    void SetUp() override {
        QUORVANE_REQUIRE_SSHD();
        dir_ = fs::temp_directory_path() /
               ("qxfer-e2e-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The login user of the sshd writes the "remote" side: the whole test
    // directory is handed to it before every run.
    void give_to_user() const {
        ::lchown(dir_.c_str(), sshd_->uid(), static_cast<gid_t>(-1));
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            ::lchown(e.path().c_str(), sshd_->uid(), static_cast<gid_t>(-1));
    }

    ProcessResult xfer(std::vector<std::string> args, const std::string& server = "box") const {
        give_to_user();
        args.insert(args.begin(), {QUORVXFER_PATH, "--client-id", "e2e", "--server", server});
        return run_process(args, {.timeout = std::chrono::seconds(120),
                                  .cwd = quorvane::testing::test_home().string()});
    }

    static inline SshdFixture* sshd_ = nullptr;
    static inline std::unique_ptr<daemon::testing::DaemonProcess> daemon_;
    static inline testing::TcpProxy* proxy_ = nullptr;
    fs::path dir_;
};

TEST_F(EndToEnd, UploadAndDownloadAreVerifiedAndShowProgress) {
    const std::string data = random_bytes(3 << 20, 1);
    spill(dir_ / "src.bin", data);
    ProcessResult up = xfer({"upload", (dir_ / "src.bin").string(), (dir_ / "remote" / "dst.bin").string()});
    // The remote directory does not exist: the daemon reports the failure.
    EXPECT_EQ(up.exit_code, 2) << up.err;
    fs::create_directories(dir_ / "remote");
    up = xfer({"upload", (dir_ / "src.bin").string(), (dir_ / "remote" / "dst.bin").string()});
    ASSERT_EQ(up.exit_code, 0) << up.err;
    EXPECT_NE(up.err.find("Uploading " + (dir_ / "src.bin").string() + " → "), std::string::npos) << up.err;
    EXPECT_NE(up.err.find("(3.0 MB)"), std::string::npos);
    EXPECT_NE(up.err.find("\r  upload: 3.0 MB / 3.0 MB  (100.0%)"), std::string::npos) << up.err;
    EXPECT_NE(up.err.find("\nTransfer complete: 3.0 MB, checksum verified (sha256:"), std::string::npos);
    Json record = record_of(up.out);
    EXPECT_EQ(record["type"], "transfer_complete");
    EXPECT_EQ(record["verified"], true);
    EXPECT_EQ(record["bytes"], data.size());
    EXPECT_NE(up.out.find("{\"type\": \"transfer_complete\", \"direction\": \"upload\", "), std::string::npos) << "one line with \", \" and \": \"";
    EXPECT_EQ(slurp(dir_ / "remote" / "dst.bin"), data);

    ProcessResult down = xfer({"download", (dir_ / "remote" / "dst.bin").string(), (dir_ / "back.bin").string()});
    ASSERT_EQ(down.exit_code, 0) << down.err;
    EXPECT_NE(down.err.find("\r  download: "), std::string::npos);
    EXPECT_EQ(slurp(dir_ / "back.bin"), data);
    EXPECT_EQ(record_of(down.out)["checksum"], record["checksum"]);

    ProcessResult missing = xfer({"upload", (dir_ / "nope").string(), "/tmp/x"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("Error: Local file not found: " + (dir_ / "nope").string()), std::string::npos);
}

TEST_F(EndToEnd, AByteOrderMarkIsStrippedAndItsCopyRemoved) {
    spill(dir_ / "bom.txt", "\xEF\xBB\xBFhello\n");
    ProcessResult r = xfer({"upload", (dir_ / "bom.txt").string(), (dir_ / "out.txt").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("BOM detected and stripped from bom.txt\n"), std::string::npos);
    EXPECT_NE(r.err.find("(6 B)"), std::string::npos);
    EXPECT_EQ(slurp(dir_ / "out.txt"), "hello\n");
    // The record names the copy that was sent, which is gone by now.
    const std::string sent = record_of(r.out)["local_path"];
    EXPECT_NE(sent, (dir_ / "bom.txt").string());
    EXPECT_FALSE(fs::exists(sent));
    EXPECT_EQ(slurp(dir_ / "bom.txt"), "\xEF\xBB\xBFhello\n");
    EXPECT_TRUE(leftover_copies().empty());

    r = xfer({"upload", "--no-strip-bom", (dir_ / "bom.txt").string(), (dir_ / "out.txt").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(slurp(dir_ / "out.txt"), "\xEF\xBB\xBFhello\n");
}

TEST_F(EndToEnd, AnUploadCutOffResumesWhereItStopped) {
    const std::string data = random_bytes(24 << 20, 2);
    spill(dir_ / "big.bin", data);
    const std::string target = (dir_ / "big-remote.bin").string();
    proxy_->reset_after(6 << 20);
    ProcessResult cut = xfer({"upload", (dir_ / "big.bin").string(), target}, "cut");
    EXPECT_NE(cut.exit_code, 0) << cut.err;
    EXPECT_FALSE(fs::exists(target)) << "a cut upload leaves the target alone";
    ASSERT_TRUE(fs::exists(target + ".part"));
    const auto partial = fs::file_size(target + ".part");
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, data.size());

    ProcessResult resumed = xfer({"upload", "--resume", (dir_ / "big.bin").string(), target}, "cut");
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("[resume]"), std::string::npos);
    EXPECT_EQ(record_of(resumed.out)["verified"], true);
    EXPECT_EQ(slurp(target), data);
}

TEST_F(EndToEnd, ManifestRecordsUploadsAndVerifyJudgesEachFile) {
    const fs::path manifest = dir_ / "deploy" / "manifest.json";
    const std::vector<std::string> names = {"a.txt", "back\\slash.txt", "-dash.txt", "gone.txt", "changed.txt"};
    for (const auto& name : names) {
        spill(dir_ / "src" / name, "content of " + name + "\n");
        ProcessResult r = xfer({"upload", "--manifest", manifest.string(), (dir_ / "src" / name).string(),
                                (dir_ / "dst" / name).string()});
        fs::create_directories(dir_ / "dst");
        if (r.exit_code != 0) r = xfer({"upload", "--manifest", manifest.string(), (dir_ / "src" / name).string(),
                                        (dir_ / "dst" / name).string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find("Manifest updated: " + manifest.string()), std::string::npos);
    }
    Json stored = parse_json(slurp(manifest));
    EXPECT_EQ(stored["files"].size(), names.size());

    ProcessResult pass = xfer({"verify", manifest.string()});
    EXPECT_EQ(pass.exit_code, 0) << pass.err;
    EXPECT_NE(pass.err.find("Verification: 5/5 PASS, 0 FAIL, 0 ERROR"), std::string::npos) << pass.err;
    EXPECT_EQ(record_of(pass.out)["all_pass"], true);

    fs::remove(dir_ / "dst" / "gone.txt");
    spill(dir_ / "dst" / "changed.txt", "other\n");
    ProcessResult fail = xfer({"verify", manifest.string()});
    EXPECT_EQ(fail.exit_code, 1);
    EXPECT_NE(fail.err.find("  FAIL  " + (dir_ / "dst" / "gone.txt").string() + " — file not found on VPS"),
              std::string::npos) << fail.err;
    EXPECT_NE(fail.err.find("  FAIL  " + (dir_ / "dst" / "changed.txt").string() + "\n        expected: "),
              std::string::npos);
    // Names are shown escaped: a backslash doubled.
    EXPECT_NE(fail.err.find("  PASS  " + (dir_ / "dst").string() + "/back\\\\slash.txt"), std::string::npos);
    Json report = record_of(fail.out);
    EXPECT_EQ(report["passed"], 3);
    EXPECT_EQ(report["failed"], 2);

    spill(dir_ / "broken.json", "{not json");
    ProcessResult broken = xfer({"verify", (dir_ / "broken.json").string()});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_NE(broken.err.find("Error: Cannot load manifest "), std::string::npos) << broken.err;
}

TEST_F(EndToEnd, SyncCopiesChangesHonoursExcludesAndDeletesOnlyWhenConfirmed) {
    const fs::path local = dir_ / "local", remote = dir_ / "remote";
    spill(local / "a.txt", "a");
    spill(local / "sub" / "b.txt", "bb");
    spill(local / "skip.log", "log");
    spill(local / "build" / "out.o", "obj");
    fs::create_symlink("/etc/hostname", local / "outside");
    ProcessResult r = xfer({"sync", local.string(), remote.string(), "--exclude", "*.log", "--exclude", "build/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Syncing " + local.string() + " → " + remote.string()), std::string::npos);
    EXPECT_NE(r.err.find("  add         a.txt\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Sync complete: 2 added, 0 updated, 0 deleted, 0 unchanged"), std::string::npos);
    EXPECT_EQ(slurp(remote / "sub" / "b.txt"), "bb");
    EXPECT_FALSE(fs::exists(remote / "skip.log"));
    EXPECT_FALSE(fs::exists(remote / "build"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(remote / "outside"))) << "a link out of the tree is not followed";

    // Unchanged by size and time; a change of the same size is seen by checksum only.
    ProcessResult again = xfer({"sync", local.string(), remote.string(), "--exclude", "*.log", "--exclude", "build/"});
    EXPECT_NE(again.err.find("0 added, 0 updated, 0 deleted, 2 unchanged"), std::string::npos) << again.err;
    const auto when = fs::last_write_time(remote / "a.txt");
    spill(remote / "a.txt", "x");
    fs::last_write_time(remote / "a.txt", when);
    ProcessResult by_time = xfer({"sync", local.string(), remote.string(), "--exclude", "*.log", "--exclude", "build/"});
    EXPECT_NE(by_time.err.find("2 unchanged"), std::string::npos);
    ProcessResult by_sum = xfer({"sync", local.string(), remote.string(), "--checksum", "--exclude", "*.log",
                                 "--exclude", "build/"});
    EXPECT_NE(by_sum.err.find("1 updated"), std::string::npos) << by_sum.err;
    EXPECT_EQ(slurp(remote / "a.txt"), "a");

    spill(remote / "extra.txt", "extra");
    ProcessResult refused = xfer({"sync", local.string(), remote.string(), "--delete"});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    ProcessResult both = xfer({"sync", local.string(), remote.string(), "--checksum", "--no-checksum"});
    EXPECT_EQ(both.exit_code, 2);
    EXPECT_TRUE(fs::exists(remote / "extra.txt"));
    ProcessResult deleted = xfer({"sync", local.string(), remote.string(), "--delete", "--force", "--exclude",
                                  "*.log", "--exclude", "build/"});
    EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
    EXPECT_NE(deleted.err.find("1 deleted"), std::string::npos) << deleted.err;
    EXPECT_FALSE(fs::exists(remote / "extra.txt"));

    // Download the other way into a fresh directory.
    ProcessResult down = xfer({"sync", (dir_ / "copy").string(), remote.string(), "--direction", "download"});
    EXPECT_EQ(down.exit_code, 0) << down.err;
    EXPECT_EQ(slurp(dir_ / "copy" / "sub" / "b.txt"), "bb");

    // A link in the destination is not a way out of the tree.
    fs::create_directories(dir_ / "outside");
    fs::create_directories(dir_ / "copy2");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "copy2" / "sub");
    ProcessResult led = xfer({"sync", (dir_ / "copy2").string(), remote.string(), "--direction", "download"});
    EXPECT_EQ(led.exit_code, 1) << led.err;
    EXPECT_NE(led.err.find("sub/b.txt: "), std::string::npos) << led.err;
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
    EXPECT_EQ(slurp(dir_ / "copy2" / "a.txt"), "a");
}

// File names are the server's text: each progress and error line shows them
// escaped, so none can set the title, clear the screen or forge a line.
TEST_F(EndToEnd, SyncShowsServerFileNamesEscaped) {
    const fs::path remote = dir_ / "remote", local = dir_ / "local";
    const std::vector<std::string> names = {"\x1b]0;owned\x07title.txt", "\x1b[2Jclear.txt",
                                            "nl\nSync complete: 0 added, 0 updated, 0 deleted, 0 unchanged"};
    for (const auto& name : names) spill(remote / name, "x");
    ProcessResult r = xfer({"sync", local.string(), remote.string(), "--direction", "download"});
    EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
    for (const std::string shown : {"\\x1b]0;owned\\x07title.txt", "\\x1b[2Jclear.txt",
                                    "nl\\nSync complete: 0 added, 0 updated, 0 deleted, 0 unchanged"})
        EXPECT_NE(r.err.find(shown), std::string::npos) << shown << "\n--\n" << r.err;
    int summaries = 0;
    for (std::size_t start = 0; start < r.err.size();) {
        const std::size_t end = r.err.find('\n', start);
        if (r.err.compare(start, 14, "Sync complete:") == 0) ++summaries;
        start = end == std::string::npos ? r.err.size() : end + 1;
    }
    EXPECT_EQ(summaries, 1) << r.err;
    // Only the display is escaped: the files keep their names.
    EXPECT_EQ(slurp(local / names[0]), "x");
    EXPECT_EQ(slurp(local / names[1]), "x");
}

TEST_F(EndToEnd, SyncOfAThousandSmallFiles) {
    const fs::path local = dir_ / "many", remote = dir_ / "many-remote";
    for (int i = 0; i < 1000; ++i)
        spill(local / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
    ProcessResult first = xfer({"sync", local.string(), remote.string()});
    ASSERT_EQ(first.exit_code, 0) << first.err.substr(0, 2000);
    EXPECT_NE(first.err.find("Sync complete: 1000 added"), std::string::npos);
    EXPECT_EQ(slurp(remote / "d7" / "f537.txt"), "537");
    ProcessResult second = xfer({"sync", local.string(), remote.string()});
    EXPECT_NE(second.err.find("0 added, 0 updated, 0 deleted, 1000 unchanged"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::quorvxfer
