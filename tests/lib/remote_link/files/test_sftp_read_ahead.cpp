// The transfers' pipelined reads and writes against the real sftp-server of
// the test sshd: the file's bytes in order from the offset, whatever the size
// seen before the open says; writes land in order and a refused one is told.

#include <gtest/gtest.h>

#include "link_test_support.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "files/sftp_client.hpp"
#include "files/sftp_read_ahead.hpp"

namespace quorvane::remote_link::test {
namespace {

using SftpReadAheadTest = LinkTest;

// Each row opens its own SftpClient and handle over one shared link, so no read left over from one
// row can answer the next.
TEST_F(SftpReadAheadTest, GivesTheFileInOrderFromTheOffsetWhateverSizeWasSeen) {
    // Past the bytes kept in flight, and not a multiple of a read.
    const std::string data = random_bytes(5 * 1024 * 1024 + 1234, 7);
    const fs::path file = remote_file("ahead", data);
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::uint64_t known_size;
    };
    // The file holds 5,244,114 bytes. With a seen size of 100,000 the reader must go on for
    // another 5,144,114; with one ten chunks too large it must end at the real end without an
    // error. The 17 added to the middle offset keeps its reads off chunk boundaries.
    const Case cases[] = {
        {"whole file", 0, data.size()},
        {"from the middle", 3 * SFTP_CHUNK + 17, data.size()},
        {"grown since its size was seen", 0, 100'000},
        {"shrunk since its size was seen", 0, data.size() + 10 * SFTP_CHUNK},
        {"offset at the end", data.size(), data.size()},
    };
    auto link = connected();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SftpClient sftp(link->current_transport());
        const std::string handle = sftp.open(file.string(), SFTP_READ);
        SftpReadAhead reads(sftp, handle, file.string(), c.offset, c.known_size);
        std::string got;
        std::size_t largest = 0;
        // The loop ends on a missing piece, not on a short one, so a piece below SFTP_CHUNK does
        // not count as the end.
        while (const auto piece = reads.next()) {
            got += *piece;
            largest = std::max(largest, piece->size());
        }
        EXPECT_FALSE(reads.next()) << "the end stays the end";
        EXPECT_LE(largest, SFTP_CHUNK);
        EXPECT_EQ(got.size(), data.size() - c.offset);
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes;
        // the size check above gives the numbers.
        EXPECT_TRUE(got == data.substr(c.offset));
        sftp.close(handle);
    }
}

TEST_F(SftpReadAheadTest, AnEmptyFileEndsAtOnce) {
    const fs::path file = remote_file("empty", "");
    auto link = connected();
    SftpClient sftp(link->current_transport());
    const std::string handle = sftp.open(file.string(), SFTP_READ);
    SftpReadAhead reads(sftp, handle, file.string(), 0, 0);
    EXPECT_FALSE(reads.next());
    sftp.close(handle);
}

using SftpWriteBehindTest = LinkTest;

TEST_F(SftpWriteBehindTest, WritesLandInOrderFromTheOffset) {
    // More pieces than are kept in flight, the last one short.
    const std::string data = random_bytes(5 * 1024 * 1024 + 1234, 11);
    const std::string kept = "kept bytes before the offset";
    struct Case {
        const char* name;
        std::string before;  // what the file holds already
        std::uint32_t flags;
        std::string expected;
    };
    // Both rows use the same file name, so remote_file has to replace the first row's bytes before
    // the second row appends.
    const Case cases[] = {
        {"a new file", "", SFTP_WRITE | SFTP_CREAT | SFTP_TRUNC, data},
        {"after what the file holds", kept, SFTP_WRITE | SFTP_APPEND, kept + data},
    };
    auto link = connected();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = remote_file("behind", c.before);
        SftpClient sftp(link->current_transport());
        const std::string handle = sftp.open(file.string(), c.flags);
        SftpWriteBehind writes(sftp, handle, file.string(), c.before.size());
        // The views point into data, which outlives the writer, and substr cuts the last piece to
        // what is left.
        for (std::size_t at = 0; at < data.size(); at += SFTP_CHUNK)
            writes.write(std::string_view(data).substr(at, SFTP_CHUNK));
        // Must come before the file is read back, as writes may still be unanswered until then.
        writes.finish();
        // The offset counts from the start of the file, not from the first write: 28 kept bytes
        // and 5,244,114 written give 5,244,142 in the second row.
        EXPECT_EQ(writes.offset(), c.expected.size());
        sftp.close(handle);
        EXPECT_TRUE(file_text(file) == c.expected);
    }
}

TEST_F(SftpWriteBehindTest, ARefusedWriteIsToldByFinishAtTheLatest) {
    const fs::path file = remote_file("read-only-handle", "unchanged");
    auto link = connected();
    SftpClient sftp(link->current_transport());
    const std::string handle = sftp.open(file.string(), SFTP_READ);
    SftpWriteBehind writes(sftp, handle, file.string(), 0);
    // Both calls stand in one block because the server's refusal may be met by either, depending
    // on when its answer is read.
    EXPECT_THROW(
        {
            writes.write("refused");
            writes.finish();
        },
        SftpError);
    sftp.close(handle);
    EXPECT_EQ(file_text(file), "unchanged");
}

}  // namespace
}  // namespace quorvane::remote_link::test
