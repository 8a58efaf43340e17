// Whether a command line runs a pager, and whose prompts it may show.

#include <gtest/gtest.h>

#include "quorvane/base/shell.hpp"
#include "terminal/pager_command.hpp"

namespace quorvane::remote_link {
namespace {

constexpr PagerUse NONE{};
constexpr PagerUse LESS{true, false};
constexpr PagerUse MORE{false, true};
constexpr PagerUse EITHER{true, true};

TEST(PagerCommandTest, PagersRunWhereTheShellRunsThem) {
    const struct {
        const char* command;
        PagerUse pagers;
    } cases[] = {
        // By name, anywhere a command word stands.
        {"less f", LESS},
        // A pager by its own name knows no --no-pager: it pages all the same.
        {"less --no-pager f", LESS},
        {"more --no-pager f", MORE},
        {"/usr/bin/less f", LESS},
        {"seq 300 | less", LESS},
        {"cd /srv && more f", MORE},
        {"zless f.gz", LESS},
        {"xzmore f.xz", MORE},
        {"if true; then less f; fi", LESS},
        {"f() { more x; }; f", MORE},
        {"(less f)", LESS},
        {"less f; more g", EITHER},
        {"pager f", EITHER},
        {"LESS=FRX less f", LESS},
        {"$'\\x6cess' f", LESS},  // the shell reads $'...' escapes
        // Programs that page through the pager their environment names.
        {"man ls", EITHER},
        {"git log -p", EITHER},
        {"git -C repo log", EITHER},
        {"git -c color.ui=never show HEAD", EITHER},
        {"git help log", EITHER},
        {"git lg", EITHER},  // an alias may page
        {"git -p status", EITHER},
        {"journalctl -u ssh", EITHER},
        {"systemctl status ssh", EITHER},
        {"pydoc3 json", EITHER},
        {"python3 -m pydoc json", EITHER},
        {"psql -c 'select 1'", EITHER},
        // Through a program that runs its arguments, or in code given to a shell.
        {"sudo journalctl -b", EITHER},
        {"sudo -u bob less /var/log/x", LESS},
        {"env LANG=C man ls", EITHER},
        {"timeout 10 more f", MORE},
        {"sh -c 'less f'", LESS},
        {"bash -lc \"git log\"", EITHER},
        {"ssh host more f", MORE},
        {"eval 'less f'", LESS},
        // A pager that the line names.
        {"PAGER=more git log -p", EITHER},
        {"PAGER=more mytool", MORE},
        {"GIT_PAGER=less ./report", LESS},
        {"export MANPAGER=more; ./docs", MORE},
        {"MANPAGER='less -s' ./docs", LESS},
        {"SYSTEMD_PAGER=mypager ./status", EITHER},
        {"git -c core.pager=more log", MORE},
        // Code that the line does not show.
        {"/bin/bash /tmp/_qorvix_script_0123.sh", EITHER},
        {"sh ./report.sh", EITHER},
        {"curl -s x | bash", EITHER},
        {". ./lib.sh", EITHER},
        {"bash -e -c 'echo hi'", NONE},
        {"bash -ec 'echo hi'", NONE},
        // A command word that an expansion builds.
        {"$PAGER f", EITHER},
        {"\"$(command -v less)\" f", EITHER},
        // Not a pager that runs.
        {"printf '(END)'; IFS= read -r v", NONE},
        {"echo less more man", NONE},
        {"grep -c less f", NONE},
        {"echo 'git log'", NONE},
        {"ls  # less", NONE},
        {"x=$(git log -1); echo \"$x\"", NONE},  // its output is no terminal
        {"cat < less", NONE},
        {"echo hi > more", NONE},
        {"git --no-pager log", NONE},
        {"git -P log", NONE},
        {"git commit -m x", NONE},
        {"git -C repo status", NONE},
        {"journalctl --no-pager -b", NONE},
        {"systemctl --no-pager status ssh", NONE},
        {"PAGER=cat mytool", NONE},
        {"python3 -c 'print(1)'", NONE},
        {"lessecho x", NONE},
        {"", NONE},
    };
    for (const auto& c : cases) EXPECT_EQ(pagers_run_by(c.command), c.pagers) << c.command;
}

TEST(PagerCommandTest, CodeNestedPastTheBoundMayRunEitherPager) {
    EXPECT_EQ(pagers_run_by("sh -c \"sh -c 'sh -c true'\""), NONE);
    std::string deep = "less f";
    for (int i = 0; i < 10; ++i) {
        std::string quoted;
        for (const char c : deep) quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
        deep = "sh -c '" + quoted + "'";
    }
    EXPECT_EQ(pagers_run_by(deep), EITHER);
}

// Only a line of pagers by their own names is sure that a pager prompt on
// its terminal is a pager's; any other program may print a look-alike.
TEST(PagerCommandTest, OnlyALineOfPagersByNameIsSureOfItsPrompts) {
    const struct {
        const char* command;
        bool sure;
    } cases[] = {
        {"less f", true},
        {"more f2000", true},
        {"/usr/bin/less -R f", true},
        {"cd pager-bench && more f2000", true},
        {"LESS=-R less f", true},
        {"zless f.gz", true},
        {"less f; more g", true},
        {"", false},
        {"cd /srv", false},
        {"git log", false},
        {"man ls", false},
        {"pager f", false},
        {"seq 1 300 | less", false},
        {"less f; printf '(END)'; read v", false},
        {"$PAGER f", false},
        {"'less' f", false},
        {"./less f", true},
        {"sudo less f", false},
    };
    for (const auto& c : cases) EXPECT_EQ(runs_only_pagers(c.command), c.sure) << c.command;
}

// A key typed ahead of a pager's end may outlive it only where nothing of
// the line reads the terminal after the pager, and the pager has one text.
TEST(PagerCommandTest, APagerEndsTheLineOnlyWhereNothingRunsAfterIt) {
    const struct {
        const char* command;
        bool ends;
    } cases[] = {
        {"git log", true},
        {"cd repo && git log --oneline", true},
        {"PAGER=less git log", true},
        {"LESS=-E git log -p", true},
        {"man ls", true},
        {"journalctl -u nginx", true},
        {"python3 -m pydoc json", true},
        {"cd /srv; X=1 git log", true},
        {"git log; X=1", true},
        {"", false},
        // A pager by name may have several files; source runs code unseen.
        {"less f", false},
        {"more f g", false},
        {"pager f", false},
        {"source ./env.sh", false},
        {"python3 script.py", false},
        {"cd /srv", false},
        {"git status", false},
        {"git --no-pager log", false},
        {"less f; read v", false},
        {"git log && echo done", false},
        {"less f; more g", false},
        {"seq 1 300 | less", false},
        {"git log | cat", false},
        {"export LESS=-E; less f", false},
        {"sudo less f", false},
        {"'less' f", false},
        {"$PAGER f", false},
        {"./script", false},
        {"bash -c 'git log'", false},
    };
    for (const auto& c : cases) EXPECT_EQ(pager_ends_line(c.command), c.ends) << c.command;
    EXPECT_FALSE(pager_ends_line(remote_sh_line("git log")));
}

// Script mode's run goes as a line whose script the line does not show:
// either pager may answer, as for "bash FILE".
// A line of ours is read as the script it carries: a checksum runs no pager,
// a user's script may run either, and none runs only pagers.
TEST(PagerCommandTest, ALineOfOursIsReadAsItsScript) {
    EXPECT_EQ(pagers_run_by(remote_sh_line("exec /bin/bash /tmp/_qorvix_script_0123.sh", "")), EITHER);
    EXPECT_FALSE(pagers_run_by(remote_sh_line("stat -L -c '%d' 'x\nless'; sha256sum 'x\nless'")).any());
    EXPECT_FALSE(pagers_run_by(remote_sh_line("sha256sum f", "sudo -n")).any());
    EXPECT_TRUE(pagers_run_by(remote_sh_line("git log", "sudo")).any());
    EXPECT_FALSE(runs_only_pagers(remote_sh_line("less f")));
}

}  // namespace
}  // namespace quorvane::remote_link
