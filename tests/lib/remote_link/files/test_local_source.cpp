// The look at an upload's local source on a file system that keeps file times
// in whole seconds: a source written over within the second it was saved in,
// while it is copied, is never verified.

#include <fcntl.h>
#include <sys/stat.h>

#include "link_test_support.hpp"
#include "quorvane/base/unique_fd.hpp"
#include "whole_second_disk.hpp"

namespace quorvane::remote_link::test {
namespace {

class LocalSourceTest : public LinkTest {};

// The source is saved, then uploaded at once; once 1 MiB has reached the
// partial file, its first and last pieces are written over (and, in one row,
// its times put back). Without the look's wait for the saved second to pass,
// the change would carry the same times and size as the first look saw.
TEST_F(LocalSourceTest, ASourceWrittenOverInItsSecondIsNeverVerified) {
    const testing::WholeSecondDisk disk(local_dir / "seconds");
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    auto link = connected();
    constexpr std::size_t SIZE = 16u << 20, PIECE = 64u << 10, AFTER = 1u << 20;
    const std::string data = random_bytes(SIZE, 41), other = random_bytes(PIECE, 42);
    for (const bool put_back : {false, true}) {
        SCOPED_TRACE(put_back ? "its times put back" : "written over in place");
        const fs::path source = disk.root() / "saved.bin", target = remote_dir / "saved.bin";
        const fs::path part = target.string() + ".part";
        write_file(source, data);
        struct stat saved {};
        ASSERT_EQ(::stat(source.c_str(), &saved), 0);
        ASSERT_EQ(saved.st_mtim.tv_nsec, 0) << "the disk keeps whole seconds";
        bool changed = false;
        const auto changing = change_once(part, AFTER, changed, [&] {
            const UniqueFd fd(::open(source.c_str(), O_WRONLY));
            EXPECT_EQ(::pwrite(fd.get(), other.data(), PIECE, 0), static_cast<ssize_t>(PIECE));
            EXPECT_EQ(::pwrite(fd.get(), other.data(), PIECE, SIZE - PIECE), static_cast<ssize_t>(PIECE));
            if (put_back) {
                const timespec times[2] = {saved.st_atim, saved.st_mtim};
                EXPECT_EQ(::futimens(fd.get(), times), 0);
            }
        });
        const SSHError error = failure_of(link->upload(source.string(), target.string(), false, changing));
        EXPECT_TRUE(changed);
        EXPECT_EQ(error.code(), "TRANSFER_FAILED");
        EXPECT_NE(std::string(error.what()).find(source.string() + " changed as it was read"), std::string::npos)
            << error.what();
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(fs::exists(part));
    }
}

}  // namespace
}  // namespace quorvane::remote_link::test
