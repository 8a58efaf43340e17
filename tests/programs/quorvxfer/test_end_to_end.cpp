// quorvxfer as the real binary against the real daemon and a real sshd on
// this machine (so remote paths are local paths the test can look at):
// transfers with progress and verification, resume after a cut, the deploy
// manifest and its verification, and directory sync.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "child_process.hpp"
#include "client_end_to_end.hpp"
#include "daemon_harness.hpp"
#include "free_port.hpp"
#include "login_environment.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/servers.hpp"
#include "small_tmpfs.hpp"
#include "sshd_config_guard.hpp"
#include "sshd_fixture.hpp"
#include "tcp_proxy.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

namespace quorvane::quorvxfer {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::record_of;
using testing::eventually;
using testing::SshdConfigGuard;
using testing::SshdFixture;

using quorvane::testing::read_text;
using quorvane::testing::write_text;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

std::string hex_of(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// quorvxfer's own temporary folder: the byte-order-mark copies other test
// processes make at the same time in /tmp are not this suite's leftovers.
const fs::path& client_tmp() {
    static const fs::path dir = [] {
        std::string templ = "/tmp/qxfer-e2e-tmp-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return fs::path(templ);
    }();
    return dir;
}

std::vector<std::string> leftover_copies() {
    return daemon::testing::paths_matching((client_tmp() / "qorvit_nobom_*").string());
}

// Our environment with TMPDIR set to client_tmp().
std::vector<std::string> client_env() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).rfind("TMPDIR=", 0) != 0) env.emplace_back(*e);
    env.push_back("TMPDIR=" + client_tmp().string());
    return env;
}

class EndToEnd : public testing::ClientEndToEnd {
protected:
    static void SetUpTestSuite() {
        if (!start_daemon()) return;
        add_profile("box");
        proxy_ = new testing::TcpProxy(sshd_->host(), sshd_->port());
        add_profile("cut", proxy_->host(), proxy_->port());
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(client_tmp(), ec);
        stop_daemon();
        delete proxy_;
        proxy_ = nullptr;
    }
    void SetUp() override {
        QUORVANE_REQUIRE_SSHD();
        dir_ = fresh_test_dir("qxfer-e2e");
    }
    void TearDown() override {
        restore_.reset();
        fs::remove_all(dir_);
    }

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
                                  .env = client_env(),
                                  .cwd = quorvane::testing::test_home().string()});
    }

    // Serves the sftp subsystem through listing_shim with these options from
    // now until the test ends, to a new profile (a session made before keeps
    // the subsystem it started with). Returns the profile's name.
    std::string hostile_server(const std::string& options) {
        if (!restore_) restore_.emplace(sshd_);
        sshd_->restart_with_config("", std::string(LISTING_SHIM) + " " + options + " " + SFTP_SERVER);
        const std::string name = "hostile" + std::to_string(++hostile_profiles_);
        add_profile(name);
        return name;
    }

    // Starts a download sync of remote into dest from server (its output
    // thrown away), waits until the shim has made marker (at most 90 s) and
    // kills the client: whether the marker came.
    bool sync_then_leave(const fs::path& dest, const fs::path& remote, const std::string& server,
                         const fs::path& marker) const {
        give_to_user();
        std::vector<std::string> args = {QUORVXFER_PATH, "--client-id", "e2e", "--server", server, "sync",
                                         dest.string(), remote.string(), "--direction", "download"};
        // Killed when it goes out of scope.
        testing::ChildProcess client(args, {.out = testing::ChildStream::null(), .err = testing::ChildStream::null()});
        return eventually([&] { return fs::exists(marker); }, std::chrono::seconds(90));
    }

    // The processor time the daemon has used so far, in seconds.
    static double daemon_cpu_seconds() {
        const std::string stat = read_text(fs::path("/proc") / std::to_string(daemon_->pid()) / "stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14) ticks += std::stod(field);  // utime, stime
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    static inline int hostile_profiles_ = 0;
    std::optional<SshdConfigGuard> restore_;
    static inline testing::TcpProxy* proxy_ = nullptr;
    fs::path dir_;
};

TEST_F(EndToEnd, UploadAndDownloadAreVerifiedAndShowProgress) {
    const std::string data = random_bytes(3 << 20, 1);
    write_text(dir_ / "src.bin", data);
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
    EXPECT_EQ(read_text(dir_ / "remote" / "dst.bin"), data);

    ProcessResult down = xfer({"download", (dir_ / "remote" / "dst.bin").string(), (dir_ / "back.bin").string()});
    ASSERT_EQ(down.exit_code, 0) << down.err;
    EXPECT_NE(down.err.find("\r  download: "), std::string::npos);
    EXPECT_EQ(read_text(dir_ / "back.bin"), data);
    EXPECT_EQ(record_of(down.out)["checksum"], record["checksum"]);

    // A refused upload names the file and the cause, on this side or the server's.
    const std::string nowhere = (dir_ / "remote" / "no-such-folder" / "dst.bin").string();
    const struct {
        std::vector<std::string> words;
        int status;
        std::string line;
    } refused[] = {
        {{"upload", (dir_ / "nope").string(), "/tmp/x"}, 1,
         "Error: Local file not found: " + (dir_ / "nope").string() + "\n"},
        {{"upload", dir_.string(), "/tmp/x"}, 1,
         "Error: Cannot upload " + dir_.string() + ": it is a directory, not a file.\n"},
        {{"upload", (dir_ / "src.bin").string(), nowhere}, 2,
         "Error: Upload failed: the remote folder " + (dir_ / "remote" / "no-such-folder").string() +
             " does not exist, so " + nowhere + " cannot be written.\n"},
        {{"upload", (dir_ / "src.bin").string(), (dir_ / "remote").string()}, 2,
         "Error: Upload failed: " + (dir_ / "remote").string() +
             " is a folder on the server, and a file cannot take its place; name the file inside it instead, such "
             "as " + (dir_ / "remote" / "src.bin").string() + ".\n"},
        {{"download", (dir_ / "remote").string(), (dir_ / "folder-back").string()}, 2,
         "Error: Download failed: " + (dir_ / "remote").string() +
             " is a folder on the server, and a download copies one file; name a file inside it instead, or copy "
             "the whole folder with quorvxfer sync.\n"},
    };
    for (const auto& r : refused) {
        ProcessResult got = xfer(r.words);
        EXPECT_EQ(got.exit_code, r.status) << got.err;
        EXPECT_NE(got.err.find(r.line), std::string::npos) << got.err;
    }
    EXPECT_FALSE(fs::exists(dir_ / "remote.part"));
}

// A transfer that landed and was verified, whose JSON report cannot be
// written (a full device, a reader gone), says on standard error that it
// landed, with the status of the failed write: never a failed transfer.
TEST_F(EndToEnd, AVerifiedTransferWhoseReportCannotBeWrittenSaysItLanded) {
    const std::string data = random_bytes(200'000, 7);
    write_text(dir_ / "src.bin", data);
    fs::create_directories(dir_ / "remote");
    int gone[2];
    ASSERT_EQ(::pipe2(gone, O_CLOEXEC), 0);
    ::close(gone[0]);  // its reader went away
    // Handed over as a descriptor: read back as a file, it never ends.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const struct {
        const char* what;
        testing::ChildStream out;
        int status;
        const char* failure;
    } outputs[] = {
        {"/dev/full", testing::ChildStream::descriptor_of(full), 74, "No space left on device"},
        {"a reader gone", testing::ChildStream::descriptor_of(gone[1]), 141, "Broken pipe"},
    };
    int n = 0;
    for (const auto& output : outputs)
        for (const char* direction : {"upload", "download"}) {
            SCOPED_TRACE(std::string(output.what) + ", " + direction);
            const std::string name = "landed-" + std::to_string(++n);
            const bool up = std::string_view(direction) == "upload";
            const fs::path from = up ? dir_ / "src.bin" : dir_ / "remote" / "src.bin";
            const fs::path to = up ? dir_ / "remote" / name : dir_ / name;
            if (!up) write_text(from, data);
            give_to_user();
            testing::ChildProcess run({QUORVXFER_PATH, "--client-id", "e2e", "--server", "box", direction,
                                       from.string(), to.string()},
                                      {.in = testing::ChildStream::null(),
                                       .out = output.out,
                                       .err = testing::ChildStream::file_at((dir_ / (name + ".err")).string())});
            const testing::ChildOutcome done = run.finish();
            EXPECT_EQ(done.status, output.status) << done.err;
            EXPECT_EQ(read_text(to), data);
            // The last line, with the whole checksum (64 hexadecimal digits).
            const std::string landed = std::string("Error: cannot write standard output: ") + output.failure +
                                       "; the " + direction + " itself landed and was verified (sha256:";
            const auto at = done.err.rfind(landed);
            ASSERT_NE(at, std::string::npos) << done.err;
            EXPECT_EQ(done.err.size(), at + landed.size() + 64 + 3) << done.err;
            EXPECT_TRUE(done.err.ends_with(").\n")) << done.err;
        }
    ::close(gone[1]);
    ::close(full);
}

// A server that refuses to set file times: the upload is still verified,
// and says so once on standard error and in its record.
TEST_F(EndToEnd, AServerThatRefusesTimesIsSaidOnceAndTheUploadStillVerifies) {
    restore_.emplace(sshd_);
    sshd_->restart_with_config("", "internal-sftp -P fsetstat,setstat");
    add_profile("timeless");
    const std::string data = random_bytes(1 << 20, 5);
    write_text(dir_ / "src.bin", data);
    fs::create_directories(dir_ / "remote");
    const ProcessResult up =
        xfer({"upload", (dir_ / "src.bin").string(), (dir_ / "remote" / "dst.bin").string()}, "timeless");
    ASSERT_EQ(up.exit_code, 0) << up.err;
    const std::string said = "\nWarning: The server refuses to set file times";
    const auto first = up.err.find(said);
    EXPECT_NE(first, std::string::npos) << up.err;
    EXPECT_EQ(up.err.find(said, first + 1), std::string::npos) << "said once: " << up.err;
    const Json record = record_of(up.out);
    EXPECT_EQ(record["verified"], true);
    ASSERT_TRUE(record.contains("warnings")) << up.out;
    EXPECT_EQ(record["warnings"].size(), 1u);
    EXPECT_EQ(read_text(dir_ / "remote" / "dst.bin"), data);
}

// Servers whose look cannot show a rewrite within the file's second (no
// stat for the login user, a stat that prints whole seconds) hash a
// download's source after the copy: a file that stays as it is still lands
// verified, and only the server without stat says so, once, on standard
// error and in the record.
TEST_F(EndToEnd, ADownloadFromAServerWithoutALookToTheNanosecondStillVerifiesAStillFile) {
    const std::string data = random_bytes(3 << 20, 9);
    const fs::path remote = dir_ / "remote";
    fs::create_directories(remote / "bin");
    fs::create_directories(remote / "seconds");
    write_text(remote / "src.bin", data);
    fs::create_symlink("/usr/bin/sha256sum", remote / "bin" / "sha256sum");
    write_text(remote / "seconds" / "stat", testing::WHOLE_SECOND_STAT);
    fs::permissions(remote / "seconds" / "stat", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const testing::LoginEnvironment env(*sshd_);
    const struct {
        const char* what;
        std::string path;  // the login user's PATH
        bool said;
    } servers[] = {
        {"no stat", (remote / "bin").string(), true},
        {"a stat of whole seconds", (remote / "seconds").string() + ":/usr/bin:/bin", false},
    };
    int row = 0;
    for (const auto& server : servers) {
        SCOPED_TRACE(server.what);
        env.set_path(server.path);
        const fs::path back = dir_ / ("back-" + std::to_string(++row) + ".bin");
        const ProcessResult down = xfer({"download", (remote / "src.bin").string(), back.string()});
        ASSERT_EQ(down.exit_code, 0) << down.err;
        EXPECT_NE(down.err.find("\nTransfer complete: 3.0 MB, checksum verified (sha256:"), std::string::npos)
            << down.err;
        EXPECT_EQ(read_text(back), data);
        const std::string said = "\nWarning: The server gave no look at " + (remote / "src.bin").string();
        const auto first = down.err.find(said);
        EXPECT_EQ(first != std::string::npos, server.said) << down.err;
        if (first != std::string::npos) {
            EXPECT_EQ(down.err.find(said, first + 1), std::string::npos) << down.err;
        }
        const Json record = record_of(down.out);
        EXPECT_EQ(record["verified"], true);
        EXPECT_EQ(record.contains("warnings"), server.said) << down.out;
    }
}

// With --server the session is connected on the way; its "Connected to" line
// goes to standard error, and standard output is each command's JSON alone.
TEST_F(EndToEnd, StandardOutputOfEveryCommandIsItsJsonAloneWhenItConnectsOnTheWay) {
    write_text(dir_ / "local" / "f.txt", "synced\n");
    write_text(dir_ / "one.bin", random_bytes(1000, 7));
    fs::create_directories(dir_ / "remote");
    const std::vector<std::vector<std::string>> commands = {
        {"upload", (dir_ / "one.bin").string(), (dir_ / "remote" / "one.bin").string()},
        {"download", (dir_ / "remote" / "one.bin").string(), (dir_ / "back.bin").string()},
        {"sync", (dir_ / "local").string(), (dir_ / "remote").string()},
        {"sync", (dir_ / "local").string(), (dir_ / "remote").string(), "--dry-run"},
        {"sync", (dir_ / "copy").string(), (dir_ / "remote").string(), "--direction", "download"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0] + " " + command.back());
        const ProcessResult r = xfer(command);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        Json parsed;
        EXPECT_NO_THROW(parsed = parse_json(r.out)) << r.out;
        EXPECT_TRUE(parsed.is_object()) << r.out;
        EXPECT_EQ(r.out.find("Connected to "), std::string::npos);
        EXPECT_EQ(r.err.rfind("Connected to " + sshd_->host() + ":" + std::to_string(sshd_->port()) + " as " +
                                  sshd_->user() + " (server: box). Server key: ",
                              0),
                  0u)
            << r.err;
    }
    EXPECT_EQ(read_text(dir_ / "copy" / "f.txt"), "synced\n");
}

TEST_F(EndToEnd, AByteOrderMarkIsStrippedAndItsCopyRemoved) {
    write_text(dir_ / "bom.txt", "\xEF\xBB\xBFhello\n");
    ProcessResult r = xfer({"upload", (dir_ / "bom.txt").string(), (dir_ / "out.txt").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("BOM detected and stripped from bom.txt\n"), std::string::npos);
    EXPECT_NE(r.err.find("(6 B)"), std::string::npos);
    EXPECT_EQ(read_text(dir_ / "out.txt"), "hello\n");
    // The record names the file given, not the copy that was sent in its place (gone by now).
    EXPECT_EQ(record_of(r.out)["local_path"], (dir_ / "bom.txt").string()) << r.out;
    EXPECT_EQ(read_text(dir_ / "bom.txt"), "\xEF\xBB\xBFhello\n");
    EXPECT_TRUE(leftover_copies().empty());

    r = xfer({"upload", "--no-strip-bom", (dir_ / "bom.txt").string(), (dir_ / "out.txt").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_text(dir_ / "out.txt"), "\xEF\xBB\xBFhello\n");
}

// A file that starts with a byte-order mark, written by another program all
// through its upload: the upload fails saying the file changed as it was
// read, or lands the bytes the file held at one moment, without the mark;
// never a mix of versions that were never there together. A writer that
// writes in place numbers its turns in the first and last pieces (head
// first), so a moment's file never has a tail newer than its head, nor a head
// more than one turn ahead; a write the writer is stopped in the middle of
// is a moment too. A writer that saves the file whole truncates it first.
TEST_F(EndToEnd, AMarkedFileWrittenDuringItsUploadIsNeverVerifiedAsAMix) {
    constexpr std::size_t FILE_SIZE = 16u << 20, PIECE = 1u << 16, HEAD = 4096, TAIL = FILE_SIZE - PIECE;
    const std::string mark = "\xEF\xBB\xBF";
    const auto turn_piece = [](std::uint64_t turn) {
        std::string piece(PIECE, '\0');
        for (std::size_t at = 0; at < PIECE; at += sizeof turn) std::memcpy(piece.data() + at, &turn, sizeof turn);
        return piece;
    };
    std::string numbered = mark + std::string(FILE_SIZE - mark.size(), 'm');
    numbered.replace(HEAD, PIECE, turn_piece(0));
    numbered.replace(TAIL, PIECE, turn_piece(0));
    const std::string saved[2] = {mark + std::string(FILE_SIZE - 3, 'a'), mark + std::string(FILE_SIZE - 3, 'b')};
    // The turns a landed piece (at offset in the file) holds, lowest and highest.
    const auto turns_in = [](const std::string& landed, std::size_t offset) {
        std::pair<std::uint64_t, std::uint64_t> range{UINT64_MAX, 0};
        for (std::size_t at = offset - 3; at < offset - 3 + PIECE; at += sizeof(std::uint64_t)) {
            std::uint64_t turn = 0;
            std::memcpy(&turn, landed.data() + at, sizeof turn);
            range = {std::min(range.first, turn), std::max(range.second, turn)};
        }
        return range;
    };
    enum class Writer { head_and_tail, times_put_back, whole_in_place };
    const struct {
        const char* name;
        Writer writer;
    } cases[] = {
        {"its first and last pieces overwritten in place", Writer::head_and_tail},
        {"the same, its times put back after each write", Writer::times_put_back},
        {"saved whole in place", Writer::whole_in_place},
    };
    const fs::path source = dir_ / "marked.txt", target = dir_ / "landed.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool whole = c.writer == Writer::whole_in_place;
        fs::remove(target);
        write_text(source, whole ? saved[0] : numbered);
        struct stat first {};
        ASSERT_EQ(::stat(source.c_str(), &first), 0);
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (std::uint64_t turn = 1; !stop; ++turn) {
                const int fd = ::open(source.c_str(), O_WRONLY | (whole ? O_TRUNC : 0));
                if (fd < 0) return;
                if (whole) {
                    const std::string& v = saved[turn % 2];
                    EXPECT_EQ(::write(fd, v.data(), v.size()), static_cast<ssize_t>(v.size()));
                } else {
                    const std::string piece = turn_piece(turn);
                    EXPECT_EQ(::pwrite(fd, piece.data(), PIECE, HEAD), static_cast<ssize_t>(PIECE));
                    EXPECT_EQ(::pwrite(fd, piece.data(), PIECE, TAIL), static_cast<ssize_t>(PIECE));
                }
                if (c.writer == Writer::times_put_back) {
                    const timespec times[2] = {first.st_atim, first.st_mtim};
                    ::futimens(fd, times);
                }
                ::close(fd);
            }
        });
        const ProcessResult r = xfer({"upload", source.string(), target.string()});
        stop = true;
        writer.join();
        if (r.exit_code != 0) {
            EXPECT_EQ(r.exit_code, 2) << r.err;
            // Seen by the mark-free copy, or (a moment the file held no mark)
            // by the daemon, which also names the partial file it removed.
            EXPECT_NE(r.err.find("Error: Upload failed: " + source.string() +
                                 " changed as it was read, so the copy holds no one version of it; nothing was put "
                                 "in place of " + target.string()),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(r.err.ends_with(" Run it again once the file is no longer being written.\n")) << r.err;
            EXPECT_FALSE(fs::exists(target));
            continue;
        }
        // Verified: one moment's bytes, the mark gone.
        const std::string landed = read_text(target);
        if (whole) {
            // Between its truncation and the end of its one write, a save
            // holds the start of the new bytes only.
            bool one_moment = false;
            for (const std::string& v : saved)
                one_moment = one_moment || v.compare(3, landed.size(), landed) == 0;
            EXPECT_TRUE(one_moment) << "bytes of no one version were verified";
            continue;
        }
        ASSERT_EQ(landed.size(), FILE_SIZE - 3) << "never cut short";
        const auto head = turns_in(landed, HEAD), tail = turns_in(landed, TAIL);
        EXPECT_GE(head.first, tail.second) << "a tail newer than its head was verified";
        EXPECT_LE(head.second, tail.first + 1) << "a head two turns ahead of its tail was verified";
        std::string rest = landed;
        rest.replace(HEAD - 3, PIECE, turn_piece(0));
        rest.replace(TAIL - 3, PIECE, turn_piece(0));
        EXPECT_TRUE(rest == numbered.substr(3)) << "bytes outside the written pieces changed";
    }
    EXPECT_TRUE(leftover_copies().empty());
}

// A name with bytes that are not UTF-8 cannot travel in a request unchanged:
// it is refused before anything is sent, also when a file whose name those
// bytes would turn into exists beside it.
TEST_F(EndToEnd, PathsThatAreNotUtf8AreRefusedBeforeAnythingIsSent) {
    const std::string raw = (dir_ / "raw\xff.txt").string();
    const std::string escaped = "'" + dir_.string() + "/raw\\xff.txt'";
    write_text(raw, "the named file");
    write_text(dir_ / "raw\xef\xbf\xbd.txt", "its neighbour");
    write_text(dir_ / "plain.txt", "plain");
    const std::string remote = (dir_ / "remote.txt").string();
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"upload of the file", {"upload", raw, remote}},
        {"upload to the name", {"upload", (dir_ / "plain.txt").string(), raw}},
        {"download of the name", {"download", raw, remote}},
        {"download to the name", {"download", (dir_ / "plain.txt").string(), raw}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult r = xfer(c.args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("Error: Path is not valid UTF-8: " + escaped + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(remote));
        EXPECT_EQ(read_text(raw), "the named file");
        EXPECT_EQ(read_text(dir_ / "raw\xef\xbf\xbd.txt"), "its neighbour");
    }
}

// A download lands by renaming over its target: a FIFO there stays a FIFO.
TEST_F(EndToEnd, DownloadOntoAFifoIsRefused) {
    write_text(dir_ / "remote.txt", "abc");
    const fs::path fifo = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ProcessResult r = xfer({"download", (dir_ / "remote.txt").string(), fifo.string()});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("Error: Local path exists and is not a regular file: " + fifo.string()), std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_FALSE(fs::exists(fifo.string() + ".part"));
}

TEST_F(EndToEnd, AnUploadCutOffResumesWhereItStopped) {
    const std::string data = random_bytes(24 << 20, 2);
    write_text(dir_ / "big.bin", data);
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
    EXPECT_EQ(read_text(target), data);
}

TEST_F(EndToEnd, ManifestRecordsUploadsAndVerifyJudgesEachFile) {
    const fs::path manifest = dir_ / "deploy" / "manifest.json";
    const std::vector<std::string> names = {"a.txt", "back\\slash.txt", "-dash.txt", "gone.txt", "changed.txt"};
    for (const auto& name : names) {
        write_text(dir_ / "src" / name, "content of " + name + "\n");
        ProcessResult r = xfer({"upload", "--manifest", manifest.string(), (dir_ / "src" / name).string(),
                                (dir_ / "dst" / name).string()});
        fs::create_directories(dir_ / "dst");
        if (r.exit_code != 0) r = xfer({"upload", "--manifest", manifest.string(), (dir_ / "src" / name).string(),
                                        (dir_ / "dst" / name).string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find("Manifest updated: " + manifest.string()), std::string::npos);
    }
    Json stored = parse_json(read_text(manifest));
    EXPECT_EQ(stored["files"].size(), names.size());

    ProcessResult pass = xfer({"verify", manifest.string()});
    EXPECT_EQ(pass.exit_code, 0) << pass.err;
    EXPECT_NE(pass.err.find("Verification: 5/5 PASS, 0 FAIL, 0 ERROR"), std::string::npos) << pass.err;
    EXPECT_EQ(record_of(pass.out)["all_pass"], true);

    fs::remove(dir_ / "dst" / "gone.txt");
    write_text(dir_ / "dst" / "changed.txt", "other\n");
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

    write_text(dir_ / "broken.json", "{not json");
    ProcessResult broken = xfer({"verify", (dir_ / "broken.json").string()});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_NE(broken.err.find("Error: Cannot load manifest "), std::string::npos) << broken.err;
}

TEST_F(EndToEnd, SyncCopiesChangesHonoursExcludesAndDeletesOnlyWhenConfirmed) {
    const fs::path local = dir_ / "local", remote = dir_ / "remote";
    write_text(local / "a.txt", "a");
    write_text(local / "sub" / "b.txt", "bb");
    write_text(local / "skip.log", "log");
    write_text(local / "build" / "out.o", "obj");
    fs::create_symlink("/etc/hostname", local / "outside");
    // Saved long ago, as most files are: a copy made within its source's
    // second is compared by content next time (SyncComparesByContentAFileSavedInTheSecondItWasRead).
    for (const fs::path& f : {local / "a.txt", local / "sub" / "b.txt"})
        fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(1));
    ProcessResult r = xfer({"sync", local.string(), remote.string(), "--exclude", "*.log", "--exclude", "build/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Syncing " + local.string() + " → " + remote.string()), std::string::npos);
    EXPECT_NE(r.err.find("  add         a.txt\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Sync complete: 2 added, 0 updated, 0 deleted, 0 unchanged"), std::string::npos);
    EXPECT_EQ(read_text(remote / "sub" / "b.txt"), "bb");
    EXPECT_FALSE(fs::exists(remote / "skip.log"));
    EXPECT_FALSE(fs::exists(remote / "build"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(remote / "outside"))) << "a link out of the tree is not followed";

    // Unchanged by size and time; a change of the same size is seen by checksum only.
    ProcessResult again = xfer({"sync", local.string(), remote.string(), "--exclude", "*.log", "--exclude", "build/"});
    EXPECT_NE(again.err.find("0 added, 0 updated, 0 deleted, 2 unchanged"), std::string::npos) << again.err;
    const auto when = fs::last_write_time(remote / "a.txt");
    write_text(remote / "a.txt", "x");
    fs::last_write_time(remote / "a.txt", when);
    ProcessResult by_time = xfer({"sync", local.string(), remote.string(), "--exclude", "*.log", "--exclude", "build/"});
    EXPECT_NE(by_time.err.find("2 unchanged"), std::string::npos);
    ProcessResult by_sum = xfer({"sync", local.string(), remote.string(), "--checksum", "--exclude", "*.log",
                                 "--exclude", "build/"});
    EXPECT_NE(by_sum.err.find("1 updated"), std::string::npos) << by_sum.err;
    EXPECT_EQ(read_text(remote / "a.txt"), "a");

    write_text(remote / "extra.txt", "extra");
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
    EXPECT_EQ(read_text(dir_ / "copy" / "sub" / "b.txt"), "bb");

    // A link in the destination is not a way out of the tree.
    fs::create_directories(dir_ / "outside");
    fs::create_directories(dir_ / "copy2");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "copy2" / "sub");
    ProcessResult led = xfer({"sync", (dir_ / "copy2").string(), remote.string(), "--direction", "download"});
    EXPECT_EQ(led.exit_code, 1) << led.err;
    EXPECT_NE(led.err.find("sub/b.txt: "), std::string::npos) << led.err;
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
    EXPECT_EQ(read_text(dir_ / "copy2" / "a.txt"), "a");
}

// File names are the server's text: each progress and error line shows them
// escaped, so none can set the title, clear the screen or forge a line.
TEST_F(EndToEnd, SyncShowsServerFileNamesEscaped) {
    const fs::path remote = dir_ / "remote", local = dir_ / "local";
    const std::vector<std::string> names = {"\x1b]0;owned\x07title.txt", "\x1b[2Jclear.txt",
                                            "nl\nSync complete: 0 added, 0 updated, 0 deleted, 0 unchanged"};
    for (const auto& name : names) write_text(remote / name, "x");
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
    EXPECT_EQ(read_text(local / names[0]), "x");
    EXPECT_EQ(read_text(local / names[1]), "x");
}

TEST_F(EndToEnd, SyncOfAThousandSmallFiles) {
    const fs::path local = dir_ / "many", remote = dir_ / "many-remote";
    for (int i = 0; i < 1000; ++i)
        write_text(local / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
    ProcessResult first = xfer({"sync", local.string(), remote.string()});
    ASSERT_EQ(first.exit_code, 0) << first.err.substr(0, 2000);
    EXPECT_NE(first.err.find("Sync complete: 1000 added"), std::string::npos);
    EXPECT_EQ(read_text(remote / "d7" / "f537.txt"), "537");
    ProcessResult second = xfer({"sync", local.string(), remote.string()});
    EXPECT_NE(second.err.find("0 added, 0 updated, 0 deleted, 1000 unchanged"), std::string::npos);
}

// How many commands the sshd has started so far (its log at VERBOSE says
// "Starting session: command ..." for each).
int server_commands() {
    const std::string log = SshdFixture::shared().sshd_log();
    int count = 0;
    for (std::size_t at = log.find("Starting session: command"); at != std::string::npos;
         at = log.find("Starting session: command", at + 1))
        ++count;
    return count;
}

// By checksum, an unchanged tree costs one server command for all its files
// (and one for each name whose digest line no batch could tell apart),
// rather than one per file; a change that keeps size and time, a file gone
// on the server and hostile names are still found, in both directions.
TEST_F(EndToEnd, SyncByChecksumHashesATreeInOneCommandAndStillFindsEveryChange) {
    const fs::path local = dir_ / "local", remote = dir_ / "remote", back = dir_ / "back";
    const std::vector<std::string> hostile = {"it's $(touch pwned)", "-rf", "`touch pwned`;x", " lead", "tab\tx",
                                              "nl\nname", "back\\slash"};
    std::vector<std::string> names = hostile;
    for (int i = 0; i < 300; ++i) names.push_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i));
    for (std::size_t i = 0; i < names.size(); ++i) {
        write_text(local / names[i], random_bytes(1024 + i * 97, static_cast<unsigned>(i)));
        // Saved long ago: a copy made within its source's second is compared by content anyway.
        fs::last_write_time(local / names[i], fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    ASSERT_EQ(xfer({"sync", local.string(), remote.string()}).exit_code, 0);
    const std::string all = std::to_string(names.size());
    auto checksum_sync = [&](const std::vector<std::string>& extra, const std::string& summary) {
        std::vector<std::string> args = {"sync", local.string(), remote.string(), "--checksum"};
        args.insert(args.end(), extra.begin(), extra.end());
        const int before = server_commands();
        const ProcessResult r = xfer(args);
        EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
        EXPECT_NE(r.err.find(summary), std::string::npos) << summary << "\n--\n" << r.err.substr(r.err.size() - 300);
        return server_commands() - before;
    };
    // The session's first command sets up what every later one finds ready.
    checksum_sync({}, "0 added, 0 updated, 0 deleted, " + all + " unchanged");
    EXPECT_LE(checksum_sync({}, "0 added, 0 updated, 0 deleted, " + all + " unchanged"), 3);

    // Same size and time, other bytes: the plain name, a batched hostile one
    // and one hashed alone; and a file gone from the server.
    for (const std::string& changed : {names[10], hostile[0], hostile[5]}) {
        const auto when = fs::last_write_time(remote / changed);
        std::string bytes = read_text(remote / changed);
        bytes[0] = static_cast<char>(bytes[0] ^ 1);
        write_text(remote / changed, bytes);
        fs::last_write_time(remote / changed, when);
    }
    fs::remove(remote / names[20]);
    const std::string rest = std::to_string(names.size() - 4);
    EXPECT_LE(checksum_sync({}, "1 added, 3 updated, 0 deleted, " + rest + " unchanged"), 3);
    for (const std::string& name : names) EXPECT_EQ(read_text(remote / name), read_text(local / name)) << name;

    // Downward, into a copy whose file changed the same way.
    ASSERT_EQ(xfer({"sync", back.string(), remote.string(), "--direction", "download"}).exit_code, 0);
    const auto when = fs::last_write_time(back / hostile[1]);
    std::string bytes = read_text(back / hostile[1]);
    bytes[0] = static_cast<char>(bytes[0] ^ 1);
    write_text(back / hostile[1], bytes);
    fs::last_write_time(back / hostile[1], when);
    const int before = server_commands();
    const ProcessResult down = xfer({"sync", back.string(), remote.string(), "--direction", "download", "--checksum"});
    EXPECT_EQ(down.exit_code, 0) << down.err.substr(0, 2000);
    EXPECT_NE(down.err.find("0 added, 1 updated, 0 deleted, " + std::to_string(names.size() - 1) + " unchanged"),
              std::string::npos)
        << down.err.substr(down.err.size() - 300);
    EXPECT_LE(server_commands() - before, 3);
    EXPECT_EQ(read_text(back / hostile[1]), read_text(local / hostile[1]));
    for (const fs::path& where : {local, remote, back, dir_, fs::path(sshd_->home())})
        EXPECT_FALSE(fs::exists(where / "pwned")) << where;
}

// A program the login user's PATH finds before the real one: a script that
// first runs before (sh) and then the real program with its arguments.
void write_wrapper(const fs::path& bin, const std::string& name, const std::string& before,
                   const std::string& real) {
    fs::create_directories(bin);
    write_text(bin / name, "#!/bin/sh\n" + before + "\nexec " + real + " \"$@\"\n");
    fs::permissions(bin / name, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(bin, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
}

// A server folder swapped for a link to a folder of another's, holding a
// file of the listed size and second with the bytes of the local one, as
// the digests start: the file there is not the one listed, so it is not
// "unchanged", whether it is hashed through the link or not at all.
TEST_F(EndToEnd, SyncByChecksumCountsAFolderSwappedForALinkDuringItsDigestsAsChanged) {
    const fs::path local = dir_ / "local", remote = dir_ / "remote", other = dir_ / "other", bin = dir_ / "bin";
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const std::string mine = random_bytes(5000, 1), theirs = random_bytes(5000, 2);
    for (const fs::path& where : {local / "sub", remote / "sub", other}) fs::create_directories(where);
    write_text(local / "sub" / "a", mine);
    write_text(local / "b", mine);
    write_text(remote / "sub" / "a", theirs);  // differs from the local file by content alone
    write_text(remote / "b", mine);
    write_text(other / "a", mine);  // what the link offers: the local bytes
    for (const fs::path& f : {local / "sub" / "a", local / "b", remote / "sub" / "a", remote / "b", other / "a"})
        fs::last_write_time(f, when);
    for (const fs::path& d : {dir_, remote, remote / "sub", other})
        fs::permissions(d, fs::perms::all);
    // The server's first look of the batch finds the swap made.
    write_wrapper(bin, "stat",
                  "[ -h " + (remote / "sub").string() + " ] || { mv " + (remote / "sub").string() + " " +
                      (remote / "sub.aside").string() + " && ln -s " + other.string() + " " +
                      (remote / "sub").string() + "; }",
                  "/usr/bin/stat");
    const testing::LoginEnvironment env(*sshd_);
    env.set_path(bin.string() + ":/usr/bin:/bin");
    const ProcessResult r = xfer({"sync", local.string(), remote.string(), "--checksum", "--dry-run"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(fs::is_symlink(remote / "sub")) << "the swap was made";
    EXPECT_NE(r.err.find("0 added, 1 updated, 0 deleted, 1 unchanged"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sub/a"), std::string::npos) << r.err;
}

// A server without stat gives no look: the comparison says so once, and a
// file rewritten between two hashings (its size and second put back) is not
// "unchanged", while files that held still are.
TEST_F(EndToEnd, SyncByChecksumOnAServerWithoutStatWarnsOnceAndTrustsNoSingleHashing) {
    const fs::path local = dir_ / "local", remote = dir_ / "remote", bin = dir_ / "bin";
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const std::string data = random_bytes(4000, 3), other = random_bytes(4000, 4);
    for (int i = 0; i < 12; ++i) {
        write_text(local / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)), data);
        fs::last_write_time(local / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)), when);
    }
    ASSERT_EQ(xfer({"sync", local.string(), remote.string()}).exit_code, 0);
    for (const auto& e : fs::recursive_directory_iterator(remote)) fs::permissions(e.path(), fs::perms::all);
    fs::permissions(dir_, fs::perms::all);
    for (const char* tool : {"sha256sum", "cat", "od"}) {
        fs::create_directories(bin);
        fs::create_symlink(fs::path("/usr/bin") / tool, bin / tool);
    }
    fs::permissions(bin, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const testing::LoginEnvironment env(*sshd_);
    env.set_path(bin.string());
    const std::string warning = "Warning: The server gave no look at the files it hashed";

    ProcessResult r = xfer({"sync", local.string(), remote.string(), "--checksum", "--dry-run"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("0 added, 0 updated, 0 deleted, 12 unchanged"), std::string::npos) << r.err;
    const auto first = r.err.find(warning);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << "said once: " << r.err;

    // One file alone, rewritten right after its first hashing (another
    // program's save, its size and time put back): the bytes the server
    // holds by the end are not those hashed first.
    const fs::path lone_local = dir_ / "lone-local", lone = dir_ / "lone";
    write_text(lone_local / "a", data);
    fs::last_write_time(lone_local / "a", when);
    ASSERT_EQ(xfer({"sync", lone_local.string(), lone.string()}).exit_code, 0);
    fs::permissions(lone, fs::perms::all);
    fs::permissions(lone / "a", fs::perms::all);
    const fs::path mark = dir_ / "rewritten";
    write_text(dir_ / "theirs", other);
    fs::permissions(dir_ / "theirs", fs::perms::all);
    fs::remove(bin / "sha256sum");
    write_text(bin / "sha256sum",
               "#!/bin/sh\n/usr/bin/sha256sum \"$@\"; s=$?\n[ -e " + mark.string() + " ] || { : > " + mark.string() +
                   "; t=$(date -r " + (lone / "a").string() + " +%Y%m%d%H%M.%S); cat " + (dir_ / "theirs").string() +
                   " > " + (lone / "a").string() + "; touch -t $t " + (lone / "a").string() + "; }\nexit $s\n");
    fs::permissions(bin / "sha256sum", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    for (const char* tool : {"date", "touch"}) fs::create_symlink(fs::path("/usr/bin") / tool, bin / tool);
    r = xfer({"sync", lone_local.string(), lone.string(), "--checksum", "--dry-run"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(fs::exists(mark)) << "the rewrite was made";
    EXPECT_EQ(read_text(lone / "a"), other);
    EXPECT_NE(r.err.find("0 added, 1 updated, 0 deleted, 0 unchanged"), std::string::npos) << r.err;
}

// A name that is not UTF-8 keeps its batch: the other files keep their
// digests, and the odd one is compared by its own bytes.
TEST_F(EndToEnd, SyncByChecksumKeepsABatchWithANameThatIsNotUtf8) {
    const fs::path local = dir_ / "local", remote = dir_ / "remote";
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const std::string odd = "caf\xe9.txt";
    for (int i = 0; i < 20; ++i) write_text(local / ("f" + std::to_string(i) + ".txt"), random_bytes(700, 10 + i));
    write_text(local / odd, random_bytes(700, 40));
    for (const auto& e : fs::directory_iterator(local)) fs::last_write_time(e.path(), when);
    ASSERT_EQ(xfer({"sync", local.string(), remote.string()}).exit_code, 0);
    ProcessResult r = xfer({"sync", local.string(), remote.string(), "--checksum", "--dry-run"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("0 added, 0 updated, 0 deleted, 21 unchanged"), std::string::npos) << r.err;

    // Its server copy changed by content alone: that one file is found.
    const auto stamp = fs::last_write_time(remote / odd);
    std::string bytes = read_text(remote / odd);
    bytes[0] = static_cast<char>(bytes[0] ^ 1);
    write_text(remote / odd, bytes);
    fs::last_write_time(remote / odd, stamp);
    r = xfer({"sync", local.string(), remote.string(), "--checksum"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("0 added, 1 updated, 0 deleted, 20 unchanged"), std::string::npos) << r.err;
    EXPECT_EQ(read_text(remote / odd), read_text(local / odd));
}

// The files in one folder of the report, "rel: " cut off each error.
std::vector<std::string> error_paths(const Json& report) {
    std::vector<std::string> paths;
    for (const auto& e : report["errors"]) {
        const std::string text = e.get<std::string>();
        paths.push_back(text.substr(0, text.find(": ")));
    }
    return paths;
}

// Everything below root (relative path, "" for a folder) and the names of
// any temporary files left over.
std::map<std::string, std::string> tree_of(const fs::path& root, std::vector<std::string>* parts = nullptr) {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (parts && e.path().extension() == ".part") parts->push_back(rel);
        tree[rel] = e.is_directory() ? "" : read_text(e.path());
    }
    return tree;
}

// More files than are ever in flight at once, of sizes around the 64 KiB
// piece, in both directions: every byte, time and (on upload) mode arrives.
TEST_F(EndToEnd, SyncCarriesMoreFilesThanAreInFlightWholeInBothDirections) {
    const fs::path local = dir_ / "local", remote = dir_ / "remote", back = dir_ / "back";
    const std::size_t sizes[] = {0, 1, 10240, 65535, 65536, 65537, 131072, 300000};
    const fs::perms modes[] = {fs::perms(0644), fs::perms(0600), fs::perms(0755), fs::perms(0640)};
    std::map<std::string, fs::file_time_type> times;
    for (int i = 0; i < 120; ++i) {
        const std::string rel = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
        write_text(local / rel, random_bytes(sizes[i % std::size(sizes)], static_cast<unsigned>(i)));
        fs::permissions(local / rel, modes[i % std::size(modes)]);
        const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * (i + 1));
        fs::last_write_time(local / rel, when);
        times[rel] = when;
    }
    ProcessResult up = xfer({"sync", local.string(), remote.string()});
    ASSERT_EQ(up.exit_code, 0) << up.err.substr(0, 2000);
    EXPECT_NE(up.err.find("Sync complete: 120 added, 0 updated"), std::string::npos) << up.err.substr(0, 2000);
    // One progress line per file and per folder, as each is done.
    std::multiset<std::string> lines;
    for (std::size_t at = 0, end; (end = up.err.find('\n', at)) != std::string::npos; at = end + 1)
        if (up.err.compare(at, 2, "  ") == 0) lines.insert(up.err.substr(at, end - at));
    std::multiset<std::string> expected;
    for (const auto& [rel, when] : times) expected.insert("  add         " + rel);
    for (const char* dir : {"d0", "d1", "d2"}) expected.insert(std::string("  mkdir       ") + dir);
    EXPECT_EQ(lines, expected);
    std::vector<std::string> parts;
    EXPECT_EQ(tree_of(remote, &parts), tree_of(local));
    EXPECT_TRUE(parts.empty()) << parts.front();
    for (const auto& [rel, when] : times) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(fs::last_write_time(remote / rel)),
                  std::chrono::floor<std::chrono::seconds>(when));
        EXPECT_EQ(fs::status(remote / rel).permissions(), fs::status(local / rel).permissions());
    }

    ProcessResult down = xfer({"sync", back.string(), remote.string(), "--direction", "download"});
    ASSERT_EQ(down.exit_code, 0) << down.err.substr(0, 2000);
    EXPECT_NE(down.err.find("Sync complete: 120 added, 0 updated"), std::string::npos);
    EXPECT_EQ(tree_of(back, &parts), tree_of(local));
    EXPECT_TRUE(parts.empty()) << parts.front();
    for (const auto& [rel, when] : times)
        EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(fs::last_write_time(back / rel)),
                  std::chrono::floor<std::chrono::seconds>(when))
            << rel;
    // Both sides in step: nothing left to copy either way.
    ProcessResult again = xfer({"sync", back.string(), remote.string(), "--direction", "download"});
    EXPECT_NE(again.err.find("0 added, 0 updated, 0 deleted, 120 unchanged"), std::string::npos) << again.err;
}

// A file that fails amid many in flight fails alone: the others arrive, the
// report names it once, in the tree's order whatever order the replies took,
// and the same on every run.
TEST_F(EndToEnd, SyncFailuresAmidManyFilesInFlightFailOnlyTheirFiles) {
    const fs::path local = dir_ / "local", remote = dir_ / "remote", back = dir_ / "back";
    for (int i = 0; i < 90; ++i)
        write_text(local / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)), random_bytes(5000 + i, i));
    for (const char* shut : {"d0/shut", "d2/shut"}) {
        write_text(local / shut / "x", "x");
        write_text(local / shut / "y", "y");
        fs::create_directories(remote / shut);
    }
    give_to_user();
    fs::permissions(remote / "d0" / "shut", fs::perms(0555));
    fs::permissions(remote / "d2" / "shut", fs::perms(0555));
    const std::vector<std::string> shut_out = {"d0/shut/x", "d0/shut/y", "d2/shut/x", "d2/shut/y"};
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ProcessResult up = xfer({"sync", local.string(), remote.string()});
        EXPECT_EQ(up.exit_code, 1) << up.err.substr(0, 2000);
        const Json report = record_of(up.out);
        EXPECT_EQ(error_paths(report), shut_out) << report.dump();
        EXPECT_EQ(report["summary"]["added"], run == 0 ? 90 : 0);
        EXPECT_EQ(report["summary"]["unchanged"], run == 0 ? 0 : 90);
        for (const auto& e : report["errors"]) {
            const std::string text = e.get<std::string>();
            EXPECT_NE(text.find(": Permission denied"), std::string::npos) << text;
            EXPECT_EQ(text.find(remote.string() + "/d0/shut/x"), std::string::npos) << "named once: " << text;
        }
        EXPECT_TRUE(fs::is_empty(remote / "d0" / "shut"));
    }
    fs::permissions(remote / "d0" / "shut", fs::perms(0755));
    fs::permissions(remote / "d2" / "shut", fs::perms(0755));
    fs::remove_all(remote / "d0" / "shut");
    fs::remove_all(remote / "d2" / "shut");
    for (int i = 0; i < 90; ++i) {
        const std::string rel = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
        EXPECT_EQ(read_text(remote / rel), read_text(local / rel)) << rel;
    }

    // Downloads: remote files the login user cannot read.
    for (const auto& rel : {"d1/f4", "d1/f40", "d2/f89"}) fs::permissions(remote / rel, fs::perms::none);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        fs::remove_all(back);
        ProcessResult down = xfer({"sync", back.string(), remote.string(), "--direction", "download"});
        EXPECT_EQ(down.exit_code, 1) << down.err.substr(0, 2000);
        const Json report = record_of(down.out);
        EXPECT_EQ(report["errors"],
                  Json::array({"d1/f4: Permission denied", "d1/f40: Permission denied", "d2/f89: Permission denied"}))
            << report.dump();
        EXPECT_EQ(report["summary"]["added"], 87);
        std::vector<std::string> parts;
        EXPECT_EQ(tree_of(back, &parts).size(), 3u + 87u);
        EXPECT_TRUE(parts.empty()) << parts.front();
        EXPECT_FALSE(fs::exists(back / "d1" / "f4"));
        EXPECT_EQ(read_text(back / "d2" / "f88"), read_text(local / "d2" / "f88"));
    }
}

// The link cut under many files in flight: each file that did not arrive is
// reported once, in the tree's order, and none arrives in part.
TEST_F(EndToEnd, SyncCutUnderManyFilesInFlightReportsEachLostFileOnce) {
    const fs::path local = dir_ / "local", remote = dir_ / "remote";
    std::vector<std::string> rels;
    for (int i = 0; i < 200; ++i) {
        rels.push_back("d" + std::to_string(i % 4) + "/f" + std::to_string(1000 + i));
        write_text(local / rels.back(), random_bytes(20000, i));
    }
    std::sort(rels.begin(), rels.end());
    fs::create_directories(remote);
    for (const char* dir : {"d0", "d1", "d2", "d3"}) fs::create_directories(remote / dir);
    proxy_->reset_after(1 << 20);
    ProcessResult cut = xfer({"sync", local.string(), remote.string()}, "cut");
    ASSERT_EQ(cut.exit_code, 1) << cut.err.substr(0, 3000);
    const Json report = record_of(cut.out);
    const std::vector<std::string> failed = error_paths(report);
    EXPECT_TRUE(std::is_sorted(failed.begin(), failed.end()));
    EXPECT_EQ(std::adjacent_find(failed.begin(), failed.end()), failed.end()) << "a file named twice";
    EXPECT_GT(failed.size(), 0u);
    EXPECT_EQ(report["summary"]["added"].get<std::size_t>() + failed.size(), rels.size()) << report.dump();
    // A lost file may still have been put in place, its rename's answer
    // being what the cut took; either way it is there whole or not at all.
    for (const auto& rel : rels) {
        const bool lost = std::binary_search(failed.begin(), failed.end(), rel);
        if (!lost) {
            EXPECT_TRUE(fs::exists(remote / rel)) << rel;
        }
        if (fs::exists(remote / rel)) {
            EXPECT_EQ(read_text(remote / rel), read_text(local / rel)) << rel;
        }
    }
}

TEST_F(EndToEnd, SyncDownloadRefusesListedNamesThatLeadOutOfTheDestination) {
    // The server lists real entries under names a real server never sends;
    // each, if joined, would resolve on both sides to a place beside or
    // above the synchronised folders.
    const fs::path remote = dir_ / "r" / "a" / "remote", dest = dir_ / "l" / "a" / "dest";
    write_text(dir_ / "r" / "victim.txt", "from outside");
    write_text(dir_ / "r" / "a" / "up" / "in.txt", "from outside");
    write_text(remote / "good.txt", "good");
    write_text(remote / "evil-file", "x");
    write_text(remote / "evil-dir" / "in.txt", "x");
    write_text(remote / "evil-empty", "x");
    write_text(remote / "evil-slash", "x");
    fs::create_directories(dest);
    const std::string server = hostile_server(
        "--rename " + hex_of("evil-file") + "=" + hex_of("../../victim.txt") + " --rename " + hex_of("evil-dir") +
        "=" + hex_of("../up") + " --rename " + hex_of("evil-empty") + "= --rename " + hex_of("evil-slash") + "=" +
        hex_of("ok/../../../victim.txt"));
    ProcessResult r = xfer({"sync", dest.string(), remote.string(), "--direction", "download", "--delete", "--force"},
                           server);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(names_in(dir_ / "l"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(names_in(dir_ / "l" / "a"), (std::vector<std::string>{"dest"}));
    EXPECT_EQ(names_in(dest), (std::vector<std::string>{"good.txt"}));
    EXPECT_NE(r.err.find("Sync complete: 1 added, 0 updated, 0 deleted"), std::string::npos) << r.err;
    for (const char* name : {"'../../victim.txt'", "'../up'", "''", "'ok/../../../victim.txt'"})
        EXPECT_NE(r.err.find("  .: refused the listed name " + std::string(name) + ": not a single path component\n"),
                  std::string::npos)
            << name << "\n" << r.err;
    EXPECT_NE(r.err.find("  .: nothing deleted in this folder: it could not be listed in full\n"), std::string::npos);
}

TEST_F(EndToEnd, SyncUploadPutsNothingThroughAFolderThatIsALinkWhenItWrites) {
    // The server lists the folder "sub" as a real folder (the one other
    // name stands for), while "sub" itself is a link to a private folder of
    // the user's outside the tree: what another account's swap after the
    // listing leaves. The copy below it fails naming the folder; the file
    // outside stays as it was.
    const fs::path remote = dir_ / "remote", local = dir_ / "local", elsewhere = dir_ / "private";
    write_text(remote / "real" / "a", "listed a");
    write_text(elsewhere / "a", "precious victim data");
    fs::create_directory_symlink(elsewhere, remote / "sub");
    write_text(local / "sub" / "a", "new a, longer");
    write_text(local / "top", "top");
    const std::string server = hostile_server("--rename " + hex_of("real") + "=" + hex_of("sub"));
    ProcessResult r = xfer({"sync", local.string(), remote.string(), "--direction", "upload"}, server);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(read_text(elsewhere / "a"), "precious victim data");
    EXPECT_EQ(names_in(elsewhere), (std::vector<std::string>{"a"}));
    EXPECT_EQ(read_text(remote / "real" / "a"), "listed a");
    EXPECT_EQ(read_text(remote / "top"), "top");
    EXPECT_NE(r.err.find("  sub/a: the remote folder " + (remote / "sub").string() +
                         " is now a symbolic link, not the folder listed; nothing was put through it\n"),
              std::string::npos)
        << r.err;
}

TEST_F(EndToEnd, SyncOfAnEndlessRemoteTreeStopsAtTheDepthBound) {
    // Every folder the server lists holds one more.
    const fs::path remote = dir_ / "endless", dest = dir_ / "dest";
    fs::create_directories(remote / "loop" / "loop");
    const std::string server = hostile_server("--endless loop");
    ProcessResult r = xfer({"sync", dest.string(), remote.string(), "--direction", "download"}, server);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("Error: The remote tree " + remote.string() +
                         " is more than 64 folders deep; nothing was synchronised."),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(EndToEnd, SyncStopsListingOnceItsClientHasGone) {
    const fs::path remote = dir_ / "endless", dest = dir_ / "dest";
    const fs::path started = dir_ / "started", count = dir_ / "count";
    fs::create_directories(remote / "loop" / "loop");
    // Slow enough that the walk is far from the depth bound when the client goes.
    const std::string server =
        hostile_server("--endless loop --delay-ms 200 --started " + started.string() + " --count " + count.string());
    ASSERT_TRUE(sync_then_leave(dest, remote, server, started)) << "the sync never listed a folder";
    // The daemon lets the file channel go when it stops; the shim then counts.
    ASSERT_TRUE(eventually([&] { return fs::exists(count); }, std::chrono::seconds(90))) << "the daemon kept listing for a client that left";
    EXPECT_LT(std::stoi(read_text(count)), 32);
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(EndToEnd, SyncFromASlowOrEndlessServerWaitsWithoutSpinningAndKeepsOnlyWholeFiles) {
    // One file's first read answered late or never while its later reads
    // are answered at once, or a file listed as 10 bytes whose reads never
    // end. Each wait is bounded (the session's 15 s) and idle, and a file
    // that is not the one listed leaves nothing behind.
    const std::string big = random_bytes(1 << 20, 8);
    struct Row {
        const char* what;
        std::string shim;
        std::map<std::string, std::string> files;
        int exit_code;
        std::string summary;
        std::vector<std::string> errors;
        std::vector<std::string> landed;
        bool waits;  // the sync waits on the server: its processor time is judged
    };
    const std::vector<Row> rows = {
        {"a read's reply 2 s late", "--hold-read big.bin=2000", {{"big.bin", big}, {"ok.txt", "ok"}}, 0, "2 added",
         {}, {"big.bin", "ok.txt"}, true},
        {"a read never answered", "--hold-read big.bin=never", {{"big.bin", big}, {"ok.txt", "ok"}}, 1, "1 added",
         {"big.bin: The server did not answer within 15 s."}, {"ok.txt"}, true},
        {"reads without end", "--endless-read endless.bin", {{"endless.bin", "0123456789"}, {"ok.txt", "ok"}}, 1,
         "1 added", {"endless.bin: changed while it was copied: it grew past its listed size of 10 bytes"},
         {"ok.txt"}, false},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        const fs::path remote = dir_ / std::to_string(i) / "remote", dest = dir_ / std::to_string(i) / "dest";
        const fs::path served = dir_ / std::to_string(i) / "served";
        for (const auto& [name, content] : row.files) write_text(remote / name, content);
        const std::string server = hostile_server(row.shim + " --served " + served.string());
        // Connected first (a sync of an empty folder): the login's own work is not the wait's.
        fs::create_directories(dir_ / std::to_string(i) / "empty");
        ASSERT_EQ(xfer({"sync", (dir_ / std::to_string(i) / "warm").string(),
                        (dir_ / std::to_string(i) / "empty").string(), "--direction", "download"},
                       server)
                      .exit_code,
                  0);

        const auto wall_start = std::chrono::steady_clock::now();
        const double cpu_start = daemon_cpu_seconds();
        ProcessResult r = xfer({"sync", dest.string(), remote.string(), "--direction", "download"}, server);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        const double cpu = daemon_cpu_seconds() - cpu_start;

        EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
        EXPECT_NE(r.err.find("Sync complete: " + row.summary), std::string::npos) << r.err;
        for (const auto& error : row.errors) EXPECT_NE(r.err.find("\n  " + error + "\n"), std::string::npos) << r.err;
        // Only whole files, and no temporary file.
        EXPECT_EQ(names_in(dest), row.landed);
        for (const auto& name : row.landed) EXPECT_EQ(read_text(dest / name), row.files.at(name)) << name;
        // Waiting for a reply costs the daemon next to nothing, however long.
        // The kernel counts processor time in clock ticks, and the sync's own
        // work takes a few. A row that waits for nothing is not judged: its
        // time is the machine's speed alone.
        const double ticks = 5.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
        if (row.waits) {
            EXPECT_LT(cpu, 0.2 * wall + ticks) << cpu << " s of processor time in " << wall << " s";
        }
        // Nothing is read on past the listed size: the server's count once the channel is gone.
        ASSERT_TRUE(eventually([&] { return fs::exists(served); }, std::chrono::seconds(60)));
        std::istringstream counts(read_text(served));
        std::uint64_t replies = 0, bytes = 0;
        counts >> replies >> bytes;
        EXPECT_LT(bytes, std::uint64_t{2} << 20) << replies << " replies";
    }
}

TEST_F(EndToEnd, SyncStopsCopyingAFileOnceItsClientHasGone) {
    // A slow server: each read's reply a tenth of a second late, so the
    // 16 MiB file would take half a minute.
    const fs::path remote = dir_ / "remote", dest = dir_ / "dest";
    const fs::path copying = dir_ / "copying", served = dir_ / "served";
    write_text(remote / "big.bin", random_bytes(16 << 20, 9));
    const std::string server =
        hostile_server("--slow-data 100 --copying " + copying.string() + " --served " + served.string());
    ASSERT_TRUE(sync_then_leave(dest, remote, server, copying)) << "the sync never started copying";
    // The daemon lets the file channel go when it stops; the shim then counts.
    ASSERT_TRUE(eventually([&] { return fs::exists(served); }, std::chrono::seconds(90)))
        << "the daemon kept copying for a client that left";
    EXPECT_LT(std::stoi(read_text(served)), 128) << "replies sent of the file's 256";
    EXPECT_TRUE(names_in(dest).empty()) << "a temporary file was left";
}

TEST_F(EndToEnd, SyncLeavesAUsersPartFilesAloneInBothDirections) {
    const fs::path local = dir_ / "local", remote = dir_ / "remote";
    write_text(local / "up.txt", "new up");
    write_text(remote / "up.txt.part", "user's remote part");
    write_text(remote / "down.txt", "new down");
    write_text(local / "down.txt.part", "user's local part");
    ProcessResult up = xfer({"sync", local.string(), remote.string(), "--exclude", "*.part"});
    ASSERT_EQ(up.exit_code, 0) << up.err;
    EXPECT_EQ(read_text(remote / "up.txt"), "new up");
    EXPECT_EQ(read_text(remote / "up.txt.part"), "user's remote part");

    fs::remove(remote / "up.txt");
    ProcessResult down =
        xfer({"sync", local.string(), remote.string(), "--direction", "download", "--exclude", "*.part"});
    ASSERT_EQ(down.exit_code, 0) << down.err;
    EXPECT_EQ(read_text(local / "down.txt"), "new down");
    EXPECT_EQ(read_text(local / "down.txt.part"), "user's local part");
    // No temporary file is left on either side.
    EXPECT_EQ(names_in(local), (std::vector<std::string>{"down.txt", "down.txt.part", "up.txt"}));
    EXPECT_EQ(names_in(remote), (std::vector<std::string>{"down.txt", "up.txt.part"}));
}

TEST_F(EndToEnd, SyncDeletesNothingBelowARemoteFolderItCouldNotList) {
    const fs::path local = dir_ / "local", remote = dir_ / "remote";
    write_text(remote / "a.txt", "a");
    fs::create_directories(remote / "locked");
    write_text(local / "locked" / "keep.txt", "mine");
    write_text(local / "extra.txt", "extra");
    give_to_user();
    fs::permissions(remote / "locked", fs::perms::none);
    ProcessResult r = xfer({"sync", local.string(), remote.string(), "--direction", "download", "--delete", "--force"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(read_text(local / "locked" / "keep.txt"), "mine");
    EXPECT_FALSE(fs::exists(local / "extra.txt")) << "the folders that were listed are still kept in step";
    // One path per error.
    EXPECT_NE(r.err.find("Errors (2):\n  locked: Permission denied\n"
                         "  locked: nothing deleted in this folder: it could not be listed in full\n"),
              std::string::npos)
        << r.err;
    fs::permissions(remote / "locked", fs::perms::owner_all);
}

TEST_F(EndToEnd, SyncDownloadRefusesToReplaceALocalFileThatIsNotRegular) {
    const fs::path local = dir_ / "local", remote = dir_ / "remote";
    write_text(remote / "fifo", "abc");
    write_text(remote / "device", "abc");
    write_text(remote / "plain", "abc");
    fs::create_directories(local);
    ASSERT_EQ(::mkfifo((local / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mknod((local / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ProcessResult r = xfer({"sync", local.string(), remote.string(), "--direction", "download"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(fs::is_fifo(local / "fifo"));
    EXPECT_TRUE(fs::is_character_file(local / "device"));
    EXPECT_EQ(read_text(local / "plain"), "abc");
    for (const char* name : {"fifo", "device"})
        EXPECT_NE(r.err.find("  Local path exists and is not a regular file: " + (local / name).string() + "\n"),
                  std::string::npos)
            << r.err;
}

TEST_F(EndToEnd, SyncUploadsKeepTheLocalPermissionBits) {
    const fs::path local = dir_ / "local", remote = dir_ / "remote";
    const struct {
        const char* name;
        fs::perms mode;
    } cases[] = {{"secret", fs::perms(0600)}, {"script", fs::perms(0755)}, {"shared", fs::perms(0640)}};
    for (const auto& c : cases) {
        write_text(local / c.name, c.name);
        fs::permissions(local / c.name, c.mode);
    }
    write_text(remote / "secret", "old");  // replaced, and its mode with it
    fs::permissions(remote / "secret", fs::perms(0644));
    ProcessResult r = xfer({"sync", local.string(), remote.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_text(remote / c.name), c.name);
        EXPECT_EQ(fs::status(remote / c.name).permissions() & fs::perms::mask, c.mode);
    }
}

// An upload with --delete of a nested tree: the copies below subfolders
// land, and the extras go at every depth, each folder's files before the
// folder (one directly in the named folder too), each file counted.
TEST_F(EndToEnd, SyncDeleteRemovesExtrasAtEveryDepthAndLandsNestedCopies) {
    const fs::path local = dir_ / "local", remote = dir_ / "remote";
    write_text(local / "top.txt", "top");
    write_text(local / "a" / "b" / "c.txt", "c");
    write_text(local / "a" / "kept.txt", "new text");
    write_text(remote / "a" / "kept.txt", "old");
    write_text(remote / "a" / "b" / "extra.txt", "x");
    write_text(remote / "a" / "old" / "z.txt", "z");
    write_text(remote / "gone" / "deep" / "x.txt", "x");
    write_text(remote / "gone" / "y.txt", "y");
    const ProcessResult r = xfer({"sync", local.string(), remote.string(), "--delete", "--force"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Sync complete: 2 added, 1 updated, 4 deleted, 0 unchanged"), std::string::npos) << r.err;
    EXPECT_EQ(read_text(remote / "a" / "b" / "c.txt"), "c");
    EXPECT_EQ(read_text(remote / "a" / "kept.txt"), "new text");
    EXPECT_EQ(names_in(remote), (std::vector<std::string>{"a", "top.txt"}));
    EXPECT_EQ(names_in(remote / "a"), (std::vector<std::string>{"b", "kept.txt"}));
    EXPECT_EQ(names_in(remote / "a" / "b"), (std::vector<std::string>{"c.txt"}));
}

// A sync whose folder is a file fails once, naming it, before anything is
// copied or made: not once for every file below it under a report that
// calls the run complete.
TEST_F(EndToEnd, SyncIntoOrFromAFileFailsOnceNamingIt) {
    const fs::path folder = dir_ / "folder", file = dir_ / "file.txt", missing = dir_ / "missing";
    write_text(folder / "a.txt", "a");
    write_text(folder / "sub" / "b.txt", "b");
    write_text(file, "a file");
    const struct {
        const char* what;
        fs::path local, remote;
        const char* direction;
        std::string message;
    } cases[] = {
        {"upload into a remote file", folder, file, "upload", "Remote path is not a directory: " + file.string()},
        {"download from a remote file", missing, file, "download", "Remote path is not a directory: " + file.string()},
        {"download into a local file", file, folder, "download", "Local path is not a directory: " + file.string()},
        {"upload from a local file", file, missing, "upload", "Local path is not a directory: " + file.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult r =
            xfer({"sync", c.local.string(), c.remote.string(), "--direction", c.direction, "--delete", "--force"});
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_EQ(r.out, "");
        const std::string error = "Error: " + c.message + "; nothing was synchronised.\n";
        EXPECT_TRUE(r.err.ends_with(error)) << r.err;
        EXPECT_EQ(r.err.find("Error"), r.err.rfind("Error")) << r.err;
        EXPECT_EQ(read_text(file), "a file");
        EXPECT_FALSE(fs::exists(missing));
        EXPECT_EQ(names_in(folder), (std::vector<std::string>{"a.txt", "sub"}));
    }
}

// A file that begins with a byte-order mark lands with the mode the same file
// without one gets, uploaded (through the copy without the mark) and downloaded.
TEST_F(EndToEnd, AByteOrderMarkChangesNoModeInEitherDirection) {
    const mode_t saved = ::umask(022);
    for (const mode_t mode : {0644, 0755, 0640, 0600}) {
        for (const bool mark : {true, false}) {
            const std::string name = std::to_string(mode) + (mark ? "-bom" : "-plain");
            SCOPED_TRACE(name);
            write_text(dir_ / "local" / name, std::string(mark ? "\xEF\xBB\xBF" : "") + "text\n");
            ASSERT_EQ(::chmod((dir_ / "local" / name).c_str(), mode), 0);
            write_text(dir_ / "remote" / name, std::string(mark ? "\xEF\xBB\xBF" : "") + "text\n");
            ASSERT_EQ(::chmod((dir_ / "remote" / name).c_str(), mode), 0);
            fs::create_directories(dir_ / "uploaded");
            fs::create_directories(dir_ / "downloaded");
            const ProcessResult up =
                xfer({"upload", (dir_ / "local" / name).string(), (dir_ / "uploaded" / name).string()});
            ASSERT_EQ(up.exit_code, 0) << up.err;
            const ProcessResult down =
                xfer({"download", (dir_ / "remote" / name).string(), (dir_ / "downloaded" / name).string()});
            ASSERT_EQ(down.exit_code, 0) << down.err;
            EXPECT_EQ(read_text(dir_ / "uploaded" / name), "text\n");
            for (const char* side : {"uploaded", "downloaded"}) {
                struct stat st {};
                ASSERT_EQ(::stat((dir_ / side / name).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, mode) << side << " as 0" << std::oct << (st.st_mode & 07777);
            }
        }
    }
    ::umask(saved);
    EXPECT_TRUE(leftover_copies().empty());
}

}  // namespace
}  // namespace quorvane::quorvxfer

namespace quorvane::quorvxfer {
namespace {

// A download and a sync land new files and folders under the umask of the
// quorvxfer that asked, not the daemon's: the remote bits, the owner's read
// and write added, less that mask; the sync's missing root as mkdir makes it.
TEST_F(EndToEnd, DownloadAndSyncLandNewFilesUnderTheCallersUmask) {
    const fs::path remote = dir_ / "remote";
    write_text(remote / "tree" / "script", "run");
    write_text(remote / "tree" / "notes", "read");
    write_text(remote / "tree" / "sub" / "deeper", "below");
    write_text(remote / "single", "one");
    fs::permissions(remote / "tree" / "script", fs::perms(0775));
    fs::permissions(remote / "tree" / "notes", fs::perms(0664));
    fs::permissions(remote / "tree" / "sub", fs::perms(0775));
    fs::permissions(remote / "single", fs::perms(0664));
    const struct {
        mode_t mask;
        fs::perms script, notes, single, folders;
    } cases[] = {
        {077, fs::perms(0700), fs::perms(0600), fs::perms(0600), fs::perms(0700)},
        {002, fs::perms(0775), fs::perms(0664), fs::perms(0664), fs::perms(0775)},
        {022, fs::perms(0755), fs::perms(0644), fs::perms(0644), fs::perms(0755)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        const fs::path local = dir_ / ("local-" + std::to_string(c.mask));
        fs::create_directories(local);
        const mode_t saved = ::umask(c.mask);
        const ProcessResult down = xfer({"download", (remote / "single").string(), (local / "single").string()});
        const ProcessResult sync =
            xfer({"sync", (local / "tree").string(), (remote / "tree").string(), "--direction", "download"});
        ::umask(saved);
        ASSERT_EQ(down.exit_code, 0) << down.err;
        ASSERT_EQ(sync.exit_code, 0) << sync.err;
        EXPECT_EQ(fs::status(local / "single").permissions() & fs::perms::mask, c.single);
        EXPECT_EQ(fs::status(local / "tree" / "script").permissions() & fs::perms::mask, c.script);
        EXPECT_EQ(fs::status(local / "tree" / "notes").permissions() & fs::perms::mask, c.notes);
        EXPECT_EQ(read_text(local / "tree" / "sub" / "deeper"), "below");
        for (const fs::path& folder : {local / "tree", local / "tree" / "sub"})
            EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, c.folders) << folder;
    }
}

}  // namespace
}  // namespace quorvane::quorvxfer

namespace quorvane::quorvxfer {
namespace {

// The second the clock (the one the kernel stamps files with) stands in.
std::int64_t clock_second() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec;
}

// Waits until the clock has left second.
void wait_past(std::int64_t second) {
    while (clock_second() <= second) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::int64_t mtime_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : -1;
}

void set_mtime(const fs::path& p, std::int64_t second) {
    const timespec times[2] = {{static_cast<time_t>(second), 0}, {static_cast<time_t>(second), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A file saved again within the second in which a sync copied it keeps its
// size and its time (to the second the sync compares): the copy is marked,
// one second older than its source, so that the next sync compares the two
// by content and copies the new save, both ways. Once that second is past,
// a sync that finds the two the same gives the copy its source's time. The
// source's time lies ahead of the clock by as much as a copy still counts as
// made in its second, so the sync's window opens before it starts and stays
// open as long as it can; the clock read around the sync tells whether it
// surely copied inside it. One that may have ended past it (a busy machine)
// may have marked the copy or not: then the mark is set here, as that sync
// would have set it, for the steps that follow from it.
TEST_F(EndToEnd, SyncComparesByContentAFileSavedInTheSecondItWasRead) {
    for (const char* direction : {"upload", "download"}) {
        SCOPED_TRACE(direction);
        const bool upload = std::string(direction) == "upload";
        const fs::path local = dir_ / direction / "local", remote = dir_ / direction / "remote";
        const fs::path source = (upload ? local : remote) / "notes.txt", copy = (upload ? remote : local) / "notes.txt";
        fs::create_directories(local);
        fs::create_directories(remote);
        const auto sync = [&] {
            return upload ? xfer({"sync", local.string(), remote.string()})
                          : xfer({"sync", local.string(), remote.string(), "--direction", "download"});
        };
        // The server's clock is allowed that much slack on a download.
        const std::int64_t slack = upload ? 0 : 2;
        const std::int64_t started = clock_second();
        const std::int64_t saved = started + 1 + slack;
        write_text(source, "first");
        set_mtime(source, saved);
        const ProcessResult first = sync();
        const std::int64_t ended = clock_second();
        ASSERT_EQ(first.exit_code, 0) << first.err;
        ASSERT_EQ(read_text(copy), "first");
        if (ended <= saved + slack) {
            EXPECT_EQ(mtime_of(copy), saved - 1) << "a copy made within its source's second is marked";
        } else {
            const std::int64_t got = mtime_of(copy);
            EXPECT_TRUE(got == saved - 1 || got == saved) << got;
            set_mtime(copy, saved - 1);
        }

        // Saved again in that second: the same size and time.
        write_text(source, "again");
        set_mtime(source, saved);
        const ProcessResult next = sync();
        EXPECT_EQ(next.exit_code, 0) << next.err;
        EXPECT_NE(next.err.find("Sync complete: 0 added, 1 updated, 0 deleted, 0 unchanged"), std::string::npos)
            << next.err;
        EXPECT_EQ(read_text(copy), "again");

        // Past that second (and a server clock's slack), the same content is
        // unchanged, and the copy gets its source's time.
        wait_past(saved + slack);
        const ProcessResult settled = sync();
        EXPECT_EQ(settled.exit_code, 0) << settled.err;
        EXPECT_NE(settled.err.find("Sync complete: 0 added, 0 updated, 0 deleted, 1 unchanged"), std::string::npos)
            << settled.err;
        EXPECT_EQ(mtime_of(copy), saved);
        EXPECT_EQ(read_text(copy), "again");
    }
}

// A sync into a full disk names the disk and its free space in the file's
// error, as a single transfer does, both ways: the server's (a small tmpfs
// its login user writes) and this machine's.
TEST_F(EndToEnd, SyncIntoAFullDiskSaysSoForEachFile) {
    for (const char* direction : {"upload", "download"}) {
        SCOPED_TRACE(direction);
        const bool upload = std::string(direction) == "upload";
        const fs::path source = dir_ / direction / "source", small = dir_ / direction / "small";
        write_text(source / "big.bin", random_bytes(3u << 20, 5));
        fs::create_directories(small);
        const std::string options = "size=1m,mode=0755,uid=" + std::to_string(upload ? sshd_->uid() : ::geteuid());
        const quorvane::testing::SmallTmpfs tmpfs(small, options);
        if (!tmpfs.mounted())
            GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << tmpfs.why_not()
                         << "), so the full-disk texts are not checked";
        const ProcessResult r = upload ? xfer({"sync", source.string(), small.string()})
                                       : xfer({"sync", small.string(), source.string(), "--direction", "download"});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const std::string disk = upload ? "the server's disk" : "the local disk";
        const std::string line = "\n  big.bin: " + disk + " holding " + small.string() + " is full (";
        const auto at = r.err.find(line);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" free, ", at), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" still to write)\n", at), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Failure"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(small / "big.bin"));
        EXPECT_TRUE(fs::is_empty(small)) << "no temporary file is left";
    }
}

}  // namespace
}  // namespace quorvane::quorvxfer
