// The spare session channel against the real sshd: it is ready after connect
// and after each command, commands through it behave as on a channel of their
// own, and a spare the server closes, a small session limit, or a reconnect
// never turns into a failed command or transfer.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <functional>
#include <thread>

#include "eventually.hpp"
#include "link_test_access.hpp"
#include "link_test_support.hpp"
#include "quorvane/remote_link/remote_files.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "sshd_config_guard.hpp"
#include "tcp_proxy.hpp"
#include "terminal/terminal_parts.hpp"

namespace quorvane::remote_link::test {
namespace {

using quorvane::testing::eventually;
using quorvane::testing::SshdConfigGuard;
using quorvane::testing::TcpProxy;
// A spare channel opens behind the session's back; on a loaded machine that can take long.
constexpr auto SPARE_LIMIT = 20s;

class SpareChannelTest : public LinkTest {
protected:
    std::shared_ptr<RemoteLink> connected_with(RemoteLinkOptions options) {
        auto link = RemoteLink::create(std::move(options));
        link->connect(sshd->host(), sshd->port(), sshd->user(), {.password = sshd->password()});
        return link;
    }

    static Json result_of(RemoteLink& link, const std::string& command,
                          std::optional<SecretString> sudo_password = {}) {
        auto events = drain(
            link.execute(command, {.mode = ExecMode::collected,
                                   .timeout = 30.0,
                                   .sudo_password = std::move(sudo_password)}));
        EXPECT_EQ(events.size(), 1u) << command;
        return events.empty() ? Json() : events.back();
    }
};

TEST_F(SpareChannelTest, ASpareIsReadyAfterConnectAndAgainAfterEachCommand) {
    auto link = connected();
    ASSERT_TRUE(eventually([&] { return has_spare_channel(*link); }, SPARE_LIMIT));
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(result_of(*link, "true")["exit_code"], 0);
        EXPECT_TRUE(eventually([&] { return has_spare_channel(*link); }, SPARE_LIMIT)) << "round " << round;
    }
}

TEST_F(SpareChannelTest, TurnedOffNoSpareIsKept) {
    auto link = connected_with({.spare_channel = false});
    EXPECT_EQ(result_of(*link, "true")["exit_code"], 0);
    EXPECT_EQ(result_of(*link, "echo two")["stdout"], "two\r\n");
    EXPECT_FALSE(has_spare_channel(*link));
}

// Each command runs once on a spare and once on a channel of its own; the
// two must give the same result.
TEST_F(SpareChannelTest, CommandsThroughTheSpareBehaveAsOnAChannelOfTheirOwn) {
    struct Case {
        std::string command;
        std::optional<std::string> sudo_password;
        int exit_code;
        std::string stdout_has;
    };
    const std::vector<Case> cases = {
        {"echo out; echo err >&2; exit 3", {}, 3, "out\r\nerr\r\n"},
        {"tty", {}, 0, "/dev/pts/"},
        {"echo $TERM", {}, 0, "vt220\r\n"},
        {"cat; echo after", {}, 0, "after\r\n"},  // input ends as from /dev/null
        {"sudo id -u", sshd->password(), 0, "0\r\n"},
    };
    auto with_spare = connected();
    auto without = connected_with({.spare_channel = false});
    for (const auto& c : cases) {
        ASSERT_TRUE(eventually([&] { return has_spare_channel(*with_spare); }, SPARE_LIMIT)) << c.command;
        for (auto* link : {with_spare.get(), without.get()}) {
            std::optional<SecretString> sudo;
            if (c.sudo_password) sudo = SecretString(*c.sudo_password);
            const Json result = result_of(*link, c.command, std::move(sudo));
            EXPECT_EQ(result["type"], "result") << c.command << ": " << result.dump();
            EXPECT_EQ(result["exit_code"], c.exit_code) << c.command << ": " << result.dump();
            EXPECT_NE(result.value("stdout", "").find(c.stdout_has), std::string::npos)
                << c.command << ": " << result.dump();
        }
    }
    // A refused sudo password is the same failure on a spare.
    ASSERT_TRUE(eventually([&] { return has_spare_channel(*with_spare); }, SPARE_LIMIT));
    const SSHError e = failure_of(with_spare->execute(
        "sudo true", {.mode = ExecMode::collected, .timeout = 20.0, .sudo_password = SecretString("wrong-password")}));
    EXPECT_EQ(e.code(), "EXEC_FAILED");
    EXPECT_TRUE(std::string(e.what()).starts_with("the sudo password was refused")) << e.what();
    // A time-out on a spare ends the command as on its own channel.
    ASSERT_TRUE(eventually([&] { return has_spare_channel(*with_spare); }, SPARE_LIMIT));
    const SSHError t = failure_of(with_spare->execute("sleep 30", {.timeout = 1.0}));
    EXPECT_EQ(t.code(), "TIMEOUT");
}

TEST_F(SpareChannelTest, ASpareTheServerClosedGivesWayToAChannelOfItsOwn) {
    const SshdConfigGuard restore{sshd};
    sshd->restart_with_config("ChannelTimeout session=1s");
    auto link = connected();
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(eventually([&] { return has_spare_channel(*link); }, SPARE_LIMIT));
        // The spare grows older than the server's idle limit for channels.
        // This is the condition under test, not a wait for an event: a
        // server whose limit covers a session before its command starts
        // closes the spare meanwhile (the command then finds it closed, or
        // loses the race to the close and falls back), and one whose limit
        // does not keeps it open. A slow machine only makes the spare older.
        std::this_thread::sleep_for(2s);
        std::vector<Json> events;
        for (auto& e : link->execute("echo still-here", {.timeout = 30.0})) events.push_back(e);
        ASSERT_FALSE(events.empty());
        for (const auto& e : events) EXPECT_NE(e.value("type", ""), "error") << e.dump();
        std::string out;
        for (const auto& e : events)
            if (e.value("type", "") == "output") out += e.value("data", "");
        EXPECT_EQ(out, "still-here\r\n") << "round " << round;
        EXPECT_EQ(events.back().value("type", ""), "done");
        EXPECT_EQ(events.back().value("exit_code", -1), 0);
    }
    EXPECT_EQ(link->get_quality_metrics()["reconnect_count"], 0);
}

// With few sessions allowed, the spare holds one of them: a transfer's SFTP
// channel or a command that is refused makes it give way. Uploads and
// downloads check their digest beside their SFTP channel when the server
// allows two sessions (after it, with one); the file operations of a sync
// need one.
TEST_F(SpareChannelTest, WithFewSessionsAllowedCommandsAndTransfersAlternate) {
    const SshdConfigGuard restore{sshd};
    for (const int sessions : {1, 2}) {
        sshd->restart_with_config("MaxSessions " + std::to_string(sessions));
        auto link = connected();
        // A password login sets sudo's helper up first, and its line may
        // take the one slot: only a command that comes after it makes it
        // give way.
        ASSERT_TRUE(sudo_helper(*link).path_for(link->current_transport(), std::chrono::steady_clock::now() + 30s));
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("MaxSessions " + std::to_string(sessions) + ", round " + std::to_string(round));
            const std::string data =
                random_bytes(100'000 + static_cast<std::size_t>(round), static_cast<unsigned>(round));
            const fs::path remote = remote_dir / ("f-" + std::to_string(sessions) + "-" + std::to_string(round));
            if (sessions == 1) {
                const fs::path source = local_dir / ("put-" + std::to_string(round));
                write_file(source, data);
                // A command ends, and a spare follows it.
                EXPECT_EQ(result_of(*link, "true")["exit_code"], 0);
                ASSERT_TRUE(eventually([&] { return has_spare_channel(*link); }, SPARE_LIMIT));
                const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(in, 0);
                {
                    RemoteFiles files(*link);
                    EXPECT_EQ(files.put(in, remote.string(), 1'700'000'000, 0644), data.size());
                }
                ::close(in);
                EXPECT_EQ(file_text(remote), data);
                EXPECT_EQ(result_of(*link, "wc -c < " + remote.string())["stdout"],
                          std::to_string(data.size()) + "\r\n");
                ASSERT_TRUE(eventually([&] { return has_spare_channel(*link); }, SPARE_LIMIT));
                const fs::path back = local_dir / ("get-" + std::to_string(round));
                const int out = ::open(back.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                ASSERT_GE(out, 0);
                {
                    RemoteFiles files(*link);
                    EXPECT_EQ(files.get(remote.string(), out), data.size());
                }
                ::close(out);
                EXPECT_EQ(file_text(back), data);
                continue;
            } else {
                const fs::path source = local_dir / ("up-" + std::to_string(round));
                write_file(source, data);
                ASSERT_TRUE(eventually([&] { return has_spare_channel(*link); }, SPARE_LIMIT));
                auto up = drain(link->upload(source.string(), remote.string()));
                ASSERT_FALSE(up.empty());
                EXPECT_EQ(up.back().value("type", ""), "transfer_complete");
                EXPECT_EQ(file_text(remote), data);
            }
            // The spare, once the server has taken back the last channel,
            // holds the only session when sessions is 1.
            ASSERT_TRUE(eventually([&] { return has_spare_channel(*link); }, SPARE_LIMIT));
            const fs::path back = local_dir / ("down-" + std::to_string(sessions) + "-" + std::to_string(round));
            auto down = drain(link->download(remote.string(), back.string()));
            ASSERT_FALSE(down.empty());
            EXPECT_EQ(down.back().value("type", ""), "transfer_complete");
            EXPECT_EQ(file_text(back), data);

            const Json count = result_of(*link, "wc -c < " + remote.string());
            EXPECT_EQ(count["exit_code"], 0);
            EXPECT_EQ(count["stdout"], std::to_string(data.size()) + "\r\n");
        }
        EXPECT_EQ(link->get_quality_metrics()["reconnect_count"], 0);
    }
}

// Back to back over a slow link, the next command comes while its spare is
// still being opened: it waits for that spare instead of opening a channel
// of its own. Where the server has room, the spare opens beside the command
// that took the last one; where its session limit leaves room for one
// channel beside the helper's line or none, after that command as before.
TEST_F(SpareChannelTest, ACommandSentWhileTheSpareOpensWaitsForItAndRunsOnIt) {
    const SshdConfigGuard restore{sshd};
    for (const std::string limit : {"", "MaxSessions 1", "MaxSessions 2"}) {
        SCOPED_TRACE(limit.empty() ? "room" : limit);
        sshd->restart_with_config(limit);
        TcpProxy proxy(sshd->host(), sshd->port());
        auto link = connected(proxy.host(), proxy.port());
        ASSERT_TRUE(sudo_helper(*link).path_for(link->current_transport(), std::chrono::steady_clock::now() + 30s));
        EXPECT_EQ(result_of(*link, "true")["exit_code"], 0);
        ASSERT_TRUE(eventually([&] { return has_spare_channel(*link); }, SPARE_LIMIT));
        // A spare takes two round trips to open, a command on one takes one.
        proxy.set_delay(200ms);
        const auto transport = link->current_transport();
        const Transport::ChannelCounts before = transport->channel_counts();
        for (const std::string word : {"one", "two", "three"})
            EXPECT_EQ(result_of(*link, "echo " + word)["stdout"], word + "\r\n");
        const Transport::ChannelCounts after = transport->channel_counts();
        EXPECT_EQ(after.opened, before.opened) << "a command opened a channel of its own";
        EXPECT_EQ(after.spares_taken - before.spares_taken, 3u);
        // Only a machine too busy to send the next command within a round
        // trip finds every spare ready before it.
        if (after.spare_waits == before.spare_waits)
            std::printf("note (%s): no command came while its spare opened\n", limit.empty() ? "room" : limit.c_str());
        // Once commands have come back to back (one waited for its spare,
        // here or before), two spares wait between runs of them, also after
        // the commands that come one at a time since: the next run's second
        // command finds its spare ready too.
        if (limit.empty() && (transport->brisk() || transport->channel_counts().spare_waits > 0)) {
            EXPECT_TRUE(transport->brisk());
            const auto ready = [&] {
                const Transport::ChannelCounts counts = transport->channel_counts();
                return counts.spares_made - counts.spares_taken;
            };
            for (const std::string word : {"four", "five", "six"}) {
                ASSERT_TRUE(eventually([&] { return !transport->spare_on_its_way() && ready() >= 2; }, SPARE_LIMIT))
                    << ready() << " ready before " << word;
                EXPECT_EQ(result_of(*link, "echo " + word)["stdout"], word + "\r\n");
            }
        }
        EXPECT_EQ(link->get_quality_metrics()["reconnect_count"], 0);
    }
}

TEST_F(SpareChannelTest, DisconnectDropsTheSpareAndAReconnectGetsANewOne) {
    auto link = connected();
    ASSERT_TRUE(eventually([&] { return has_spare_channel(*link); }, SPARE_LIMIT));
    link->disconnect();
    EXPECT_FALSE(has_spare_channel(*link));

    link->connect(sshd->host(), sshd->port(), sshd->user(), {.password = sshd->password()});
    ASSERT_TRUE(eventually([&] { return has_spare_channel(*link); }, SPARE_LIMIT));
    auto_reconnect(*link);
    ASSERT_TRUE(eventually([&] { return has_spare_channel(*link); }, SPARE_LIMIT));
    EXPECT_EQ(result_of(*link, "echo again")["stdout"], "again\r\n");

    // A link the server drops takes its spare with it; the next command
    // reconnects and runs.
    sshd->kill_user_processes();
    ASSERT_TRUE(eventually([&] { return !link->is_connected(); }, SPARE_LIMIT));
    auto revived = drain(link->execute("echo revived", {.mode = ExecMode::collected, .timeout = 30.0}));
    ASSERT_EQ(revived.size(), 2u);
    EXPECT_EQ(revived.front()["type"], "reconnected");
    EXPECT_EQ(revived.back()["stdout"], "revived\r\n");
    EXPECT_TRUE(eventually([&] { return has_spare_channel(*link); }, SPARE_LIMIT));
}

}  // namespace
}  // namespace quorvane::remote_link::test
