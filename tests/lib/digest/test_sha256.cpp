/*
 * Checks the SHA-256 code against known digests, for data in memory and for files. In-memory data
 * is hashed both in one call and through an object fed in pieces, and both must give the same
 * constant. The file tests share a fixture that gives each test its own directory; they cover what
 * may be hashed (regular files, also through a link) and what must fail with a system error naming
 * the path. The FIFO test runs the call on a second thread, so that a call that blocks is reported
 * and not waited on for ever.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "quorvane/base/errors.hpp"
#include "quorvane/digest/sha256.hpp"
#include "test_home.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string ABC_HEX = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string TWO_BLOCKS = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
// 56 bytes: with the padding byte and the 8-byte length that makes 65, one more than a block
// holds, so the padding spills into a second block.
const std::string TWO_BLOCKS_TEXT = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string MILLION_A = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

class Sha256File : public ::testing::Test {
protected:
    void SetUp() override {
        dir = quorvane::testing::test_home() /
              ("sha256-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The temporary stream closes at the end of its statement, so the content is written out
    // before the path is handed back.
    fs::path write(const std::string& name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
        return dir / name;
    }

    // sha256_file refuses path with the SystemFailure of err that names it.
    static void expect_refused(const fs::path& path, int err) {
        try {
            const std::string digest = digest::sha256_file(path.string());
            ADD_FAILURE() << path << " gave a digest: " << digest;
        } catch (const SystemFailure& e) {
            EXPECT_EQ(e.error_code(), err) << e.what();
            EXPECT_EQ(std::string(e.what()), path.string() + ": " + std::strerror(err));
        }
    }

    fs::path dir;
};

}  // namespace

TEST(Sha256, KnownVectorsInOneGoAndInPieces) {
    const struct {
        std::string data;
        std::string hex;
    } cases[] = {{"", EMPTY}, {"abc", ABC_HEX}, {TWO_BLOCKS_TEXT, TWO_BLOCKS}, {std::string(1'000'000, 'a'), MILLION_A}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.substr(0, 20));
        EXPECT_EQ(digest::sha256_hex(c.data), c.hex);
        // Pieces that do not fall on the 64-byte block boundaries.
        digest::Sha256 pieces;
        // The 56-byte text goes in as 37 and 19 bytes, the million as 27027 pieces of 37 and a
        // last one of 1; the empty text gets no update.
        for (std::size_t at = 0; at < c.data.size(); at += 37) pieces.update(std::string_view(c.data).substr(at, 37));
        EXPECT_EQ(pieces.hex_digest(), c.hex);
    }
}

TEST_F(Sha256File, DigestsTheWholeContentThroughManyReadBuffers) {
    EXPECT_EQ(digest::sha256_file(write("empty", "").string()), EMPTY);
    EXPECT_EQ(digest::sha256_file(write("abc", "abc").string()), ABC_HEX);
    // More than one 64 KiB read, and not a multiple of it.
    EXPECT_EQ(digest::sha256_file(write("some", std::string(200'000, 'a')).string()),
              "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be");
    EXPECT_EQ(digest::sha256_file(write("million", std::string(1'000'000, 'a')).string()), MILLION_A);
    fs::create_symlink(dir / "abc", dir / "link");
    EXPECT_EQ(digest::sha256_file((dir / "link").string()), ABC_HEX);
}

TEST_F(Sha256File, MissingFileAndDirectoryGiveTheSystemErrorNamingThePath) {
    expect_refused(dir / "absent", ENOENT);
    expect_refused(dir, EISDIR);
    fs::create_symlink(dir / "absent", dir / "dangling");
    expect_refused(dir / "dangling", ENOENT);
}

TEST_F(Sha256File, SocketAndDeviceAreRefusedAsNoRegularFiles) {
    const fs::path path = dir / "sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    expect_refused(path, ENXIO);  // a socket cannot even be opened
    ::close(fd);
    // Read like a file it would end at once and pass for an empty one, so it takes a check of the
    // file's type to refuse it.
    expect_refused("/dev/null", EINVAL);
}

// With nobody writing, a read of a FIFO would wait for ever; the call must
// return its error at once instead.
TEST_F(Sha256File, FifoWithNoWriterIsRefusedWithoutWaiting) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // launch::async matters: a deferred call would never turn ready, and the loop below would not
    // end.
    auto call = std::async(std::launch::async, [&] {
        try {
            digest::sha256_file(fifo.string());
            return std::string("a digest");
        } catch (const SystemFailure& e) {
            return std::string(e.what());
        }
    });
    // Noted before the rescue below, so a call that only ended with its help still counts as
    // stuck.
    const bool returned = call.wait_for(30s) == std::future_status::ready;
    // A call stuck in open() or read() is set free so that the test ends:
    // a writer that comes and goes gives it the end of the file.
    while (call.wait_for(100ms) != std::future_status::ready) {
        // O_RDWR opens a FIFO on Linux without waiting for another end; O_WRONLY would block here
        // if the call had no reader open.
        const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(returned) << "sha256_file waited on a FIFO";
    EXPECT_EQ(call.get(), fifo.string() + ": " + std::strerror(EINVAL));
}
