/*
 * Exercises the length-prefixed JSON protocol over a local socket pair: a test puts messages or
 * raw bytes in at end a and reads them back at end b. Tests of what the two readers share loop
 * over READ_WAYS, so recv_message and MessageReader are held to the same results. Payloads that
 * may not fit the socket buffer are written from a second thread, joined after the read. One frame
 * time limit and the reconnect count are process-wide variables that the tests assign.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "quorvane/protocol/protocol.hpp"

using namespace quorvane;
using namespace quorvane::protocol;

namespace {

struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair() {
        close_a();
        close_b();
    }
    // Resetting to -1 lets a test close an end early: the destructor then skips it, rather than
    // closing a number the system may since have given to another file.
    void close_a() {
        if (a >= 0) ::close(a);
        a = -1;
    }
    void close_b() {
        if (b >= 0) ::close(b);
        b = -1;
    }
    // Expects one write to take everything. The socket blocks, so a payload larger than its buffer
    // waits here until the other end reads; such calls belong on a writer thread.
    void raw(const std::string& bytes) { ASSERT_EQ(::write(a, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
};

// The length goes first as four bytes, highest first, and counts the body alone: the 15 bytes of
// {"type":"ping"} get the prefix 00 00 00 0f, 19 bytes in total.
std::string frame(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + body;
}

// The two ways to read a connection's messages, which keep one contract:
// each makes a reader of one socket's messages.
using NextMessage = std::function<std::optional<Json>()>;
struct ReadWay {
    const char* name;
    std::function<NextMessage(int)> reader_of;
};
const ReadWay READ_WAYS[] = {
    {"recv_message", [](int sock) -> NextMessage { return [sock] { return recv_message(sock); }; }},
    {"MessageReader", [](int sock) -> NextMessage {
         // Successive calls must go to one reader, and std::function needs a copyable target, so
         // the lambda shares ownership of it. The reader lives as long as the returned function.
         auto reader = std::make_shared<MessageReader>(sock);
         return [reader] { return reader->next(); };
     }},
};

}  // namespace

TEST(Protocol, WireFormIsLengthThenJsonObject) {
    SocketPair p;
    send_message(p.a, Json{{"type", "ping"}});
    char buf[64];
    ssize_t n = ::read(p.b, buf, sizeof buf);
    // Comparing exact bytes pins the compact form too: a space after the colon would change both
    // the body and its length.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), frame(R"({"type":"ping"})"));
}

TEST(Protocol, MessagesInTurnKeepOrderAndText) {
    for (const ReadWay& way : READ_WAYS) {
        SCOPED_TRACE(way.name);
        SocketPair p;
        const auto next = way.reader_of(p.b);
        Json first = Json::parse(R"({"type": "exec", "command": "echo h\u00e9 \ud83d\ude00", "n": 1.5,
                                     "list": [1, null, true], "nested": {"z": 1, "a": 2}})");
        send_message(p.a, first);
        send_message(p.a, Json{{"type", "done"}, {"exit_code", 0}});
        auto got = next();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, first);
        // "z" was written before "a", so finding it first shows that members keep their order; a
        // sorted map would give "a".
        EXPECT_EQ(got->at("nested").begin().key(), "z");
        EXPECT_EQ(next()->at("type"), "done");
        p.close_a();
        EXPECT_FALSE(next());  // clean end between frames
    }
}

// However the stream is cut as it arrives: a byte at a time, or a long
// message between short ones in one piece.
TEST(Protocol, AReaderOfAStreamHandsOutEachMessageWhole) {
    std::vector<Json> sent;
    // Data lengths run 0, 7, 14 and so on to 273, so frame boundaries fall at shifting places
    // within the 4096-byte pieces.
    for (int i = 0; i < 40; ++i) sent.push_back(Json{{"type", "output"}, {"data", std::string(i * 7, 'a' + i % 26)}});
    sent.insert(sent.begin() + 20, Json{{"type", "output"}, {"data", std::string(300'000, 'x')}});
    std::string stream;
    for (const Json& m : sent) stream += frame(m.dump());
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(piece);
        SocketPair p;
        // The stream is over 300,000 bytes and may overfill the socket buffer, so writing it on
        // the reading thread could block for good. Closing end a here gives the reader its end of
        // stream after the last message.
        std::thread writer([&] {
            for (std::size_t at = 0; at < stream.size(); at += piece) p.raw(stream.substr(at, piece));
            p.close_a();
        });
        MessageReader reader(p.b);
        for (const Json& m : sent) {
            const auto got = reader.next();
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, m);
        }
        EXPECT_FALSE(reader.next());
        writer.join();
    }
}

TEST(Protocol, SequenceIsLazyAndEndsAtClose) {
    SocketPair p;
    send_message(p.a, Json{{"type", "output"}, {"data", "x"}});
    // Made while one message is waiting; "done" is sent afterwards and must still come out, so the
    // sequence has to read on demand.
    auto replies = recv_messages(p.b);
    EXPECT_EQ(replies.next()->at("type"), "output");
    send_message(p.a, Json{{"type", "done"}});
    p.close_a();
    EXPECT_EQ(replies.next()->at("type"), "done");
    EXPECT_FALSE(replies.next());
}

TEST(Protocol, BrokenFrames) {
    for (const ReadWay& way : READ_WAYS) {
        SCOPED_TRACE(way.name);
        {
            SocketPair p;  // ends inside a frame: the connection is lost
            // Eight bytes are the whole prefix and four bytes of the body. A lost connection gives
            // an empty result, while a malformed frame throws.
            p.raw(frame(R"({"type":"pong"})").substr(0, 8));
            p.close_a();
            EXPECT_FALSE(way.reader_of(p.b)());
        }
        {
            SocketPair p;
            // The explicit count of 4 is needed because the bytes include zeros, at which a plain
            // C string would end.
            p.raw(std::string("\x04\x00\x00\x01", 4));  // 64 MiB + 1
            EXPECT_THROW(way.reader_of(p.b)(), ProtocolError);
        }
    }
    // Each body arrives complete under a correct length, so the refusal must come from its
    // content: a top level that is no object, bad syntax, bytes after the object, a number too
    // large for a double, or nesting 100,000 deep.
    const std::string hostile[] = {
        "[1, 2]", "{bad", "\"text\"",
        // Each was once answered or escaped as another error, before any secret check.
        std::string("{\"type\":\"ping\"}\0junk", 20),
        R"({"type":"ping","x":1e400})",
        "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
    };
    for (const ReadWay& way : READ_WAYS)
        for (const std::string& body : hostile) {
            SocketPair p;
            // The nested body is 200,006 bytes, which may not fit the socket buffer, hence the
            // thread.
            std::thread writer([&] { p.raw(frame(body)); });
            EXPECT_THROW(way.reader_of(p.b)(), ProtocolError) << way.name << ": " << body.substr(0, 40);
            writer.join();
        }
    SocketPair p;
    EXPECT_THROW(send_message(p.a, Json::array()), InvalidArgument);
}

TEST(Protocol, AnnouncedLengthIsNotAllocatedBeforeTheBytesArrive) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    // ru_maxrss is a high-water mark that does not fall when memory is freed, so even a brief use
    // of the announced size would show. On Linux it counts KiB: the limit of 16 * 1024 is 16 MiB,
    // a quarter of one announced frame.
    for (const ReadWay& way : READ_WAYS)
        for (int i = 0; i < 4; ++i) {
            SocketPair p;
            p.raw(std::string("\x04\x00\x00\x00", 4) + "{\"type\":");  // 64 MiB announced, 8 bytes sent
            p.close_a();
            EXPECT_FALSE(way.reader_of(p.b)()) << way.name;
        }
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "KiB of peak memory for 32 bytes received";
}

TEST(Protocol, AGateReadsOnlyTheStartOfALongFrameUntilItVouchesForIt) {
    const std::string body = R"({"type":"exec","command":")" + std::string(10000, 'x') + "\"}";
    std::size_t seen = 0;
    for (bool vouched : {false, true}) {
        SocketPair p;
        std::thread writer([&] { p.raw(frame(body) + frame(R"({"type":"ping"})")); });
        // The callback gets the first 100 bytes of the body, without the length prefix, and its
        // answer decides whether the remaining bytes are read or FrameRefused is thrown.
        const FrameGate gate{.prefix_bytes = 100, .vouch = [&](std::string_view prefix) {
                                 seen = prefix.size();
                                 EXPECT_EQ(prefix, std::string_view(body).substr(0, 100));
                                 return vouched;
                             }};
        if (vouched) {
            EXPECT_EQ(recv_message(p.b, gate)->at("command").get<std::string>().size(), 10000u);
            // The ping body has 15 bytes, below prefix_bytes. Were the callback run for it, its
            // prefix comparison would fail the test.
            EXPECT_EQ(recv_message(p.b, gate)->at("type"), "ping");  // short frames need no vouching
        } else {
            EXPECT_THROW(recv_message(p.b, gate), FrameRefused);
            // The rest stays unread.
            char rest[4];
            // Getting body bytes 100 to 103 next proves that the refusal consumed exactly the
            // 4-byte prefix and 100 bytes of body.
            EXPECT_EQ(::read(p.b, rest, sizeof rest), 4);
            EXPECT_EQ(std::string(rest, 4), body.substr(100, 4));
        }
        EXPECT_EQ(seen, 100u);
        writer.join();
    }
}

TEST(Protocol, AStartedFrameMustFinishWithinTheFrameDeadline) {
    // The limit is shared by the whole process, so it is put back at the end for the tests that
    // follow.
    const double saved = FRAME_DEADLINE.load();
    FRAME_DEADLINE = 0.2;
    for (const ReadWay& way : READ_WAYS)
        for (const std::string& sent : {std::string("\x00\x00", 2), frame(R"({"type":"ping"})").substr(0, 9)}) {
            SocketPair p;
            p.raw(sent);  // then silence, the connection left open
            EXPECT_THROW(way.reader_of(p.b)(), ProtocolError) << way.name;
        }
    FRAME_DEADLINE = saved;
}

TEST(Protocol, OneDeadlineBoundsTheWholeMessage) {
    using namespace std::chrono;
    {
        SocketPair p;  // nothing sent at all
        try {
            // The deadline is a point in time, not a duration per read. Passing it raises
            // SystemFailure with ETIMEDOUT, unlike the ProtocolError for a frame that stalls.
            recv_message(p.b, steady_clock::now() + milliseconds(100));
            ADD_FAILURE() << "no time-out";
        } catch (const SystemFailure& e) {
            EXPECT_EQ(e.error_code(), ETIMEDOUT);
        }
    }
    SocketPair p;  // a reply trickled a byte at a time never outlives the deadline
    std::atomic<bool> stop{false};
    // Nineteen bytes at 50 ms apart take about 950 ms against a deadline of 200 ms. A time-out
    // restarted by each byte would not fire, since no single gap is that long.
    std::thread trickle([&] {
        for (char c : frame(R"({"type":"pong"})")) {
            if (stop) return;
            p.raw(std::string(1, c));
            std::this_thread::sleep_for(milliseconds(50));
        }
    });
    EXPECT_THROW(recv_message(p.b, steady_clock::now() + milliseconds(200)), SystemFailure);
    // Ends the trickle early; the join must come before the socket pair is destroyed, because the
    // thread still writes to it.
    stop = true;
    trickle.join();
    // With room enough the same reply arrives whole.
    SocketPair q;
    q.raw(frame(R"({"type":"pong"})"));
    EXPECT_EQ(recv_message(q.b, steady_clock::now() + seconds(5))->at("type"), "pong");
}

TEST(Protocol, SendToAClosedPeerFailsWithoutSignal) {
    SocketPair p;
    p.close_b();
    // Writing to a closed peer raises SIGPIPE by default, which would kill the test program; the
    // failure has to arrive as an exception instead.
    EXPECT_THROW(send_message(p.a, Json{{"type", "ping"}}), SystemFailure);
}

TEST(Protocol, Constants) {
    EXPECT_EQ(DEFAULT_DAEMON_HOST, "127.0.0.1");
    EXPECT_EQ(DEFAULT_DAEMON_PORT, 19222);
    EXPECT_EQ(TIMEOUT_EXIT_CODE, 124);
    EXPECT_TRUE(is_transient("CONN_FAILED"));
    EXPECT_TRUE(is_transient("NOT_CONNECTED"));
    EXPECT_FALSE(is_transient("AUTH_FAILED"));
    RECONNECT_MAX_ATTEMPTS = 0;
    // A setting of zero still yields one attempt; 5 passes through unchanged.
    EXPECT_EQ(reconnect_max_attempts(), 1);
    RECONNECT_MAX_ATTEMPTS = 5;
    EXPECT_EQ(reconnect_max_attempts(), 5);
}
