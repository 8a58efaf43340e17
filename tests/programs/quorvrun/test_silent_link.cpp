// quorvrun's -t on a link that stops answering: the real binary, the real
// daemon (its keepalive and reconnect set small) and the real sshd behind a
// relay that swallows everything both ways, its sockets left open. Calls made
// before the keepalive gives the link up, while it reconnects and after it
// failed each end at their time-out saying so; one without -t waits for the
// reconnect's outcome; once the link answers again, commands run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_log.hpp"
#include "daemon_harness.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "silent_link_suite.hpp"
#include "tcp_proxy.hpp"
#include "test_home.hpp"

namespace quorvane::quorvrun {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::daemon_log;
using testing::logged;
using testing::wait_for_logged;

// The daemon's reconnect makes two attempts (each as long as a connect's own
// limit through the relay, 15 s).
constexpr int ATTEMPTS = 2;
// A connect through the silent relay runs to its own limit (15 s), and so
// does each reconnect attempt: a call or a status that waited for one would
// take about that long. The words each call ends with say that it ended at
// its own time-out; how close to -t it ends is bench/run's row. These bounds
// only tell a wait for an attempt from a busy machine's slowness (a call
// with -t 3 took 7.2 s under ASan beside a busy loop on every core).
constexpr auto UNDER_AN_ATTEMPT = 10s;

class SilentLinkCalls : public testing::SilentLinkSuite {
protected:
    static void SetUpTestSuite() { start_tuned_daemon(QUORVANE_TUNED_DAEMON_PATH, ATTEMPTS); }

    using Call = testing::TimedRun;
    static Call quorvrun(std::vector<std::string> args) {
        args.insert(args.begin(), QUORVRUN_PATH);
        return testing::run_timed(std::move(args));
    }
    // Standard error without the "Connected to" line of a connect made on the way.
    static std::string error_lines(const ProcessResult& r) {
        std::string err = r.err;
        if (err.rfind("Connected to ", 0) == 0) err.erase(0, err.find('\n') + 1);
        return err;
    }
};

// What a call with -t 3 says while the link is being reconnected.
const std::regex RECONNECTING("Error: The link to silent stopped answering and is being reconnected \\(attempt [12] "
                              "of 2\\); nothing ran\\.\n");

TEST_F(SilentLinkCalls, EveryCallEndsWithinItsTimeOutWhateverTheKeepaliveAndReconnectAreDoing) {
    testing::TcpProxy relay(sshd_->host(), sshd_->port());
    add_profile("silent", relay.host(), relay.port());
    const std::vector<std::string> bounded{"--client-id", "agent", "--server", "silent", "-t", "3"};
    auto with = [](std::vector<std::string> args, const std::string& command) {
        args.insert(args.begin(), command);
        return args;
    };
    // The connect on the way comes out of a call's -t: on a busy machine it
    // takes more than 3 s, so the session is made without that bound.
    const Call first = quorvrun({"true", "--client-id", "agent", "--server", "silent", "-t", "60"});
    ASSERT_EQ(first.result.exit_code, 0) << first.result.err;

    {
        SCOPED_TRACE("a first connect to a server that never answers");
        testing::TcpProxy mute(sshd_->host(), sshd_->port());
        mute.set_mode(testing::TcpProxy::Mode::black_hole);
        add_profile("mute", mute.host(), mute.port());
        const Call call = quorvrun({"echo never", "--client-id", "agent", "--server", "mute", "-t", "3"});
        EXPECT_EQ(call.result.exit_code, protocol::TIMEOUT_EXIT_CODE) << call.result.err;
        EXPECT_EQ(call.result.err,
                  "Error: The session 'mute' was still being connected at the time-out; nothing ran.\n");
        EXPECT_LT(call.took, 3s + UNDER_AN_ATTEMPT);
        inventory::remove_server("mute");
    }

    relay.set_mode(testing::TcpProxy::Mode::black_hole);
    {
        SCOPED_TRACE("before the keepalive gives the link up");
        const Call call = quorvrun(with(bounded, "echo never"));
        EXPECT_EQ(call.result.exit_code, protocol::TIMEOUT_EXIT_CODE) << call.result.err;
        // What quorvrun's connect step took is named where it took some (a busy machine).
        EXPECT_TRUE(std::regex_match(error_lines(call.result),
                                     std::regex(R"(Error: Command timed out after 3 second\(s\)( \(-t 3; the connect )"
                                                R"(took [0-9.]+ s of it\))?\.\n)")))
            << call.result.err;
        EXPECT_LT(call.took, 3s + UNDER_AN_ATTEMPT);
        EXPECT_EQ(logged("Connection declared dead"), 0) << "the call came too late to test this";
    }

    ASSERT_TRUE(wait_for_logged("Connection declared dead", 1, 60s)) << daemon_log();
    {
        SCOPED_TRACE("while the keepalive reconnects, first attempt");
        const Call call = quorvrun(with(bounded, "echo never"));
        EXPECT_EQ(call.result.exit_code, protocol::TIMEOUT_EXIT_CODE) << call.result.err;
        EXPECT_TRUE(std::regex_match(error_lines(call.result), RECONNECTING)) << call.result.err;
        EXPECT_LT(call.took, 3s + UNDER_AN_ATTEMPT);
        // Asking after the session does not wait for the attempt, which
        // holds the link's lock for as long as a connect may take.
        auto status = daemon::testing::Client::unix_socket(bus::DEFAULT_SOCKET_PATH());
        const auto asked = Clock::now();
        const auto replies = status.exchange(Json{{"type", "status"}, {"auth", *bus::read_ipc_secret()}});
        EXPECT_LT(Clock::now() - asked, UNDER_AN_ATTEMPT);
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies.back()["sessions"]["silent"]["connected"], false) << replies.back().dump();
        EXPECT_EQ(logged("Reconnect attempt 1/2 failed"), 0) << "the first attempt ended too soon to test this";
    }

    ASSERT_TRUE(wait_for_logged("Reconnect attempt 1/2 failed", 1, 60s)) << daemon_log();
    // Without -t a call waits for the reconnect's outcome and ends with its error.
    auto unbounded = std::async(std::launch::async, [&] {
        return quorvrun({"echo never", "--client-id", "agent", "--server", "silent"});
    });
    {
        SCOPED_TRACE("while the keepalive reconnects, last attempt");
        const Call call = quorvrun(with(bounded, "echo never"));
        EXPECT_EQ(call.result.exit_code, protocol::TIMEOUT_EXIT_CODE) << call.result.err;
        EXPECT_TRUE(std::regex_match(error_lines(call.result), RECONNECTING)) << call.result.err;
        EXPECT_LT(call.took, 3s + UNDER_AN_ATTEMPT);
    }
    {
        SCOPED_TRACE("without -t, until the reconnect failed");
        const Call call = unbounded.get();
        EXPECT_EQ(call.result.exit_code, 2) << call.result.err;
        EXPECT_EQ(error_lines(call.result)
                      .rfind("Error: Auto-reconnect to silent failed after 2 attempts: check that the server "
                             "answers; the next command connects anew.\n",
                             0),
                  0u)
            << call.result.err;
        EXPECT_EQ(logged("Auto-reconnect from keepalive failed"), 1) << daemon_log();
    }

    {
        SCOPED_TRACE("after the keepalive's reconnect failed");
        const int attempts_before = logged("Reconnect attempt 1/2 failed");
        const Call call = quorvrun(with(bounded, "echo never"));
        EXPECT_EQ(call.result.exit_code, protocol::TIMEOUT_EXIT_CODE) << call.result.err;
        EXPECT_TRUE(std::regex_match(error_lines(call.result), RECONNECTING)) << call.result.err;
        EXPECT_LT(call.took, 3s + UNDER_AN_ATTEMPT);
        // That call's reconnect goes on: once the relay passes again, its
        // next attempt brings the link back and the next command runs.
        relay.set_mode(testing::TcpProxy::Mode::pass);
        ASSERT_TRUE(wait_for_logged("Reconnect attempt 1/2 failed", attempts_before + 1, 60s)) << daemon_log();
    }
    {
        SCOPED_TRACE("once the link answers again");
        const Call call = quorvrun({"echo back", "--client-id", "agent", "--server", "silent"});
        EXPECT_EQ(call.result.exit_code, 0) << call.result.err;
        EXPECT_NE(call.result.out.find("back"), std::string::npos) << call.result.out;
        const Call next = quorvrun(with(bounded, "echo again"));
        EXPECT_EQ(next.result.exit_code, 0) << next.result.err;
        EXPECT_NE(next.result.out.find("again"), std::string::npos) << next.result.out;
    }
    inventory::remove_server("silent");
}

// A fleet with one server on a link that stopped answering: each server's
// connect step and command share its -t. The daemon's reconnect
// gets more attempts here, so that the one the test lets through comes
// before they run out however slowly the test runs.
class SilentLinkFleet : public SilentLinkCalls {
protected:
    static constexpr int FLEET_ATTEMPTS = 5;
    static void SetUpTestSuite() { start_tuned_daemon(QUORVANE_TUNED_DAEMON_PATH, FLEET_ATTEMPTS); }
};

TEST_F(SilentLinkFleet, EachServerOfAFleetEndsWithinTheCallsTimeOut) {
    testing::TcpProxy relay(sshd_->host(), sshd_->port());
    add_profile("steady");
    add_profile("quiet", relay.host(), relay.port());
    auto fleet = [](const std::string& command, const char* timeout) {
        return quorvrun({command, "--client-id", "fleet", "--servers", "steady,quiet", "-t", timeout});
    };
    // The report's error lines, without the connect lines written while the workers ran.
    auto report_errors = [](const std::string& err) {
        std::string lines;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Connected to ", 0) != 0) lines += line + "\n";
        return lines;
    };
    {
        const Call call = fleet("true", "20");
        ASSERT_EQ(call.result.exit_code, 0) << call.result.err;
    }
    const int dead_before = logged("Connection declared dead");
    relay.set_mode(testing::TcpProxy::Mode::black_hole);
    ASSERT_TRUE(wait_for_logged("Connection declared dead", dead_before + 1, 60s)) << daemon_log();

    {
        SCOPED_TRACE("the connect step waits for the reconnect until -t");
        const Call call = fleet("echo ran", "3");
        EXPECT_EQ(call.result.exit_code, 1) << call.result.err;
        EXPECT_EQ(call.result.out, "[steady] ran\r\n[steady] exit_code=0\n");
        EXPECT_TRUE(std::regex_match(report_errors(call.result.err),
                                     std::regex("\\[quiet\\] Error: The link to quiet stopped answering and is being "
                                                "reconnected \\(attempt [1-5] of 5\\); nothing ran\\.\n")))
            << call.result.err;
        EXPECT_LT(call.took, 3 * 3s);
    }

    {
        SCOPED_TRACE("a connect step that ends late leaves its command the rest of -t");
        const std::string quiet_connect = "Request type='connect' server='quiet' client_id='fleet'";
        const std::string quiet_exec = "Request type='exec' server='quiet' client_id='fleet'";
        const int connects_before = logged(quiet_connect);
        const int reconnects_before = logged("Auto-reconnect succeeded from keepalive monitor");
        const int execs_before = logged(quiet_exec);
        constexpr int TIME_OUT = 20;
        auto running = std::async(std::launch::async, [&] { return fleet("sleep 60", "20"); });
        // The connect step waits for the reconnect at least this long; then
        // the attempt in progress is cut and the next one gets through.
        ASSERT_TRUE(wait_for_logged(quiet_connect, connects_before + 1, 60s)) << daemon_log();
        std::this_thread::sleep_for(2s);
        relay.set_mode(testing::TcpProxy::Mode::pass);
        relay.reset_all();
        ASSERT_TRUE(wait_for_logged("Auto-reconnect succeeded from keepalive monitor", reconnects_before + 1, 60s))
            << daemon_log();
        const Call call = running.get();
        // The command went after the reconnect, with what the wait left of -t.
        EXPECT_EQ(logged(quiet_exec), execs_before + 1);
        // The revival says it reconnected before it lets the waiting
        // connect step go (the monitor's "succeeded" line may come after).
        const std::string log = daemon_log();
        const auto exec_at = log.rfind(quiet_exec);
        ASSERT_NE(exec_at, std::string::npos) << log;
        EXPECT_LT(log.find("Reconnected on attempt", log.rfind(quiet_connect, exec_at)), exec_at) << log;
        EXPECT_EQ(call.result.exit_code, 2) << call.result.err;
        EXPECT_EQ(call.result.out, "[steady] exit_code=2\n[quiet] exit_code=2\n");
        std::smatch left;
        const std::string errors = report_errors(call.result.err);
        ASSERT_TRUE(std::regex_match(errors, left,
                                     std::regex("\\[steady\\] Command timed out after [0-9]+ second\\(s\\)\\.\n"
                                                "\\[quiet\\] Command timed out after ([0-9]+) second\\(s\\)\\.\n")))
            << call.result.err;
        EXPECT_LE(std::stoi(left[1]), TIME_OUT - 1) << errors;
        // Whatever the load, not -t for the connect and -t again for the command.
        EXPECT_LT(call.took, std::chrono::seconds(3 * TIME_OUT));
    }
    inventory::remove_server("steady");
    inventory::remove_server("quiet");
}

}  // namespace
}  // namespace quorvane::quorvrun
