// quorvxfer interrupted and run again at once, and two runs on one target,
// as the real binary against the real daemon and a real sshd on this machine
// (so remote paths are local paths the test can look at). Whatever the
// timing, a run that says verified has left exactly its source's bytes, and
// any other run says why and leaves the target alone. The copies go through
// a throttling proxy, so that a client can be stopped half-way; each case
// where timing matters runs three times.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "child_process.hpp"
#include "client_end_to_end.hpp"
#include "daemon_harness.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/inventory/servers.hpp"
#include "sshd_fixture.hpp"
#include "tcp_proxy.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

namespace quorvane::quorvxfer {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::record_of;
using quorvane::testing::read_text;
using quorvane::testing::write_text;
using testing::eventually;
using testing::SshdFixture;

constexpr int ROUNDS = 3;
// Through the proxy while a run is to be cut off: a few seconds per file.
constexpr std::uint64_t SLOW_RATE = 8u << 20;  // bytes per second
constexpr std::size_t BIG = 6u << 20;         // a file cut off part-way
constexpr std::uint64_t CUT_AT = 3u << 19;     // bytes in the partial file when its client goes
constexpr std::size_t MEDIUM = 1u << 20;      // a file of two runs at once
constexpr const char* IN_PROGRESS = "a transfer to this file is in progress";

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

std::uint64_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

bool is_temporary(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.size() > 6 && name[0] == '.' && name.ends_with(".part");
}

// The hidden copies a sync leaves below root while it works.
std::vector<fs::path> temporaries_in(const fs::path& root) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (is_temporary(it->path())) found.push_back(it->path());
    return found;
}

std::uint64_t largest_temporary(const fs::path& root) {
    std::uint64_t most = 0;
    for (const auto& path : temporaries_in(root)) most = std::max(most, size_or_zero(path));
    return most;
}

using Outcome = testing::ChildOutcome;

// One quorvxfer run as a child process, its output kept in files.
class Client : public testing::ChildProcess {
public:
    Client(const std::vector<std::string>& args, const fs::path& output) : ChildProcess(args, output.string()) {}
    void interrupt() { signal(SIGINT); }
};

class Interrupted : public testing::ClientEndToEnd {
protected:
    static void SetUpTestSuite() {
        if (!start_daemon()) return;
        proxy_ = new testing::TcpProxy(sshd_->host(), sshd_->port());
        add_profile("slow", proxy_->host(), proxy_->port());
    }
    static void TearDownTestSuite() {
        stop_daemon();
        delete proxy_;
        proxy_ = nullptr;
    }
    void SetUp() override {
        QUORVANE_REQUIRE_SSHD();
        dir_ = fresh_test_dir("qxfer-cut");
        fs::create_directories(dir_ / "remote");
        fs::create_directories(dir_ / "local");
        fs::create_directories(dir_ / "logs");
        own(dir_);
        own(dir_ / "remote");
        proxy_->set_rate(0);
    }
    void TearDown() override {
        proxy_->set_rate(0);
        fs::remove_all(dir_);
    }

    // The login user of the sshd owns what the "remote" side writes and reads.
    void own(const fs::path& path) const { ::lchown(path.c_str(), sshd_->uid(), static_cast<gid_t>(-1)); }
    void own_tree(const fs::path& root) const {
        own(root);
        for (const auto& e : fs::recursive_directory_iterator(root)) own(e.path());
    }

    std::unique_ptr<Client> start(std::vector<std::string> words) {
        words.insert(words.begin(), {QUORVXFER_PATH, "--client-id", "cut" + std::to_string(++runs_), "--server", "slow"});
        return std::make_unique<Client>(std::move(words), dir_ / "logs" / std::to_string(runs_));
    }
    Outcome run(std::vector<std::string> words) { return start(std::move(words))->finish(); }

    // Starts a slow run and ends its client with SIGINT once written() has
    // reached CUT_AT; the copy behind it then goes quick again unless
    // stay_slow (so it may even end whole before it sees its client gone).
    // Whether the cut came before the run ended by itself.
    bool cut_off(std::vector<std::string> words, const std::function<std::uint64_t()>& written,
                 bool stay_slow = false) {
        proxy_->set_rate(SLOW_RATE);
        auto client = start(std::move(words));
        bool finished = false;
        EXPECT_TRUE(eventually([&] { return written() >= CUT_AT || (finished = client->exited()); },
                               std::chrono::seconds(120)));
        client->interrupt();
        if (!stay_slow) proxy_->set_rate(0);
        const Outcome cut = client->finish();
        return !finished && cut.status != 0;
    }

    static inline testing::TcpProxy* proxy_ = nullptr;
    int runs_ = 0;
    // One file of data on both sides, and the two ways of copying it to out.bin.
    struct Way {
        const char* direction;
        fs::path source, target;
    };
    std::vector<Way> both_ways_of(const std::string& data) const {
        const fs::path remote = dir_ / "remote" / "big.bin", local = dir_ / "local" / "big.bin";
        write_text(remote, data);
        write_text(local, data);
        own(remote);
        return {{"download", remote, dir_ / "local" / "out.bin"}, {"upload", local, dir_ / "remote" / "out.bin"}};
    }
    // A fresh copy the way says, cut off part-way: whether the cut came first.
    bool cut_off_copy(const Way& way) {
        fs::remove(way.target);
        const fs::path part = way.target.string() + ".part";
        fs::remove(part);
        return cut_off({way.direction, way.source.string(), way.target.string()}, [&] { return size_or_zero(part); });
    }

    fs::path dir_;
};

// A run that says verified left its source's bytes at target; any other
// says why and leaves what was there before (before: none when absent).
void expect_verified_or_refused(const Outcome& r, const fs::path& target, const std::string& source,
                                const std::optional<std::string>& before) {
    if (r.status == 0) {
        EXPECT_EQ(record_of(r.out).value("verified", false), true) << r.out;
        EXPECT_TRUE(read_text(target) == source) << "a verified run left other bytes at " << target;
        return;
    }
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(IN_PROGRESS), std::string::npos) << r.err;
    if (before) {
        EXPECT_TRUE(read_text(target) == *before);
    } else {
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(Interrupted, AResumeStartedAsItsClientIsCutOffLandsTheSourceVerified) {
    const std::string data = random_bytes(BIG, 1);
    for (const Way& c : both_ways_of(data)) {
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(c.direction) + " round " + std::to_string(round));
            EXPECT_TRUE(cut_off_copy(c)) << "the run ended before its client was cut off";
            // At once, as an agent retries.
            const Outcome resumed = run({c.direction, "--resume", c.source.string(), c.target.string()});
            ASSERT_EQ(resumed.status, 0) << resumed.err;
            EXPECT_EQ(record_of(resumed.out)["verified"], true);
            EXPECT_EQ(size_or_zero(c.target), data.size());
            EXPECT_TRUE(read_text(c.target) == data) << "the landed file differs from its source";
            EXPECT_FALSE(fs::exists(c.target.string() + ".part"));
        }
    }
}

TEST_F(Interrupted, TwoResumesOfOneTargetAtOnceNeverWriteItTogether) {
    const std::string data = random_bytes(BIG, 2);
    for (const Way& c : both_ways_of(data)) {
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(c.direction) + " round " + std::to_string(round));
            cut_off_copy(c);
            auto first = start({c.direction, "--resume", c.source.string(), c.target.string()});
            auto second = start({c.direction, "--resume", c.source.string(), c.target.string()});
            const Outcome a = first->finish(), b = second->finish();
            expect_verified_or_refused(a, c.target, data, std::nullopt);
            expect_verified_or_refused(b, c.target, data, std::nullopt);
            EXPECT_TRUE(a.status == 0 || b.status == 0) << a.err << "\n" << b.err;
            EXPECT_TRUE(read_text(c.target) == data);
        }
    }
}

// Two sources, one target, started at once or once the first is writing:
// one waits for the other (or gives up saying why); the target ends whole
// as one of them, and that one's run said verified.
TEST_F(Interrupted, TwoTransfersOfDifferentFilesToOneTargetLeaveOneWholeVerified) {
    const std::string first_data = random_bytes(MEDIUM, 3), second_data = random_bytes(MEDIUM, 4);
    write_text(dir_ / "remote" / "a.bin", first_data);
    write_text(dir_ / "remote" / "b.bin", second_data);
    write_text(dir_ / "local" / "a.bin", first_data);
    write_text(dir_ / "local" / "b.bin", second_data);
    own_tree(dir_ / "remote");
    const struct {
        const char* direction;
        fs::path first, second, target;
    } cases[] = {
        {"download", dir_ / "remote" / "a.bin", dir_ / "remote" / "b.bin", dir_ / "local" / "t.bin"},
        {"upload", dir_ / "local" / "a.bin", dir_ / "local" / "b.bin", dir_ / "remote" / "t.bin"},
    };
    for (const auto& c : cases) {
        for (const bool at_once : {true, false}) {
            for (int round = 0; round < ROUNDS; ++round) {
                SCOPED_TRACE(std::string(c.direction) + (at_once ? " at once" : " once the first writes") +
                             " round " + std::to_string(round));
                fs::remove(c.target);
                const fs::path part = c.target.string() + ".part";
                fs::remove(part);
                proxy_->set_rate(SLOW_RATE);
                auto one = start({c.direction, c.first.string(), c.target.string()});
                if (!at_once) {
                    EXPECT_TRUE(eventually([&] { return size_or_zero(part) > 0 || one->exited(); }));
                }
                auto two = start({c.direction, c.second.string(), c.target.string()});
                const Outcome a = one->finish(), b = two->finish();
                proxy_->set_rate(0);
                const std::string landed = read_text(c.target);
                EXPECT_TRUE(landed == first_data || landed == second_data) << "the target holds neither source";
                if (landed == first_data) {
                    EXPECT_EQ(a.status, 0) << a.err;
                }
                if (landed == second_data) {
                    EXPECT_EQ(b.status, 0) << b.err;
                }
                for (const Outcome* r : {&a, &b}) {
                    if (r->status == 0) {
                        EXPECT_EQ(record_of(r->out)["verified"], true);
                    } else {
                        EXPECT_NE(r->err.find(IN_PROGRESS), std::string::npos) << r->err;
                    }
                }
                EXPECT_FALSE(fs::exists(part));
            }
        }
    }
}

// A resume whose source changed meanwhile cannot match: it says so, drops
// the partial file, and the next run starts from zero and lands the source.
TEST_F(Interrupted, AResumeOfAChangedSourceSaysSoAndTheNextRunStartsFromZero) {
    const fs::path remote_source = dir_ / "remote" / "big.bin", local_source = dir_ / "local" / "big.bin";
    const struct {
        const char* direction;
        fs::path source, target;
    } cases[] = {
        {"download", remote_source, dir_ / "local" / "out.bin"},
        {"upload", local_source, dir_ / "remote" / "out.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direction);
        write_text(c.source, random_bytes(BIG, 5));
        own(remote_source);
        const fs::path part = c.target.string() + ".part";
        // Slow to the end: the cut copy never gets whole.
        ASSERT_TRUE(cut_off({c.direction, c.source.string(), c.target.string()}, [&] { return size_or_zero(part); },
                            true));
        const std::string changed = random_bytes(BIG, 6);
        write_text(c.source, changed);
        const Outcome mismatch = run({c.direction, "--resume", c.source.string(), c.target.string()});
        proxy_->set_rate(0);
        EXPECT_EQ(mismatch.status, 1) << mismatch.err;
        EXPECT_NE(mismatch.err.find("WARNING: Transfer complete but checksum MISMATCH!"), std::string::npos);
        EXPECT_NE(mismatch.err.find("Warning: The resumed copy does not match the source: the bytes kept from the "
                                    "interrupted copy are not the source's first bytes. Its partial file was "
                                    "removed; run the transfer again to copy the whole file afresh."),
                  std::string::npos)
            << mismatch.err;
        EXPECT_FALSE(fs::exists(part));
        EXPECT_FALSE(fs::exists(c.target));

        const Outcome again = run({c.direction, "--resume", c.source.string(), c.target.string()});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(read_text(c.target) == changed);
    }
}

// What stands at the remote partial file's name is never written through:
// it is removed and the copy starts afresh, or the upload is refused naming it.
TEST_F(Interrupted, AnUploadNeverWritesThroughWhatStandsAtItsPartialFile) {
    const std::string data = random_bytes(1 << 20, 7);
    write_text(dir_ / "local" / "a.bin", data);
    const fs::path target = dir_ / "remote" / "y.bin", part = dir_ / "remote" / "y.bin.part";
    const fs::path victim = dir_ / "remote" / "victim";
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool resume;
        bool refused;
    };
    const auto link_to_victim = [&] {
        fs::create_symlink(victim, part);
        own(part);
    };
    const auto foreign_file = [&] { write_text(part, std::string(1000, 'x')); };  // root's, not the login user's
    const auto folder = [&] {
        fs::create_directory(part);
        write_text(part / "inside", "x");
        own_tree(part);
    };
    const Case cases[] = {
        {"a link to another file", link_to_victim, false, false},
        {"a link to another file, resumed", link_to_victim, true, false},
        {"another user's file, resumed", foreign_file, true, false},
        {"a folder", folder, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(target);
        fs::remove_all(part);
        write_text(victim, "the victim's own bytes");
        own(victim);
        c.plant();
        std::vector<std::string> words = {"upload", (dir_ / "local" / "a.bin").string(), target.string()};
        if (c.resume) words.insert(words.begin() + 1, "--resume");
        const Outcome r = run(words);
        EXPECT_EQ(read_text(victim), "the victim's own bytes");
        if (c.refused) {
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find("the partial file " + part.string() + " is in the way"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
            EXPECT_TRUE(fs::is_directory(part));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(record_of(r.out)["verified"], true);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        EXPECT_TRUE(read_text(target) == data);
        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, sshd_->uid());
        EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    }
}

// A sync cut off and run again at once: the tree lands whole and no hidden
// copy of either run is left or reported.
TEST_F(Interrupted, ASyncCutOffAndRunAgainLeavesNoTemporaries) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 3; ++i) files["d/f" + std::to_string(i) + ".bin"] = random_bytes(BIG / 3, 10 + i);
    files["small.txt"] = "small";
    const fs::path local = dir_ / "local" / "tree", remote = dir_ / "remote" / "tree";
    for (const char* direction : {"upload", "download"}) {
        const bool upload = std::string(direction) == "upload";
        const fs::path source = upload ? local : remote, destination = upload ? remote : local;
        fs::remove_all(local);
        fs::remove_all(remote);
        for (const auto& [rel, bytes] : files) write_text(source / rel, bytes);
        fs::create_directories(remote);
        own_tree(remote);
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(direction) + " round " + std::to_string(round));
            fs::remove_all(destination / "d");
            std::vector<std::string> words = {"sync", local.string(), remote.string(), "--direction", direction};
            cut_off(words, [&] { return largest_temporary(destination); });
            const Outcome again = run(words);
            ASSERT_EQ(again.status, 0) << again.err;
            const Json report = record_of(again.out);
            EXPECT_EQ(report["complete"], true);
            EXPECT_EQ(report["errors"], Json::array()) << report.dump();
            EXPECT_EQ(report["skipped"], Json::array()) << report.dump();
            EXPECT_EQ(again.err.find(".part"), std::string::npos) << again.err;
            for (const auto& [rel, bytes] : files) EXPECT_TRUE(read_text(destination / rel) == bytes) << rel;
            const auto left = temporaries_in(destination);
            EXPECT_TRUE(left.empty()) << left.front();
            EXPECT_TRUE(temporaries_in(source).empty());
        }
    }
}

}  // namespace
}  // namespace quorvane::quorvxfer
