// Link faults against the real sshd of the test fixture: connections reset
// under a running command, the keepalive monitor giving a dead link up and
// reviving it, a link that goes silent, and the reconnect backoff.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "eventually.hpp"
#include "process_table.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "link_test_access.hpp"
#include "link_test_support.hpp"
#include "silent_link.hpp"
#include "sshd_config_guard.hpp"
#include "tcp_proxy.hpp"

namespace quorvane::remote_link::test {
namespace {

using quorvane::testing::eventually;
using quorvane::testing::SilentLink;
using quorvane::testing::SshdConfigGuard;
using quorvane::testing::TcpProxy;
using Clock = std::chrono::steady_clock;

// A process with exactly these arguments runs on this machine.
bool process_running(const std::vector<std::string>& argv) {
    std::string wanted;
    for (const auto& arg : argv) wanted += arg + '\0';
    for (const auto& process : quorvane::testing::process_lines())
        if (process.cmdline == wanted) return true;
    return false;
}

class LinkFaultTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        if (IsSkipped()) return;
        proxy = std::make_unique<TcpProxy>(sshd->host(), sshd->port());
    }

    std::shared_ptr<RemoteLink> through_proxy() { return connected(proxy->host(), proxy->port()); }

    // The link's connection is reset and every new one delayed (a connect
    // takes seconds): a command then waits for the reconnect attempt it
    // begins, and its failure is what the returned future holds.
    std::future<SSHError> command_in_a_slow_reconnect(const std::shared_ptr<RemoteLink>& link) {
        proxy->set_mode(TcpProxy::Mode::reset);
        proxy->set_mode(TcpProxy::Mode::pass);
        proxy->set_delay(500ms);
        return std::async(std::launch::async, [link] { return failure_of(link->execute("echo ran")); });
    }

    // More than any window the server could open, written in the
    // background: "written", or why the write failed.
    static std::future<std::string> write_more_than_a_window(const std::shared_ptr<SshChannel>& channel) {
        return std::async(std::launch::async, [channel] {
            try {
                channel->send_all(std::string(4 << 20, 'x'));
                return std::string("written");
            } catch (const SystemFailure& e) {
                return std::string(e.what());
            }
        });
    }

    // Short revival delays, so that every case stays quick.
    Override<double, double> base_delay{protocol::RECONNECT_BASE_DELAY, 0.02};
    Override<double, double> max_delay{protocol::RECONNECT_MAX_DELAY, 0.05};
    std::unique_ptr<TcpProxy> proxy;
};

// A reset under a running command, or after its request reached the server
// but before the reply came back: the command may have run, and the next
// one reconnects.
TEST_F(LinkFaultTest, ResetMidCommandEndsItAndTheNextCommandReconnects) {
    for (const bool before_reply : {false, true}) {
        SCOPED_TRACE(before_reply ? "before the request's reply" : "after the first output");
        proxy = std::make_unique<TcpProxy>(sshd->host(), sshd->port());
        auto link = through_proxy();
        const fs::path mark = remote_dir / "started";
        fs::remove(mark);
        std::optional<SSHError> e;
        if (before_reply) {
            // The spare's request is the one whose reply goes missing.
            ASSERT_TRUE(eventually([&] { return has_spare_channel(*link); }));
            proxy->set_mode(TcpProxy::Mode::drop_replies);
            auto waiting = std::async(std::launch::async, [&] {
                return failure_of(link->execute("touch " + mark.string() + "; sleep 20"));
            });
            ASSERT_TRUE(eventually([&] { return fs::exists(mark); }));
            proxy->set_mode(TcpProxy::Mode::pass);
            proxy->reset_all();
            e = waiting.get();
        } else {
            auto events = link->execute("echo started; sleep 20; echo never");
            const auto first = events.next();
            ASSERT_TRUE(first);
            EXPECT_EQ((*first)["data"], "started\r\n");
            const auto cut = Clock::now();
            proxy->reset_all();
            e = failure_of(std::move(events));
            // At the reset, not at the command's end 20 s later (a starved
            // process may take seconds for one polling pass).
            EXPECT_LT(Clock::now() - cut, 10s);
        }
        EXPECT_EQ(e->code(), "NOT_CONNECTED");
        EXPECT_STREQ(e->what(), "SSH transport died during command execution.");

        LogCapture capture;
        const auto next = drain(link->execute("echo again", {.mode = ExecMode::collected}));
        ASSERT_EQ(next.size(), 2u);
        EXPECT_EQ(next[0], (Json{{"type", "reconnected"}, {"host", proxy->host()}, {"port", proxy->port()}}));
        EXPECT_EQ(next[1]["stdout"], "again\r\n");
        EXPECT_TRUE(capture.contains(LogLevel::warning, "Transport is dead — attempting auto-reconnect …"));
        EXPECT_TRUE(capture.contains(LogLevel::info, "Reconnected on attempt 1."));
        EXPECT_EQ(link->get_quality_metrics()["reconnect_count"], 1);
        EXPECT_EQ(proxy->accepted(), 2u);
    }
}

// A channel open of ours still waiting for its answer on a link that has
// stopped answering (sudo's set-up or a password's retirement, on the
// errands' thread) holds nothing a command needs: the command ends at its
// own time-out while the open still waits.
TEST_F(LinkFaultTest, AChannelOpenWaitingOnASilentLinkLetsACommandEndAtItsTimeOut) {
    auto link = through_proxy();
    ASSERT_TRUE(eventually([&] { return has_spare_channel(*link); }));
    const auto transport = link->current_transport();
    proxy->set_mode(TcpProxy::Mode::black_hole);
    const std::uint64_t before = proxy->received();
    auto opening = std::async(std::launch::async, [&] {
        try {
            transport->open_session_channel(Transport::CHANNEL_RETRY_BUDGET, Clock::now() + 60s);
            return std::string("opened");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    ASSERT_TRUE(eventually([&] { return proxy->received() > before; })) << "the open went out";
    const SSHError e = failure_of(link->execute("echo never", {.timeout = 2.0}));
    EXPECT_EQ(e.code(), "TIMEOUT");
    EXPECT_STREQ(e.what(), "Command timed out after 2 second(s).");
    EXPECT_EQ(opening.wait_for(0s), std::future_status::timeout) << "the open still waits";
    proxy->reset_all();
    EXPECT_NE(opening.get(), "opened");
}

// A write to a channel whose command has not opened its window (sshd opens
// it once the command starts; a link that goes silent before then never
// does) holds nothing the link needs: a command runs meanwhile, and the
// write ends as a failure once the link is gone.
TEST_F(LinkFaultTest, AWriteTheServerTakesNothingOfHoldsNothingAndEndsWithTheLink) {
    auto link = connected();
    const auto transport = link->current_transport();
    // No command: the server never opens the channel's window. More than
    // any window it could open, so the write cannot end by itself either.
    const auto channel = transport->open_session_channel();
    auto writing = write_more_than_a_window(channel);
    auto command = std::async(std::launch::async,
                              [&] { return drain(link->execute("echo ran", {.mode = ExecMode::collected, .timeout = 60})); });
    const bool ran = eventually([&] { return command.wait_for(0s) == std::future_status::ready; }, 90s);
    if (!ran) transport->close();  // lets both threads go before failing
    ASSERT_TRUE(ran) << "a command waited for the write";
    const auto events = command.get();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["stdout"], "ran\r\n");
    transport->close();
    ASSERT_TRUE(eventually([&] { return writing.wait_for(0s) == std::future_status::ready; }));
    EXPECT_THAT(writing.get(), ::testing::AnyOf(::testing::HasSubstr("(the SSH transport is closed)"),
                                                ::testing::HasSubstr("(the server took no input in time)")));
}

// The same write when the link is cut under it: the library then shows the
// channel closed, which the server did not do.
TEST_F(LinkFaultTest, AWriteWaitingForTheWindowWhenTheLinkIsCutSaysTheLinkWent) {
    auto link = through_proxy();
    const auto channel = link->current_transport()->open_session_channel();
    auto writing = write_more_than_a_window(channel);
    proxy->reset_all();
    EXPECT_THAT(writing.get(), ::testing::HasSubstr("(the SSH transport is closed)"));
}

TEST_F(LinkFaultTest, RefusedChannelLeavesRunningTransfersAlone) {
    const SshdConfigGuard restore{sshd};
    // Two transfers and a command fill the server's sessions.
    sshd->restart_with_config("MaxSessions 3");
    auto link = through_proxy();
    proxy->set_rate(4'000'000);
    const std::string data = random_bytes(4'000'000, 9);
    const fs::path remote_source = remote_file("source", data);
    const fs::path local_source = local_dir / "source";
    write_file(local_source, data);
    auto down = link->download(remote_source.string(), (local_dir / "down").string());
    auto up = link->upload(local_source.string(), (remote_dir / "up").string());
    ASSERT_EQ(down.next().value()["type"], "transfer_progress");
    ASSERT_EQ(up.next().value()["type"], "transfer_progress");
    // A length of its own, so that the server's process is told apart.
    auto command = link->execute("echo held; sleep 30.25");
    ASSERT_EQ(command.next().value()["data"], "held\r\n");

    LogCapture capture;
    const SSHError refused = failure_of(link->download(remote_source.string(), (local_dir / "third").string()));
    EXPECT_EQ(refused.code(), "TRANSFER_FAILED");
    EXPECT_TRUE(std::string(refused.what()).starts_with("Download failed: ")) << refused.what();
    command.reset();  // the checksum commands need its channel and the exec lock
    // The server frees the command's session once the command is gone; the
    // moment after that is the engine's to wait out.
    ASSERT_TRUE(eventually([] { return !process_running({"sleep", "30.25"}); }));
    proxy->set_rate(0);
    EXPECT_EQ(drain(std::move(down)).back()["verified"], true);
    EXPECT_EQ(drain(std::move(up)).back()["verified"], true);
    EXPECT_EQ(link->get_quality_metrics()["reconnect_count"], 0);
    EXPECT_FALSE(capture.contains(LogLevel::warning, "Transport is dead — attempting auto-reconnect …"));
    EXPECT_EQ(proxy->accepted(), 1u);
}

TEST_F(LinkFaultTest, KeepaliveGivesADeadLinkUpAndRevivesIt) {
    // Long enough for every answer of a healthy link to arrive in time on a
    // loaded machine: the case counts the probes that fail.
    Override<double, double> interval(protocol::KEEP_ALIVE_INTERVAL, 0.25);
    Override<int, int> count(protocol::KEEPALIVE_COUNT_MAX, 3);
    LogCapture capture;
    auto link = through_proxy();
    ASSERT_TRUE(eventually([&] { return link->get_quality_metrics()["samples_count"] >= 2; }));

    proxy->reset_all();
    ASSERT_TRUE(eventually([&] {
        return capture.contains(LogLevel::info, "Auto-reconnect succeeded from keepalive monitor.");
    }));
    const auto warnings = capture.messages(LogLevel::warning, LOGGER_NAME);
    const std::vector<std::string> probes(warnings.begin(),
                                          std::find(warnings.begin(), warnings.end(),
                                                    "Transport is dead — attempting auto-reconnect …"));
    // The three in a row that gave it up; a probe that a loaded sshd answered
    // late before the reset may stand before them.
    ASSERT_GE(probes.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(probes.end() - 3, probes.end()),
              (std::vector<std::string>{"Keepalive probe failed (1/3).", "Keepalive probe failed (2/3).",
                                        "Keepalive probe failed (3/3)."}));
    EXPECT_TRUE(capture.contains(LogLevel::error, "Connection declared dead after 3 missed keepalives."));
    EXPECT_EQ(proxy->accepted(), 2u);

    // A fresh monitor probes the new link from an empty history.
    EXPECT_TRUE(link->is_connected());
    EXPECT_TRUE(has_keepalive_monitor(*link));
    EXPECT_EQ(link->get_quality_metrics()["reconnect_count"], 1);
    capture.clear();
    ASSERT_TRUE(eventually([&] { return link->get_quality_metrics()["samples_count"] >= 3; }));
    // A probe that a loaded sshd answers late may miss, but the new link
    // stays up.
    EXPECT_FALSE(capture.contains(LogLevel::error, "Connection declared dead after 3 missed keepalives."));
    EXPECT_EQ(drain(link->execute("echo fine", {.mode = ExecMode::collected})).back()["stdout"], "fine\r\n");
}

TEST_F(LinkFaultTest, KeepaliveGivesUpAPeerThatAcknowledgesButNeverAnswers) {
    Override<double, double> interval(protocol::KEEP_ALIVE_INTERVAL, 0.2);
    Override<int, int> count(protocol::KEEPALIVE_COUNT_MAX, 3);
    Override<int, int> attempts(protocol::RECONNECT_MAX_ATTEMPTS, 1);
    LogCapture capture;
    auto link = through_proxy();
    ASSERT_TRUE(eventually([&] { return link->get_quality_metrics()["samples_count"] >= 2; }));
    auto command = link->execute("echo started; sleep 30.5; echo never");
    ASSERT_EQ(command.next().value()["data"], "started\r\n");

    // The relay still takes every byte, so the kernel acknowledges them and
    // no send fails; only an answer that never comes gives the link away.
    proxy->set_mode(TcpProxy::Mode::black_hole);
    ASSERT_TRUE(eventually([&] {
        return capture.contains(LogLevel::error, "Connection declared dead after 3 missed keepalives.");
    }));
    // The revival would wait for a handshake through the black hole.
    proxy->set_mode(TcpProxy::Mode::reset);
    const SSHError e = failure_of(std::move(command));
    EXPECT_EQ(e.code(), "NOT_CONNECTED");
    const auto warnings = capture.messages(LogLevel::warning, LOGGER_NAME);
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Keepalive probe failed (3/3)."), warnings.end());
    ASSERT_TRUE(eventually([&] { return !process_running({"sleep", "30.5"}); }));
}

TEST_F(LinkFaultTest, KeepaliveThatCannotReviveLeavesNoMonitor) {
    Override<double, double> interval(protocol::KEEP_ALIVE_INTERVAL, 0.05);
    Override<int, int> count(protocol::KEEPALIVE_COUNT_MAX, 2);
    Override<int, int> attempts(protocol::RECONNECT_MAX_ATTEMPTS, 2);
    LogCapture capture;
    auto link = through_proxy();
    proxy->set_mode(TcpProxy::Mode::reset);
    ASSERT_TRUE(eventually([&] {
        return capture.contains(LogLevel::error,
                                "Auto-reconnect from keepalive failed: [NOT_CONNECTED] Auto-reconnect to " +
                                    proxy->host() + ":" + std::to_string(proxy->port()) +
                                    " failed after 2 attempts: check that the server answers; the next command connects anew.");
    }));
    EXPECT_FALSE(link->is_connected());
    EXPECT_TRUE(eventually([&] { return !has_keepalive_monitor(*link); }));
    const Json status = link->get_status();
    EXPECT_EQ(status["host"], proxy->host());  // given up, not disconnected

    // The next command brings the link back by itself. Its new monitor probes
    // at a pace that a loaded sshd keeps: two missed 50 ms probes would give
    // the revived link up under the command.
    Override<double, double> relaxed(protocol::KEEP_ALIVE_INTERVAL, 30.0);
    proxy->set_mode(TcpProxy::Mode::pass);
    const auto events = drain(link->execute("echo back", {.mode = ExecMode::collected}));
    EXPECT_EQ(events.front()["type"], "reconnected");
    EXPECT_TRUE(has_keepalive_monitor(*link));
}

TEST_F(LinkFaultTest, MonitorInItsBackoffStopsOnDisconnectAndOnANewConnect) {
    std::optional<Override<double, double>> interval;
    std::optional<Override<int, int>> count;
    Override<int, int> attempts(protocol::RECONNECT_MAX_ATTEMPTS, 100);
    // After its first failed attempt the monitor waits out the rest of the
    // case: a second attempt, however slow the machine, would reach the
    // proxy and count as a connection of the owner's.
    Override<double, double> base(protocol::RECONNECT_BASE_DELAY, 600.0);
    Override<double, double> cap(protocol::RECONNECT_MAX_DELAY, 600.0);
    for (bool by_disconnect : {true, false}) {
        SCOPED_TRACE(by_disconnect ? "disconnect" : "connect anew");
        proxy->set_mode(TcpProxy::Mode::pass);
        // A link found dead soon after the reset.
        interval.emplace(protocol::KEEP_ALIVE_INTERVAL, 0.05);
        count.emplace(protocol::KEEPALIVE_COUNT_MAX, 2);
        auto link = through_proxy();
        LogCapture capture;
        proxy->set_mode(TcpProxy::Mode::reset);
        proxy->reset_all();
        ASSERT_TRUE(eventually([&] {
            const auto warnings = capture.messages(LogLevel::warning, LOGGER_NAME);
            return std::any_of(warnings.begin(), warnings.end(),
                               [](const std::string& m) { return m.starts_with("Reconnect attempt 1/100 failed"); });
        }));
        if (by_disconnect) {
            // Not connected any more, yet its monitor is still trying.
            link->disconnect();
            EXPECT_FALSE(has_keepalive_monitor(*link));
            EXPECT_FALSE(link->is_connected());
            continue;
        }
        // The owner connects anew: the old monitor must not take the new link
        // down. The new link's own keepalive has the usual bounds: two probes
        // of 50 ms unanswered on a busy machine are no dead link.
        count.reset();
        interval.reset();
        proxy->set_mode(TcpProxy::Mode::pass);
        const auto accepted = proxy->accepted();
        link->connect(proxy->host(), proxy->port(), sshd->user(), {.password = sshd->password()});
        EXPECT_EQ(drain(link->execute("sleep 0.2; echo fresh", {.mode = ExecMode::collected})).back()["stdout"],
                  "fresh\r\n");
        EXPECT_FALSE(capture.contains(LogLevel::info, "Already connected — disconnecting first."));
        EXPECT_EQ(proxy->accepted(), accepted + 1);
        EXPECT_EQ(link->get_quality_metrics()["reconnect_count"], 1);  // the monitor's one failed attempt
        link->disconnect();
    }
}

TEST_F(LinkFaultTest, RoundTripHistoryKeepsTheLatestSixtySamples) {
    Override<double, double> interval(protocol::KEEP_ALIVE_INTERVAL, 0.002);
    // A probe wants its answer within one interval; on a loaded machine
    // 2 ms is short, and this case is about the history, not dead links.
    Override<int, int> count(protocol::KEEPALIVE_COUNT_MAX, 1000);
    auto link = connected();
    // Well past 61 probes.
    ASSERT_TRUE(eventually([&] { return link->get_quality_metrics()["samples_count"] == 60; }));
    std::this_thread::sleep_for(300ms);
    const Json metrics = link->get_quality_metrics();
    EXPECT_EQ(metrics["samples_count"], 60);
    EXPECT_TRUE(metrics["last_rtt_ms"].is_number());
    EXPECT_TRUE(metrics["avg_rtt_ms"].is_number());
    EXPECT_TRUE(metrics["jitter_ms"].is_number());
}

// Judged by the monitor's own probes rather than a clock: every probe waits
// one interval of the monitor's, so "within interval times count" is a count
// of probes, which a starved process cannot stretch or shrink. A probe that
// missed its answer before the cut (a loaded sshd) counts toward the same
// death, so a clock started at the cut would see it come early.
TEST_F(LinkFaultTest, SilentLinkIsDeclaredDeadWithinIntervalTimesCount) {
    if (const std::string why = SilentLink::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    constexpr double INTERVAL = 0.4;
    constexpr int COUNT = 3;
    Override<double, double> interval(protocol::KEEP_ALIVE_INTERVAL, INTERVAL);
    Override<int, int> count(protocol::KEEPALIVE_COUNT_MAX, COUNT);
    Override<int, int> attempts(protocol::RECONNECT_MAX_ATTEMPTS, 1);
    SilentLink silent(sshd->host(), sshd->port());
    LogCapture capture;
    auto link = connected(silent.host(), silent.port());
    ASSERT_TRUE(eventually([&] { return link->get_quality_metrics()["samples_count"] >= 1; }));
    const auto failed_probes = [&] {
        std::vector<std::string> failed;
        for (const auto& m : capture.messages(LogLevel::warning, LOGGER_NAME))
            if (m.starts_with("Keepalive probe failed")) failed.push_back(m);
        return failed;
    };
    const std::string dead = "Connection declared dead after 3 missed keepalives.";

    silent.go_silent();
    const std::size_t failed_before = failed_probes().size();
    const int answered_before = link->get_quality_metrics()["samples_count"];
    ASSERT_FALSE(capture.contains(LogLevel::error, dead)) << "given up before the link went silent";
    ASSERT_TRUE(eventually([&] { return capture.contains(LogLevel::error, dead); }));
    const std::vector<std::string> failed = failed_probes();
    const int answered_after = link->get_quality_metrics()["samples_count"].get<int>() - answered_before;
    const auto failed_after = static_cast<int>(failed.size() - failed_before);
    // The silence is what gave it up, after COUNT probes in a row went unanswered.
    EXPECT_GE(failed_after, 1);
    ASSERT_GE(failed.size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(std::vector<std::string>(failed.end() - COUNT, failed.end()),
              (std::vector<std::string>{"Keepalive probe failed (1/3).", "Keepalive probe failed (2/3).",
                                        "Keepalive probe failed (3/3)."}));
    // Within COUNT probes of the silence, and two more at most: the one under
    // way at the cut and the first after it can still find an answer that came
    // before.
    EXPECT_LE(failed_after, COUNT);
    EXPECT_LE(answered_after, 2);
    ASSERT_TRUE(eventually([&] { return capture.contains(LogLevel::error, "Auto-reconnect from keepalive failed: [NOT_CONNECTED] Auto-reconnect to " + silent.host() + ":" + std::to_string(silent.port()) + " failed after 1 attempts: check that the server answers; the next command connects anew."); }));
    EXPECT_FALSE(link->is_connected());
}

// A command that finds the link dead waits for the revival it began; the
// owner disconnects meanwhile. The revival makes no further attempt, the
// command ends with nothing run, and nothing connects again once the server
// answers.
TEST_F(LinkFaultTest, TheOwnersDisconnectEndsARevivalThatACommandBegan) {
    Override<int, int> attempts(protocol::RECONNECT_MAX_ATTEMPTS, 100);
    // Long waits between attempts: the revival spends its time in them.
    Override<double, double> base(protocol::RECONNECT_BASE_DELAY, 2.0);
    Override<double, double> cap(protocol::RECONNECT_MAX_DELAY, 2.0);
    auto link = through_proxy();
    LogCapture capture;
    proxy->set_mode(TcpProxy::Mode::reset);
    proxy->reset_all();
    auto command = std::async(std::launch::async, [&] {
        std::vector<Json> produced;
        const SSHError e = failure_of(link->execute("echo ran", {.mode = ExecMode::collected}), &produced);
        return std::make_pair(e, produced);
    });
    ASSERT_TRUE(eventually([&] {
        const auto warnings = capture.messages(LogLevel::warning, LOGGER_NAME);
        return std::any_of(warnings.begin(), warnings.end(),
                           [](const std::string& m) { return m.starts_with("Reconnect attempt 1/100 failed"); });
    }));
    link->disconnect();
    const auto accepted = proxy->accepted();
    proxy->set_mode(TcpProxy::Mode::pass);
    const auto [e, produced] = command.get();
    EXPECT_EQ(e.code(), "NOT_CONNECTED");
    EXPECT_STREQ(e.what(), "The session was disconnected while its link was being reconnected; nothing ran.");
    for (const auto& event : produced) EXPECT_NE(event.value("type", ""), "result") << event.dump();
    ASSERT_TRUE(eventually([&] { return !link->revival_state().running; }));
    EXPECT_FALSE(link->is_connected());
    EXPECT_EQ(proxy->accepted(), accepted);
    EXPECT_TRUE(capture.contains(LogLevel::debug, "Disconnected — no further reconnect attempt."));
}

// The owner disconnects while a reconnect attempt is under way on a slow
// link (a connect takes seconds through the delay): the disconnect returns
// at once, the waiting command ends with the same words, and the session the
// attempt goes on to make is closed as it ends.
TEST_F(LinkFaultTest, ADisconnectReturnsAtOnceWhileAReconnectAttemptRuns) {
    auto link = through_proxy();
    const auto accepted = proxy->accepted();
    auto command = command_in_a_slow_reconnect(link);
    ASSERT_TRUE(eventually([&] { return proxy->accepted() > accepted; })) << "the attempt's connection came in";
    ASSERT_TRUE(link->revival_state().running);

    const auto start = Clock::now();
    link->disconnect();
    // Within a second, with room for a busy machine: the attempt's connect
    // alone takes several delayed round trips.
    EXPECT_LT(Clock::now() - start, 2s);
    const SSHError e = command.get();
    EXPECT_EQ(e.code(), "NOT_CONNECTED");
    EXPECT_STREQ(e.what(), "The session was disconnected while its link was being reconnected; nothing ran.");

    ASSERT_TRUE(eventually([&] { return !link->revival_state().running; }, 120s));
    EXPECT_FALSE(link->is_connected());
    EXPECT_EQ(link->current_transport(), nullptr);
    EXPECT_EQ(proxy->accepted(), accepted + 1) << "no further attempt";
}

// The owner connects again right after such a disconnect: the close that
// the disconnect left to the background, once the attempt lets the link go,
// leaves the new connection alone.
TEST_F(LinkFaultTest, AConnectRightAfterADisconnectDuringAnAttemptStays) {
    auto link = through_proxy();
    const auto accepted = proxy->accepted();
    auto command = command_in_a_slow_reconnect(link);
    ASSERT_TRUE(eventually([&] { return proxy->accepted() > accepted; })) << "the attempt's connection came in";
    LogCapture capture;
    link->disconnect();
    EXPECT_EQ(command.get().code(), "NOT_CONNECTED");
    // Straight to the server: this connect and the disconnect's close both
    // wait for the attempt's hold, and either may come first.
    link->connect(sshd->host(), sshd->port(), sshd->user(), {.password = sshd->password()});
    ASSERT_TRUE(eventually([&] {
        return capture.contains(LogLevel::debug, "Disconnect: the owner connected again meanwhile — the new link stays.") ||
               capture.contains(LogLevel::debug, "disconnect() called but not connected — no-op.");
    }));
    EXPECT_TRUE(link->is_connected());
    EXPECT_EQ(drain(link->execute("echo fresh", {.mode = ExecMode::collected})).back()["stdout"], "fresh\r\n");
}

// A caller that waits for a reconnect its own way: its command on a dead
// link ends at once, nothing run, and the reconnect it began goes on.
TEST_F(LinkFaultTest, ACommandThatAwaitsNoReconnectEndsAtOnceAndTheReconnectGoesOn) {
    Override<int, int> attempts(protocol::RECONNECT_MAX_ATTEMPTS, 100);
    auto link = through_proxy();
    proxy->set_mode(TcpProxy::Mode::reset);
    proxy->reset_all();
    ASSERT_TRUE(eventually([&] { return !link->is_connected(); }));
    std::vector<Json> produced;
    const SSHError e =
        failure_of(link->execute("echo ran", {.mode = ExecMode::collected, .await_reconnect = false}), &produced);
    EXPECT_EQ(e.code(), "NOT_CONNECTED");
    const std::string said = e.what();
    EXPECT_TRUE(said.starts_with("The link to ") && said.ends_with(" of 100); nothing ran.")) << said;
    EXPECT_TRUE(produced.empty());
    proxy->set_mode(TcpProxy::Mode::pass);
    EXPECT_TRUE(eventually([&] { return link->is_connected(); }));
    EXPECT_EQ(drain(link->execute("echo back", {.mode = ExecMode::collected})).back()["stdout"], "back\r\n");
}

TEST_F(LinkFaultTest, AutoReconnectBacksOffAndGivesUp) {
    Override<int, int> attempts(protocol::RECONNECT_MAX_ATTEMPTS, 3);
    auto link = through_proxy();
    proxy->set_mode(TcpProxy::Mode::reset);
    LogCapture capture;
    const auto start = Clock::now();
    try {
        auto_reconnect(*link);
        FAIL() << "reconnected through a proxy that resets everything";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code(), "NOT_CONNECTED");
        // The server by name, and what to do next.
        EXPECT_EQ(std::string(e.what()), "Auto-reconnect to " + proxy->host() + ":" + std::to_string(proxy->port()) +
                                             " failed after 3 attempts: check that the server answers; the next command connects anew.");
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // Two waits: min(0.02, 0.05) and min(0.04, 0.05), each plus up to 0.02.
    EXPECT_GE(took, 0.06);
    const auto warnings = capture.messages(LogLevel::warning, LOGGER_NAME);
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[0], "Transport is dead — attempting auto-reconnect …");
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(warnings[n].starts_with("Reconnect attempt " + std::to_string(n) + "/3 failed: [CONN_FAILED] "))
            << warnings[n];
    EXPECT_EQ(link->get_quality_metrics()["reconnect_count"], 3);
    EXPECT_EQ(proxy->accepted(), 4u);
}

TEST_F(LinkFaultTest, NonTransientFailureEndsTheRevivalAtOnce) {
    Override<int, int> attempts(protocol::RECONNECT_MAX_ATTEMPTS, 3);
    auto link = RemoteLink::create();
    EXPECT_THROW(link->connect(sshd->host(), sshd->port(), sshd->user(), {.password = "wrong"}), SSHError);
    LogCapture capture;
    try {
        auto_reconnect(*link);
        FAIL();
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code(), "AUTH_FAILED");
    }
    EXPECT_EQ(capture.messages(LogLevel::warning, LOGGER_NAME).size(), 2u);  // the start and one attempt
    EXPECT_EQ(link->get_quality_metrics()["reconnect_count"], 1);

    // Never below one attempt: nothing is claimed to have reconnected without one.
    Override<int, int> none(protocol::RECONNECT_MAX_ATTEMPTS, 0);
    auto fresh = RemoteLink::create();
    fresh->connect(sshd->host(), sshd->port(), sshd->user(), {.password = sshd->password()});
    ASSERT_TRUE(auto_reconnect(*fresh));
    EXPECT_TRUE(fresh->is_connected());
}

}  // namespace
}  // namespace quorvane::remote_link::test
