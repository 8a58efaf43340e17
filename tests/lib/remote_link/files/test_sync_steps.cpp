// A synchronisation's remote writes against another account of the login
// user's group that swaps a folder of the tree for a link to a private
// folder of the user's, in a group folder (mode 2775): nothing is created,
// written, renamed or removed through the link, and the operation fails
// naming the folder. A download's local folder swapped the same way.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "eventually.hpp"
#include "link_test_support.hpp"
#include "quorvane/base/temporary_name.hpp"
#include "quorvane/base/unique_fd.hpp"
#include "quorvane/remote_link/remote_files.hpp"
#include "sshd_config_guard.hpp"

namespace quorvane::remote_link::test {
namespace {

// What the other account runs as: an unprivileged uid of its own, in the
// login user's group besides its own.
constexpr uid_t SWAPPER_UID = 65534;
constexpr gid_t SWAPPER_GID = 65534;

std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::int64_t mtime_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mtime;
}

class SyncStepTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        const passwd* pw = ::getpwuid(sshd->uid());
        ASSERT_NE(pw, nullptr);
        group_ = pw->pw_gid;
        // The group folder the sync names, and a folder of the tree in it.
        root_ = remote_dir / "project";
        fs::create_directories(root_ / "sub");
        for (const fs::path& p : {remote_dir, root_, root_ / "sub"})
            ASSERT_EQ(::chown(p.c_str(), sshd->uid(), group_), 0);
        ASSERT_EQ(::chmod(remote_dir.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(root_.c_str(), 02775), 0);
        ASSERT_EQ(::chmod((root_ / "sub").c_str(), 02775), 0);
        write_owned(root_ / "sub" / "a", "listed a");
        // The user's own folder outside the tree, closed to everyone else.
        private_ = remote_dir / "private";
        fs::create_directories(private_);
        ASSERT_EQ(::chown(private_.c_str(), sshd->uid(), group_), 0);
        ASSERT_EQ(::chmod(private_.c_str(), 0700), 0);
        write_owned(private_ / "a", "precious victim data");
        write_file(local_dir / "a", "new a");
    }

    void write_owned(const fs::path& path, std::string_view text) {
        write_file(path, text);
        ASSERT_EQ(::chown(path.c_str(), sshd->uid(), group_), 0);
    }

    // The other account moves sub aside and puts a link to the private folder in its place.
    void swap_sub_for_link() {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const gid_t groups[] = {group_};
            if (::setgroups(1, groups) != 0 || ::setgid(SWAPPER_GID) != 0 || ::setuid(SWAPPER_UID) != 0) ::_exit(125);
            if (::rename((root_ / "sub").c_str(), (root_ / "sub.aside").c_str()) != 0) ::_exit(1);
            ::_exit(::symlink(private_.c_str(), (root_ / "sub").c_str()) == 0 ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // The private folder as it was, and the listed folder's file kept.
    void expect_nothing_went_through() {
        EXPECT_EQ(entries_of(private_), std::vector<std::string>{"a"});
        EXPECT_EQ(file_text(private_ / "a"), "precious victim data");
        EXPECT_EQ(file_text(root_ / "sub.aside" / "a"), "listed a");
    }

    // The folder swapped, as the sync names it (not resolved: it may be the link).
    std::string step() const { return relative(root_) + "/sub"; }

    // A folder named from the login folder (sftp-server starts there).
    std::string relative(const fs::path& path) const { return fs::relative(path, sshd->home()).string(); }

    // One put_many of local a to path (sub/a when none); the error it ended with ("" when none).
    std::string put_one(RemoteFiles& files, int fd, std::string path = {}) {
        if (path.empty()) path = step() + "/a";
        bool given = false;
        std::string error = "(not ended)";
        files.put_many(
            [&]() -> std::optional<RemoteFiles::Job> {
                if (std::exchange(given, true)) return std::nullopt;
                return RemoteFiles::Job{.fd = fd, .path = path, .mtime = 1'000'000'000, .mode = 0644};
            },
            [&](const RemoteFiles::Job&, std::exception_ptr e) {
                error.clear();
                try {
                    if (e) std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    error = x.what();
                }
            });
        return error;
    }

    gid_t group_ = 0;
    fs::path root_, private_;
};

// A folder whose names take several replies, read two requests at a time:
// every name once; past its bound the reading stops; and a listing after
// either on the same client gets its own answers, none left over.
TEST_F(SyncStepTest, AListingOfManyRepliesGivesEveryNameOnceAndStopsPastItsBound) {
    auto link = connected();
    const fs::path many = root_ / "many";
    fs::create_directories(many);
    std::vector<std::string> expected;
    for (int i = 0; i < 450; ++i) {
        expected.push_back("n" + std::to_string(i));
        write_file(many / expected.back(), "x");
    }
    std::sort(expected.begin(), expected.end());
    const auto names_of = [](const RemoteFiles::Listing& listing) {
        std::vector<std::string> names;
        for (const RemoteEntry& e : listing.entries) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        return names;
    };
    RemoteFiles files(*link);
    EXPECT_EQ(names_of(files.list(relative(many), 10'000, 1 << 20)), expected);
    const std::size_t bounded = files.list(relative(many), 150, 1 << 20).entries.size();
    EXPECT_GT(bounded, 150u);
    EXPECT_LT(bounded, expected.size());
    EXPECT_EQ(names_of(files.list(relative(many), 10'000, 1 << 20)), expected);
    EXPECT_EQ(names_of(files.list(relative(root_ / "sub"), 10'000, 1 << 20)), std::vector<std::string>{"a"});
}

// Folders listed together, more than are open at once: each gets its own
// names, however many replies they take; a folder that cannot be listed gets
// its error and the others their names; past the bound, reading stops for
// all of them. The client goes on with its own answers afterwards.
TEST_F(SyncStepTest, FoldersListedTogetherEachGetTheirOwnNames) {
    auto link = connected();
    const fs::path top = root_ / "top";
    std::vector<std::string> paths;
    std::vector<std::vector<std::string>> expected;
    std::size_t total = 0;
    for (int i = 0; i < 40; ++i) {
        const fs::path folder = top / ("d" + std::to_string(i));
        fs::create_directories(folder);
        std::vector<std::string> names;
        for (int n = 0; n < (i == 7 ? 450 : i % 3); ++n) {
            names.push_back("n" + std::to_string(n));
            write_file(folder / names.back(), "x");
        }
        std::sort(names.begin(), names.end());
        total += names.size();
        paths.push_back(relative(folder));
        expected.push_back(names);
    }
    write_file(top / "plain", "x");
    const std::size_t missing = 20, plain = paths.size() + 1;
    paths.insert(paths.begin() + missing, relative(top / "missing"));
    expected.insert(expected.begin() + missing, std::vector<std::string>{});
    paths.push_back(relative(top / "plain"));
    expected.push_back({});
    const auto names_of = [](const RemoteFiles::Listing& listing) {
        std::vector<std::string> names;
        for (const RemoteEntry& e : listing.entries) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto error_of = [](const std::exception_ptr& error) -> std::string {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    };

    RemoteFiles files(*link);
    const auto listed = files.list_many(paths, 10'000, 1 << 20);
    ASSERT_EQ(listed.size(), paths.size());
    for (std::size_t k = 0; k < paths.size(); ++k) {
        SCOPED_TRACE(paths[k]);
        if (k == missing || k == plain) {
            EXPECT_EQ(error_of(listed[k].error).rfind(paths[k] + ": ", 0), 0u) << error_of(listed[k].error);
            continue;
        }
        EXPECT_EQ(error_of(listed[k].error), "");
        EXPECT_EQ(names_of(listed[k].listing), expected[k]);
    }
    EXPECT_EQ(names_of(files.list(paths[7], 10'000, 1 << 20)), expected[7]);

    const auto bounded = files.list_many(paths, 200, 1 << 20);
    std::size_t read = 0, unread = 0;
    for (const auto& one : bounded) {
        read += one.listing.entries.size();
        if (error_of(one.error).find("not listed") != std::string::npos) ++unread;
    }
    EXPECT_GT(read, 200u);
    EXPECT_LT(read, total);
    EXPECT_GT(unread, 0u);
    EXPECT_EQ(names_of(files.list(paths[7], 10'000, 1 << 20)), expected[7]);
}

// The swap after the listing, before any write: each writing operation
// refuses before it sends a thing through the link.
TEST_F(SyncStepTest, EveryWriteBelowTheRootRefusesAFolderSwappedForALinkAfterTheListing) {
    auto link = connected();
    const std::string below = step();
    const struct {
        const char* what;
        std::function<std::string(RemoteFiles&)> run;
    } cases[] = {
        {"copies", [&](RemoteFiles& files) {
             const UniqueFd in(::open((local_dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
             return put_one(files, in.get());
         }},
        {"one copy", [&](RemoteFiles& files) {
             const UniqueFd in(::open((local_dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
             files.put(in.get(), below + "/a", 1'000'000'000, 0644);
             return std::string();
         }},
        {"mkdir", [&](RemoteFiles& files) { files.make_dir(below + "/new"); return std::string(); }},
        {"remove", [&](RemoteFiles& files) { files.remove_file(below + "/a"); return std::string(); }},
        {"rmdir", [&](RemoteFiles& files) { files.remove_dir(below + "/a"); return std::string(); }},
        {"times", [&](RemoteFiles& files) { files.set_mtime(below + "/a", 1'000'000'000); return std::string(); }},
        {"owner", [&](RemoteFiles& files) { files.login_uid(below + "/a"); return std::string(); }},
    };
    bool swapped = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!std::exchange(swapped, true)) swap_sub_for_link();
        RemoteFiles files(*link);
        files.confine(relative(root_) + "/");
        files.list(relative(root_), 100, 1 << 20);
        std::string error;
        try {
            error = c.run(files);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find("the remote folder " + below + " is now a symbolic link, not the folder listed; "
                             "nothing was put through it"),
                  std::string::npos)
            << error;
        expect_nothing_went_through();
    }
}

// The swap while the copy's temporary file is being written (its source a
// pipe the test holds open): the file is written in the sync's own folder,
// never below the folder another account may change, the rename never goes
// through the link, and the temporary file is removed.
TEST_F(SyncStepTest, ACopyWhoseFolderIsSwappedMidWayIsNeverRenamedThroughTheLink) {
    auto link = connected();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd out(ends[0]), in(ends[1]);
    ASSERT_EQ(::write(in.get(), "new a", 5), 5);
    RemoteFiles files(*link);
    files.confine(relative(root_));
    std::string error;
    std::thread copy([&] { error = put_one(files, out.get()); });
    const auto temporaries = [&] {
        std::size_t n = 0;
        for (const auto& name : entries_of(root_))
            if (is_temporary_name(name)) ++n;
        return n;
    };
    const bool started = quorvane::testing::eventually([&] { return temporaries() > 0; });
    swap_sub_for_link();
    in.reset();
    copy.join();
    ASSERT_TRUE(started);
    EXPECT_NE(error.find("the remote folder " + step() + " is now a symbolic link"), std::string::npos) << error;
    expect_nothing_went_through();
    EXPECT_EQ(entries_of(root_ / "sub.aside"), std::vector<std::string>{"a"});
    EXPECT_EQ(temporaries(), 0u);
}

// The other account points sub at the private folder for each file the
// server makes, and back once it is made, as the shim in front of the
// server does. The copy's temporary file is made in the sync's own folder,
// which nobody else may change, and moved into sub from a shell that holds
// sub: the copy lands in the folder listed, and nothing is made in the
// private folder.
TEST_F(SyncStepTest, ASwapAndBackAroundTheCopyNeverRenamesOverTheUsersFile) {
    const SshdConfigGuard restore(sshd);
    sshd->restart_with_config("", std::string(SFTP_SHIM) + " --swap " + (root_ / "sub").string() + " " +
                                      private_.string() + " " + SFTP_SERVER);
    auto link = connected();
    const struct {
        const char* what;
        std::function<std::string(RemoteFiles&, int)> run;
    } cases[] = {
        {"copies", [&](RemoteFiles& files, int fd) { return put_one(files, fd); }},
        {"one copy", [&](RemoteFiles& files, int fd) {
             files.put(fd, step() + "/a", 1'000'000'000, 0644);
             return std::string();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoteFiles files(*link);
        files.confine(relative(root_));
        const UniqueFd in(::open((local_dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
        std::string error;
        try {
            error = c.run(files, in.get());
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "");
        ASSERT_FALSE(fs::is_symlink(root_ / "sub"));
        EXPECT_EQ(entries_of(private_), std::vector<std::string>{"a"});
        EXPECT_EQ(file_text(private_ / "a"), "precious victim data");
        EXPECT_EQ(entries_of(root_ / "sub"), std::vector<std::string>{"a"});
        EXPECT_EQ(file_text(root_ / "sub" / "a"), "new a");
        write_owned(root_ / "sub" / "a", "listed a");
    }
}

// The sync's own folder and the folders on the way closed to everyone
// else save the held folder's command: nobody else may swap them. A group
// folder on the way below it does not: the other account points sub's
// folder deep at the private folder around each file the server makes; the
// copy is made in the sync's own folder and moved into deep from a shell
// that holds it, so it lands there and nothing reaches the private folder.
TEST_F(SyncStepTest, AGroupFolderBelowTheUsersOwnFolderStillHoldsTheFoldersBelowIt) {
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    const fs::path deep = root_ / "sub" / "deep";
    fs::create_directories(deep);
    ASSERT_EQ(::chown(deep.c_str(), sshd->uid(), group_), 0);
    ASSERT_EQ(::chmod(deep.c_str(), 0755), 0);
    write_owned(deep / "a", "listed a");
    const SshdConfigGuard restore(sshd);
    sshd->restart_with_config("", std::string(SFTP_SHIM) + " --swap " + deep.string() + " " + private_.string() + " " +
                                      SFTP_SERVER);
    auto link = connected();
    const std::string below = step() + "/deep";
    for (const bool pipelined : {true, false}) {
        SCOPED_TRACE(pipelined ? "copies" : "one copy");
        RemoteFiles files(*link);
        files.confine(relative(root_));
        const UniqueFd in(::open((local_dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
        std::string error = "(not ended)";
        try {
            if (pipelined) {
                error = put_one(files, in.get(), below + "/a");
            } else {
                files.put(in.get(), below + "/a", 1'000'000'000, 0644);
                error.clear();
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "");
        ASSERT_FALSE(fs::is_symlink(deep));
        EXPECT_EQ(entries_of(private_), std::vector<std::string>{"a"});
        EXPECT_EQ(file_text(private_ / "a"), "precious victim data");
        EXPECT_EQ(file_text(deep / "a"), "new a");
        write_owned(deep / "a", "listed a");
    }
}

// An upload into a group folder: the other account points the folder at
// the private one as the partial file is made, and leaves it so. The
// partial file is made, written and checked in the folder the upload
// entered, now aside; that folder no longer stands at its path, so nothing
// is renamed: the upload fails naming it, and nothing of it reaches the
// private folder.
TEST_F(SyncStepTest, AnUploadWhoseFolderBecomesALinkAsItWritesNeverRenamesThroughIt) {
    const SshdConfigGuard restore(sshd);
    sshd->restart_with_config("", std::string(SFTP_SHIM) + " --link-at-create " + (root_ / "sub").string() + " " +
                                      private_.string() + " " + SFTP_SERVER);
    auto link = connected();
    std::string error;
    try {
        drain(link->upload((local_dir / "a").string(), (root_ / "sub" / "a").string()));
    } catch (const SSHError& e) {
        error = e.what();
    }
    EXPECT_NE(error.find("Upload failed: the remote folder " + (root_ / "sub").string() +
                         " is not the folder it was when the upload began"),
              std::string::npos)
        << error;
    ASSERT_TRUE(fs::is_symlink(root_ / "sub"));
    EXPECT_EQ(file_text(private_ / "a"), "precious victim data");
    EXPECT_FALSE(fs::exists(private_ / "a.part"));
    EXPECT_EQ(file_text(root_ / "sub.aside" / "a"), "listed a");
    EXPECT_EQ(file_text(root_ / "sub.aside" / "a.part"), file_text(local_dir / "a"));
}

// A download from a group folder: the other account points the folder at
// the private one once the server has looked at the file, and leaves it
// so; the private file of that name has the listed one's size and time.
// The copy reads the file by its name in the folder the download entered,
// never the private one; the checksum, made in that folder by its path,
// finds it changed: the download fails naming it, and nothing is put in
// place here.
TEST_F(SyncStepTest, ADownloadWhoseFolderBecomesALinkAfterTheLookNeverReadsThroughIt) {
    write_file(private_ / "a", "private!");
    fs::last_write_time(private_ / "a", fs::last_write_time(root_ / "sub" / "a"));
    const SshdConfigGuard restore(sshd);
    sshd->restart_with_config("", std::string(SFTP_SHIM) + " --link-after-stat " + (root_ / "sub").string() + " " +
                                      private_.string() + " " + SFTP_SERVER);
    auto link = connected();
    const fs::path target = local_dir / "downloaded";
    std::string error;
    try {
        drain(link->download((root_ / "sub" / "a").string(), target.string()));
    } catch (const SSHError& e) {
        error = e.what();
    }
    EXPECT_NE(error.find("Download failed: the remote folder " + (root_ / "sub").string() +
                         " is not the folder it was when the"),
              std::string::npos)
        << error;
    ASSERT_TRUE(fs::is_symlink(root_ / "sub"));
    EXPECT_FALSE(fs::exists(target));
}

// The other account points sub at the private folder right after the
// server has answered the look at it, as the shim in front of the server
// does: the removal or mkdir, made in the folder the server resolved at the
// start, finds a link there and fails naming the folder; nothing in the
// private folder is removed, and nothing is made there.
TEST_F(SyncStepTest, ASwapRightAfterTheLookRemovesOrMakesNothingThroughTheLink) {
    fs::create_directories(root_ / "sub" / "d");
    fs::create_directories(private_ / "d");
    const SshdConfigGuard restore(sshd);
    sshd->restart_with_config("", std::string(SFTP_SHIM) + " --swap-after-look " + (root_ / "sub").string() + " " +
                                      private_.string() + " " + SFTP_SERVER);
    auto link = connected();
    const std::string below = step();
    const struct {
        const char* what;
        std::function<void(RemoteFiles&)> run;
    } cases[] = {
        {"remove", [&](RemoteFiles& files) { files.remove_file(below + "/a"); }},
        {"rmdir", [&](RemoteFiles& files) { files.remove_dir(below + "/d"); }},
        {"mkdir", [&](RemoteFiles& files) { files.make_dir(below + "/new"); }},
        {"times", [&](RemoteFiles& files) { files.set_mtime(below + "/a", 1'000'000'000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        {
            RemoteFiles files(*link);
            files.confine(relative(root_));
            try {
                c.run(files);
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
        EXPECT_NE(error.find("the remote folder " + below + " is not the folder listed any more"), std::string::npos)
            << error;
        ASSERT_TRUE(fs::is_symlink(root_ / "sub"));
        EXPECT_EQ(entries_of(private_), (std::vector<std::string>{"a", "d"}));
        EXPECT_EQ(file_text(private_ / "a"), "precious victim data");
        EXPECT_NE(mtime_of(private_ / "a"), 1'000'000'000);
        EXPECT_EQ(entries_of(root_ / "sub.aside"), (std::vector<std::string>{"a", "d"}));
        fs::remove(root_ / "sub");
        fs::rename(root_ / "sub.aside", root_ / "sub");
    }
}

// With nothing swapped, on a server that allows one session at a time as
// on any other: a copy below a folder of the root is renamed into place
// from the held folder beside the open SFTP channel, and a folder made and
// removed there the same way.
TEST_F(SyncStepTest, NestedStepsLandOnAServerOfOneSessionAtATime) {
    std::optional<SshdConfigGuard> restore;
    for (const char* config : {"", "MaxSessions 1"}) {
        SCOPED_TRACE(*config ? config : "the default configuration");
        if (*config) {
            restore.emplace(sshd);
            sshd->restart_with_config(config);
        }
        auto link = connected();
        RemoteFiles files(*link);
        files.confine(relative(root_));
        const UniqueFd in(::open((local_dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(put_one(files, in.get()), "");
        EXPECT_EQ(file_text(root_ / "sub" / "a"), "new a");
        EXPECT_EQ(mtime_of(root_ / "sub" / "a"), 1'000'000'000);
        files.make_dir(step() + "/made");
        EXPECT_TRUE(fs::is_directory(root_ / "sub" / "made"));
        files.remove_dir(step() + "/made");
        EXPECT_EQ(entries_of(root_ / "sub"), std::vector<std::string>{"a"});
        write_owned(root_ / "sub" / "a", "listed a");
    }
    EXPECT_EQ(file_text(private_ / "a"), "precious victim data");
}

// With nothing swapped, times set below a folder of the root and in the
// root itself, in one command, land on the files named; one that is not
// there fails alone.
TEST_F(SyncStepTest, TimesSetLandOnTheFilesListedInTheRootAndBelowIt) {
    write_owned(root_ / "b", "listed b");
    auto link = connected();
    RemoteFiles files(*link);
    files.confine(relative(root_));
    const auto errors = files.set_mtime_many({{relative(root_ / "sub" / "a"), 1'000'000'000},
                                              {step() + "/missing", 1'000'000'000},
                                              {relative(root_ / "b"), 1'100'000'000}});
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_FALSE(errors[0]);
    EXPECT_TRUE(errors[1]);
    EXPECT_FALSE(errors[2]);
    EXPECT_EQ(mtime_of(root_ / "sub" / "a"), 1'000'000'000);
    EXPECT_EQ(mtime_of(root_ / "b"), 1'100'000'000);
    EXPECT_NE(mtime_of(private_ / "a"), 1'000'000'000);
}

// The local target's folder is swapped for a link to a private folder
// while the download writes its partial file: nothing is put in place
// through the link, and the failure names the folder.
TEST_F(SyncStepTest, ADownloadWhoseLocalFolderIsSwappedForALinkPutsNothingThroughIt) {
    auto link = connected();
    const fs::path shared = local_dir / "shared", elsewhere = local_dir / "private";
    fs::create_directories(shared / "sub");
    fs::create_directories(elsewhere);
    write_file(elsewhere / "a", "precious local data");
    const fs::path target = shared / "sub" / "a";
    bool swapped = false;
    const auto swap_once = change_once(target.string() + ".part", 0, swapped, [&] {
        fs::rename(shared / "sub", shared / "sub.aside");
        fs::create_directory_symlink(elsewhere, shared / "sub");
    });
    const SSHError error = failure_of(
        link->download((root_ / "sub" / "a").string(), target.string(), false, std::nullopt, swap_once));
    EXPECT_TRUE(swapped);
    EXPECT_NE(std::string(error.what()).find("the folder " + (shared / "sub").string() + " was moved or replaced"),
              std::string::npos)
        << error.what();
    EXPECT_EQ(entries_of(elsewhere), std::vector<std::string>{"a"});
    EXPECT_EQ(file_text(elsewhere / "a"), "precious local data");
    EXPECT_FALSE(fs::exists(shared / "sub.aside" / "a"));
}

}  // namespace
}  // namespace quorvane::remote_link::test
