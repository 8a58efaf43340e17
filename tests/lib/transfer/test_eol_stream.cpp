/*
 * Checks that CR, LF and CRLF endings are rewritten to one chosen ending while the bytes pass
 * through in chunks, whether the caller pulls from EOLConvertingStream or lets convert_stream push
 * into a sink. A scripted in-memory source decides how many bytes a read yields, so an ending can
 * be split anywhere, and counts reads and closes. Fixed cases come first, then random inputs
 * compared with a one-chunk conversion, and after them refused arguments, retry after a failed
 * read, byte counts, closing and a real file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "quorvane/base/errors.hpp"
#include "quorvane/transfer/newline_mapper.hpp"
#include "test_home.hpp"

using namespace quorvane;
using namespace quorvane::transfer;

namespace {

// Hands out its data in the pieces it was given (then in chunks of the size
// asked for), and records every read and close.
class ScriptedSource : public ByteSource {
public:
    explicit ScriptedSource(std::string data, std::vector<std::size_t> pieces = {})
        : data_(std::move(data)), pieces_(std::move(pieces)) {}
    std::size_t read(char* buf, std::size_t max) override {
        ++reads;
        // Throws before pos_ or next_piece_ move, so once fail_next is cleared the next read
        // carries on at the same byte. The failed call still counts in reads.
        if (fail_next) throw SystemFailure("read", EIO);
        std::size_t n = std::min(max, data_.size() - pos_);
        // A piece is used up by one read even if max cut it short: with pieces {3} and max 2, the
        // read gives 2 bytes and the third is left to a later read. At the end of the data n is 0,
        // the end signal.
        if (next_piece_ < pieces_.size()) n = std::min(n, pieces_[next_piece_++]);
        std::copy_n(data_.data() + pos_, n, buf);
        pos_ += n;
        return n;
    }
    void close() override { ++closes; }

    int reads = 0;
    int closes = 0;
    bool fail_next = false;

private:
    std::string data_;
    std::vector<std::size_t> pieces_;
    std::size_t pos_ = 0;
    std::size_t next_piece_ = 0;
};

std::string convert_all(const std::string& in, std::string_view eol, std::ptrdiff_t chunk) {
    ScriptedSource src(in);
    StringSink sink;
    const auto n = convert_stream(src, sink, eol, chunk);
    EXPECT_EQ(n, sink.data.size());
    return sink.data;
}

}  // namespace

TEST(EOLConvertingStream, WorkedExamples) {
    // Chunk 4 cuts "abc\r\ndef" right after the CR, so the CR must wait for the next byte before
    // it counts as an ending by itself or as half of a CRLF. A CR at the very end, as in "x\r",
    // becomes a full ending once the source is exhausted.
    struct Case {
        std::string in;
        std::ptrdiff_t chunk;
        std::string_view eol;
        std::string out;
    } cases[] = {
        {"abc\r\ndef", 4, LF, "abc\ndef"},
        {"abc\r\ndef", 4, CRLF, "abc\r\ndef"},
        {"x\r", 4, CRLF, "x\r\n"},
        {"x\r", 4, LF, "x\n"},
        {"a\r\nb\r\n", 2, CRLF, "a\r\nb\r\n"},
        {"a\rb\r\r\nc\n", 64, CRLF, "a\r\nb\r\n\r\nc\r\n"},
        {"a\rb\r\r\nc\n", 64, LF, "a\nb\n\nc\n"},
        {"\n\r", 64, CRLF, "\r\n\r\n"},
        {"\r", 1, LF, "\n"},
        {"", 4, CRLF, ""},
        {"\n\r\n", 64, LF, "\n\n"},
        {"a\nb\nc", 1, CRLF, "a\r\nb\r\nc"},
        {"a\r\nb", 1, LF, "a\nb"},
        {"no endings at all", 3, CRLF, "no endings at all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in) + " chunk " + std::to_string(c.chunk));
        EXPECT_EQ(convert_all(c.in, c.eol, c.chunk), c.out);
        ScriptedSource src(c.in);
        EOLConvertingStream stream(src, c.eol, c.chunk);
        EXPECT_EQ(stream.read(), c.out);
        EXPECT_EQ(stream.read(), "");
    }
}

TEST(EOLConvertingStream, ReadsOfDifferentSizes) {
    ScriptedSource src("ab\ncd\n");
    EOLConvertingStream stream(src, CRLF, 4);
    EXPECT_EQ(stream.read(0), "");
    EXPECT_EQ(src.reads, 0) << "a read of 0 does not touch the source";
    // The output is "ab\r\ncd\r\n", and a read may stop inside an ending: the LF stays buffered
    // and opens the next non-empty read.
    EXPECT_EQ(stream.read(3), "ab\r");
    EXPECT_EQ(stream.read(0), "");
    EXPECT_EQ(stream.read(3), "\ncd");
    EXPECT_EQ(stream.read(10), "\r\n");
    const int reads = src.reads;
    EXPECT_EQ(stream.read(10), "");
    EXPECT_EQ(stream.read(), "");
    EXPECT_EQ(src.reads, reads) << "the source is not read after its end";
}

TEST(EOLConvertingStream, ALoneCrChunkIsNotTheEnd) {
    ScriptedSource src("a\r\nb", {1, 1, 1, 1});
    EOLConvertingStream stream(src, LF, 64);
    // The second piece is a CR alone, which yields no output yet. The stream must read on, since
    // an empty result would tell the caller that the data has ended.
    EXPECT_EQ(stream.read(2), "a\n");
    EXPECT_EQ(stream.read(5), "b");
}

// Whatever the chunk size and however the output is read, the bytes are the
// same as converting in one go.
TEST(EOLConvertingStream, OutputDoesNotDependOnChunkOrReadSizes) {
    std::mt19937 rng(20240501);
    const char alphabet[] = {'\r', '\n', 'a', 'b', '\r', '\n', 'x'};
    for (int round = 0; round < 300; ++round) {
        std::string in(rng() % 200, ' ');
        for (char& c : in) c = alphabet[rng() % sizeof alphabet];
        for (std::string_view eol : {LF, CRLF}) {
            // One chunk for the whole input.
            const std::string expected = convert_all(in, eol, static_cast<std::ptrdiff_t>(in.size()) + 1);
            const std::ptrdiff_t chunk = 1 + rng() % 9;
            std::vector<std::size_t> pieces(20);
            // Pieces start at 1 because a read of 0 bytes would look like the end of the source.
            for (auto& p : pieces) p = 1 + rng() % 5;
            ScriptedSource src(in, pieces);
            EOLConvertingStream stream(src, eol, chunk);
            std::string got;
            for (;;) {
                const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(rng() % 7);
                const std::string part = size == 6 ? stream.read() : stream.read(size);
                got += part;
                // A read of size 0 returns nothing by request, so only an empty part from another
                // size means the end.
                if (part.empty() && size != 0) break;
            }
            ASSERT_EQ(got, expected) << ::testing::PrintToString(in) << " chunk " << chunk;
            ASSERT_EQ(convert_all(in, eol, chunk), expected);
            // Converting the result again changes nothing; each ending is counted once.
            ASSERT_EQ(convert_all(expected, eol, chunk), expected);
        }
    }
}

TEST(EOLConvertingStream, BadArgumentsAreRefused) {
    ScriptedSource src("x");
    EXPECT_THROW(EOLConvertingStream(src, LF, 0), InvalidArgument);
    EXPECT_THROW(EOLConvertingStream(src, LF, -5), InvalidArgument);
    EXPECT_THROW(EOLConvertingStream(src, CR, 4), InvalidArgument);
    EOLConvertingStream stream(src, LF, 4);
    EXPECT_THROW(stream.read(-2), InvalidArgument);
    StringSink sink;
    EXPECT_THROW(convert_stream(src, sink, LF, 0), InvalidArgument);
    EXPECT_EQ(src.reads, 0);
}

TEST(EOLConvertingStream, SourceFailureKeepsTheStateForARetry) {
    ScriptedSource src("ab\r\ncd", {3});
    EOLConvertingStream stream(src, CRLF, 8);
    EXPECT_EQ(stream.read(1), "a");  // "ab" converted, CR held
    src.fail_next = true;
    // One converted byte, "b", is ready, but five are asked for, so the stream goes back to the
    // source. The throw must lose neither that byte nor the held CR.
    EXPECT_THROW(stream.read(5), SystemFailure);
    src.fail_next = false;
    EXPECT_EQ(stream.read(), "b\r\ncd");
}

TEST(EOLConvertingStream, ConvertStreamCountsOutputBytes) {
    ScriptedSource up("a\nb\n");
    StringSink sink;
    EXPECT_EQ(convert_stream(up, sink, CRLF), 6u);
    ScriptedSource down("a\r\nb\r\n");
    StringSink sink2;
    EXPECT_EQ(convert_stream(down, sink2, LF), 4u);
    ScriptedSource empty("");
    StringSink sink3;
    EXPECT_EQ(convert_stream(empty, sink3, LF), 0u);
    EXPECT_EQ(sink3.data, "");
    EXPECT_EQ(up.closes + down.closes + empty.closes, 0) << "convert_stream closes nothing";
}

TEST(EOLConvertingStream, ScopeClosesTheSourceAlsoOnError) {
    ScriptedSource src("a\nb");
    try {
        EOLConvertingStream stream(src, CRLF, 4);
        // Declared after the stream, so unwinding destroys the guard first, while the stream it
        // closes still exists.
        auto guard = stream.closing();
        EXPECT_EQ(stream.read(2), "a\r");
        throw std::logic_error("caller failed");
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "caller failed");
    }
    EXPECT_EQ(src.closes, 1);
}

TEST(FileSource, ReadsAFileAndFailsAfterClose) {
    const auto path = quorvane::testing::test_home() / "crlf.txt";
    std::ofstream(path, std::ios::binary) << "one\r\ntwo\r\n";
    FileSource src(path.string());
    EOLConvertingStream stream(src, LF, 3);
    EXPECT_EQ(stream.read(4), "one\n");
    stream.close();
    EXPECT_THROW(stream.read(), SystemFailure);
    // The file is opened in the constructor, so a missing one fails here and not at the first
    // read.
    EXPECT_THROW(FileSource((quorvane::testing::test_home() / "absent").string()), SystemFailure);
}
