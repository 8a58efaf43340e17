// The exec adapter against the scripted fake daemon: the request it sends and
// how it turns every reply sequence into (exit code, output, error output).

#include <gtest/gtest.h>

#include "exec_adapter.hpp"
#include "fake_daemon.hpp"
#include "quorvane/config/config.hpp"

namespace quorvane::quorvadm {
namespace {

using testing::FakeAnswer;
using testing::FakeDaemon;

// An output message without a stream name; its data is expected in the standard output.
Json plain_output(const std::string& data) { return Json{{"type", "output"}, {"data", data}}; }

// Removes the configuration directory after each test, so that nothing left there reaches the next
// one.
class ExecAdapter : public ::testing::Test {
protected:
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(config::CONFIG_DIR(), ec);
    }
};

TEST_F(ExecAdapter, SendsOneExecRequestOfFixedShape) {
    FakeDaemon fake;
    // One scripted answer serves both calls below.
    fake.on("exec", FakeAnswer{{FakeDaemon::result("", "", 0)}});
    ExecFn exec = _make_exec_fn("");
    exec("", "", "");
    // The call takes command, server and client id in that order, while the request carries
    // client_id before server.
    exec("uptime", "web", "agent-7");
    const std::vector<Json> sent = fake.requests_of("exec");
    ASSERT_EQ(sent.size(), 2u);
    // Comparing the dumped text also fixes the order of the keys. Empty values are sent as empty
    // strings and sudo_password as an explicit null; neither is left out.
    EXPECT_EQ(sent[0].dump(),
              R"({"type":"exec","auth":"","command":"","client_id":"","server":"","realtime":false,"timeout":60,)"
              R"("sudo_password":null})");
    EXPECT_EQ(sent[1].dump(),
              R"({"type":"exec","auth":"","command":"uptime","client_id":"agent-7","server":"web","realtime":false,)"
              R"("timeout":60,"sudo_password":null})");
    EXPECT_EQ(fake.connections(), 2) << "one connection per call";
}

TEST_F(ExecAdapter, RepliesBecomeTheOutcome) {
    struct Case {
        std::string name;
        // The replies in order, then an optional flag, set in the cases where the stream ends
        // without a final reply.
        FakeAnswer answer;
        ExecOutcome expected;
    };
    const std::string lost = LOST_REPLY_MESSAGE;
    // Chunks are joined per stream until a result, done or error message ends the exchange. In the
    // first case "a" and the unnamed "b" give "ab", "x" goes to the error output and done supplies
    // status 3. Text carried by done is appended to the chunks, giving "abtail". A missing exit
    // code counts as 0, whereas an error message gives 1.
    const std::vector<Case> cases{
        {"chunks then done",
         {{FakeDaemon::output("a"), FakeDaemon::output("x", "stderr"), plain_output("b"), FakeDaemon::done(3)}},
         {3, "ab", "x"}},
        {"one result", {{FakeDaemon::result("hello\n", "", 0)}}, {0, "hello\n", ""}},
        {"done without exit code", {{FakeDaemon::output("a"), Json{{"type", "done"}}}}, {0, "a", ""}},
        {"done carrying a tail",
         {{FakeDaemon::output("a"), FakeDaemon::output("b"), Json{{"type", "done"}, {"exit_code", 2}, {"stdout", "tail"}}}},
         {2, "abtail", ""}},
        {"error without message", {{FakeDaemon::output("a"), FakeDaemon::of_type("error")}}, {1, "", "IPC error"}},
        {"error with message", {{FakeDaemon::error("Not connected", "NOT_CONNECTED")}}, {1, "", "Not connected"}},
        {"other kinds are passed over",
         {{FakeDaemon::of_type("warning"), FakeDaemon::of_type("reconnected"), Json{{"data", "untyped"}},
           FakeDaemon::result("r", "e", 0)}},
         {0, "r", "e"}},
        {"stream names compare exactly", {{FakeDaemon::output("A", "STDERR"), FakeDaemon::done(0)}}, {0, "A", ""}},
        {"nothing after the end is read",
         {{FakeDaemon::done(4), FakeDaemon::output("late"), FakeDaemon::done(0)}},
         {4, "", ""}},
        // The command's outcome is unknown: never reported as a success.
        {"stream ends before the result",
         {{FakeDaemon::output("one"), FakeDaemon::output("two", "stderr")}, true},
         {1, "one", "two\n" + lost}},
        {"stream ends at once", {{}, true}, {1, "", lost}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new daemon for each case keeps scripted answers and recorded requests apart.
        FakeDaemon fake;
        fake.on("exec", c.answer);
        // Passes the fake's own secret, unlike the request test above, which uses an empty one.
        // When the stream breaks off, the lost-reply message follows earlier error text on a line
        // of its own, or stands alone if there was none.
        const ExecOutcome got = _make_exec_fn(fake.secret())("cmd", "s", "c");
        EXPECT_EQ(got.exit_code, c.expected.exit_code);
        EXPECT_EQ(got.out, c.expected.out);
        EXPECT_EQ(got.err, c.expected.err);
    }
}

}  // namespace
}  // namespace quorvane::quorvadm
