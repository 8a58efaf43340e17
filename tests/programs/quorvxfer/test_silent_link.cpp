// quorvxfer on a link that stops answering: the real binary, the real daemon
// (its keepalive and reconnect set small) and the real sshd on this machine
// behind a relay that swallows everything both ways, its sockets left open.
// A transfer started in the silence, before the keepalive gives the link up
// and while it reconnects, ends within the keepalive's window and one connect
// attempt, naming the link and what to do, and says meanwhile that it waits
// for the server; once the link answers again, --resume completes. A
// session's first transfer, which asks the server's platform before its first
// byte, keeps to the same bound.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_harness.hpp"
#include "daemon_log.hpp"
#include "eventually.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/config/config.hpp"
#include "silent_link_suite.hpp"
#include "tcp_proxy.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

namespace quorvane::quorvxfer {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::daemon_log;
using testing::logged;
using testing::wait_for_logged;

constexpr int INTERVAL_S = testing::SilentLinkSuite::INTERVAL_S;
constexpr int COUNT_MAX = testing::SilentLinkSuite::COUNT_MAX;
// The bound of a transfer on a silent link: the keepalive's window (its
// first probe may come up to an interval after the silence began), one
// connect attempt through the relay (the connect's own 15 s), the backoff
// before it, and what the programs themselves take.
constexpr auto TRANSFER_BOUND = std::chrono::seconds(INTERVAL_S * (COUNT_MAX + 1) + 15 + 1 + 2);
// What a transfer that found its link silent says it did and what to do next.
constexpr const char* NEXT_STEP =
    "; nothing was transferred. Run the transfer again once the link answers (quorvadm status shows it connected).";

class SilentLinkTransfers : public testing::SilentLinkSuite {
protected:
    static void SetUpTestSuite() { start_tuned_daemon(QUORVANE_TUNED_DAEMON_PATH, 2); }

    using Run = testing::TimedRun;
    static Run quorvxfer(std::vector<std::string> args) {
        args.insert(args.begin(), QUORVXFER_PATH);
        return testing::run_timed(std::move(args));
    }
};

TEST_F(SilentLinkTransfers, ATransferInTheSilenceEndsWithinTheKeepalivesWindowAndOneAttemptAndResumeCompletesLater) {
    testing::TcpProxy relay(sshd_->host(), sshd_->port());
    add_profile("quiet", relay.host(), relay.port());
    const fs::path dir = fresh_test_dir("qxfer-silent");
    ::chown(dir.c_str(), sshd_->uid(), static_cast<gid_t>(-1));
    const fs::path source = dir / "source.bin";
    const std::string content(300000, 'q');
    quorvane::testing::write_text(source, content);
    ::chown(source.c_str(), sshd_->uid(), static_cast<gid_t>(-1));
    const fs::path landed = dir / "landed.bin";
    const std::vector<std::string> download{"--client-id", "agent", "--server", "quiet", "download",
                                            source.string(), landed.string()};
    auto resumed = download;
    resumed.push_back("--resume");
    const std::string next_step = NEXT_STEP;

    // A live session first.
    const Run first = quorvxfer(
        {"--client-id", "agent", "--server", "quiet", "upload", source.string(), (dir / "up.bin").string()});
    ASSERT_EQ(first.result.exit_code, 0) << first.result.err;

    relay.set_mode(testing::TcpProxy::Mode::black_hole);
    {
        SCOPED_TRACE("silent before its first byte");
        const Run run = quorvxfer(download);
        EXPECT_EQ(run.result.exit_code, 2) << run.result.err;
        EXPECT_NE(run.result.err.find("Error: Download failed: the link to quiet stopped answering"),
                  std::string::npos)
            << run.result.err;
        EXPECT_NE(run.result.err.find(next_step), std::string::npos) << run.result.err;
        EXPECT_NE(run.result.err.find("Waiting for the server to answer ("), std::string::npos) << run.result.err;
        EXPECT_LT(run.took, TRANSFER_BOUND);
        EXPECT_FALSE(fs::exists(landed));
    }

    ASSERT_TRUE(wait_for_logged("Connection declared dead", 1, 60s)) << daemon_log();
    {
        SCOPED_TRACE("while the keepalive reconnects");
        const Run run = quorvxfer(
            {"--client-id", "agent", "--server", "quiet", "upload", source.string(), (dir / "up2.bin").string()});
        EXPECT_EQ(run.result.exit_code, 2) << run.result.err;
        EXPECT_NE(run.result.err.find("Error: The link to quiet stopped answering and is being reconnected (attempt "),
                  std::string::npos)
            << run.result.err;
        EXPECT_NE(run.result.err.find(next_step), std::string::npos) << run.result.err;
        EXPECT_NE(run.result.err.find("Waiting for the server to answer ("), std::string::npos) << run.result.err;
        EXPECT_LT(run.took, TRANSFER_BOUND);
        EXPECT_FALSE(fs::exists(dir / "up2.bin"));
    }

    ASSERT_TRUE(wait_for_logged("Auto-reconnect from keepalive failed", 1, 90s)) << daemon_log();
    relay.set_mode(testing::TcpProxy::Mode::pass);
    {
        SCOPED_TRACE("once the link answers again");
        const Run run = quorvxfer(resumed);
        EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
        EXPECT_EQ(testing::record_of(run.result.out)["verified"], true) << run.result.out;
        EXPECT_EQ(quorvane::testing::read_text(landed), content);
    }
    fs::remove_all(dir);
    inventory::remove_server("quiet");
}

// A session's first transfer: the daemon asks the server's platform (for the
// line endings) before the first byte, and that keeps to the transfer's bound
// too. A daemon of its own, so that no other session's keepalive is heard.
class SilentLinkFirstTransfers : public SilentLinkTransfers {
protected:
    // A session connected through a relay of its own, nothing transferred on
    // it yet. Settled: its keepalive has had an answer, so the work that
    // follows a connect (the spare, sudo's helper) has had its turn.
    struct FreshSession {
        std::string name;
        std::unique_ptr<testing::TcpProxy> relay;
    };
    static FreshSession fresh_session(const std::string& name, bool settled) {
        FreshSession session{name, std::make_unique<testing::TcpProxy>(sshd_->host(), sshd_->port())};
        add_profile(name, session.relay->host(), session.relay->port());
        auto client = daemon::testing::Client::unix_socket(bus::DEFAULT_SOCKET_PATH());
        const auto replies =
            client.exchange(Json{{"type", "connect"}, {"server", name}, {"auth", *bus::read_ipc_secret()}});
        EXPECT_EQ(replies.back().value("type", ""), "connected") << replies.back().dump();
        if (!settled) return session;
        EXPECT_TRUE(testing::eventually(
            [&] {
                const auto status = client.exchange(Json{{"type", "status"}, {"auth", *bus::read_ipc_secret()}});
                const Json& sessions = status.back()["sessions"];
                return sessions.contains(name) && sessions[name]["quality"].value("samples_count", 0) >= 1;
            },
            std::chrono::seconds(60)))
            << name;
        return session;
    }
};

TEST_F(SilentLinkFirstTransfers, TheFirstDownloadAndUploadEndWithinTheBoundAtOnceAndSomeWayIntoTheSilence) {
    const fs::path dir = fresh_test_dir("qxfer-first");
    ::chown(dir.c_str(), sshd_->uid(), static_cast<gid_t>(-1));
    const fs::path source = dir / "source.bin";
    quorvane::testing::write_text(source, std::string(300000, 'f'));
    ::chown(source.c_str(), sshd_->uid(), static_cast<gid_t>(-1));

    // Each round silences a download's session and an upload's at once and
    // starts both transfers: in the moments right after the connect (while
    // the spare and sudo's helper are set up), as the silence begins on a
    // settled session, or after the keepalive's first unanswered probe.
    enum class When { right_after_connect, at_once, into_silence };
    for (const When when : {When::right_after_connect, When::at_once, When::into_silence}) {
        const bool into_silence = when == When::into_silence;
        const std::string round = when == When::right_after_connect ? "fresh" : into_silence ? "later" : "at-once";
        SCOPED_TRACE(round);
        const bool settled = when != When::right_after_connect;
        FreshSession down = fresh_session("down-" + round, settled);
        FreshSession up = fresh_session("up-" + round, settled);
        const fs::path landed = dir / ("landed-" + round);
        const fs::path sent = dir / ("sent-" + round);
        const std::string first_miss = "Keepalive probe failed (1/" + std::to_string(COUNT_MAX) + ").";
        const int missed_before = logged(first_miss);
        const int dead_before = logged("Connection declared dead");
        down.relay->set_mode(testing::TcpProxy::Mode::black_hole);
        up.relay->set_mode(testing::TcpProxy::Mode::black_hole);
        if (into_silence) {
            ASSERT_TRUE(wait_for_logged(first_miss, missed_before + 2, 60s)) << daemon_log();
            EXPECT_EQ(logged("Connection declared dead"), dead_before) << "the transfers came too late to test this";
        }
        auto download = std::async(std::launch::async, [&] {
            return quorvxfer({"--client-id", "agent", "--server", down.name, "download", source.string(),
                              landed.string()});
        });
        auto upload = std::async(std::launch::async, [&] {
            return quorvxfer(
                {"--client-id", "agent", "--server", up.name, "upload", source.string(), sent.string()});
        });
        for (auto* run : {&download, &upload}) {
            const Run ended = run->get();
            SCOPED_TRACE(run == &download ? "download" : "upload");
            EXPECT_EQ(ended.result.exit_code, 2) << ended.result.err;
            EXPECT_NE(ended.result.err.find("stopped answering"), std::string::npos) << ended.result.err;
            EXPECT_NE(ended.result.err.find(NEXT_STEP), std::string::npos) << ended.result.err;
            EXPECT_LT(ended.took, TRANSFER_BOUND) << ended.result.err << daemon_log();
        }
        EXPECT_FALSE(fs::exists(landed));
        EXPECT_FALSE(fs::exists(sent));
        inventory::remove_server(down.name);
        inventory::remove_server(up.name);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::quorvxfer
