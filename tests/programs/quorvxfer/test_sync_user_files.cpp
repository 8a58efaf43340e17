// quorvxfer sync and the user's own files that look like a copy's temporary
// file, as the real binary against the real daemon and a real sshd on this
// machine (so remote paths are local paths the test can look at): only the
// program's own temporaries leave the destination, and every other file is
// copied, kept, or deleted and counted.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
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
        if (!start_daemon()) return;
        add_profile("box");
        // Another account, whose files stand beside the login user's in a shared folder.
        const passwd* pw = ::getpwnam(sshd_->add_user("other", testing::SudoAccess::none).name.c_str());
        ASSERT_NE(pw, nullptr);
        other_uid_ = pw->pw_uid;
    }
    static void TearDownTestSuite() { stop_daemon(); }
    void SetUp() override {
        QUORVANE_REQUIRE_SSHD();
        dir_ = fresh_test_dir("qxfer-userfiles");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The login user of the sshd writes the "remote" side: the whole test
    // directory is handed to it before every run, but for the files given
    // to other owners.
    ProcessResult xfer(std::vector<std::string> args) const {
        ::lchown(dir_.c_str(), sshd_->uid(), static_cast<gid_t>(-1));
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            ::lchown(e.path().c_str(), sshd_->uid(), static_cast<gid_t>(-1));
        for (const auto& [path, uid] : owners_) ::lchown(path.c_str(), uid, static_cast<gid_t>(-1));
        args.insert(args.begin(), {QUORVXFER_PATH, "--client-id", "userfiles", "--server", "box"});
        return run_process(args, {.timeout = std::chrono::seconds(120),
                                  .cwd = quorvane::testing::test_home().string()});
    }

    fs::path dir_;
    std::map<fs::path, uid_t> owners_;  // files that xfer leaves to another owner
    static inline uid_t other_uid_ = 0;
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
        owners_.clear();
        for (const auto& rel : ours_dest) {
            write_text(destination / rel, "half");
            // What a killed run of the daemon left here is the daemon's user's.
            if (!upload) owners_[destination / rel] = ::geteuid();
        }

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


// A name of our temporaries' shape that --exclude names is the user's to keep
// out of the run: it stays in the destination, and nothing counts or lists it.
TEST_F(SyncUserFiles, AnExcludedTemporaryShapedNameStaysInTheDestination) {
    const std::string shaped = ".a.txt.quorvane-0123456789ab.part";
    for (const std::string direction : {"upload", "download"}) {
        for (const std::string& pattern : {shaped, std::string("*.part")}) {
            SCOPED_TRACE(direction + " --exclude " + pattern);
            const fs::path local = dir_ / "local", remote = dir_ / "remote";
            fs::remove_all(local);
            fs::remove_all(remote);
            const bool upload = direction == "upload";
            const fs::path source = upload ? local : remote, destination = upload ? remote : local;
            write_text(source / "a.txt", "a");
            write_text(source / "sub" / "b.txt", "b");
            write_text(destination / shaped, "kept out of the run");
            write_text(destination / "sub" / shaped, "kept out of the run");
            const ProcessResult r = xfer({"sync", local.string(), remote.string(), "--direction", direction,
                                          "--exclude", pattern, "--delete", "--force"});
            ASSERT_EQ(r.exit_code, 0) << r.err;
            const Json report = record_of(r.out);
            EXPECT_EQ(report["temporaries_removed"], 0) << report.dump();
            EXPECT_EQ(report["skipped"], Json::array()) << report.dump();
            EXPECT_EQ(report["summary"]["deleted"], 0) << report.dump();
            EXPECT_EQ(tree_of(destination),
                      (std::vector<std::string>{shaped, "a.txt", "sub/", "sub/" + shaped, "sub/b.txt"}));
            EXPECT_EQ(read_text(destination / shaped), "kept out of the run");
        }
    }
}

// In a shared sticky folder that the destination's user owns (so its removals
// would succeed), another user's temporary may be the one a run of theirs is
// writing: it stays, named in skipped, while the user's own leftover goes.
TEST_F(SyncUserFiles, AnotherUsersTemporaryInASharedFolderIsLeftAndNamed) {
    const std::string theirs = ".a.txt.quorvane-0123456789ab.part", ours = ".b.quorvane-aaaaaaaaaaaa.part";
    for (const std::string direction : {"upload", "download"}) {
        SCOPED_TRACE(direction);
        const fs::path local = dir_ / "local", remote = dir_ / "remote";
        fs::remove_all(local);
        fs::remove_all(remote);
        owners_.clear();
        const bool upload = direction == "upload";
        const fs::path source = upload ? local : remote, destination = upload ? remote : local;
        write_text(source / "a.txt", "a");
        fs::create_directories(destination);
        ASSERT_EQ(::chmod(destination.c_str(), 01777), 0);
        write_text(destination / theirs, "their copy, under way");
        write_text(destination / ours, "our leftover");
        owners_[destination / theirs] = other_uid_;
        // The daemon's own user writes the local side: the leftover there is the daemon's.
        if (!upload) owners_[destination / ours] = ::geteuid();
        const ProcessResult r = xfer({"sync", local.string(), remote.string(), "--direction", direction});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Json report = record_of(r.out);
        EXPECT_EQ(report["temporaries_removed"], 1) << report.dump();
        EXPECT_EQ(report["skipped"], Json::array({theirs + ": temporary file of another user, not removed"}))
            << report.dump();
        EXPECT_EQ(report["summary"]["added"], 1) << report.dump();
        EXPECT_EQ(tree_of(destination), (std::vector<std::string>{theirs, "a.txt"}));
        EXPECT_EQ(read_text(destination / theirs), "their copy, under way");
        struct stat st {};
        ASSERT_EQ(::lstat((destination / theirs).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, other_uid_);
    }
}
}  // namespace
}  // namespace quorvane::quorvxfer
