// sudo's askpass helper and its set-up as the server's shells run them,
// without sshd: sh, dash, busybox ash and bash, each on the same table.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/process.hpp"
#include "terminal/askpass_scripts.hpp"
#include "terminal/sudo_askpass.hpp"

namespace quorvane::remote_link {
namespace {

namespace fs = std::filesystem;

// An account that owns nothing here.
constexpr uid_t OTHER_UID = 65534;

struct Shell {
    const char* name;
    std::vector<std::string> argv;  // runs a script file or, with -s, standard input
};

std::vector<Shell> shells() {
    std::vector<Shell> found{{"sh", {"/bin/sh"}}};
    if (which("dash")) found.push_back({"dash", {"dash"}});
    if (which("busybox")) found.push_back({"busybox_ash", {"busybox", "ash"}});
    if (which("bash")) found.push_back({"bash_posix", {"bash", "--posix"}});
    return found;
}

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

    std::vector<std::string> env(const fs::path& home, const std::string& runtime = {}) const {
        std::vector<std::string> e{"HOME=" + home.string(), "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"};
        if (!runtime.empty()) e.push_back("XDG_RUNTIME_DIR=" + runtime);
        return e;
    }
    ProcessResult install(const fs::path& home, const std::string& runtime = {}) const {
        std::vector<std::string> argv = GetParam().argv;
        argv.push_back("-s");
        return run_process(argv, {.input = askpass_install_script("abc1"),
                                  .timeout = std::chrono::seconds(30),
                                  .env = env(home, runtime)});
    }
    // The helper run by this shell, as sudo or our own commands run it.
    ProcessResult helper(const fs::path& path, std::vector<std::string> args, const std::string& input = {},
                         const std::string& id = {}) const {
        std::vector<std::string> argv = GetParam().argv;
        argv.push_back(path.string());
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> e = env(home_);
        if (!id.empty()) e.push_back("QUORVANE_ASKPASS_ID=" + id);
        return run_process(argv, {.input = input, .timeout = std::chrono::seconds(60), .env = e});
    }
    // Installs in home_ and returns the helper's path.
    fs::path ready() {
        const ProcessResult r = install(home_);
        const AskpassInstall parsed = parse_askpass_install(r.out);
        EXPECT_TRUE(parsed.helper) << r.out << r.err;
        return parsed.helper ? fs::path(*parsed.helper) : fs::path();
    }

    fs::path root_, home_;
};

std::string mode_of(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%o", st.st_mode & 07777);
    return text;
}

// Put, ask once, ask again, another account's question, end: what sudo
// gets and what "--end" reports.
TEST_P(AskpassScriptTest, GivesOnceAndReportsWhatSudoAsked) {
    const fs::path h = ready();
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h, home_ / ".quorvane-sudo" / "askpass");
    EXPECT_EQ(mode_of(h.parent_path()), "700");
    EXPECT_EQ(mode_of(h), "700");
    const struct {
        const char* name;
        std::vector<std::string> asks;  // sudo's questions (whose password), in order
        std::vector<bool> got;          // whether each got the password (else nothing, and a failure)
        std::string report;             // what --end says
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
        const ProcessResult put = helper(h, {"--put", id}, pw + "\n");
        ASSERT_EQ(put.exit_code, 0) << put.err;
        EXPECT_EQ(mode_of(h.parent_path() / ("pw-" + id)), "600");
        for (std::size_t i = 0; i < row.asks.size(); ++i) {
            const ProcessResult ask = helper(h, {row.asks[i]}, "", id);
            EXPECT_EQ(ask.out, row.got[i] ? pw + "\n" : "") << "ask " << i;
            EXPECT_EQ(ask.exit_code, row.got[i] ? 0 : 1) << "ask " << i;
        }
        EXPECT_EQ(helper(h, {"--end", id}).out, row.report + "\n");
        EXPECT_EQ(helper(h, {"--end", id}).out, "unknown\n") << "all of it went at the end";
        EXPECT_EQ(left(), std::vector<std::string>{}) << "neither the password nor its marks stay";
    }
    // The connection's line: a put and an end, and a password that waits
    // for sudo goes when the line ends.
    const ProcessResult served =
        helper(h, {"--serve"}, "put abc1-0101\nsecret\nend abc1-0101\nput abc1-0102\nother\n");
    EXPECT_EQ(served.out, "quorvane-askpass end abc1-0101 unused\n") << served.err;
    EXPECT_EQ(left(), std::vector<std::string>{}) << "the end of the line takes its passwords";
}

// The folder moved aside and another put in its place (same owner, same
// mode), or its mode changed: the helper gives nothing, the line stops.
TEST_P(AskpassScriptTest, AFolderThatIsNoLongerTheOneItMadeGetsNothing) {
    const fs::path h = ready();
    ASSERT_FALSE(h.empty());
    const fs::path folder = h.parent_path();
    ASSERT_EQ(helper(h, {"--put", "abc1-0201"}, "pw\n").exit_code, 0);

    // A look-alike: the same helper in a new 0700 folder of the same owner.
    fs::rename(folder, home_ / "aside");
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0700));
    fs::copy_file(home_ / "aside" / "askpass", h);
    fs::copy_file(home_ / "aside" / "pw-abc1-0201", folder / "pw-abc1-0201");
    const ProcessResult ask = helper(h, {"root"}, "", "abc1-0201");
    EXPECT_EQ(ask.out, "");
    EXPECT_NE(ask.exit_code, 0);
    EXPECT_NE(helper(h, {"--put", "abc1-0202"}, "pw\n").exit_code, 0);
    EXPECT_FALSE(fs::exists(folder / "pw-abc1-0202"));
    EXPECT_EQ(helper(h, {"--end", "abc1-0201"}).out, "moved\n");
    EXPECT_EQ(helper(h, {"--serve"}, "put abc1-0202\npw\n").out, "quorvane-askpass moved\n");
    fs::remove_all(folder);
    fs::rename(home_ / "aside", folder);

    // Its mode widened.
    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(helper(h, {"root"}, "", "abc1-0201").out, "");
    fs::permissions(folder, fs::perms(0700));
    EXPECT_EQ(helper(h, {"root"}, "", "abc1-0201").out, "pw\n") << "the same folder again";

    // Moved while the line runs: the next put goes nowhere and the line
    // stops (it answers no later "end").
    const std::string script = "f=" + folder.string() + "\n" +
                               "echo 'put abc1-0203'; echo pw3\n"
                               "while [ ! -e \"$f/pw-abc1-0203\" ]; do sleep 0.01; done\n"
                               "mv \"$f\" \"$f.aside\"; mkdir -m 700 \"$f\"; cp \"$f.aside/askpass\" \"$f/askpass\"\n"
                               "echo 'put abc1-0204'; echo pw4; echo 'end abc1-0203'\n";
    std::ofstream(root_ / "writer.sh") << script;
    std::string shell_words;
    for (const auto& word : GetParam().argv) shell_words += word + " ";
    const ProcessResult served = run_process(
        {"sh", "-c", "sh " + (root_ / "writer.sh").string() + " | " + shell_words + h.string() + " --serve"},
        {.timeout = std::chrono::seconds(60), .env = env(home_)});
    EXPECT_EQ(served.out, "quorvane-askpass moved\n") << "the line stopped at the moved folder";
    EXPECT_FALSE(fs::exists(folder / "pw-abc1-0204"));
    EXPECT_FALSE(fs::exists(fs::path(folder.string() + ".aside") / "pw-abc1-0204"));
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
        EXPECT_EQ(r.out, "quorvane-askpass " + want + "\n") << r.err;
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

INSTANTIATE_TEST_SUITE_P(Shells, AskpassScriptTest, ::testing::ValuesIn(shells()),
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
