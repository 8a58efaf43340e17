// quorvxfer sync and the user's own files that look like a copy's temporary
// file, as the real binary against the real daemon and a real sshd on this
// machine (so remote paths are local paths the test can look at): only the
// program's own temporaries leave the destination, and every other file is
// copied, kept, or deleted and counted.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "client_end_to_end.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/process.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

namespace quorvane::quorvxfer {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::record_of;
using quorvane::testing::read_text;
using quorvane::testing::write_text;

// Every file below root by relative path, folders with a trailing "/".
std::vector<std::string> tree_of(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root))
        found.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    std::sort(found.begin(), found.end());
    return found;
}

class SyncUserFiles : public testing::ClientEndToEnd {
protected:
    static void SetUpTestSuite() {
        if (start_daemon()) add_profile("box");
    }
    static void TearDownTestSuite() { stop_daemon(); }
    void SetUp() override {
        QUORVANE_REQUIRE_SSHD();
        dir_ = fresh_test_dir("qxfer-userfiles");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The login user of the sshd writes the "remote" side: the whole test
    // directory is handed to it before every run.
    ProcessResult xfer(std::vector<std::string> args) const {
        ::lchown(dir_.c_str(), sshd_->uid(), static_cast<gid_t>(-1));
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            ::lchown(e.path().c_str(), sshd_->uid(), static_cast<gid_t>(-1));
        args.insert(args.begin(), {QUORVXFER_PATH, "--client-id", "userfiles", "--server", "box"});
        return run_process(args, {.timeout = std::chrono::seconds(120),
                                  .cwd = quorvane::testing::test_home().string()});
    }

    fs::path dir_;
};

// The source holds a user's file of the shape earlier releases gave their
// temporaries and one of ours an unfinished copy left; the destination a
// user's file of the old shape and leftovers of ours (one a folder down).
TEST_F(SyncUserFiles, OnlyOurTemporariesLeaveTheDestinationInBothDirections) {
    const std::string old_source = ".notes.0123456789ab.part", old_dest = ".diary.abcdefabcdef.part";
    const std::string ours_source = ".y.quorvane-bbbbbbbbbbbb.part";
    const std::vector<std::string> ours_dest = {".big.bin.quorvane-0123456789ab.part",
                                                "sub/.x.quorvane-aaaaaaaaaaaa.part"};
    const struct {
        const char* direction;
        bool delete_extra;
    } cases[] = {{"upload", false}, {"upload", true}, {"download", false}, {"download", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.direction) + (c.delete_extra ? " --delete --force" : ""));
        const fs::path local = dir_ / "local", remote = dir_ / "remote";
        fs::remove_all(local);
        fs::remove_all(remote);
        const bool upload = std::string(c.direction) == "upload";
        const fs::path source = upload ? local : remote, destination = upload ? remote : local;
        write_text(source / "a.txt", "a");
        write_text(source / "sub" / "b.txt", "b");
        write_text(source / old_source, "the user's notes");
        write_text(source / ours_source, "half of y");
        write_text(destination / old_dest, "the user's diary");
        for (const auto& rel : ours_dest) write_text(destination / rel, "half");

        std::vector<std::string> words = {"sync", local.string(), remote.string(), "--direction", c.direction};
        if (c.delete_extra) words.insert(words.end(), {"--delete", "--force"});
        const ProcessResult r = xfer(words);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Json report = record_of(r.out);
        EXPECT_EQ(report["complete"], true);
        EXPECT_EQ(report["errors"], Json::array()) << report.dump();
        EXPECT_EQ(report["skipped"], Json::array({ours_source + ": temporary file of an unfinished copy, not copied"}))
            << report.dump();
        EXPECT_EQ(report["summary"]["added"], 3) << report.dump();
        EXPECT_EQ(report["summary"]["deleted"], c.delete_extra ? 1 : 0) << report.dump();
        EXPECT_EQ(report["temporaries_removed"], 2) << report.dump();

        std::vector<std::string> landed = {old_source, "a.txt", "sub/", "sub/b.txt"};
        if (!c.delete_extra) landed.insert(landed.begin(), old_dest);
        EXPECT_EQ(tree_of(destination), landed);
        EXPECT_EQ(read_text(destination / old_source), "the user's notes");
        if (!c.delete_extra) {
            EXPECT_EQ(read_text(destination / old_dest), "the user's diary");
        }
        // The source is read, never changed.
        EXPECT_EQ(tree_of(source), (std::vector<std::string>{old_source, ours_source, "a.txt", "sub/", "sub/b.txt"}));
    }
}

}  // namespace
}  // namespace quorvane::quorvxfer
