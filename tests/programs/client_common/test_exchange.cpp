// Reading an exchange's replies: the exit code an exec's final reply gives,
// and which replies end an exec or a transfer exchange and where the others go.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quorvane/bus/requests.hpp"
#include "quorvane/client/exchange.hpp"
#include "quorvane/protocol/protocol.hpp"

namespace quorvane::client {
namespace {

// Checks how a client reads the replies of an exchange, from a single parsed reply up to a whole
// stream. The stream tests write their replies into one end of a socket pair, close that end, and
// let the reader work through the other until a final reply or the end of the stream. What the
// reader hands to its callbacks is collected and compared with what it returns.
TEST(ExecExitCode, IsTheIntegerElseTheDefaultElseUnknown) {
    struct Case {
        const char* reply;
        int absent;
        int expected;
    };
    // A missing exit_code and a null one both give the caller's default, which is why each appears
    // with 0 and with -1.
    const Case cases[] = {
        {R"({"type":"done","exit_code":0})", 0, 0},
        {R"({"type":"done","exit_code":7})", -1, 7},
        {R"({"type":"result","exit_code":-1})", 0, -1},  // the daemon's own "no exit status"
        {R"({"type":"done"})", 0, 0},
        {R"({"type":"done"})", -1, -1},
        {R"({"type":"done","exit_code":null})", 0, 0},
        {R"({"type":"done","exit_code":null})", -1, -1},
        // Not an integer: unknown, never a status that means something (1).
        {R"({"type":"done","exit_code":"0"})", 0, UNKNOWN_EXIT_CODE},
        {R"({"type":"done","exit_code":1.5})", 0, UNKNOWN_EXIT_CODE},
        {R"({"type":"done","exit_code":true})", 0, UNKNOWN_EXIT_CODE},
        {R"({"type":"done","exit_code":[1]})", 0, UNKNOWN_EXIT_CODE},
    };
    for (const auto& c : cases) EXPECT_EQ(exec_exit_code(Json::parse(c.reply), c.absent), c.expected) << c.reply;
}

// A socket pair whose far end has sent replies, then closed when asked.
struct Replies {
    // -1 means not open: if socketpair fails, both stay so and the destructor closes nothing.
    int near = -1;
    int far = -1;
    explicit Replies(const std::vector<const char*>& replies, bool close_far = true) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        near = fds[0];
        far = fds[1];
        // Everything is sent before anyone reads, so the replies together must fit in the socket's
        // buffer, or this would block.
        for (const char* reply : replies) protocol::send_message(far, Json::parse(reply));
        // Replies already sent can still be read after the close, and then the reader meets the
        // end of the stream. With the far end left open, a reader that found no final reply would
        // wait forever.
        if (close_far) {
            ::close(far);
            far = -1;
        }
    }
    ~Replies() {
        if (near >= 0) ::close(near);
        if (far >= 0) ::close(far);
    }
};

struct Seen {
    std::string out;
    std::string err;
    std::vector<std::string> others;
};

// Appends output to the string for its stream and notes only the type of each other reply.
ExecEnd read_into(int sock, Seen& seen) {
    return read_exec_reply(
        sock, [&](bool to_stderr, std::string data) { (to_stderr ? seen.err : seen.out) += data; },
        [&](const Json& other) { seen.others.push_back(other.value("type", "")); });
}

// Output without a stream counts as standard output, so "a" and "c" give "ac". The result ends the
// reading, so the output sent after it never shows. A null stderr reads as empty text.
TEST(ReadExecReply, SortsOutputByStreamAndPassesOtherRepliesOnUntilTheEnd) {
    Replies replies({R"({"type":"output","stream":"stdout","data":"a"})",
                     R"({"type":"output","stream":"stderr","data":"b"})", R"({"type":"warning","message":"w"})",
                     R"({"type":"output","data":"c"})", R"({"type":"reconnected"})",
                     R"({"type":"result","exit_code":3,"stdout":"out","stderr":null,"replaced_bytes":2})",
                     R"({"type":"output","stream":"stdout","data":"after the end"})"});
    Seen seen;
    const ExecEnd end = read_into(replies.near, seen);
    EXPECT_EQ(end.kind, ExecEnd::Kind::result);
    EXPECT_EQ(seen.out, "ac");
    EXPECT_EQ(seen.err, "b");
    EXPECT_EQ(seen.others, (std::vector<std::string>{"warning", "reconnected"}));
    EXPECT_EQ(end.exit_code(), 3);
    EXPECT_EQ(end.text("stdout"), "out");
    EXPECT_EQ(end.text("stderr"), "");
    EXPECT_EQ(end.replaced_bytes(), 2u);
}

TEST(ReadExecReply, TellsDoneErrorAndALostStreamApart) {
    struct Case {
        std::vector<const char*> replies;
        ExecEnd::Kind kind;
    };
    const Case cases[] = {
        {{R"({"type":"done","exit_code":0})"}, ExecEnd::Kind::done},
        {{R"({"type":"error","message":"no"})"}, ExecEnd::Kind::error},
        {{R"({"type":"output","data":"x"})"}, ExecEnd::Kind::lost},
        // A final kind of another exchange does not end this one.
        {{R"({"type":"transfer_complete"})"}, ExecEnd::Kind::lost},
        {{}, ExecEnd::Kind::lost},
    };
    for (const auto& c : cases) {
        Replies replies(c.replies);
        Seen seen;
        const ExecEnd end = read_into(replies.near, seen);
        EXPECT_EQ(end.kind, c.kind) << (c.replies.empty() ? "(none)" : c.replies.front());
        // A lost exchange has no reply to take a code from, so exit_code gives back the default it
        // is passed.
        if (end.kind == ExecEnd::Kind::lost) {
            EXPECT_TRUE(end.reply.is_null());
            EXPECT_EQ(end.exit_code(UNKNOWN_EXIT_CODE), UNKNOWN_EXIT_CODE);
        }
    }
}

// "done" is not final for a transfer and is passed on like progress. The error ends the reading,
// so transfer_complete behind it is never returned or passed on.
TEST(ReadUntilFinal, AnErrorEndsEveryExchangeAndOtherKindsGoToOnOther) {
    Replies replies({R"({"type":"transfer_progress"})", R"({"type":"done"})", R"({"type":"error","message":"m"})",
                     R"({"type":"transfer_complete"})"});
    std::vector<std::string> others;
    auto reply = read_until_final(replies.near, bus::TRANSFER_FINAL_REPLIES,
                                  [&](const Json& other) { others.push_back(other.value("type", "")); });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("type", ""), "error");
    EXPECT_EQ(others, (std::vector<std::string>{"transfer_progress", "done"}));
}

}  // namespace
}  // namespace quorvane::client
