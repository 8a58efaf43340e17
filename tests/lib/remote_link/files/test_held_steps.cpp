// Steps in held folders: the command as every login shell runs it, with
// coreutils' and busybox's tools, against a folder swapped for a link and
// hostile names; and how strictly its output is read.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/held_steps.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/base/shell.hpp"
#include "small_tmpfs.hpp"

namespace quorvane::remote_link {
namespace {

namespace fs = std::filesystem;
using O = HeldOutcome;
using K = HeldStep::Kind;

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The tree each run starts from: a folder of hostile names, a folder whose
// name ends with a line end, a folder swapped for a link to a private one,
// and a folder that is gone.
struct Tree {
    fs::path dir;
    std::string real, odd, swapped, gone;

    explicit Tree(const fs::path& base) : dir(base / "tree") {
        fs::remove_all(base / "tree");
        fs::remove_all(base / "private");
        fs::create_directories(dir / "real" / "a folder");
        fs::create_directories(dir / "real" / "empty");
        fs::create_directories(dir / "real" / "full");
        fs::create_directories(dir / "real" / "inner");
        fs::create_directories(dir / "odd\n");
        fs::create_directories(base / "private");
        real = (dir / "real").string();
        odd = (dir / "odd\n").string();
        swapped = (dir / "swapped").string();
        gone = (dir / "gone").string();
        for (const char* name : {"it's", "-rf", "$(touch pwned)", "bad\xff", "new\nline", "x!y", "target",
                                 "gone target", "plain"})
            write(dir / "real" / name, "old");
        for (const char* name : {".t1", ".t2", ".t3", ".t4", ".t5", ".t6", ".t7"}) write(dir / "real" / name, "new");
        write(dir / "real" / "full" / "in", "x");
        fs::create_symlink(base / "private" / "a", dir / "real" / ".link temp");
        fs::create_directory_symlink(base / "private", dir / "real" / "linked folder");
        fs::create_directory_symlink(base / "private", dir / "real" / "folder link");
        write(dir / "odd\n" / ".t", "new");
        write(base / "private" / "a", "private");
        write(base / "private" / ".t", "new");
        fs::create_directory_symlink(base / "private", dir / "swapped");
    }
};

// Each step with what must become of it.
struct Row {
    HeldStep step;
    O outcome;
};

std::vector<Row> rows_of(const Tree& t) {
    return {
        {{.kind = K::rename, .folder = t.real, .name = "it's", .from = ".t1"}, O::done},
        {{.kind = K::rename, .folder = t.real, .name = "-rf", .from = ".t2"}, O::done},
        {{.kind = K::rename, .folder = t.real, .name = "new\nline", .from = ".t3"}, O::done},
        {{.kind = K::rename, .folder = t.real, .name = "a folder", .from = ".t4"}, O::refused},
        {{.kind = K::rename, .folder = t.real, .name = "folder link", .from = ".t7"}, O::done},
        {{.kind = K::rename, .folder = t.real, .name = "target", .from = ".link temp"}, O::wrong_kind},
        {{.kind = K::rename, .folder = t.real, .name = "gone target", .from = ".missing"}, O::gone},
        {{.kind = K::remove_file, .folder = t.real, .name = "$(touch pwned)"}, O::done},
        {{.kind = K::remove_file, .folder = t.real, .name = "linked folder"}, O::done},
        {{.kind = K::remove_file, .folder = t.real, .name = "empty"}, O::wrong_kind},
        {{.kind = K::remove_file, .folder = t.real, .name = "never there"}, O::gone},
        {{.kind = K::remove_dir, .folder = t.real, .name = "full"}, O::refused},
        {{.kind = K::make_dir, .folder = t.real, .name = "tab\tx"}, O::done},
        {{.kind = K::make_dir, .folder = t.real, .name = "made"}, O::done},
        {{.kind = K::set_mtime, .folder = t.real, .name = "bad\xff", .mtime = 1'000'000'000}, O::done},
        {{.kind = K::set_mtime, .folder = t.real, .name = ".link temp", .mtime = 1'000'000'000}, O::wrong_kind},
        {{.kind = K::rename, .folder = t.odd, .name = "a", .from = ".t"}, O::done},
        {{.kind = K::rename, .folder = t.swapped, .name = "a", .from = ".t"}, O::folder_changed},
        {{.kind = K::remove_file, .folder = t.swapped, .name = "a"}, O::folder_changed},
        {{.kind = K::set_mtime, .folder = t.swapped, .name = "a", .mtime = 1'000'000'000}, O::folder_changed},
        {{.kind = K::remove_dir, .folder = t.real, .name = "empty"}, O::done},
        {{.kind = K::remove_file, .folder = t.gone, .name = "a"}, O::folder_changed},
        {{.kind = K::rename, .folder = t.real, .name = "x!y", .from = ".t5"}, O::done},
        {{.kind = K::make_dir, .folder = t.real, .name = "plain"}, O::refused},
        // From the folder above, as a copy made in the sync's own folder moves in.
        {{.kind = K::rename, .folder = t.real + "/inner", .name = "from above", .from = "../.t6"}, O::done},
        {{.kind = K::rename, .folder = t.real + "/inner", .name = "b", .from = "../.link temp"}, O::wrong_kind},
    };
}

// A mv as the BSDs have it: -h and no -T; with -h it renames over a link
// to a folder, and into a folder that is there.
constexpr const char* BSD_MV =
    "#!/bin/sh\n"
    "for a do case $a in -T) echo 'mv: illegal option -- T' >&2; exit 64 ;; esac; done\n"
    "[ \"$1 $2 $3\" = '-f -h --' ] || exit 64\n"
    "if [ -d \"$5\" ] && ! [ -h \"$5\" ]; then exec /usr/bin/mv -f -- \"$4\" \"$5\"; fi\n"
    "exec /usr/bin/mv -f -T -- \"$4\" \"$5\"\n";

// Every step kind as the server's login shell runs it, in every shell
// installed here, through perl, with coreutils' tools, with a BSD's mv and
// with busybox's:
// each does what it names in the folder named, or says why not; nothing
// goes through a folder that is now a link (its steps said as "moved"), and
// nothing a name says is run.
TEST(HeldSteps, EveryStepRunsUnderEveryLoginShellAndBusyboxInTheFolderNamedOnly) {
    const fs::path base = fs::temp_directory_path() / ("quorvane-held-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    const std::string busybox = ::access("/usr/bin/busybox", X_OK) == 0 ? "/usr/bin/busybox" : "/bin/busybox";
    const struct {
        const char* what;
        std::string program;  // of each tool; "": this machine's PATH, perl too
    } tool_sets[] = {{"perl", ""}, {"coreutils without perl", ""}, {"a BSD's mv", ""}, {"busybox", busybox}};
    int shells_found = 0;
    for (const char* shell : {"/bin/sh", "/bin/dash", "/bin/bash", "/usr/bin/zsh", "/usr/bin/fish", "/usr/bin/tcsh",
                              "/bin/bsd-csh"}) {
        if (::access(shell, X_OK) != 0) continue;
        ++shells_found;
        for (const auto& set : tool_sets) {
            SCOPED_TRACE(std::string(shell) + ", " + set.what);
            std::string path = "/usr/bin:/bin";
            if (std::string(set.what) != "perl") {
                if (!set.program.empty() && ::access(set.program.c_str(), X_OK) != 0)
                    GTEST_SKIP() << set.program << " is missing";
                const fs::path bin = base / "bin";
                fs::remove_all(bin);
                fs::create_directories(bin);
                for (const char* tool : {"mv", "rm", "rmdir", "mkdir", "touch"})
                    fs::create_symlink(set.program.empty() ? "/usr/bin/" + std::string(tool) : set.program, bin / tool);
                if (std::string(set.what) == "a BSD's mv") {
                    fs::remove(bin / "mv");
                    write(bin / "mv", BSD_MV);
                    fs::permissions(bin / "mv", fs::perms::owner_all);
                }
                path = bin.string();
            }
            const Tree t(base);
            std::vector<HeldStep> steps;
            std::vector<O> expected;
            // busybox's mv -T refuses to rename over a link to a folder.
            const bool busybox_mv = std::string(set.what) == "busybox";
            for (const Row& row : rows_of(t)) {
                steps.push_back(row.step);
                expected.push_back(busybox_mv && row.step.name == "folder link" ? O::refused : row.outcome);
            }
            const HeldBatch batch = next_held_batch(steps, 0);
            ASSERT_EQ(batch.count, steps.size());
            const auto r = run_process({shell, "-c", batch.command},
                                       {.timeout = std::chrono::seconds(60),
                                        .env = std::vector<std::string>{"PATH=" + path, "HOME=/"},
                                        .cwd = "/"});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_LE(r.out.size(), batch.output_limit);
            EXPECT_EQ(read_held_batch(r.out, steps.size()), expected) << r.out;
            const fs::path real = t.dir / "real";
            EXPECT_EQ(text_of(real / "it's"), "new");
            EXPECT_EQ(text_of(real / "-rf"), "new");
            EXPECT_EQ(text_of(real / "new\nline"), "new");
            EXPECT_EQ(text_of(real / "x!y"), "new");
            if (busybox_mv)
                EXPECT_TRUE(fs::is_symlink(real / "folder link"));
            else
                EXPECT_EQ(text_of(real / "folder link"), "new");
            EXPECT_FALSE(fs::exists(base / "private" / ".t7"));
            EXPECT_EQ(text_of(real / "inner" / "from above"), "new");
            EXPECT_FALSE(fs::exists(real / ".t6"));
            EXPECT_TRUE(fs::is_directory(real / "a folder"));
            EXPECT_EQ(text_of(real / ".t4"), "new");
            EXPECT_EQ(text_of(real / "target"), "old");
            EXPECT_FALSE(fs::exists(real / "$(touch pwned)"));
            EXPECT_FALSE(fs::exists(fs::symlink_status(real / "linked folder")));
            EXPECT_TRUE(fs::is_directory(real / "full"));
            EXPECT_FALSE(fs::exists(real / "empty"));
            EXPECT_TRUE(fs::is_directory(real / "tab\tx"));
            EXPECT_TRUE(fs::is_directory(real / "made"));
            struct stat st {};
            ASSERT_EQ(::stat((real / "bad\xff").c_str(), &st), 0);
            EXPECT_EQ(st.st_mtime, 1'000'000'000);
            EXPECT_EQ(text_of(t.dir / "odd\n" / "a"), "new");
            // The private folder behind the link, as it was.
            EXPECT_EQ(text_of(base / "private" / "a"), "private");
            EXPECT_EQ(text_of(base / "private" / ".t"), "new");
            ASSERT_EQ(::stat((base / "private" / "a").c_str(), &st), 0);
            EXPECT_NE(st.st_mtime, 1'000'000'000);
            EXPECT_FALSE(fs::exists(real / "pwned"));
            EXPECT_FALSE(fs::exists("/pwned"));
        }
    }
    EXPECT_GT(shells_found, 1);
    fs::remove_all(base);
}

// A copy's temporary file made in the sync's own folder moves into a folder
// below it that is another file system (a mount): no rename can, so the
// file is copied over, with perl and without.
TEST(HeldSteps, AFileFromAnotherFileSystemMovesIntoTheHeldFolder) {
    const fs::path base = fs::temp_directory_path() / ("quorvane-held-xdev-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "root" / "mounted");
    {
        const quorvane::testing::SmallTmpfs tmpfs(base / "root" / "mounted", "size=1m,mode=0755");
        if (!tmpfs.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (" << tmpfs.why_not() << ")";
        fs::create_directories(base / "bin");
        for (const char* tool : {"mv", "rm", "rmdir", "mkdir", "touch"})
            fs::create_symlink("/usr/bin/" + std::string(tool), base / "bin" / tool);
        for (const std::string& path : {std::string("/usr/bin:/bin"), (base / "bin").string()}) {
            SCOPED_TRACE(path);
            write(base / "root" / ".t", "new");
            write(base / "root" / "mounted" / "a", "old");
            const std::vector<HeldStep> steps = {
                {.kind = K::rename, .folder = (base / "root" / "mounted").string(), .name = "a", .from = "../.t"}};
            const HeldBatch batch = next_held_batch(steps, 0);
            const auto r = run_process({"/bin/sh", "-c", batch.command},
                                       {.timeout = std::chrono::seconds(60),
                                        .env = std::vector<std::string>{"PATH=" + path, "HOME=/"},
                                        .cwd = "/"});
            EXPECT_EQ(read_held_batch(r.out, steps.size()), std::vector<O>{O::done}) << r.out;
            EXPECT_EQ(text_of(base / "root" / "mounted" / "a"), "new");
            EXPECT_FALSE(fs::exists(base / "root" / ".t"));
        }
    }
    fs::remove_all(base);
}

// The output is read line by line, strictly: a line of any other shape, a
// step said twice or of no number asked for voids the whole command's
// outcome; a step with no line is unknown; start-up words before the start
// marker are passed over within a bound; a line cut off at the end is not read.
TEST(HeldSteps, TheOutputIsReadStrictlyAsOneTable) {
    const std::string begin = "@held\n";
    const std::vector<O> unknown(3, O::unknown);
    const struct {
        const char* what;
        std::string output;
        std::vector<O> outcomes;
    } cases[] = {
        {"each word", begin + "@r 1 ok\n@r 2 moved\n@r 3 kind\n@end\n", {O::done, O::folder_changed, O::wrong_kind}},
        {"in any order", begin + "@r 3 fail\n@r 1 gone\n@r 2 ok\n@end\n", {O::gone, O::done, O::refused}},
        {"a terminal's line ends", "motd\r\n@held\r\n@r 1 ok\r\n@r 2 ok\r\n@r 3 ok\r\n@end\r\n",
         {O::done, O::done, O::done}},
        {"one without a line", begin + "@r 1 ok\n@r 3 ok\n@end\n", {O::done, O::unknown, O::done}},
        {"cut short", begin + "@r 1 ok\n@r 2 o", {O::done, O::unknown, O::unknown}},
        {"words after the end", begin + "@r 1 ok\n@end\nlogout\n", {O::done, O::unknown, O::unknown}},
        {"a line of no shape", begin + "@r 1 ok\nmv: cannot move\n@r 2 ok\n", unknown},
        {"a step twice", begin + "@r 1 ok\n@r 1 fail\n@end\n", unknown},
        {"a step not asked for", begin + "@r 1 ok\n@r 4 ok\n@end\n", unknown},
        {"step zero", begin + "@r 0 ok\n@end\n", unknown},
        {"a leading zero", begin + "@r 01 ok\n@end\n", unknown},
        {"an unknown word", begin + "@r 1 okay\n@end\n", unknown},
        {"a word with a blank after it", begin + "@r 1 ok \n@end\n", unknown},
        {"no start marker", "@r 1 ok\n@r 2 ok\n@r 3 ok\n@end\n", unknown},
        {"the start past the bound", std::string(5000, 'x') + "\n" + begin + "@r 1 ok\n", unknown},
        {"nothing", "", unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_held_batch(c.output, 3), c.outcomes);
    }
}

// Many steps go in a few commands, each within the line's limit, the steps
// of one folder entered once; a name that is not one entry of a folder, or
// a folder that is not absolute, is refused before anything is sent.
TEST(HeldSteps, ManyStepsGoInAFewLinesAndBadNamesAreRefused) {
    std::vector<HeldStep> steps;
    for (int i = 0; i < 5000; ++i)
        steps.push_back({.kind = K::rename,
                         .folder = "/srv/the tree/dir " + std::to_string(i / 100),
                         .name = "it's file " + std::to_string(i),
                         .from = ".it's file " + std::to_string(i) + ".part"});
    std::size_t covered = 0;
    int commands = 0;
    while (covered < steps.size()) {
        const HeldBatch batch = next_held_batch(steps, covered);
        ASSERT_EQ(batch.first, covered);
        ASSERT_GT(batch.count, 0u);
        EXPECT_LE(batch.command.size(), REMOTE_LINE_LIMIT);
        covered += batch.count;
        ++commands;
    }
    EXPECT_GT(commands, 2);
    EXPECT_LT(commands, 24);
    for (const HeldStep& bad : {HeldStep{.kind = K::remove_file, .folder = "/srv", .name = "a/b"},
                                HeldStep{.kind = K::remove_file, .folder = "/srv", .name = ".."},
                                HeldStep{.kind = K::remove_file, .folder = "/srv", .name = ""},
                                HeldStep{.kind = K::rename, .folder = "/srv", .name = "a", .from = "../a/b"},
                                HeldStep{.kind = K::rename, .folder = "/srv", .name = "a", .from = "../.."},
                                HeldStep{.kind = K::remove_file, .folder = "srv", .name = "a"},
                                HeldStep{.kind = K::remove_file, .folder = "/srv", .name = std::string(70000, 'x')}})
        EXPECT_THROW(next_held_batch({bad}, 0), InvalidArgument) << bad.name;
}

}  // namespace
}  // namespace quorvane::remote_link
