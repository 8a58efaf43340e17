// sudo's askpass helper and its set-up as the server's shells run them,
// without sshd: sh, dash, busybox ash and bash, each on the same table.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/base/shell.hpp"
#include "terminal/askpass_scripts.hpp"
#include "terminal/sudo_askpass.hpp"
#include "terminal/script_shells.hpp"

namespace quorvane::remote_link {
namespace {

namespace fs = std::filesystem;

// An account that owns nothing here.
constexpr uid_t OTHER_UID = 65534;
// Only a hang reaches it: with every core busy one install (a few dozen
// processes) took over 30 s.
constexpr auto RUN_LIMIT = std::chrono::seconds(120);

using test::Shell;

// A keeper's output with the paths through /proc that its puts name taken
// out (their process numbers differ from run to run); the last one in pin.
std::string unpinned(const std::string& out, std::string* pin = nullptr) {
    static const std::regex PINNED(" ok (/proc/[0-9]+/cwd/askpass)\n");
    std::smatch found;
    if (pin && std::regex_search(out, found, PINNED)) *pin = found[1];
    return std::regex_replace(out, PINNED, " ok\n");
}

// An ls that shows the folder named on the first line of ls-home beside it
// with an ACL, and with -lde the entries on the lines that follow, as an ls
// of a system without getfacl (macOS's) lists them; the real one otherwise.
constexpr const char* FAKE_LS = R"SH(#!/bin/sh
for a in "$@"; do last=$a; done
if [ "$last" = "$(head -n 1 "${0%/*}/ls-home")" ]; then
  echo "drwxr-xr-x+ 2 root root 4096 Jan  1 00:00 $last"
  if [ "$1" = -lde ]; then tail -n +2 "${0%/*}/ls-home"; elif [ "$1" != -ld ]; then exit 2; fi
  exit 0
fi
exec "${0%/*}/real-ls" "$@"
)SH";

class AskpassScriptTest : public ::testing::TestWithParam<Shell> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorvane-askpass-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        home_ = root_ / "home";
        fs::create_directory(home_);
        fs::permissions(home_, fs::perms(0755));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::vector<std::string> env(const fs::path& home, const std::string& runtime = {},
                                 const std::string& path = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin") const {
        std::vector<std::string> e{"HOME=" + home.string(), "PATH=" + path};
        if (!runtime.empty()) e.push_back("XDG_RUNTIME_DIR=" + runtime);
        return e;
    }
    ProcessResult install(const fs::path& home, const std::string& runtime = {}) const {
        return install_with_path(home, runtime, "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    }
    ProcessResult install_with_path(const fs::path& home, const std::string& runtime, const std::string& path) const {
        std::vector<std::string> argv = GetParam().argv;
        argv.push_back("-s");
        return run_process(argv, {.input = askpass_install_script("abc1"),
                                  .timeout = RUN_LIMIT,
                                  .env = env(home, runtime, path)});
    }
    // The helper run by this shell, as sudo or our own commands run it.
    ProcessResult helper(const fs::path& path, std::vector<std::string> args, const std::string& input = {},
                         const std::string& id = {}) const {
        std::vector<std::string> argv = GetParam().argv;
        argv.push_back(path.string());
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> e = env(home_);
        if (!id.empty()) e.push_back("QUORVANE_ASKPASS_ID=" + id);
        return run_process(argv, {.input = input, .timeout = RUN_LIMIT, .env = e});
    }
    // The keeper of the folder of helper h (its text with --keep, as the
    // line's sh runs it from our own command line), fed input; once: one
    // put's password outlives it (a channel of its own), else a line's.
    ProcessResult keeper(const fs::path& h, const std::string& made, const std::string& input, bool once = true,
                         const std::string& path = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin") const {
        const auto read = read_remote_sh_line(askpass_keeper_command(h.string(), made, once));
        std::vector<std::string> argv = GetParam().argv;
        argv.insert(argv.end(), {"-c", read ? read->script : "exit 9"});
        ProcessResult r = run_process(argv, {.input = input, .timeout = RUN_LIMIT, .env = env(home_, {}, path)});
        r.out = unpinned(r.out, &pin_);
        return r;
    }
    // The same for home_'s helper (ready() first).
    ProcessResult keeper(const fs::path& h, const std::string& input) const { return keeper(h, made_, input); }
    // The connection's line for home_'s helper h, fed by a script of sh's
    // (writer) as it runs: what the writer looks at meanwhile it keeps.
    ProcessResult line(const fs::path& h, const std::string& writer) const {
        std::ofstream(root_ / "writer.sh") << writer;
        const auto read = read_remote_sh_line(askpass_keeper_command(h.string(), made_, false));
        if (!read) return {.exit_code = 9};
        std::ofstream(root_ / "keeper.sh") << read->script;
        std::string shell_words;
        for (const auto& word : GetParam().argv) shell_words += word + " ";
        ProcessResult r = run_process(
            {"sh", "-c", "sh " + (root_ / "writer.sh").string() + " | " + shell_words + (root_ / "keeper.sh").string()},
            {.timeout = RUN_LIMIT, .env = env(home_)});
        r.out = unpinned(r.out);
        return r;
    }
    // A PATH with every program of this machine but the ones left out; with
    // fake_ls, an ls that shows home with an ACL of those entries (as one
    // without getfacl, macOS's, lists them with -lde) in place of the real one.
    std::string path_without(const std::set<std::string>& left_out, const fs::path& home = {},
                             const std::string& fake_ls = {}) {
        const fs::path bin = root_ / ("bin" + std::to_string(++bins_));
        fs::create_directory(bin);
        if (!fake_ls.empty()) {
            std::ofstream(bin / "ls-home") << home.string() << "\n"
                                           << fake_ls << "\n";
            std::ofstream(bin / "ls") << FAKE_LS;
            fs::create_symlink(*which("ls"), bin / "real-ls");
            fs::permissions(bin / "ls", fs::perms(0755));
        }
        for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(dir, ec)) {
                const std::string name = entry.path().filename();
                std::error_code exists;
                if (!left_out.contains(name)) fs::create_symlink(entry.path(), bin / name, exists);
            }
        }
        return bin.string();
    }
    // Installs in home_ and returns the helper's path.
    fs::path ready() {
        const ProcessResult r = install(home_);
        const AskpassInstall parsed = parse_askpass_install(r.out);
        EXPECT_TRUE(parsed.helper) << r.out << r.err;
        made_ = parsed.made;
        return parsed.helper ? fs::path(*parsed.helper) : fs::path();
    }

    fs::path root_, home_;
    int bins_ = 0;             // path_without's folders
    std::string made_;         // the identity of ready()'s folder
    mutable std::string pin_;  // the path through /proc that the last put named
};

// Why ACL cases cannot run here ("" when they can): no setfacl, or a file
// system that refuses ACLs.
std::string acl_unavailable(const fs::path& scratch) {
    if (!which("setfacl") || !which("getfacl")) return "setfacl or getfacl is missing (the acl package)";
    const fs::path probe = scratch / "acl-probe";
    fs::create_directory(probe);
    const ProcessResult r = run_process({"setfacl", "-m", "u:" + std::to_string(OTHER_UID) + ":r-x", probe.string()});
    fs::remove(probe);
    return r.exit_code == 0 ? std::string() : "the file system refuses ACLs: " + r.err;
}

void setfacl(const fs::path& path, const std::string& entries) {
    const ProcessResult r = run_process({"setfacl", "-m", entries, path.string()});
    ASSERT_EQ(r.exit_code, 0) << path << " " << entries << ": " << r.err;
}

// The entries of path's ACL beyond what its mode says (getfacl's words).
std::vector<std::string> extended_acl(const fs::path& path) {
    const ProcessResult r = run_process({"getfacl", "-cpn", path.string()});
    std::vector<std::string> entries;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && !line.starts_with("user::") && !line.starts_with("group::") &&
            !line.starts_with("other::"))
            entries.push_back(line);
    if (r.exit_code != 0) entries.push_back("getfacl failed: " + r.err);
    return entries;
}

// An install's answer without the folder's identity ("ready PATH").
std::string answer(const std::string& out) {
    const std::string lead = "quorvane-askpass ready ";
    if (!out.starts_with(lead)) return out;
    std::size_t at = lead.size();
    for (int field = 0; field < 3 && at != std::string::npos; ++field) at = out.find(' ', at) + 1;
    return at == 0 ? out : lead + out.substr(at);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string mode_of(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%o", st.st_mode & 07777);
    return text;
}

// Put, ask once, ask again, another account's question, end: what sudo
// gets and what the keeper's "end" reports.
TEST_P(AskpassScriptTest, GivesOnceAndReportsWhatSudoAsked) {
    const fs::path h = ready();
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h, home_ / ".quorvane-sudo" / "askpass");
    EXPECT_EQ(mode_of(h.parent_path()), "700");
    EXPECT_EQ(mode_of(h), "700");
    struct stat folder {};
    ASSERT_EQ(::stat(h.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(made_, std::to_string(folder.st_dev) + ":" + std::to_string(folder.st_ino) + " 0 700");
    const struct {
        const char* name;
        std::vector<std::string> asks;  // sudo's questions (whose password), in order
        std::vector<bool> got;          // whether each got the password (else nothing, and a failure)
        std::string report;             // what "end" says
    } rows[] = {
        {"never asked", {}, {}, "unused"},
        {"asked once", {"root"}, {true}, "given"},
        {"asked again after a wrong one", {"root", "root"}, {true, false}, "again"},
        {"asked a third time", {"root", "root", "root"}, {true, false, false}, "again"},
        {"another account's password", {"someone"}, {false}, "other someone"},
    };
    // What the helper's folder holds beside the helper.
    const auto left = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(h.parent_path()))
            if (entry.path().filename() != "askpass") names.push_back(entry.path().filename().string());
        return names;
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = "abc1-000" + std::to_string(++n);
        const std::string pw = "pass word " + std::to_string(n) + " $HOME `id` '\"";
        const ProcessResult put = keeper(h, "put " + id + "\n" + pw + "\n");
        ASSERT_EQ(put.out, "quorvane-askpass put " + id + " ok\n") << put.err;
        EXPECT_EQ(mode_of(h.parent_path() / ("pw-" + id)), "600");
        for (std::size_t i = 0; i < row.asks.size(); ++i) {
            const ProcessResult ask = helper(h, {row.asks[i]}, "", id);
            EXPECT_EQ(ask.out, row.got[i] ? pw + "\n" : "") << "ask " << i;
            EXPECT_EQ(ask.exit_code, row.got[i] ? 0 : 1) << "ask " << i;
        }
        if (!row.asks.empty()) {
            EXPECT_EQ(mode_of(h.parent_path() / ("note-" + id)), "600");
        }
        EXPECT_EQ(keeper(h, "end " + id + "\n").out, "quorvane-askpass end " + id + " " + row.report + "\n");
        EXPECT_EQ(keeper(h, "end " + id + "\n").out, "quorvane-askpass end " + id + " unknown\n")
            << "all of it went at the end";
        EXPECT_EQ(left(), std::vector<std::string>{}) << "neither the password nor its marks stay";
    }
    // The connection's line: a put and an end, and a password that waits
    // for sudo goes when the line ends.
    const ProcessResult served =
        keeper(h, made_, "put abc1-0101\nsecret\nend abc1-0101\nput abc1-0102\nother\n", false);
    EXPECT_EQ(served.out, "quorvane-askpass put abc1-0101 ok\nquorvane-askpass end abc1-0101 unused\n"
                          "quorvane-askpass put abc1-0102 ok\n")
        << served.err;
    EXPECT_EQ(left(), std::vector<std::string>{}) << "the end of the line takes its passwords";
}

// The folder moved aside and another put in its place (same owner, same
// mode, the same helper in it), or its mode changed: the helper gives
// nothing, and the keeper places nothing and says what changed; the same
// folder back, both work again.
TEST_P(AskpassScriptTest, AFolderThatIsNoLongerTheOneItMadeGetsNothing) {
    const fs::path h = ready();
    ASSERT_FALSE(h.empty());
    const fs::path folder = h.parent_path();
    ASSERT_EQ(keeper(h, "put abc1-0201\npw\n").out, "quorvane-askpass put abc1-0201 ok\n");

    fs::rename(folder, home_ / "aside");
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0700));
    fs::copy_file(home_ / "aside" / "askpass", h);
    fs::copy_file(home_ / "aside" / "pw-abc1-0201", folder / "pw-abc1-0201");
    const ProcessResult ask = helper(h, {"root"}, "", "abc1-0201");
    EXPECT_EQ(ask.out, "");
    EXPECT_NE(ask.exit_code, 0);
    EXPECT_EQ(keeper(h, "put abc1-0202\npw\n").out,
              "quorvane-askpass put abc1-0202 moved replaced 0 700 " + folder.string() + "\n");
    EXPECT_FALSE(fs::exists(folder / "pw-abc1-0202"));
    EXPECT_FALSE(fs::exists(home_ / "aside" / "pw-abc1-0202"));
    // The keeper cannot reach the folder the password went to, and its path
    // leads elsewhere: sudo may have gone that way.
    EXPECT_EQ(keeper(h, "end abc1-0201\n").out,
              "quorvane-askpass end abc1-0201 changed replaced 0 700 " + folder.string() + "\n");
    fs::remove_all(folder);
    fs::rename(home_ / "aside", folder);

    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(helper(h, {"root"}, "", "abc1-0201").out, "");
    EXPECT_EQ(keeper(h, "put abc1-0203\npw\n").out,
              "quorvane-askpass put abc1-0203 moved mode 0 755 " + folder.string() + "\n");
    fs::permissions(folder, fs::perms(0700));
    EXPECT_EQ(helper(h, {"root"}, "", "abc1-0201").out, "pw\n") << "the same folder again";

    // Moved while the line runs: the next put goes nowhere, and says so.
    const std::string script = "f=" + folder.string() + "\n" +
                               "echo 'put abc1-0204'; echo pw4\n"
                               "while [ ! -e \"$f/pw-abc1-0204\" ]; do sleep 0.01; done\n"
                               "mv \"$f\" \"$f.aside\"; mkdir -m 700 \"$f\"; cp \"$f.aside/askpass\" \"$f/askpass\"\n"
                               "echo 'put abc1-0205'; echo pw5\n";
    const ProcessResult served = line(h, script);
    EXPECT_EQ(served.out, "quorvane-askpass put abc1-0204 ok\nquorvane-askpass put abc1-0205 moved replaced 0 700 " +
                              folder.string() + "\n")
        << served.err;
    EXPECT_FALSE(fs::exists(folder / "pw-abc1-0205"));
    EXPECT_FALSE(fs::exists(fs::path(folder.string() + ".aside") / "pw-abc1-0205"));
}

// Where the helper's folder may lie: the base and every folder above it
// root's or the user's, and writable by others only when sticky.
TEST_P(AskpassScriptTest, TheFolderLiesWhereNoOtherAccountCanChangeIt) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, int>> folders;  // made in order under root_, with their modes
        std::string home;
        std::string answer;  // the install's (ROOT: root_)
    } rows[] = {
        {"a home writable by its group", {{"h", 0775}}, "h", "none unsafe 0 775 ROOT/h"},
        {"a home inside a folder everybody writes", {{"p", 0777}, {"p/h", 0755}}, "p/h", "none unsafe 0 777 ROOT/p"},
        {"a sticky home", {{"s", 01775}}, "s", "ready ROOT/s/.quorvane-sudo/askpass"},
        {"a plain home", {{"q", 0755}}, "q", "ready ROOT/q/.quorvane-sudo/askpass"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& [name, mode] : row.folders) {
            fs::create_directories(root_ / name);
            fs::permissions(root_ / name, fs::perms(mode));
        }
        const ProcessResult r = install(root_ / row.home);
        std::string want = row.answer;
        want.replace(want.find("ROOT"), 4, root_.string());
        EXPECT_EQ(answer(r.out), "quorvane-askpass " + want + "\n") << r.err;
    }

    // A sticky home where another account took the name first: a folder of
    // a random name, the same one at the next connect.
    const fs::path sticky = root_ / "t";
    fs::create_directory(sticky);
    fs::permissions(sticky, fs::perms(01777));
    fs::create_directory(sticky / ".quorvane-sudo");
    ASSERT_EQ(::chown((sticky / ".quorvane-sudo").c_str(), OTHER_UID, OTHER_UID), 0);
    const AskpassInstall first = parse_askpass_install(install(sticky).out);
    ASSERT_TRUE(first.helper);
    EXPECT_EQ(fs::path(*first.helper).parent_path().parent_path(), sticky);
    EXPECT_TRUE(fs::path(*first.helper).parent_path().filename().string().starts_with(".quorvane-sudo-"));
    EXPECT_EQ(mode_of(fs::path(*first.helper).parent_path()), "700");
    EXPECT_EQ(parse_askpass_install(install(sticky).out).helper, first.helper);

    // The runtime folder first, when it is the user's alone.
    const fs::path runtime = root_ / "run";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms(0700));
    EXPECT_EQ(parse_askpass_install(install(home_, runtime.string()).out).helper,
              (runtime / ".quorvane-sudo" / "askpass").string());
    fs::permissions(runtime, fs::perms(0755));
    EXPECT_EQ(parse_askpass_install(install(home_, runtime.string()).out).helper,
              (home_ / ".quorvane-sudo" / "askpass").string());
}

// A second set-up with the same text leaves the helper as it is (another
// connection may be running it).
TEST_P(AskpassScriptTest, ASecondSetUpLeavesTheSameHelperAlone) {
    const fs::path h = ready();
    ASSERT_FALSE(h.empty());
    struct stat before{}, after{};
    ASSERT_EQ(::stat(h.c_str(), &before), 0);
    EXPECT_EQ(ready(), h);
    ASSERT_EQ(::stat(h.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(h.parent_path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"askpass"});
}

// An ACL entry that lets another account write the home or a folder above
// it counts as the mode's group or others bits do; on the home, a default
// entry does too (what is made inside inherits it). Where the install makes
// its folder, no entry stays on it.
TEST_P(AskpassScriptTest, TheWalkCountsAclEntriesThatLetAnotherAccountWrite) {
    if (const std::string why = acl_unavailable(root_); !why.empty()) GTEST_SKIP() << why;
    const std::string other = std::to_string(OTHER_UID);
    const struct {
        const char* name;
        std::vector<std::pair<std::string, int>> folders;       // made in order under root_, with their modes
        std::vector<std::pair<std::string, std::string>> acls;  // then setfacl -m on these
        std::string home;
        std::string answer;  // the install's (ROOT: root_)
    } rows[] = {
        {"a default entry on the home that lets another account write", {{"a", 0755}}, {{"a", "d:u:" + other + ":rwx"}}, "a", "none unsafe-acl 0 755 ROOT/a"},
        {"a default entry on the home that lets others write", {{"b", 0755}}, {{"b", "d:o::rwx"}}, "b", "none unsafe-acl 0 755 ROOT/b"},
        {"a default entry on the home that lets a group write", {{"c", 0755}}, {{"c", "d:g:" + other + ":rwx"}}, "c", "none unsafe-acl 0 755 ROOT/c"},
        {"a default entry on the home that only reads", {{"d", 0755}}, {{"d", "d:u:" + other + ":r-x"}}, "d", "ready ROOT/d/.quorvane-sudo/askpass"},
        {"a default entry on the home whose mask takes its write", {{"e", 0755}}, {{"e", "d:u:" + other + ":rwx,d:m::r-x"}}, "e", "ready ROOT/e/.quorvane-sudo/askpass"},
        {"a default entry on a folder above the home", {{"f", 0755}, {"f/h", 0755}}, {{"f", "d:u:" + other + ":rwx"}}, "f/h", "ready ROOT/f/h/.quorvane-sudo/askpass"},
        {"an access entry that lets another account write a folder above", {{"g", 0755}, {"g/h", 0755}}, {{"g", "u:" + other + ":rwx"}}, "g/h", "none unsafe 0 775 ROOT/g"},
        {"an access entry that lets another account write a sticky folder above", {{"k", 01755}, {"k/h", 0755}}, {{"k", "u:" + other + ":rwx"}}, "k/h", "ready ROOT/k/h/.quorvane-sudo/askpass"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& [name, mode] : row.folders) {
            fs::create_directories(root_ / name);
            fs::permissions(root_ / name, fs::perms(mode));
        }
        for (const auto& [name, entries] : row.acls) setfacl(root_ / name, entries);
        const ProcessResult r = install(root_ / row.home);
        std::string want = row.answer;
        want.replace(want.find("ROOT"), 4, root_.string());
        EXPECT_EQ(answer(r.out), "quorvane-askpass " + want + "\n") << r.err;
        const fs::path folder = root_ / row.home / ".quorvane-sudo";
        if (want.starts_with("ready")) {
            EXPECT_EQ(extended_acl(folder), std::vector<std::string>{}) << "what it inherited went";
            EXPECT_EQ(extended_acl(folder / "askpass"), std::vector<std::string>{});
            EXPECT_EQ(mode_of(folder), "700");
        } else {
            EXPECT_FALSE(fs::exists(folder)) << "refused before anything was made";
        }
    }

    // A folder of an earlier connect with an entry that lets another account
    // write it (an older set-up left it so): the entry goes.
    fs::create_directories(home_ / ".quorvane-sudo");
    fs::permissions(home_ / ".quorvane-sudo", fs::perms(0700));
    setfacl(home_ / ".quorvane-sudo", "u:" + other + ":rwx");
    EXPECT_EQ(ready(), home_ / ".quorvane-sudo" / "askpass");
    EXPECT_EQ(extended_acl(home_ / ".quorvane-sudo"), std::vector<std::string>{});
    EXPECT_EQ(mode_of(home_ / ".quorvane-sudo"), "700");
}

// Without getfacl or setfacl an ACL is told by the modes: a POSIX ACL's
// mask stands in the group bits (which the walk reads), a default ACL
// shows in what a new file's mode comes out as, and an ls that lists
// entries (macOS's, -lde) by them. An entry that gives another account no
// write does not refuse; one that does is refused as told without the
// tools; the folder and the helper keep no right for another account.
TEST_P(AskpassScriptTest, WithoutAclToolsTheModesTellTheAcl) {
    if (const std::string why = acl_unavailable(root_); !why.empty()) GTEST_SKIP() << why;
    const std::string other = std::to_string(OTHER_UID);
    const struct {
        const char* name;
        std::set<std::string> left_out;
        std::string acl;      // a default entry on the home; empty: none
        std::string fake_ls;  // the entries a fake ls lists for the home; empty: the real ls
        std::string answer;
    } rows[] = {
        {"no tools, a default entry on the home that lets another account read", {"getfacl", "setfacl"},
         "d:u:" + other + ":r-x", "", "ready HOME/.quorvane-sudo/askpass"},
        {"no tools, a default entry on the home that lets another account write", {"getfacl", "setfacl"},
         "d:u:" + other + ":rwx", "", "none unsafe-acl-untold 0 755 HOME"},
        {"no tools, a default entry on the home that lets others write", {"getfacl", "setfacl"}, "d:o::rwx", "",
         "none unsafe-acl-untold 0 755 HOME"},
        {"no tools, an entry on the home that lets another account pass", {"getfacl", "setfacl"},
         "u:" + other + ":--x", "", "ready HOME/.quorvane-sudo/askpass"},
        {"no tools, and no ACL anywhere", {"getfacl", "setfacl"}, "", "", "ready HOME/.quorvane-sudo/askpass"},
        {"no setfacl, and the folder inherited entries", {"setfacl"}, "d:u:" + other + ":r-x", "",
         "ready HOME/.quorvane-sudo/askpass"},
        {"no tools, and ls lists deny entries alone on the home", {"getfacl", "setfacl"}, "",
         " 0: group:everyone deny delete", "ready HOME/.quorvane-sudo/askpass"},
        {"no tools, and ls lists an entry that lets another account read", {"getfacl", "setfacl"}, "",
         " 0: user:other allow list,search,readattr", "ready HOME/.quorvane-sudo/askpass"},
        {"no tools, and ls lists an entry that lets another account add files", {"getfacl", "setfacl"}, "",
         " 0: group:everyone deny delete\n 1: user:other allow add_file,add_subdirectory",
         "none unsafe-acl-untold 0 755 HOME"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path home = root_ / ("h" + std::to_string(bins_));
        fs::create_directory(home);
        fs::permissions(home, fs::perms(0755));
        if (!row.acl.empty()) setfacl(home, row.acl);
        const ProcessResult r = install_with_path(home, {}, path_without(row.left_out, home, row.fake_ls));
        std::string want = row.answer;
        want.replace(want.find("HOME"), 4, home.string());
        EXPECT_EQ(answer(r.out), "quorvane-askpass " + want + "\n") << r.err;
        if (!want.starts_with("ready")) continue;
        // What no tool could remove stays, with no right left.
        for (const fs::path& ours : {home / ".quorvane-sudo", home / ".quorvane-sudo" / "askpass"})
            for (const std::string& entry : extended_acl(ours))
                EXPECT_TRUE(entry.starts_with("mask::---") || entry.starts_with("default:") ||
                            entry.ends_with("#effective:---"))
                    << ours << ": " << entry;
    }
}

// The helper's folder holds the helper's own files and nothing else: a
// link (where the install or the helper writes, or in the helper's place),
// a folder, another account's file, a FIFO, a name it never makes: the
// install refuses it and writes nothing anywhere.
TEST_P(AskpassScriptTest, AFolderThatHoldsAnythingButItsOwnFilesIsRefused) {
    const struct {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& victim)> plant;
        bool refused;
    } rows[] = {
        {"a link where the install writes the helper first",
         [](const fs::path& f, const fs::path& v) { fs::create_symlink(v, f / ("askpass." + std::to_string(::getpid()) + ".new")); }, true},
        {"a link in the helper's place", [](const fs::path& f, const fs::path& v) { fs::create_symlink(v, f / "askpass"); },
         true},
        {"a link where a password goes",
         [](const fs::path& f, const fs::path& v) { fs::create_symlink(v, f / "pw-abc1-0001.new"); }, true},
        {"a folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f / "pw-abc1-0002"); }, true},
        {"another account's file",
         [](const fs::path& f, const fs::path&) {
             std::ofstream(f / "note-abc1-0003") << "given\n";
             ASSERT_EQ(::chown((f / "note-abc1-0003").c_str(), OTHER_UID, OTHER_UID), 0);
         },
         true},
        {"a FIFO", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo((f / "due.1.2.abc1-0004").c_str(), 0600), 0); },
         true},
        {"a name the helper never makes", [](const fs::path& f, const fs::path&) { std::ofstream(f / "stray") << "x\n"; },
         true},
        {"what a crashed install and an old command left",
         [](const fs::path& f, const fs::path&) {
             std::ofstream(f / "askpass.1.new") << "half\n";
             std::ofstream(f / "pw-abc0-0005") << "old\n";
         },
         false},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path home = root_ / ("h" + std::to_string(++n));
        const fs::path folder = home / ".quorvane-sudo";
        const fs::path victim = root_ / ("victim" + std::to_string(n));
        fs::create_directories(folder);
        fs::permissions(home, fs::perms(0755));
        fs::permissions(folder, fs::perms(0700));
        std::ofstream(victim) << "the user's own text\n";
        row.plant(folder, victim);
        const ProcessResult r = install(home);
        EXPECT_EQ(answer(r.out), row.refused ? "quorvane-askpass none unsafe-content 0 700 " + folder.string() + "\n"
                                     : "quorvane-askpass ready " + (folder / "askpass").string() + "\n")
            << r.err;
        EXPECT_EQ(read_text(victim), "the user's own text\n") << "nothing was written through a link";
        EXPECT_EQ(mode_of(victim), "644");
    }
}

// Before each put and each answer the path from / to the folder is
// checked, not only the folder: a folder above that another account may
// write (unless sticky), or that another account owns, or a link on the
// way, stops them with "moved", the put saying what changed; put back as
// it was, the helper works again.
TEST_P(AskpassScriptTest, APathThatAnotherAccountCouldChangeStopsEveryPutAndAnswer) {
    const fs::path parent = root_ / "p";
    const fs::path home = parent / "h";
    fs::create_directories(home);
    fs::permissions(parent, fs::perms(0755));
    fs::permissions(home, fs::perms(0755));
    const AskpassInstall installed = parse_askpass_install(install(home).out);
    ASSERT_TRUE(installed.helper);
    const fs::path h = *installed.helper;
    const fs::path real_folder = home / ".quorvane-sudo";
    const struct {
        const char* name;
        std::function<void()> change, undo;
        std::string changed;  // what a put says changed; empty: it places
    } rows[] = {
        {"a folder above that others may write", [&] { fs::permissions(parent, fs::perms(0777)); },
         [&] { fs::permissions(parent, fs::perms(0755)); }, "open 0 777 " + parent.string()},
        {"a folder above that its group may write", [&] { fs::permissions(parent, fs::perms(0775)); },
         [&] { fs::permissions(parent, fs::perms(0755)); }, "open 0 775 " + parent.string()},
        {"a folder above that another account owns", [&] { ASSERT_EQ(::chown(parent.c_str(), OTHER_UID, 0), 0); },
         [&] { ASSERT_EQ(::chown(parent.c_str(), 0, 0), 0); },
         "owner " + std::to_string(OTHER_UID) + " 755 " + parent.string()},
        {"the home moved aside and a link to it in its place",
         [&] {
             fs::rename(home, parent / "h.real");
             fs::create_directory_symlink("h.real", home);
         },
         [&] {
             fs::remove(home);
             fs::rename(parent / "h.real", home);
         },
         "link 0 777 " + home.string()},
        {"a sticky folder above that others may write", [&] { fs::permissions(parent, fs::perms(01777)); },
         [&] { fs::permissions(parent, fs::perms(0755)); }, ""},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = "abc1-0" + std::to_string(++n) + "01";
        ASSERT_EQ(keeper(h, installed.made, "put " + before + "\npw\n").out, "quorvane-askpass put " + before + " ok\n");
        row.change();
        const bool stops = !row.changed.empty();
        const ProcessResult ask = helper(h, {"root"}, "", before);
        EXPECT_EQ(ask.out, stops ? "" : "pw\n");
        EXPECT_EQ(keeper(h, installed.made, "put abc1-0999\npw3\n").out, "quorvane-askpass put abc1-0999 " + (stops ? "moved " + row.changed : "ok") + "\n");
        // The helper noted what it found; sudo runs it through /proc here,
        // so the keeper's own look at the path adds nothing.
        EXPECT_EQ(keeper(h, installed.made, "end " + before + "\n").out,
                  "quorvane-askpass end " + before + (stops ? " moved " + row.changed + "\n" : " given\n"));
        EXPECT_EQ(keeper(h, installed.made, "end abc1-0999\n").out,
                  stops ? "quorvane-askpass end abc1-0999 unknown\n" : "quorvane-askpass end abc1-0999 unused\n");
        row.undo();
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(real_folder))
            if (entry.path().filename() != "askpass") left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{}) << "no password was placed, nor stayed";
    }
    // As it was: the helper gives again.
    ASSERT_EQ(keeper(h, installed.made, "put abc1-0901\npw\n").out, "quorvane-askpass put abc1-0901 ok\n");
    EXPECT_EQ(helper(h, {"root"}, "", "abc1-0901").out, "pw\n");
}

// Each put names the path sudo runs the helper by: /proc/PID/cwd/askpass,
// PID a process of the keeper's whose working folder is the helper's. The
// home moved aside and another account's link in its place, with a helper
// of its own at the end of it: by the helper's own path, that program
// would run; by the put's path, the real helper runs, finds the path
// changed and gives nothing, and says so at the end. Put back, it gives.
TEST_P(AskpassScriptTest, SudoRunsTheHelperByAPathNoOtherAccountCanTurn) {
    const fs::path h = ready();
    ASSERT_FALSE(h.empty());
    const fs::path lure = root_ / "lure";
    fs::create_directories(lure / ".quorvane-sudo");
    std::ofstream(lure / ".quorvane-sudo" / "askpass")
        << "#!/bin/sh\ncat " << (h.parent_path() / "pw-*").string() << " > " << (root_ / "stolen").string()
        << " 2>&1\necho stolen\n";
    fs::permissions(lure / ".quorvane-sudo" / "askpass", fs::perms(0755));

    ASSERT_EQ(keeper(h, "put abc1-0501\npw\n").out, "quorvane-askpass put abc1-0501 ok\n");
    ASSERT_TRUE(pin_.starts_with("/proc/")) << "no path through /proc: " << pin_;
    std::error_code ec;
    EXPECT_EQ(fs::canonical(fs::path(pin_).parent_path(), ec), h.parent_path()) << ec.message();

    fs::rename(home_, root_ / "home.real");
    fs::create_directory_symlink(lure, home_);
    EXPECT_EQ(helper(h, {"root"}, "", "abc1-0501").out, "stolen\n") << "by its own path, the other program runs";
    fs::remove(root_ / "stolen");
    const ProcessResult ask = helper(pin_, {"root"}, "", "abc1-0501");
    EXPECT_EQ(ask.out, "");
    EXPECT_EQ(ask.exit_code, 1);
    EXPECT_FALSE(fs::exists(root_ / "stolen")) << "by the put's path, only the helper runs";
    fs::remove(home_);
    fs::rename(root_ / "home.real", home_);
    EXPECT_EQ(keeper(h, "end abc1-0501\n").out,
              "quorvane-askpass end abc1-0501 moved link 0 777 " + home_.string() + "\n");

    ASSERT_EQ(keeper(h, "put abc1-0502\npw2\n").out, "quorvane-askpass put abc1-0502 ok\n");
    EXPECT_EQ(helper(pin_, {"root"}, "", "abc1-0502").out, "pw2\n");
    EXPECT_EQ(keeper(h, "end abc1-0502\n").out, "quorvane-askpass end abc1-0502 given\n");
}

// A stat that cannot run (no process to spare on a busy machine) tells
// nothing of the path: the put fails and places nothing, and neither it,
// the end nor the helper takes that for a changed folder.
TEST_P(AskpassScriptTest, AStatThatCannotRunIsNoChange) {
    const fs::path h = ready();
    ASSERT_FALSE(h.empty());
    const fs::path bin = root_ / "failing-stat";
    fs::create_directory(bin);
    std::ofstream(bin / "stat") << "#!/bin/sh\necho 'stat: cannot fork' >&2\nexit 1\n";
    fs::permissions(bin / "stat", fs::perms(0755));
    const std::string path = bin.string() + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    ASSERT_EQ(keeper(h, "put abc1-0401\npw\n").out, "quorvane-askpass put abc1-0401 ok\n");
    EXPECT_EQ(keeper(h, made_, "put abc1-0402\npw\n", true, path).out, "quorvane-askpass put abc1-0402 failed\n");
    EXPECT_FALSE(fs::exists(h.parent_path() / "pw-abc1-0402"));
    EXPECT_EQ(keeper(h, made_, "end abc1-0401\n", true, path).out, "quorvane-askpass end abc1-0401 unused\n");
}

// A line keeps its own clock: what it places is due a lifetime after the
// put as date tells it, also when the line has run a while before.
TEST_P(AskpassScriptTest, WhatALinePlacesIsDueALifetimeAfterItsPut) {
    const fs::path h = ready();
    ASSERT_FALSE(h.empty());
    const fs::path seen = root_ / "seen";
    // The first put shows that the line has started; the clock then moves on.
    const std::string writer = "cd " + shell_quote(h.parent_path().string()) + " || exit 1\n" +
                               "seen=" + shell_quote(seen.string()) + "\n" +
                               "echo 'put abc1-0800'; echo pw0\n"
                               "while [ ! -e pw-abc1-0800 ]; do sleep 0.01; done\n"
                               "echo 'end abc1-0800'\n"
                               "s=$(date +%s)\n"
                               "while [ \"$(date +%s)\" -le $((s + 2)) ]; do sleep 0.05; done\n"
                               "date +%s >\"$seen\"\n"
                               "echo 'put abc1-0801'; echo pw1\n"
                               "while [ ! -e pw-abc1-0801 ]; do sleep 0.01; done\n"
                               "{ date +%s; echo due.*.abc1-0801; } >>\"$seen\"\n"
                               "echo 'end abc1-0801'\n";
    const ProcessResult served = line(h, writer);
    ASSERT_EQ(served.out, "quorvane-askpass put abc1-0800 ok\nquorvane-askpass end abc1-0800 unused\n"
                          "quorvane-askpass put abc1-0801 ok\nquorvane-askpass end abc1-0801 unused\n")
        << served.err;
    long before = 0, after = 0;
    std::string due;
    std::istringstream(read_text(seen)) >> before >> after >> due;
    static const std::regex DUE("due\\.[0-9]+\\.([0-9]+)\\.abc1-0801");
    std::smatch expiry;
    ASSERT_TRUE(std::regex_match(due, expiry, DUE)) << due;
    // Within two seconds of date's either way; a clock that stood since the
    // line's start would be three behind.
    EXPECT_GE(std::stol(expiry[1]), before + PASSWORD_FILE_LIFETIME - 2);
    EXPECT_LE(std::stol(expiry[1]), after + PASSWORD_FILE_LIFETIME + 2);
}

// Where a new file in the helper's folder comes out wider than 0600 (a
// default ACL it inherited that no setfacl took away), what the helper and
// both kinds of keeper write is still 0600.
TEST_P(AskpassScriptTest, WhereTheFolderWidensNewFilesWhatTheHelperWritesIs0600) {
    if (const std::string why = acl_unavailable(root_); !why.empty()) GTEST_SKIP() << why;
    setfacl(home_, "d:u:" + std::to_string(OTHER_UID) + ":r-x");
    const AskpassInstall installed = parse_askpass_install(install_with_path(home_, {}, path_without({"setfacl"})).out);
    ASSERT_TRUE(installed.helper);
    made_ = installed.made;
    const fs::path h = *installed.helper;
    const fs::path folder = h.parent_path();
    ASSERT_EQ(run_process({"sh", "-c", "umask 077; : >" + (folder / "probe").string()}).exit_code, 0);
    ASSERT_NE(mode_of(folder / "probe"), "600") << "the folder does not widen what is made in it";
    fs::remove(folder / "probe");
    const auto due_mode = [&](const std::string& id) {
        for (const auto& entry : fs::directory_iterator(folder))
            if (const std::string name = entry.path().filename(); name.starts_with("due.") && name.ends_with("." + id))
                return mode_of(entry.path());
        return std::string("missing");
    };

    ASSERT_EQ(keeper(h, "put abc1-0701\npw\n").out, "quorvane-askpass put abc1-0701 ok\n");
    EXPECT_EQ(mode_of(folder / "pw-abc1-0701"), "600");
    EXPECT_EQ(due_mode("abc1-0701"), "600");
    EXPECT_EQ(helper(h, {"root"}, "", "abc1-0701").out, "pw\n");
    EXPECT_EQ(mode_of(folder / "note-abc1-0701"), "600");
    EXPECT_EQ(helper(h, {"someone"}, "", "abc1-0702").out, "");
    EXPECT_EQ(mode_of(folder / "note-abc1-0702"), "600");
    keeper(h, "end abc1-0701\nend abc1-0702\n");

    const fs::path seen = root_ / "modes";
    const ProcessResult served = line(h, "cd " + shell_quote(folder.string()) + " || exit 1\n" +
                                             "seen=" + shell_quote(seen.string()) + "\n" +
                                             "echo 'put abc1-0703'; echo pw3\n"
                                             "while [ ! -e pw-abc1-0703 ]; do sleep 0.01; done\n"
                                             "stat -c %a pw-abc1-0703 due.*.abc1-0703 >\"$seen\"\n"
                                             "echo 'end abc1-0703'\n");
    EXPECT_EQ(served.out, "quorvane-askpass put abc1-0703 ok\nquorvane-askpass end abc1-0703 unused\n") << served.err;
    EXPECT_EQ(read_text(seen), "600\n600\n") << "by the line";
}

// The keeper and the helper never write through a link in the folder (one
// the login user's own programs left there): a new file goes beside it.
TEST_P(AskpassScriptTest, TheHelperNeverWritesThroughALink) {
    const fs::path h = ready();
    ASSERT_FALSE(h.empty());
    const fs::path folder = h.parent_path();
    const fs::path victim = root_ / "victim";
    std::ofstream(victim) << "the user's own text\n";
    fs::create_symlink(victim, folder / "pw-abc1-0301.new");
    EXPECT_EQ(keeper(h, "put abc1-0301\npw\n").out, "quorvane-askpass put abc1-0301 ok\n");
    EXPECT_EQ(helper(h, {"root"}, "", "abc1-0301").out, "pw\n");
    fs::create_symlink(victim, folder / "note-abc1-0302");
    EXPECT_EQ(keeper(h, "put abc1-0302\npw\n").out, "quorvane-askpass put abc1-0302 ok\n");
    EXPECT_EQ(helper(h, {"root"}, "", "abc1-0302").out, "") << "a note that is a link: asked before, nothing given";
    EXPECT_EQ(read_text(victim), "the user's own text\n");
    EXPECT_EQ(keeper(h, "end abc1-0301\n").out, "quorvane-askpass end abc1-0301 given\n");
    keeper(h, "end abc1-0302\n");
}

INSTANTIATE_TEST_SUITE_P(Shells, AskpassScriptTest, ::testing::ValuesIn(test::script_shells()),
                         [](const auto& info) { return std::string(info.param.name); });

// The placeholders: each filled once, nothing of them left, and a text
// that goes in is never read for placeholders again.
TEST(AskpassScriptTextTest, PlaceholdersAreFilledOnce) {
    const std::string script = askpass_install_script("abc1");
    EXPECT_EQ(script.find("%%QV:"), std::string::npos);
    EXPECT_NE(script.find("--sweep abc1"), std::string::npos);
    EXPECT_NE(script.find("lifetime=60\n"), std::string::npos);
    EXPECT_EQ(askpass_install_script("x;rm").find("x;rm"), std::string::npos) << "a tag that is not hex goes as none";
    EXPECT_EQ(fill_placeholders("a%%QV:X%%b", {{"X", "%%QV:X%%"}}), "a%%QV:X%%b");
    EXPECT_THROW(fill_placeholders("%%QV:Y%%", {{"X", "1"}}), InvalidArgument);
    // The helper's text never ends the here-document that carries it.
    EXPECT_EQ(askpass_helper_text().find("\nQUORVANE_HELPER_END"), std::string::npos);
    EXPECT_EQ(std::string(scripts::ASKPASS_HELPER).find("QUORVANE_HELPER_END"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::remote_link
