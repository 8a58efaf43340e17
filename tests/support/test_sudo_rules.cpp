// The fixtures' sudoers drop-ins: who may retire and sweep which, in a folder
// of the test's own (visudo checks each rule as for /etc/sudoers.d).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "eventually.hpp"
#include "quorvane/base/process.hpp"
#include "sshd_fixture.hpp"

namespace quorvane::testing {
namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_plain(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Whether body ran to its end: in a forked child a throw must not reach
// gtest.
bool ran(const std::function<void()>& body) noexcept {
    try {
        body();
        return true;
    } catch (...) {
        return false;
    }
}

// Runs body in a child process and waits for it to end: the pid of a
// process that did something and is gone.
pid_t gone_process_that(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(ran(body) ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's work failed";
    return pid;
}

// A process that lives until the returned guard ends it.
struct LiveProcess {
    pid_t pid = ::fork();
    LiveProcess() {
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~LiveProcess() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

class SudoRules : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/sbin/visudo", X_OK) != 0) GTEST_SKIP() << "visudo is not installed";
        char tmpl[] = "/tmp/quorvane-sudo-rules-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        folder = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        if (!folder.empty()) fs::remove_all(folder, ec);
    }

    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::directory_iterator(folder)) out[entry.path().filename()] = read_text(entry.path());
        return out;
    }
    std::string me() const { return std::to_string(::getpid()); }

    fs::path folder;
};

constexpr const char* RULE = "Defaults:nobody lecture=never\n";

TEST_F(SudoRules, InstallMarksTheOwnerAndRetireEmptiesDownToTheMark) {
    install_sudo_rule(folder, "qvt" + me(), RULE);
    const std::string live = read_text(folder / ("qvt" + me()));
    const std::string mark = "# quorvane sshd fixture, owner process " + me() + "\n";
    EXPECT_EQ(live, mark + RULE);
    EXPECT_EQ(contents().size(), 1u) << "no staging copy left";

    retire_sudo_rule(folder / ("qvt" + me()));
    EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"qvt" + me(), mark}}));

    // Installed again (a next test of the same process) over the retired one.
    install_sudo_rule(folder, "qvt" + me(), RULE);
    EXPECT_EQ(read_text(folder / ("qvt" + me())), live);
}

TEST_F(SudoRules, ABrokenRuleNeverGoesLive) {
    EXPECT_THROW(install_sudo_rule(folder, "qvt" + me(), "this is no sudoers line\n"), std::runtime_error);
    EXPECT_TRUE(contents().empty());
}

TEST_F(SudoRules, RetireLeavesAnotherLiveProcesssRuleAndAFileNoFixtureWrote) {
    const LiveProcess other;
    const std::string theirs = "qvt" + std::to_string(other.pid);
    const std::string their_text = "# quorvane sshd fixture, owner process " + std::to_string(other.pid) + "\n" + RULE;
    write_plain(folder / theirs, their_text);
    write_plain(folder / "qvt1_admin", RULE);
    retire_sudo_rule(folder / theirs);
    retire_sudo_rule(folder / "qvt1_admin");
    EXPECT_EQ(contents(), (std::map<std::string, std::string>{{theirs, their_text}, {"qvt1_admin", RULE}}));

    // Once its owner is gone, another fixture's clean-up retires it, keeping
    // the owner's mark for the sweep.
    const pid_t gone = gone_process_that([&] { install_sudo_rule(folder, "qvtgone", RULE); });
    retire_sudo_rule(folder / "qvtgone");
    EXPECT_EQ(read_text(folder / "qvtgone"), "# quorvane sshd fixture, owner process " + std::to_string(gone) + "\n");
}

// Each row a file in the folder; the sweep takes those of gone processes only.
TEST_F(SudoRules, ASweepTakesOnlyTheDropInsOfGoneProcesses) {
    const pid_t gone = gone_process_that([&] {
        install_sudo_rule(folder, "qvtdead", RULE);
        install_sudo_rule(folder, "qvtdead_fakepath", RULE);
        retire_sudo_rule(folder / "qvtdead_fakepath");
        write_plain(folder / ".qvtdead.staging", "# quorvane sshd fixture, owner process " +
                                                     std::to_string(::getpid()) + "\n");
    });
    const std::string dead = std::to_string(gone);
    install_sudo_rule(folder, "qvt" + me(), RULE);
    install_sudo_rule(folder, "qvt" + me() + "_fakepath", RULE);
    retire_sudo_rule(folder / ("qvt" + me() + "_fakepath"));
    // Left by fixtures before drop-ins carried a mark: empty, the owner in the name.
    write_plain(folder / ("qvt" + dead + "np"), "");
    // Empty for the moment it is being written by a live process.
    write_plain(folder / ("qvt" + me() + ".new"), "");
    write_plain(folder / (".qvt" + me() + "_x.abc"), "");
    // No fixture wrote these.
    write_plain(folder / ("qvt" + dead + "_admin"), RULE);
    write_plain(folder / "other", "# quorvane sshd fixture, owner process " + dead + "\n");
    fs::create_symlink(folder / "qvtdead", folder / ("qvt" + dead + "link"));

    EXPECT_EQ(sweep_sudo_rules(folder, [] { return false; }), 0u);
    std::set<std::string> left;
    for (const auto& [name, text] : contents()) left.insert(name);
    EXPECT_EQ(left, (std::set<std::string>{".qvt" + me() + "_x.abc", "other", "qvt" + dead + "_admin",
                                           "qvt" + dead + "link", "qvt" + me(), "qvt" + me() + "_fakepath",
                                           "qvt" + me() + ".new"}));
}

TEST_F(SudoRules, WhileASudoRunsTheSweepRemovesOnlyNamesSudoSkips) {
    gone_process_that([&] {
        install_sudo_rule(folder, "qvtdead", RULE);
        write_plain(folder / "qvtdead.new", "# quorvane sshd fixture, owner process " + std::to_string(::getpid()) + "\n");
        write_plain(folder / (".qvt" + std::to_string(::getpid()) + ".abc"), "");
    });
    EXPECT_EQ(sweep_sudo_rules(folder, [] { return true; }), 1u);
    EXPECT_EQ(contents().size(), 1u);
    EXPECT_TRUE(fs::exists(folder / "qvtdead"));
    EXPECT_EQ(sweep_sudo_rules(folder, [] { return false; }), 0u);
    EXPECT_TRUE(contents().empty());
}

// The leftover sweep of scripts/test, beside a process whose fixtures have
// drop-ins in the real folder (another suite): it removes nothing, since a
// sudo of that suite may list a file just before it goes.
TEST(SudoRulesSweep, BesideAnotherSuitesFixturesTheSweepRemovesNothing) {
    std::error_code ec;
    if (::geteuid() != 0 || !fs::is_directory(SUDOERS_DIR, ec) || ::access("/usr/sbin/visudo", X_OK) != 0)
        GTEST_SKIP() << "needs root, visudo and " << SUDOERS_DIR;
    // A fixture's drop-in, emptied at once, as the process's own.
    const auto own_drop_in = [] {
        const fs::path rule = SUDOERS_DIR / ("qvt" + std::to_string(::getpid()) + "_sweep");
        install_sudo_rule(SUDOERS_DIR, rule.filename(), RULE);
        retire_sudo_rule(rule);
    };
    const pid_t gone = gone_process_that(own_drop_in);
    const fs::path left = SUDOERS_DIR / ("qvt" + std::to_string(gone) + "_sweep");
    ASSERT_TRUE(fs::exists(left));
    // Another suite's fixture: it has a drop-in and lives on.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        if (!ran(own_drop_in)) ::_exit(1);
        [[maybe_unused]] ssize_t n = ::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ProcessOptions options;
    options.timeout = std::chrono::milliseconds(30000);
    const ProcessResult r = run_process({FIXTURE_RUNNER, "--sweep-sudo-rules"}, options);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ASSERT_TRUE(started);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("other fixtures run"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(left));
}

// The sweep of fixtures before drop-ins carried a mark took every empty
// "qvt*" file, also one being written: a rule staged and put in place beside
// such sweeps and the new one is never lost.
TEST_F(SudoRules, ARuleGoesInPlaceBesideSweepsOfEveryKind) {
    std::atomic<bool> stop{false};
    std::thread sweeper([&] {
        while (!stop) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(folder, ec))
                if (entry.path().filename().string().starts_with("qvt") && fs::is_empty(entry.path(), ec))
                    fs::remove(entry.path(), ec);
            sweep_sudo_rules(folder, [] { return false; });
        }
    });
    const std::string name = "qvt" + me();
    for (int round = 0; round < 20; ++round) {
        EXPECT_NO_THROW(install_sudo_rule(folder, name, RULE));
        EXPECT_TRUE(read_text(folder / name).ends_with(RULE));
        EXPECT_NO_THROW(retire_sudo_rule(folder / name));
        EXPECT_TRUE(fs::exists(folder / name));
    }
    stop = true;
    sweeper.join();
}

TEST_F(SudoRules, ARunningSudoIsSeen) {
    if (::geteuid() != 0 || ::access("/usr/bin/sudo", X_OK) != 0) GTEST_SKIP() << "needs root and sudo";
    // A sudo whose command ends when its input does: closing the pipe ends
    // both, however sudo takes signals.
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(input[0], 0);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl("/usr/bin/sudo", "sudo", "-n", "/bin/cat", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    EXPECT_TRUE(eventually([] { return sudo_is_running(); }, std::chrono::seconds(20)));
    ::close(input[1]);
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(5))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace
}  // namespace quorvane::testing
