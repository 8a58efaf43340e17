// The synchronisation against a scripted remote side: listings a real sshd
// cannot produce (names that lead out of a folder, trees without end, a
// folder that fails half-way) and what sync then does to the local disk.
// The remote is a fake because these listings are the hostile server's; the
// local side is a real scratch directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/temporary_name.hpp"
#include "quorvane/digest/sha256.hpp"
#include "quorvane/mirror_steward/sync.hpp"
#include "test_files.hpp"

namespace quorvane::mirror_steward {
namespace {

namespace fs = std::filesystem;
using Kind = TreeEntry::Kind;

using quorvane::testing::read_text;
using quorvane::testing::write_text;

// A remote side answered by a function of the listed path; every call is recorded.
class ScriptedRemote : public RemoteTree {
public:
    std::function<Listing(const std::string&)> on_list;
    std::map<std::string, std::string> contents;  // remote path -> bytes a get writes
    std::vector<std::string> listed, got, removed;
    std::map<std::string, std::uint32_t> put_modes;
    std::map<std::string, mode_t> modes_while_written;  // get's file, as get found it

    Listing list(const std::string& path, std::size_t max_entries, std::size_t) override {
        listed.push_back(path);
        Listing l = on_list(path);
        if (l.entries.size() > max_entries + 1) l.entries.resize(max_entries + 1);
        return l;
    }
    std::map<std::string, Kind> kinds;            // what kind_of finds; nothing elsewhere
    std::optional<std::uint32_t> login = 1000;    // what login_uid says
    std::function<void(const std::string&)> on_make_dir;

    std::optional<Kind> kind_of(const std::string& path) override {
        auto it = kinds.find(path);
        if (it == kinds.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::uint32_t> login_uid(const std::string&) override { return login; }
    void make_dir(const std::string& path) override {
        if (on_make_dir) on_make_dir(path);
    }
    void remove_file(const std::string& path) override { removed.push_back(path); }
    void remove_dir(const std::string& path) override { removed.push_back(path); }
    std::map<std::string, std::int64_t> put_mtimes;
    void put(int, const std::string& path, std::int64_t mtime, std::uint32_t mode) override {
        put_modes[path] = mode;
        put_mtimes[path] = mtime;
    }
    void get(const std::string& path, int fd) override {
        got.push_back(path);
        struct stat st {};
        if (::fstat(fd, &st) == 0) modes_while_written[path] = st.st_mode & 07777;
        auto it = contents.find(path);
        const std::string data = it == contents.end() ? "remote" : it->second;
        if (data == "<fail>") {
            (void)!::write(fd, "half", 4);
            throw RuntimeFailure(path + ": the link went away");
        }
        if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) throw_errno(path);
    }
    std::vector<std::string> sha256_many(const std::string&, const std::vector<ListedFile>& files) override {
        return std::vector<std::string>(files.size());
    }
};

// The login user's file, as a listing shows it.
TreeEntry file(std::string name, std::uint64_t size = 6) {
    TreeEntry entry{std::move(name), Kind::file, size, 1000};
    entry.uid = 1000;
    return entry;
}
TreeEntry folder(std::string name) { return {std::move(name), Kind::directory, 0, 0}; }

bool keep_going(const Json&) { return true; }

class SyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = fs::temp_directory_path() /
                   ("mirror-sync-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(scratch_);
        fs::create_directories(dest_());
        write_text(scratch_ / "victim.txt", "precious");
    }
    void TearDown() override { fs::remove_all(scratch_); }

    fs::path dest_() const { return scratch_ / "a" / "dest"; }

    SyncOptions download_options() const {
        SyncOptions o;
        o.local_dir = dest_().string();
        o.remote_dir = "/srv";
        o.direction = "download";
        return o;
    }

    // Everything in the scratch directory but the destination's own content.
    std::vector<std::string> outside_dest() const {
        std::vector<std::string> seen;
        for (auto it = fs::recursive_directory_iterator(scratch_); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path() == dest_()) {
                it.disable_recursion_pending();
                continue;
            }
            seen.push_back(fs::relative(it->path(), scratch_).string());
        }
        std::sort(seen.begin(), seen.end());
        return seen;
    }

    fs::path scratch_;
};

TEST_F(SyncTest, ListedNamesThatAreNotOneComponentAreRefusedAndNothingLeavesTheDestination) {
    struct Case {
        std::string name;
        Kind kind;
    } cases[] = {
        {"../../victim.txt", Kind::file}, {"../up", Kind::directory}, {"", Kind::file},
        {"sub/../../x", Kind::file},      {"..", Kind::directory},    {".", Kind::directory},
        {std::string("a\0b", 3), Kind::file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.name));
        fs::remove_all(dest_());
        fs::create_directories(dest_());
        ScriptedRemote remote;
        remote.on_list = [&](const std::string& path) {
            if (path == "/srv") return Listing{{file("good.txt"), {c.name, c.kind, 6, 1000}}, {}};
            return Listing{{file("inside.txt")}, {}};  // what a hostile folder holds
        };
        Json report = synchronise(remote, download_options(), keep_going);
        EXPECT_EQ(outside_dest(), (std::vector<std::string>{"a", "victim.txt"}));
        EXPECT_EQ(read_text(scratch_ / "victim.txt"), "precious");
        EXPECT_EQ(remote.got, (std::vector<std::string>{"/srv/good.txt"}));
        EXPECT_EQ(remote.listed, (std::vector<std::string>{"/srv"}));
        EXPECT_EQ(read_text(dest_() / "good.txt"), "remote");
        ASSERT_EQ(report["errors"].size(), 1u) << report.dump();
        EXPECT_NE(report["errors"][0].get<std::string>().find(".: refused the listed name "), std::string::npos);
        EXPECT_EQ(report["summary"]["added"], 1);
    }
}

TEST_F(SyncTest, NamesTheReaderRefusedAreReportedEscapedAndTheirFolderKeepsItsFiles) {
    ScriptedRemote remote;
    remote.on_list = [](const std::string& path) {
        if (path == "/srv") return Listing{{folder("sub")}, {}};
        return Listing{{file("kept.txt")}, {"../\x1b[31mx"}};
    };
    write_text(dest_() / "sub" / "local-only.txt", "mine");
    SyncOptions o = download_options();
    o.delete_extra = o.force = true;
    Json report = synchronise(remote, o, keep_going);
    const std::vector<std::string> errors = report["errors"];
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "sub: refused the listed name '../\\x1b[31mx': not a single path component",
                          "sub: nothing deleted in this folder: it could not be listed in full"}));
    EXPECT_EQ(read_text(dest_() / "sub" / "local-only.txt"), "mine");
    EXPECT_EQ(report["summary"]["deleted"], 0);
}

TEST_F(SyncTest, EndlessRemoteTreesEndTheRunAtTheBoundsBeforeAnythingIsCopied) {
    struct Case {
        const char* what;
        int fan_out;
        std::size_t max_depth, max_entries;
        const char* message;
        std::size_t most_listings;
    } cases[] = {
        // Every folder holds another: the depth bound ends it.
        {"deep", 1, 64, 1'000'000, "is more than 64 folders deep; nothing was synchronised.", 66},
        // Every folder holds three and a file; no depth bound to meet first.
        {"wide", 3, 1'000'000, 1000, "holds more than 1000 entries; nothing was synchronised.", 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dest_());
        ScriptedRemote remote;
        remote.on_list = [&](const std::string&) {
            Listing l{{file("f.txt")}, {}};
            for (int i = 0; i < c.fan_out; ++i) l.entries.push_back(folder("d" + std::to_string(i)));
            return l;
        };
        SyncOptions o = download_options();
        o.max_depth = c.max_depth;
        o.max_entries = c.max_entries;
        try {
            synchronise(remote, o, keep_going);
            ADD_FAILURE() << "the walk ended by itself";
        } catch (const RuntimeFailure& e) {
            EXPECT_EQ(std::string(e.what()), "The remote tree /srv " + std::string(c.message));
        }
        EXPECT_LE(remote.listed.size(), c.most_listings);
        EXPECT_TRUE(remote.got.empty());
        EXPECT_FALSE(fs::exists(dest_()));
    }
}

TEST_F(SyncTest, AFolderOfEndlessNamesIsNotReadPastTheEntryBound) {
    ScriptedRemote remote;
    remote.on_list = [](const std::string&) {
        Listing l;
        for (int i = 0; i < 5000; ++i) l.entries.push_back(file("f" + std::to_string(i)));
        return l;
    };
    SyncOptions o = download_options();
    o.max_entries = 100;
    EXPECT_THROW(synchronise(remote, o, keep_going), RuntimeFailure);
}

TEST_F(SyncTest, TheWalkStopsBetweenListingsOnceTheAskerHasGone) {
    ScriptedRemote remote;
    remote.on_list = [](const std::string&) { return Listing{{folder("d"), folder("e")}, {}}; };
    SyncOptions o = download_options();
    o.max_depth = 1'000'000;
    int asked = 0;
    Json report = synchronise(remote, o, keep_going, [&] { return ++asked > 3; });
    EXPECT_EQ(report["complete"], false);
    EXPECT_EQ(remote.listed.size(), 3u);
    EXPECT_TRUE(remote.got.empty());
}

// The asker goes while a listing runs, which then fails (the daemon's wait
// for the server gives up on a client that hung up): the run stops there,
// even where that listing was the walk's last, and makes no folder.
TEST_F(SyncTest, AListingThatTheAskersGoingCutsShortEndsTheRunWithNothingMade) {
    for (const std::string failing : {"/srv/d", "/srv"}) {
        SCOPED_TRACE(failing);
        fs::remove_all(dest_());
        ScriptedRemote remote;
        remote.kinds["/srv"] = Kind::directory;
        bool gone = false;
        remote.on_list = [&](const std::string& path) {
            if (path == failing) {
                gone = true;
                throw RuntimeFailure("the client has gone");
            }
            return Listing{{folder("d"), file("f")}, {}};
        };
        const Json report = synchronise(remote, download_options(), keep_going, [&] { return gone; });
        EXPECT_EQ(report["complete"], false);
        EXPECT_FALSE(fs::exists(dest_()));
        EXPECT_TRUE(remote.got.empty());
    }
}

TEST_F(SyncTest, DownloadsNeverWriteThroughOrReplaceAUsersFileThatIsNotTheTarget) {
    ScriptedRemote remote;
    remote.on_list = [](const std::string&) { return Listing{{file("a.txt"), file("b.txt")}, {}}; };
    remote.contents["/srv/b.txt"] = "<fail>";
    write_text(dest_() / "a.txt.part", "user data");
    write_text(dest_() / "b.txt", "old b");
    Json report = synchronise(remote, download_options(), keep_going);
    EXPECT_EQ(read_text(dest_() / "a.txt"), "remote");
    EXPECT_EQ(read_text(dest_() / "a.txt.part"), "user data");
    // The failed copy leaves the old file and no temporary file behind.
    EXPECT_EQ(read_text(dest_() / "b.txt"), "old b");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dest_())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "a.txt.part", "b.txt"}));
    EXPECT_EQ(report["errors"], Json::array({"b.txt: the link went away"})) << report.dump();
}

// Another account swaps a local folder of the tree for a link to a folder
// of the user's outside it while the first file below it is copied: that
// copy lands in the folder it was started in, the next one fails naming
// the folder, and nothing outside the tree is written.
TEST_F(SyncTest, ALocalFolderSwappedForALinkDuringADownloadLeadsNoWriteOutsideTheTree) {
    class SwappingRemote : public ScriptedRemote {
    public:
        std::function<void()> on_first_get;
        void get(const std::string& path, int fd) override {
            if (auto swap = std::exchange(on_first_get, nullptr)) swap();
            ScriptedRemote::get(path, fd);
        }
    } remote;
    remote.on_list = [](const std::string& path) {
        if (path == "/srv") return Listing{{folder("sub")}, {}};
        return Listing{{file("a"), file("b")}, {}};
    };
    fs::create_directories(dest_() / "sub");
    const fs::path elsewhere = scratch_ / "private";
    fs::create_directories(elsewhere);
    write_text(elsewhere / "a", "precious");
    write_text(elsewhere / "b", "precious");
    remote.on_first_get = [&] {
        fs::rename(dest_() / "sub", dest_() / "sub.aside");
        fs::create_directory_symlink(elsewhere, dest_() / "sub");
    };
    Json report = synchronise(remote, download_options(), keep_going);
    EXPECT_EQ(read_text(elsewhere / "a"), "precious");
    EXPECT_EQ(read_text(elsewhere / "b"), "precious");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(elsewhere)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(read_text(dest_() / "sub.aside" / "a"), "remote");
    EXPECT_EQ(report["errors"], Json::array({"sub/b: the local folder " + (dest_() / "sub").string() +
                                             " is now a symbolic link or not a folder, not the folder listed; "
                                             "nothing was written through it"}))
        << report.dump();
}

TEST_F(SyncTest, ADownloadRefusesALocalTargetThatIsNotARegularFileBeforeCopyingAByte) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        fs::file_type type;
    } cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
        {"null", [](const fs::path& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); },
         fs::file_type::character},
        {"link", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, fs::file_type::symlink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.type == fs::file_type::character && ::geteuid() != 0) continue;  // mknod needs root
        const fs::path target = dest_() / c.name;
        c.make(target);
        ScriptedRemote remote;
        remote.on_list = [&](const std::string&) { return Listing{{file(c.name)}, {}}; };
        SyncOptions o = download_options();
        Json report = synchronise(remote, o, keep_going);
        EXPECT_TRUE(remote.got.empty());
        EXPECT_EQ(fs::symlink_status(target).type(), c.type);
        EXPECT_EQ(report["errors"],
                  Json::array({"Local path exists and is not a regular file: " + target.string()}));
        EXPECT_EQ(report["summary"]["added"], 0);
    }
}

TEST_F(SyncTest, AFolderThatCannotBeListedKeepsEverythingBelowItOnDelete) {
    ScriptedRemote remote;
    remote.on_list = [](const std::string& path) -> Listing {
        if (path == "/srv") return {{folder("locked"), folder("open")}, {}};
        if (path == "/srv/locked") throw RuntimeFailure("/srv/locked: /srv/locked: Permission denied");
        return {};
    };
    write_text(dest_() / "locked" / "keep.txt", "keep");
    write_text(dest_() / "locked" / "deeper" / "keep2.txt", "keep");
    write_text(dest_() / "open" / "extra.txt", "extra");
    SyncOptions o = download_options();
    o.delete_extra = o.force = true;
    Json report = synchronise(remote, o, keep_going);
    EXPECT_TRUE(fs::exists(dest_() / "locked" / "keep.txt"));
    EXPECT_TRUE(fs::exists(dest_() / "locked" / "deeper" / "keep2.txt"));
    EXPECT_FALSE(fs::exists(dest_() / "open" / "extra.txt"));
    EXPECT_EQ(report["summary"]["deleted"], 1);
    // One path per error.
    EXPECT_EQ(report["errors"], Json::array({"locked: Permission denied",
                                             "locked: nothing deleted in this folder: it could not be listed in full"}));
}

// The remote tree is listed a level at a time, the folders of each level
// asked for together; a folder whose listing fails is said, and the rest of
// its level is listed all the same.
TEST_F(SyncTest, TheRemoteTreeIsListedALevelAtATime) {
    struct LevelRemote : ScriptedRemote {
        std::vector<std::vector<std::string>> levels;
        std::vector<ListingOrError> list_many(const std::vector<std::string>& paths, std::size_t max_entries,
                                              std::size_t max_name_bytes, const std::function<bool()>& stop) override {
            levels.push_back(paths);
            return RemoteTree::list_many(paths, max_entries, max_name_bytes, stop);
        }
    } remote;
    remote.on_list = [](const std::string& path) -> Listing {
        if (path == "/srv") return {{folder("a"), folder("b"), folder("c"), file("f")}, {}};
        if (path == "/srv/b") throw RuntimeFailure("/srv/b: Permission denied");
        if (path == "/srv/a" || path == "/srv/c") return {{folder("deeper"), file("g")}, {}};
        return {{file("h")}, {}};
    };
    const Json report = synchronise(remote, download_options(), keep_going);
    EXPECT_EQ(remote.levels, (std::vector<std::vector<std::string>>{
                                 {"/srv"}, {"/srv/a", "/srv/b", "/srv/c"}, {"/srv/a/deeper", "/srv/c/deeper"}}));
    EXPECT_EQ(report["errors"], Json::array({"b: Permission denied"}));
    for (const char* rel : {"f", "a/g", "c/g", "a/deeper/h", "c/deeper/h"}) EXPECT_TRUE(fs::exists(dest_() / rel)) << rel;
}

// Both sides are walked at once; what their walks report keeps the order of
// a walk of the source first.
TEST_F(SyncTest, WhatTheWalksReportComesSourceFirst) {
    for (const std::string direction : {"upload", "download"}) {
        SCOPED_TRACE(direction);
        fs::remove_all(dest_());
        fs::create_directories(dest_());
        fs::create_symlink("/etc/hostname", dest_() / "local-link");
        ScriptedRemote remote;
        remote.on_list = [](const std::string&) {
            return Listing{{{"remote-link", Kind::link, 0, 0}}, {}};
        };
        SyncOptions o = download_options();
        o.direction = direction;
        const Json report = synchronise(remote, o, keep_going);
        const Json local = "local-link: symbolic link not followed", server = "remote-link: symbolic link not followed";
        EXPECT_EQ(report["skipped"], direction == "upload" ? Json::array({local, server}) : Json::array({server, local}));
    }
}

TEST_F(SyncTest, UploadsHandTheLocalPermissionBitsOn) {
    for (const auto mode : {0600, 0640, 0755, 0400}) {
        write_text(dest_() / ("m" + std::to_string(mode)), "x");
        ::chmod((dest_() / ("m" + std::to_string(mode))).c_str(), static_cast<mode_t>(mode));
    }
    ScriptedRemote remote;
    remote.on_list = [](const std::string&) { return Listing{}; };
    SyncOptions o = download_options();
    o.direction = "upload";
    synchronise(remote, o, keep_going);
    EXPECT_EQ(remote.put_modes, (std::map<std::string, std::uint32_t>{
                                    {"/srv/m256", 0400}, {"/srv/m384", 0600}, {"/srv/m416", 0640}, {"/srv/m493", 0755}}));
}

// A copy made within its source's second (here the next one, which the
// clock reaches within the run or never passes) lands one second older than
// its source, both ways, so that the next run compares the two by content;
// the copy of an older source gets its source's time.
TEST_F(SyncTest, ACopyMadeInItsSourcesSecondLandsOneSecondOlder) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const std::int64_t soon = now.tv_sec + 1, old = 1000;
    const auto mtime_of = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : -1;
    };

    ScriptedRemote down;
    down.on_list = [&](const std::string&) {
        Listing l;
        l.entries = {file("fresh"), file("old")};
        l.entries[0].mtime = soon;
        return l;
    };
    synchronise(down, download_options(), keep_going);
    EXPECT_EQ(mtime_of(dest_() / "fresh"), soon - 1);
    EXPECT_EQ(mtime_of(dest_() / "old"), old);

    for (const auto& [name, when] : {std::pair<const char*, std::int64_t>{"fresh", soon}, {"old", old}}) {
        const timespec times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dest_() / name).c_str(), times, 0), 0);
    }
    ScriptedRemote up;
    up.on_list = [](const std::string&) { return Listing{}; };
    SyncOptions o = download_options();
    o.direction = "upload";
    synchronise(up, o, keep_going);
    EXPECT_EQ(up.put_mtimes, (std::map<std::string, std::int64_t>{{"/srv/fresh", soon - 1}, {"/srv/old", old}}));
}

// A download lands as a single download does: the listed bits with the
// owner's read and write, less the caller's mask; a file of ours already
// there keeps its own. Until then the copy is the owner's alone.
TEST_F(SyncTest, DownloadsLandWithTheListedModeLessTheCallersMask) {
    const struct {
        const char* what;
        std::optional<std::uint32_t> listed;
        std::optional<std::uint32_t> mask;  // none: the process's umask (027 here)
        int existing;                       // the target's mode before; -1: none
        mode_t landed;
    } cases[] = {
        {"plain file", 0644, 022, -1, 0644},
        {"program", 0755, 022, -1, 0755},
        {"a caller's mask of 077", 0755, 077, -1, 0700},
        {"group-readable under 027", 0664, 027, -1, 0640},
        {"read-only remote", 0444, 022, -1, 0644},
        {"set-id and sticky bits", 07755, 022, -1, 0755},
        {"bits not listed", std::nullopt, 022, -1, 0644},
        {"the process's umask when none is sent", 0666, std::nullopt, -1, 0640},
        {"an updated file of ours keeps its bits", 0755, 022, 0600, 0600},
    };
    const mode_t saved = ::umask(027);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = dest_() / "f";
        fs::remove(target);
        if (c.existing >= 0) {
            write_text(target, "old");
            ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(c.existing)), 0);
        }
        ScriptedRemote remote;
        remote.on_list = [&](const std::string&) {
            TreeEntry entry = file("f");
            entry.mode = c.listed;
            return Listing{{entry}, {}};
        };
        SyncOptions o = download_options();
        o.umask = c.mask;
        const Json report = synchronise(remote, o, keep_going);
        EXPECT_EQ(report["errors"], Json::array()) << report.dump();
        EXPECT_EQ(read_text(target), "remote");
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.landed);
        EXPECT_EQ(remote.modes_while_written["/srv/f"], 0600u);
    }
    ::umask(saved);
}

TEST_F(SyncTest, AnUploadSendsOnlyARegularFileWhateverTookItsPlaceAfterTheWalk) {
    write_text(dest_() / "fifo", "x");
    write_text(dest_() / "folder", "x");
    write_text(dest_() / "gone", "x");
    write_text(dest_() / "plain", "x");
    // After both walks, before the first copy opens its file: the files the
    // local walk found are swapped.
    struct SwappingRemote : ScriptedRemote {
        std::function<void()> swap;
        void put_many(const NextCopy& next, const CopyDone& done) override {
            swap();
            RemoteTree::put_many(next, done);
        }
    } remote;
    remote.swap = [&] {
        fs::remove(dest_() / "fifo");
        EXPECT_EQ(::mkfifo((dest_() / "fifo").c_str(), 0600), 0);  // no writer: an open would wait
        fs::remove(dest_() / "folder");
        fs::create_directory(dest_() / "folder");
        fs::remove(dest_() / "gone");
    };
    remote.on_list = [](const std::string&) { return Listing{}; };
    SyncOptions o = download_options();
    o.direction = "upload";
    const Json report = synchronise(remote, o, keep_going);
    EXPECT_EQ(remote.put_modes.size(), 1u);
    EXPECT_TRUE(remote.put_modes.count("/srv/plain"));
    EXPECT_EQ(report["errors"], Json::array({"fifo: not a regular file", "folder: not a regular file",
                                             "gone: " + std::string(std::strerror(ENOENT))}));
    EXPECT_EQ(report["summary"]["added"], 1);
}

// A remote side whose digests are scripted by name; every call of
// sha256_many is recorded.
class DigestingRemote : public ScriptedRemote {
public:
    std::map<std::string, std::string> digests;  // by relative path; none: ""
    std::vector<std::pair<std::string, std::vector<ListedFile>>> asked;

    std::vector<std::string> sha256_many(const std::string& root, const std::vector<ListedFile>& files) override {
        asked.emplace_back(root, files);
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(digests.count(f.rel) ? digests[f.rel] : "");
        return out;
    }
};

// By checksum, the remote side is asked once for every compared file, each
// as the server listed it (whichever side it is), and its answers land in
// the plan's order: the same content is unchanged, another or none (which
// never matches) is copied.
TEST_F(SyncTest, ComparisonsByChecksumAskTheRemoteSideOnceWithWhatTheServerListed) {
    const std::vector<std::string> names = {"none", "other", "same1", "sub/same2"};
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        fs::remove_all(dest_());
        for (const auto& name : names) {
            write_text(dest_() / name, "abcdef");
            fs::last_write_time(dest_() / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
        DigestingRemote remote;
        remote.on_list = [](const std::string& path) {
            if (path == "/srv/sub") return Listing{{file("same2")}, {}};
            return Listing{{file("none"), file("other"), file("same1"), folder("sub")}, {}};
        };
        remote.kinds["/srv"] = Kind::directory;
        const std::string same = digest::sha256_hex("abcdef");
        remote.digests = {{"other", digest::sha256_hex("xyz")}, {"same1", same}, {"sub/same2", same}};
        SyncOptions o = download_options();
        o.direction = upload ? "upload" : "download";
        o.checksum = true;
        const Json report = synchronise(remote, o, keep_going);
        EXPECT_EQ(report["errors"], Json::array());
        EXPECT_EQ(report["summary"]["unchanged"], 2);
        EXPECT_EQ(report["summary"]["updated"], 2);
        ASSERT_EQ(remote.asked.size(), 1u);
        EXPECT_EQ(remote.asked[0].first, "/srv");
        std::vector<std::string> rels;
        for (const auto& f : remote.asked[0].second) {
            rels.push_back(f.rel);
            EXPECT_EQ(f.size, 6u);
            EXPECT_EQ(f.mtime, 1000);  // the server's, not this side's
        }
        EXPECT_EQ(rels, names);
        if (upload)
            EXPECT_EQ(remote.put_mtimes.size(), 2u);
        else
            EXPECT_EQ(remote.got, (std::vector<std::string>{"/srv/none", "/srv/other"}));
    }
}

// A remote side that holds every copy until next runs dry and then ends
// them last first, failing the ones named: the order replies can come in
// when many files are in flight.
class ReorderingRemote : public ScriptedRemote {
public:
    std::set<std::string> failing;
    std::vector<std::string> ended;

    void put_many(const NextCopy& next, const CopyDone& done) override { hold_then_end(next, done, true); }
    void get_many(const NextCopy& next, const CopyDone& done) override { hold_then_end(next, done, false); }

private:
    void hold_then_end(const NextCopy& next, const CopyDone& done, bool put) {
        std::vector<Copy> held;
        while (auto copy = next()) held.push_back(*copy);
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            ended.push_back(it->path);
            if (failing.count(it->path)) {
                done(*it, std::make_exception_ptr(RuntimeFailure(it->path + ": refused")));
                continue;
            }
            if (put)
                put_modes[it->path] = it->mode;
            else if (::write(it->fd, it->path.data(), it->path.size()) != static_cast<ssize_t>(it->path.size()))
                ADD_FAILURE() << "write";
            done(*it, nullptr);
        }
    }
};

TEST_F(SyncTest, CopiesThatEndInAnyOrderAreReportedInTheTreesOrder) {
    for (const std::string direction : {"download", "upload"}) {
        SCOPED_TRACE(direction);
        fs::remove_all(dest_());
        fs::create_directories(dest_());
        const bool upload = direction == "upload";
        ReorderingRemote remote;
        if (upload) {
            for (const char* rel : {"a/1", "a/2", "b/1", "b/2", "c"}) write_text(dest_() / rel, rel);
            remote.on_list = [](const std::string&) { return Listing{}; };
        } else {
            remote.on_list = [](const std::string& path) {
                if (path == "/srv") return Listing{{folder("a"), folder("b"), file("c")}, {}};
                return Listing{{file("1"), file("2")}, {}};
            };
        }
        remote.failing = {"/srv/a/2", "/srv/b/1", "/srv/c"};
        std::vector<std::string> progress;
        SyncOptions o = download_options();
        o.direction = direction;
        Json report = synchronise(remote, o, [&](const Json& p) {
            progress.push_back(p["action"].get<std::string>() + " " + p["path"].get<std::string>());
            return true;
        });
        EXPECT_EQ(remote.ended, (std::vector<std::string>{"/srv/c", "/srv/b/2", "/srv/b/1", "/srv/a/2", "/srv/a/1"}));
        EXPECT_EQ(report["errors"], Json::array({"a/2: refused", "b/1: refused", "c: refused"})) << report.dump();
        EXPECT_EQ(report["summary"]["added"], 2);
        // Each copy is announced once it has ended, each folder before its files.
        EXPECT_EQ(progress, (std::vector<std::string>{"mkdir a", "mkdir b", "add c", "add b/2", "add b/1", "add a/2",
                                                      "add a/1"}));
        if (upload) continue;
        // The copies that ended well are in place; of the failed ones no
        // temporary file is left.
        EXPECT_EQ(read_text(dest_() / "a" / "1"), "/srv/a/1");
        EXPECT_EQ(read_text(dest_() / "b" / "2"), "/srv/b/2");
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(dest_()))
            if (!e.is_directory()) left.push_back(fs::relative(e.path(), dest_()).string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"a/1", "b/2"}));
    }
}

}  // namespace
}  // namespace quorvane::mirror_steward

namespace quorvane::mirror_steward {
namespace {

TEST(SyncTemporary, OnlyNamesWithOurMarkerAreTemporaries) {
    const struct {
        const char* name;
        bool temporary;
    } cases[] = {
        {".a.quorvane-0123456789ab.part", true},
        {".report.pdf.quorvane-deadbeef0042.part", true},
        {"..quorvane-0123456789ab.part.quorvane-0123456789ab.part", true},  // a temporary's own
        {"..quorvane-0123456789ab.part", false},       // no name before the marker
        {"a.quorvane-0123456789ab.part", false},       // not hidden
        {".a.quorvane-0123456789AB.part", false},      // upper-case digits are not ours
        {".a.quorvane-0123456789a.part", false},       // eleven digits
        {".a.quorvane-0123456789abc.part", false},     // thirteen: the marker is not where ours is
        {".a.quorvane0123456789ab.part", false},       // no dash after the marker
        {".a-quorvane-0123456789ab.part", false},      // no dot before it
        {".a.quorvane-0123456789ab.part.txt", false},  // not the suffix
        {".a.quorvane-0123456789ab.prt", false},
        // What earlier releases named theirs: a user's file like any other now.
        {".diary.abcdefabcdef.part", false},
        {".a.0123456789ab.part", false},
        {"a.bin.part", false},  // a user's own partial file
    };
    for (const auto& c : cases) EXPECT_EQ(is_sync_temporary(c.name), c.temporary) << c.name;

    // What a copy is written under: recognised, beside the name, within NAME_MAX.
    for (const std::string& name : {std::string("x"), std::string(".notes"), std::string(255, 'n')}) {
        SCOPED_TRACE(name.size());
        const std::string temporary = temporary_name(name);
        EXPECT_TRUE(is_sync_temporary(temporary)) << temporary;
        EXPECT_EQ(temporary.rfind("." + name.substr(0, TEMPORARY_NAME_KEPT) + ".quorvane-", 0), 0u) << temporary;
        EXPECT_LE(temporary.size(), 228u);
        EXPECT_NE(temporary, temporary_name(name));
    }
}

// The source and the destination each hold a user's file of the shape
// earlier releases gave their temporaries, and leftovers of ours. The
// user's files are copied, kept, or deleted and counted as any other;
// leftovers in the destination go, counted; those in the source are named
// in skipped; and the run is complete.
TEST_F(SyncTest, OnlyOurTemporariesLeaveTheDestinationAndEveryOtherFileIsCopiedOrCounted) {
    using namespace std::string_literals;
    const std::string old_source = ".notes.0123456789ab.part", old_dest = ".diary.abcdefabcdef.part";
    const std::string ours_source = ".y.quorvane-bbbbbbbbbbbb.part";
    const std::vector<std::string> ours_dest = {".big.bin.quorvane-0123456789ab.part",
                                                "sub/.x.quorvane-aaaaaaaaaaaa.part"};
    const struct {
        const char* direction;
        bool delete_extra, dry_run;
    } cases[] = {
        {"download", false, false}, {"download", true, false}, {"download", true, true},
        {"upload", false, false},   {"upload", true, false},   {"upload", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.direction) + (c.delete_extra ? " --delete" : "") + (c.dry_run ? " --dry-run" : ""));
        const bool upload = std::string(c.direction) == "upload";
        fs::remove_all(dest_());
        fs::create_directories(dest_());
        ScriptedRemote remote;
        // The local folder: the source of an upload, the destination of a download.
        if (upload) {
            for (const auto& name : {"a.txt"s, old_source, ours_source}) write_text(dest_() / name, "local");
            fs::create_directory(dest_() / "sub");
            remote.on_list = [&](const std::string& path) {
                if (path == "/srv") return Listing{{file(old_dest), file(ours_dest[0]), folder("sub")}, {}};
                return Listing{{file(".x.quorvane-aaaaaaaaaaaa.part")}, {}};
            };
        } else {
            write_text(dest_() / old_dest, "the user's diary");
            for (const auto& rel : ours_dest) write_text(dest_() / rel, "half");
            remote.on_list = [&](const std::string& path) {
                if (path == "/srv")
                    return Listing{{file("a.txt"), file(old_source), file(ours_source), folder("sub")}, {}};
                return Listing{};
            };
        }
        SyncOptions o = download_options();
        o.direction = c.direction;
        o.delete_extra = o.force = c.delete_extra;
        o.dry_run = c.dry_run;
        const Json report = synchronise(remote, o, keep_going);

        EXPECT_EQ(report["complete"], true);
        EXPECT_EQ(report["errors"], Json::array()) << report.dump();
        EXPECT_EQ(report["skipped"], Json::array({ours_source + ": temporary file of an unfinished copy, not copied"}))
            << report.dump();
        EXPECT_EQ(report["summary"]["added"], 2) << report.dump();  // a.txt and the user's old-shape file
        EXPECT_EQ(report["summary"]["deleted"], c.delete_extra ? 1 : 0) << report.dump();
        EXPECT_EQ(report["temporaries_removed"], 2) << report.dump();

        // What reached the destination, and what left it.
        std::set<std::string> copied, removed;
        if (upload) {
            for (const auto& [path, mode] : remote.put_modes) copied.insert(path.substr(5));
            for (const auto& path : remote.removed) removed.insert(path.substr(5));
        } else {
            for (const auto& path : remote.got) copied.insert(path.substr(5));
            for (const auto& rel : {old_dest, ours_dest[0], ours_dest[1]})
                if (!fs::exists(dest_() / rel)) removed.insert(rel);
            if (!c.dry_run) {
                EXPECT_EQ(read_text(dest_() / old_source), "remote");
            }
            if (!c.delete_extra) {
                EXPECT_EQ(read_text(dest_() / old_dest), "the user's diary");
            }
        }
        std::set<std::string> want_removed;
        if (!c.dry_run) want_removed = {ours_dest[0], ours_dest[1]};
        if (c.delete_extra && !c.dry_run) want_removed.insert(old_dest);
        const std::set<std::string> want_copied = c.dry_run ? std::set<std::string>() : std::set{"a.txt"s, old_source};
        EXPECT_EQ(copied, want_copied);
        EXPECT_EQ(removed, want_removed);
    }
}

// A run cut off in the middle of its downloads (the link went) leaves no
// temporary of its own; what a run that was killed outright left is
// removed by the next run, counted, and the tree lands whole.
TEST_F(SyncTest, ARunCutOffAndRunAgainLeavesNoTemporaries) {
    class LostLink : public ScriptedRemote {
    public:
        void get_many(const NextCopy& next, const CopyDone& done) override {
            auto first = next();
            if (!first) return;
            get(first->path, first->fd);
            done(*first, nullptr);
            // The second copy is under way when the link goes.
            auto second = next();
            if (second) (void)!::write(second->fd, "half", 4);
            throw RuntimeFailure("the link went away");
        }
    };
    const auto listing = [](const std::string& path) {
        if (path == "/srv") return Listing{{file("a"), file("b"), file("c"), folder("sub")}, {}};
        return Listing{{file("d")}, {}};
    };
    const auto temporaries = [&] {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(dest_()))
            if (e.path().filename().string().find(".quorvane-") != std::string::npos)
                found.push_back(fs::relative(e.path(), dest_()).string());
        return found;
    };
    LostLink cut;
    cut.on_list = listing;
    EXPECT_THROW(synchronise(cut, download_options(), keep_going), RuntimeFailure);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    EXPECT_EQ(read_text(dest_() / "a"), "remote");

    // What a killed run leaves: its copies under their temporary names.
    for (const char* rel : {"b", "sub/d"}) {
        const fs::path target = dest_() / rel;
        fs::create_directories(target.parent_path());
        write_text(target.parent_path() / temporary_name(target.filename().string()), "half");
    }
    ScriptedRemote again;
    again.on_list = listing;
    const Json report = synchronise(again, download_options(), keep_going);
    EXPECT_EQ(report["complete"], true);
    EXPECT_EQ(report["errors"], Json::array()) << report.dump();
    EXPECT_EQ(report["temporaries_removed"], 2) << report.dump();
    EXPECT_EQ(report["summary"]["added"], 3) << report.dump();
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    for (const char* rel : {"a", "b", "c", "sub/d"}) EXPECT_EQ(read_text(dest_() / rel), "remote") << rel;

    // The same on the remote side of an upload: the leftovers listed there go.
    ScriptedRemote up;
    up.on_list = [](const std::string& path) {
        if (path == "/srv") return Listing{{file(".a.quorvane-0123456789ab.part"), folder("sub")}, {}};
        return Listing{{file(".d.quorvane-0123456789ab.part")}, {}};
    };
    SyncOptions u = download_options();
    u.direction = "upload";
    const Json sent = synchronise(up, u, keep_going);
    std::sort(up.removed.begin(), up.removed.end());
    EXPECT_EQ(up.removed, (std::vector<std::string>{"/srv/.a.quorvane-0123456789ab.part",
                                                    "/srv/sub/.d.quorvane-0123456789ab.part"}));
    EXPECT_EQ(sent["temporaries_removed"], 2) << sent.dump();
}


// A root that is not a folder, or that cannot be listed or made, ends the run
// with one error that names it, before anything is copied: not one error for
// each file below it.
TEST_F(SyncTest, ARootThatIsNoUsableFolderEndsTheRunWithOneErrorBeforeAnythingIsCopied) {
    const fs::path local_file = scratch_ / "a" / "file.txt";
    write_text(local_file, "not a folder");
    const struct {
        const char* what;
        const char* direction;
        bool local_is_file;
        const char* listing_error;       // how listing /srv fails; "" when it lists
        std::optional<Kind> remote_kind;  // what stands at /srv
        bool make_fails;
        std::string message;
    } cases[] = {
        {"upload into a remote file", "upload", false, "/srv: No such file", Kind::file, false,
         "Remote path is not a directory: /srv; nothing was synchronised."},
        {"download from a remote file", "download", false, "/srv: No such file", Kind::file, false,
         "Remote path is not a directory: /srv; nothing was synchronised."},
        {"upload from a local file", "upload", true, "", Kind::directory, false,
         "Local path is not a directory: " + local_file.string() + "; nothing was synchronised."},
        {"download into a local file", "download", true, "", Kind::directory, false,
         "Local path is not a directory: " + local_file.string() + "; nothing was synchronised."},
        {"a remote folder that cannot be listed", "upload", false, "/srv: Permission denied", Kind::directory, false,
         "Cannot list the remote directory /srv (Permission denied); nothing was synchronised."},
        {"a remote folder that cannot be made", "upload", false, "/srv: No such file", std::nullopt, true,
         "Cannot make the remote directory /srv (Permission denied); nothing was synchronised."},
        {"a remote folder that is not there", "download", false, "/srv: No such file", std::nullopt, false,
         "Remote directory not found: /srv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dest_());
        write_text(dest_() / "a.txt", "local");
        ScriptedRemote remote;
        remote.on_list = [&](const std::string& path) {
            if (*c.listing_error != '\0') throw RuntimeFailure(c.listing_error);
            return Listing{{file(path == "/srv" ? "b.txt" : "c.txt")}, {}};
        };
        if (c.remote_kind) remote.kinds["/srv"] = *c.remote_kind;
        if (c.make_fails) remote.on_make_dir = [](const std::string& path) { throw RuntimeFailure(path + ": Permission denied"); };
        SyncOptions o = download_options();
        o.direction = c.direction;
        if (c.local_is_file) o.local_dir = local_file.string();
        try {
            synchronise(remote, o, keep_going);
            ADD_FAILURE() << "the run went on";
        } catch (const RuntimeFailure& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_TRUE(remote.put_modes.empty());
        EXPECT_TRUE(remote.got.empty());
        EXPECT_TRUE(remote.removed.empty());
        EXPECT_EQ(read_text(local_file), "not a folder");
        std::vector<std::string> local;
        for (const auto& e : fs::directory_iterator(dest_())) local.push_back(e.path().filename().string());
        EXPECT_EQ(local, std::vector<std::string>{"a.txt"});
    }
}

// A temporary-shaped name that an exclusion pattern names is kept out of the
// run like any other excluded path: never copied, removed, counted or
// listed, on either side, --delete or not. A leftover no pattern names still goes.
TEST_F(SyncTest, ExcludedTemporaryShapedNamesAreNeitherRemovedNorCounted) {
    const std::string shaped = ".a.txt.quorvane-0123456789ab.part", leftover = ".b.quorvane-aaaaaaaaaaaa.part";
    for (const std::string direction : {"download", "upload"}) {
        for (const std::string& pattern : {shaped, std::string(".a.txt.*")}) {
            for (const bool delete_extra : {false, true}) {
                SCOPED_TRACE(direction + " --exclude " + pattern + (delete_extra ? " --delete --force" : ""));
                const bool upload = direction == "upload";
                fs::remove_all(dest_());
                fs::create_directories(dest_() / "sub");
                // The source holds a.txt and the shaped name; the destination
                // the shaped name at the top and in sub/, and a leftover.
                ScriptedRemote remote;
                if (upload) {
                    for (const std::string rel : {"a.txt", shaped.c_str()}) write_text(dest_() / rel, "local");
                    remote.on_list = [&](const std::string& path) {
                        if (path == "/srv") return Listing{{file(shaped), file(leftover), folder("sub")}, {}};
                        return Listing{{file(shaped)}, {}};
                    };
                } else {
                    for (const std::string& rel : {shaped, leftover, "sub/" + shaped}) write_text(dest_() / rel, "half");
                    remote.on_list = [&](const std::string& path) {
                        if (path == "/srv") return Listing{{file("a.txt"), file(shaped), folder("sub")}, {}};
                        return Listing{};
                    };
                }
                SyncOptions o = download_options();
                o.direction = direction;
                o.excludes = {pattern};
                o.delete_extra = o.force = delete_extra;
                const Json report = synchronise(remote, o, keep_going);

                EXPECT_EQ(report["errors"], Json::array()) << report.dump();
                EXPECT_EQ(report["skipped"], Json::array()) << report.dump();
                EXPECT_EQ(report["temporaries_removed"], 1) << report.dump();
                EXPECT_EQ(report["summary"]["added"], 1) << report.dump();
                EXPECT_EQ(report["summary"]["deleted"], 0) << report.dump();
                if (upload) {
                    EXPECT_EQ(remote.removed, std::vector<std::string>{"/srv/" + leftover});
                    EXPECT_EQ(remote.put_modes.size(), 1u);
                    EXPECT_TRUE(remote.put_modes.count("/srv/a.txt"));
                } else {
                    EXPECT_EQ(remote.got, std::vector<std::string>{"/srv/a.txt"});
                    EXPECT_FALSE(fs::exists(dest_() / leftover));
                    EXPECT_EQ(read_text(dest_() / shaped), "half");
                    EXPECT_EQ(read_text(dest_() / "sub" / shaped), "half");
                }
            }
        }
    }
}

// In a folder that others write too, another user's temporary may be the one
// a run of theirs is writing: only the destination user's own go. The others,
// and those whose owner cannot be told, are named in skipped and not counted.
TEST_F(SyncTest, OnlyTheDestinationUsersOwnTemporariesAreRemoved) {
    const std::string ours = ".a.quorvane-0123456789ab.part", theirs = ".b.quorvane-0123456789ab.part",
                      unknown = ".c.quorvane-0123456789ab.part";
    const std::string of_another = ": temporary file of another user, not removed",
                      untold = ": temporary file whose owner cannot be told, not removed";
    const auto owned = [](const std::string& name, std::optional<std::uint32_t> uid) {
        TreeEntry entry = file(name);
        entry.uid = uid;
        return entry;
    };
    const struct {
        const char* what;
        std::optional<std::uint32_t> login;
        std::vector<std::string> removed;
        Json skipped;
    } uploads[] = {
        {"the login user known", 1000, {"/srv/" + ours}, Json::array({theirs + of_another, unknown + untold})},
        {"the login user not known", std::nullopt, {}, Json::array({ours + untold, theirs + untold, unknown + untold})},
    };
    for (const auto& c : uploads) {
        SCOPED_TRACE(c.what);
        ScriptedRemote remote;
        remote.login = c.login;
        remote.on_list = [&](const std::string&) {
            return Listing{{owned(ours, 1000), owned(theirs, 2000), owned(unknown, std::nullopt)}, {}};
        };
        SyncOptions o = download_options();
        o.direction = "upload";
        const Json report = synchronise(remote, o, keep_going);
        EXPECT_EQ(remote.removed, c.removed);
        EXPECT_EQ(report["temporaries_removed"], c.removed.size()) << report.dump();
        EXPECT_EQ(report["skipped"], c.skipped) << report.dump();
    }

    // A download's destination is this machine's: its owners are the files' own.
    if (::geteuid() != 0) return;  // giving a file to another user needs root
    for (const auto& name : {ours, theirs}) write_text(dest_() / name, "half");
    ASSERT_EQ(::chown((dest_() / theirs).c_str(), 4242, 4242), 0);
    ScriptedRemote remote;
    remote.on_list = [](const std::string&) { return Listing{}; };
    const Json report = synchronise(remote, download_options(), keep_going);
    EXPECT_FALSE(fs::exists(dest_() / ours));
    EXPECT_EQ(read_text(dest_() / theirs), "half");
    EXPECT_EQ(report["temporaries_removed"], 1) << report.dump();
    EXPECT_EQ(report["skipped"], Json::array({theirs + of_another})) << report.dump();
}

// Folders a download makes land as its files do: the listed bits with the
// owner's, less the caller's mask (not the process's own); the destination's
// root and its parents, when missing, as mkdir -p makes them. A folder that
// is there keeps its bits.
TEST_F(SyncTest, DownloadedFoldersLandUnderTheCallersMask) {
    const struct {
        const char* what;
        std::optional<std::uint32_t> listed;
        std::uint32_t mask;
        int existing;  // the folder's mode before; -1: none
        mode_t landed;
    } cases[] = {
        {"a plain folder", 0755, 022, -1, 0755},
        {"a private folder", 0700, 022, -1, 0700},
        {"a group-writable folder under 022", 0775, 022, -1, 0755},
        {"a group-writable folder under 002", 0775, 002, -1, 0775},
        {"a read-only folder", 0555, 022, -1, 0755},
        {"bits not listed", std::nullopt, 022, -1, 0755},
        {"a caller's mask of 077", 0755, 077, -1, 0700},
        {"set-id and sticky bits", 07777, 022, -1, 0755},
        {"a folder that is there keeps its bits", 0755, 022, 0750, 0750},
    };
    const mode_t saved = ::umask(077);  // the daemon's own
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(scratch_ / "new");
        // The destination's root lies two missing folders down.
        const fs::path root = scratch_ / "new" / "deeper" / "dest";
        if (c.existing >= 0) {
            fs::create_directories(root / "sub");
            ASSERT_EQ(::chmod((root / "sub").c_str(), static_cast<mode_t>(c.existing)), 0);
        }
        ScriptedRemote remote;
        remote.on_list = [&](const std::string& path) {
            if (path != "/srv") return Listing{{file("f")}, {}};
            TreeEntry sub = folder("sub");
            sub.mode = c.listed;
            return Listing{{sub}, {}};
        };
        SyncOptions o = download_options();
        o.local_dir = root.string();
        o.umask = c.mask;
        const Json report = synchronise(remote, o, keep_going);
        EXPECT_EQ(report["errors"], Json::array()) << report.dump();
        EXPECT_EQ(read_text(root / "sub" / "f"), "remote");
        const auto mode_of = [](const fs::path& p) {
            struct stat st {};
            EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
            return st.st_mode & 07777;
        };
        EXPECT_EQ(mode_of(root / "sub"), c.landed);
        if (c.existing >= 0) continue;
        for (const fs::path& made : {scratch_ / "new", scratch_ / "new" / "deeper", root})
            EXPECT_EQ(mode_of(made), 0777 & ~c.mask) << made;
    }
    ::umask(saved);
}
}  // namespace
}  // namespace quorvane::mirror_steward
