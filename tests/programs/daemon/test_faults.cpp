// Faults on the whole road, with the real daemon binary and the real sshd: the
// daemon killed mid-upload, sshd restarted under a live session, the state
// directory on a full file system, and many clients that go away mid-request.

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "daemon_harness.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/fleet_sets/fleet_sets.hpp"
#include "quorvane/inventory/peer_trust.hpp"
#include "quorvane/inventory/servers.hpp"
#include "sanitizers.hpp"
#include "sshd_fixture.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

namespace quorvane::daemon::testing {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::SshdFixture;

using quorvane::testing::read_text;

std::vector<std::string> kinds(const std::vector<Json>& replies) {
    std::vector<std::string> out;
    for (auto& r : replies) out.push_back(r.value("type", ""));
    return out;
}

std::string unique_name() {
    static std::mt19937 rng(std::random_device{}());
    return std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000);
}

// Resident size and open descriptors of a process.
struct Footprint {
    long rss_kib = 0;
    long fds = 0;
};

Footprint footprint(pid_t pid) {
    Footprint f;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::stol(line.substr(6));
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++f.fds;
    return f;
}

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = free_port();
        socket_path = config::CONFIG_DIR() / "daemon.sock";
    }
    void TearDown() override { stop(daemon); }

    void start(DaemonProcess& process) {
        process.spawn({"--port", std::to_string(port), "--log-level", "DEBUG"});
        ASSERT_TRUE(process.wait_ready(socket_path)) << process.stderr_text();
    }
    static void stop(DaemonProcess& process) {
        process.signal(SIGTERM);
        if (!process.wait_exit(10s)) process.signal(SIGKILL);
    }

    SshdFixture& sshd() { return SshdFixture::shared(); }
    void add_profile(const std::string& name) {
        inventory::add_server({.name = name, .host = sshd().host(), .port = sshd().port(), .username = sshd().user(),
                               .password = sshd().password()});
    }
    Client client() { return Client::unix_socket(socket_path); }
    Json authed(Json request) {
        request["auth"] = read_text(config::CONFIG_DIR() / "ipc_secret");
        request["client_id"] = "fault-test";
        return request;
    }
    Json exec(const std::string& server, const std::string& command, bool realtime = false) {
        return authed({{"type", "exec"}, {"server", server}, {"command", command}, {"realtime", realtime}});
    }

    int port = 0;
    fs::path socket_path;
    DaemonProcess daemon;
};

TEST_F(FaultTest, DaemonKilledMidUploadThenTheResumedUploadCompletesAndVerifies) {
    QUORVANE_REQUIRE_SSHD();
    start(daemon);
    add_profile("alpha");
    const fs::path local = quorvane::testing::test_home() / "big-upload.bin";
    const std::string remote = "/tmp/quorvane-fault-" + unique_name() + ".bin";
    const std::string part = remote + ".part";
    {
        // Content that differs everywhere, so a resume from a wrong offset shows.
        std::mt19937_64 rng(7);
        std::vector<std::uint64_t> block(1 << 17);
        std::ofstream out(local, std::ios::binary);
        for (int i = 0; i < 192; ++i) {  // 192 MiB
            for (auto& word : block) word = rng();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    const auto total = fs::file_size(local);
    const Json upload = authed({{"type", "upload"},
                                {"server", "alpha"},
                                {"local_path", local.string()},
                                {"remote_path", remote},
                                {"eol", "off"},
                                {"resume", false}});
    auto first = std::async(std::launch::async, [&] { return client().exchange(upload); });
    std::error_code ec;
    ASSERT_TRUE(eventually([&] { return fs::file_size(part, ec) > total / 8 && !ec; }, 60s))
        << "the upload never got going";
    daemon.signal(SIGKILL);
    ASSERT_TRUE(daemon.wait_exit(10s));
    EXPECT_EQ(kinds(first.get()).back(), "<closed>");
    const auto partial = fs::file_size(part);
    ASSERT_GT(partial, 0u);
    ASSERT_LT(partial, total) << "the upload ended before the kill; make the file larger";

    // A new daemon over the dead one's leftovers takes the same upload up where it stopped.
    DaemonProcess second;
    start(second);
    Json resumed = upload;
    resumed["auth"] = read_text(config::CONFIG_DIR() / "ipc_secret");
    resumed["resume"] = true;
    const auto replies = client().exchange(resumed);
    stop(second);
    ASSERT_EQ(replies.back()["type"], "transfer_complete") << replies.back().dump();
    EXPECT_EQ(replies.back()["verified"], true);
    EXPECT_NE(read_text(config::CONFIG_DIR() / "daemon.log").find("Resuming upload at byte"), std::string::npos);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(read_text(remote) == read_text(local)) << "the resumed file differs";
    fs::remove(remote, ec);
    fs::remove(local, ec);
}

TEST_F(FaultTest, SshdRestartedUnderALiveSessionThenTheNextCommandReconnects) {
    QUORVANE_REQUIRE_SSHD();
    start(daemon);
    add_profile("alpha");
    Client c = client();
    ASSERT_EQ(kinds(c.exchange(exec("alpha", "true"))), std::vector<std::string>{"result"});
    // The server goes down and comes back: its listener anew, every session of
    // the old one gone. The connection ends only when the session's privileged
    // process, which outlives the user's own by a moment, has ended too;
    // before that a request sent on it could not be told from one that ran.
    const std::string monitor = sshd().user() + " [priv]";
    ASSERT_FALSE(processes_with(monitor).empty());
    sshd().restart();
    sshd().kill_user_processes();
    ASSERT_TRUE(eventually([&] { return processes_with(monitor).empty(); }));
    const auto replies = c.exchange(exec("alpha", "echo again"));
    ASSERT_EQ(replies.back()["type"], "result") << replies.back().dump();
    EXPECT_EQ(replies.back()["stdout"].get<std::string>().rfind("again", 0), 0u);
    EXPECT_EQ(replies.back()["exit_code"], 0);
    // And the session after it is the reconnected one, with no further login trouble.
    EXPECT_EQ(kinds(c.exchange(exec("alpha", "true"))), std::vector<std::string>{"result"});
}

TEST_F(FaultTest, TwentyClientsThatGoAwayMidRequestLeaveTheDaemonServingAndItsFootprintFlat) {
    QUORVANE_REQUIRE_SSHD();
    start(daemon);
    add_profile("alpha");
    ASSERT_EQ(kinds(client().exchange(exec("alpha", "true"))), std::vector<std::string>{"result"});
    constexpr int CLIENTS = 20;
    constexpr int PER_CLIENT = 10;
    std::atomic<int> bad{0};
    auto round = [&](unsigned seed) {
        std::vector<std::thread> threads;
        for (int t = 0; t < CLIENTS; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 rng(seed * 100 + t);
                for (int i = 0; i < PER_CLIENT; ++i) {
                    Json request;
                    switch (rng() % 4) {
                    case 0: request = Json{{"type", "ping"}}; break;
                    case 1: request = authed({{"type", "status"}}); break;
                    case 2: request = exec("alpha", "echo " + std::to_string(i)); break;
                    default: request = exec("alpha", "sleep 0.2; echo late", true); break;
                    }
                    try {
                        Client c = client();
                        // One request in three is abandoned: right after sending
                        // or after its first reply.
                        if (rng() % 3 == 0) {
                            c.send(request);
                            if (rng() % 2) (void)c.recv();
                            continue;
                        }
                        const auto replies = c.exchange(request);
                        const std::string kind = replies.back().value("type", "");
                        if (kind == "error" || kind == "<closed>") ++bad;
                    } catch (const std::exception&) {
                        ++bad;
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
    };
    auto settled = [&] {
        // Abandoned commands end on the daemon's side shortly after their clients.
        EXPECT_TRUE(eventually([&] { return processes_with("sleep 0.2; echo late").empty(); }));
        std::this_thread::sleep_for(500ms);
        return footprint(daemon.pid());
    };
    round(1);  // warm-up: thread stacks, allocator arenas, the session's buffers
    const Footprint before = settled();
    round(2);
    const Footprint after = settled();
    EXPECT_EQ(bad.load(), 0) << "requests that were waited for must all succeed";
    EXPECT_LE(after.fds, before.fds) << "descriptors leak: " << before.fds << " -> " << after.fds;
#if !QUORVANE_UNDER_ASAN
    // Under AddressSanitizer freed memory stays resident in its quarantine, so
    // resident size says nothing about leaks in that build.
    EXPECT_LT(after.rss_kib - before.rss_kib, 8 * 1024)
        << "resident size grew from " << before.rss_kib << " KiB to " << after.rss_kib << " KiB";
#endif
    const auto replies = client().exchange(exec("alpha", "echo still"));
    ASSERT_EQ(replies.back()["type"], "result") << replies.back().dump();
    EXPECT_EQ(replies.back()["stdout"].get<std::string>().rfind("still", 0), 0u);
}

TEST_F(FaultTest, FiftyClientsWithLargeOutputsLeaveTheDaemonSmallOnceTheyHaveGone) {
    QUORVANE_REQUIRE_SSHD();
#if QUORVANE_UNDER_ASAN
    GTEST_SKIP() << "freed memory stays resident in AddressSanitizer's quarantine";
#endif
    start(daemon);
    constexpr int SERVERS = 10;
    constexpr int CLIENTS = 50;
    constexpr int PER_CLIENT = 3;
    constexpr long IDLE_LIMIT_KIB = 64 * 1024;
    for (int s = 0; s < SERVERS; ++s) add_profile("load" + std::to_string(s));
    // About 1.4 MB of output a command: printable, in lines, as a log or a
    // listing would come.
    const std::string big = "head -c 1000000 /dev/zero | base64";
    std::atomic<int> bad{0};
    std::atomic<long> peak_kib{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < CLIENTS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_CLIENT; ++i) {
                try {
                    Client c = client();
                    const auto replies = c.exchange(exec("load" + std::to_string(t % SERVERS), big, (t + i) % 2 == 0));
                    const std::string kind = replies.back().value("type", "");
                    if (kind != "result" && kind != "done") ++bad;
                } catch (const std::exception&) {
                    ++bad;
                }
                long seen = footprint(daemon.pid()).rss_kib;
                for (long was = peak_kib.load(); seen > was && !peak_kib.compare_exchange_weak(was, seen);) {
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    // Once the clients have gone the memory they used goes back to the system.
    long idle_kib = 0;
    EXPECT_TRUE(eventually(
        [&] {
            idle_kib = footprint(daemon.pid()).rss_kib;
            return idle_kib <= IDLE_LIMIT_KIB;
        },
        60s))
        << "resident " << idle_kib << " KiB once idle (peak " << peak_kib.load() << " KiB)";
    std::printf("resident: peak %ld KiB under load, %ld KiB once idle\n", peak_kib.load(), idle_kib);
}

// The state directory on a tmpfs of its own that is full. Runs in a child in a
// private mount namespace (the mount is gone with it); the child is this test
// binary again, running FullStateDirectory.Inside.
constexpr const char* INSIDE_ENV = "QUORVANE_FAULT_FULL_FS_INSIDE";

TEST(FullStateDirectory, ClearErrorsAndEveryStoreIntact) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::fprintf(stderr, "no private mount namespace: %s\n", std::strerror(errno));
            ::_exit(77);
        }
        ::setenv(INSIDE_ENV, "1", 1);
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        ::execl(self.c_str(), self.c_str(), "--gtest_filter=FullStateDirectory.Inside", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the inside run failed; its output is above";
}

TEST(FullStateDirectory, Inside) {
    if (!::getenv(INSIDE_ENV)) GTEST_SKIP() << "runs only inside ClearErrorsAndEveryStoreIntact";
    const fs::path dir = config::CONFIG_DIR();
    fs::create_directories(dir);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=512k,mode=0700"), 0) << std::strerror(errno);
    // Off again before this process removes its HOME, which a mount point would keep.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{dir};

    inventory::add_server({.name = "alpha", .host = "10.0.0.1", .port = 22, .username = "deploy"});
    inventory::add_server({.name = "beta", .host = "10.0.0.2", .port = 2222, .username = "root"});
    inventory::store_host_key("10.0.0.1", 22, "SHA256:aaaa");
    fleet_sets::add_group("web", {"alpha", "beta"});
    const std::vector<std::string> stores{"servers.json", "peer_trust", "groups.json"};
    std::map<std::string, std::string> saved;
    for (const auto& name : stores) saved[name] = read_text(dir / name);

    // Fill it to the last block.
    {
        std::ofstream fill(dir / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), block.size())) fill.flush();
    }
    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(dir)) before.insert(e.path().filename());

    auto refused = [](const std::function<void()>& write, const char* what) {
        try {
            write();
            ADD_FAILURE() << what << " succeeded on a full file system";
        } catch (const Error& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("No space left on device"), std::string::npos) << what << ": " << text;
        }
    };
    refused([] { inventory::add_server({.name = "gamma", .host = "10.0.0.3", .port = 22, .username = "u"}); },
            "add_server");
    refused([] { inventory::store_host_key("10.0.0.9", 22, "SHA256:bbbb"); }, "store_host_key");
    refused([] { fleet_sets::add_group("db", {"gamma"}); }, "add_group");

    // The daemon cannot write its secret: it says why and leaves nothing behind.
    DaemonProcess daemon;
    daemon.spawn({"--port", std::to_string(free_port())});
    const auto code = daemon.wait_exit(20s);
    ASSERT_TRUE(code.has_value()) << "the daemon kept running without a secret";
    EXPECT_NE(*code, 0);
    EXPECT_NE(daemon.stderr_text().find("No space left on device"), std::string::npos) << daemon.stderr_text();

    for (const auto& name : stores) EXPECT_EQ(read_text(dir / name), saved[name]) << name << " changed";
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(dir)) after.insert(e.path().filename());
    before.insert("daemon.lock");  // an empty lock file needs no block
    EXPECT_EQ(after, before) << "files were left behind or removed";
}

// A client that sends what no frame can start with while its command runs
// (its own output written into its connection, say) is dropped, and the
// command stops at once: the server is free for the next client's.
TEST_F(FaultTest, AClientThatBreaksItsFramesMidCommandIsDroppedAndItsCommandStops) {
    QUORVANE_REQUIRE_SSHD();
    start(daemon);
    add_profile("alpha");
    struct Row {
        const char* what;
        std::string bytes;
    };
    const std::vector<Row> rows = {
        {"text read as a length", "seq 1 200000 output\n"},
        {"a length over the bound", std::string("\x7f\xff\xff\xff{}", 6)},
        {"a body that is no object", std::string("\0\0\0\x05hello", 9)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string marker = "quorvane-broken-" + unique_name();
        Client c = client();
        c.send(exec("alpha", "echo started; sleep 600; echo " + marker, true));
        // The command has started once its first output comes.
        for (std::optional<Json> reply; (reply = c.recv());)
            if (reply->value("type", "") == "output") break;
        ASSERT_FALSE(processes_with(marker).empty());
        c.send_raw(row.bytes);
        // Dropped: whatever it answers, its connection ends; a daemon that
        // keeps it fails the case instead of holding it.
        timeval bound{30, 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        bool ended = true;
        try {
            while (c.recv()) {
            }
        } catch (const SystemFailure& e) {
            ended = e.error_code() != EAGAIN && e.error_code() != EWOULDBLOCK;
        }
        EXPECT_TRUE(ended) << "the connection was kept";
        EXPECT_TRUE(eventually([&] { return processes_with(marker).empty(); }, 30s));
        Json next = exec("alpha", "echo next");
        next["timeout"] = 30;  // not behind a command left running
        const auto replies = client().exchange(next);
        ASSERT_EQ(replies.back()["type"], "result") << replies.back().dump();
        EXPECT_EQ(replies.back()["exit_code"], 0);
    }
}

// Every status passes through, one command after another on one session,
// while a busy loop holds every core.
TEST_F(FaultTest, AThousandStatusesInARowOnABusyMachineEachComeThroughAsTheirOwn) {
    QUORVANE_REQUIRE_SSHD();
    start(daemon);
    add_profile("alpha");
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    // One per core this process may run on (a run pinned to some cores has fewer).
    cpu_set_t cores;
    const int count = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
    for (int i = 0; i < std::max(1, count); ++i)
        busy.emplace_back([&stop] {
            volatile unsigned long long spin = 0;
            while (!stop.load(std::memory_order_relaxed)) spin = spin + 1;
        });
    Client c = client();
    std::vector<std::string> wrong;
    for (int i = 0; i < 1000 && wrong.size() < 5; ++i) {
        const auto replies = c.exchange(exec("alpha", "exit " + std::to_string(i % 256)));
        const Json& last = replies.back();
        if (last.value("type", "") != "result" || last.value("exit_code", -2) != i % 256)
            wrong.push_back("exit " + std::to_string(i % 256) + ": " + last.dump());
    }
    stop = true;
    for (auto& t : busy) t.join();
    EXPECT_TRUE(wrong.empty()) << wrong.front();
}

}  // namespace
}  // namespace quorvane::daemon::testing
