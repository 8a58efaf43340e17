// The terminal question's script as the server's shells run it, without
// sshd: sh, dash, busybox ash and bash --posix, each on the same table. This
// test process stands in for sshd: the terminals are its children's.

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "eventually.hpp"
#include "quorvane/base/process.hpp"
#include "terminal/foreground_pager.hpp"
#include "terminal/foreground_script.hpp"
#include "terminal/script_shells.hpp"

extern char** environ;

namespace quorvane::remote_link {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::eventually;

using test::Shell;

// A field of /proc/PID/stat after the name (3: state, 4: ppid, ... 7: tty).
long stat_field(pid_t pid, int field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(") ");
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 2));
    std::string word;
    for (int i = 3; i <= field && rest >> word; ++i)
        if (i == field) return std::stol(word);
    return -1;
}

// Its state letter ('T' while stopped), or 0.
char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(") ");
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// What a process waits for (the kernel's name; "0" while it runs), and the
// times it has run.
std::string wait_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::string wait;
    std::getline(in, wait);
    return wait;
}

long runs_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    long ran = 0;
    long waited = 0;
    long runs = -1;
    in >> ran >> waited >> runs;
    return runs;
}

bool waits_on_terminal(pid_t pid) {
    const std::string wait = wait_of(pid);
    return wait == "wait_woken" || wait == "n_tty_read";
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> kids;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t kid; in >> kid;) kids.push_back(kid);
    }
    return kids;
}

// The first descendant of pid that runs name, or 0.
pid_t descendant_named(pid_t pid, const std::string& name) {
    std::vector<pid_t> todo{pid};
    for (std::size_t i = 0; i < todo.size() && i < 1000; ++i) {
        if (todo[i] != pid && comm_of(todo[i]) == name) return todo[i];
        for (pid_t kid : children_of(todo[i])) todo.push_back(kid);
    }
    return 0;
}

// A command on a terminal of its own, as sshd runs one: its session's
// leader is a child of this process. Gone with the object.
class TerminalCommand {
public:
    explicit TerminalCommand(const std::string& command) {
        struct winsize size {};
        size.ws_row = 50;
        size.ws_col = 220;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            ::setenv("TERM", "xterm", 1);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~TerminalCommand() {
        if (pid_ <= 0) return;
        // The pager behind sudo goes with sudo's terminal, which its hang-up ends.
        ::kill(-pid_, SIGKILL);
        ::close(master_);
        ::waitpid(pid_, nullptr, 0);
    }
    TerminalCommand(const TerminalCommand&) = delete;
    TerminalCommand& operator=(const TerminalCommand&) = delete;
    pid_t pid() const { return pid_; }
    void type(const std::string& keys) const { (void)!::write(master_, keys.data(), keys.size()); }

private:
    pid_t pid_ = -1;
    int master_ = -1;
};

struct ScriptRun {
    std::string out;
    std::set<pid_t> children;  // processes the shell started while it ran
};

// The script run by shell on two pipes: its questions go to *to, its
// answers come from *from. The shell's id, or -1.
pid_t start_script(const Shell& shell, int* to, int* from) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0) return -1;
    if (::pipe(out) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return -1;
    }
    std::vector<std::string> args = shell.argv;
    args.push_back("-c");
    args.emplace_back(scripts::FOREGROUND_LINE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return -1;
    }
    *to = in[1];
    *from = out[0];
    return pid;
}

// The script run by shell with input as its questions, its children
// watched as it runs.
ScriptRun run_script(const Shell& shell, const std::string& input) {
    int to = -1;
    int from = -1;
    ScriptRun run;
    const pid_t pid = start_script(shell, &to, &from);
    if (pid < 0) return run;
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done)
            for (pid_t kid : children_of(pid)) run.children.insert(kid);
    });
    (void)!::write(to, input.data(), input.size());
    ::close(to);
    char buffer[4096];
    for (ssize_t n; (n = ::read(from, buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<std::size_t>(n));
    ::close(from);
    ::waitpid(pid, nullptr, 0);
    done = true;
    watch.join();
    return run;
}

// The chain of the answer's line that names program, commas and all; empty
// when none does.
std::string chain_naming(const std::string& answer, const std::string& program) {
    std::istringstream lines(answer);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > program.size() && line.ends_with(" " + program)) return line.substr(0, line.find(' '));
    return {};
}

class ForegroundScriptTest : public ::testing::TestWithParam<Shell> {};

// A pager on the command's own terminal, one on the terminal that sudo
// made for its command (use_pty), and a program that is no pager: the
// first answer names each by its chain; a check gives back the chain that
// stands, beats say "=same=" while it does and "=changed=" once it does
// not; the reader takes the pagers' answers as a pager's. Answering starts
// no process.
TEST_P(ForegroundScriptTest, NamesTheForegroundProgramThroughSudoAndBeatsWithoutAProcess) {
    const Shell& shell = GetParam();
    const bool has_sudo = which("sudo").has_value() && ::geteuid() == 0;
    const struct {
        const char* name;
        std::string command;
        const char* program;
        const char* named = nullptr;  // in the answer, where it is not the program's own name
    } rows[] = {
        {"less on the command's terminal", "seq 1 300 | less", "less"},
        {"less on the terminal sudo made", "sudo -n sh -c 'seq 1 300 | less'", "less"},
        {"a program that is no pager", "sleep 60", "sleep"},
        // busybox asked for its applet by name runs under its own.
        {"busybox's less by its name", "seq 1 300 | busybox less", "busybox", "less"},
        {"busybox's sleep by its name", "busybox sleep 60", "busybox", "busybox"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.command.starts_with("sudo") && !has_sudo) {
            std::cout << "[ SKIPPED  ] " << row.name << ": no sudo for this user\n";
            continue;
        }
        if (row.command.find("busybox") != std::string::npos && !which("busybox")) {
            std::cout << "[ SKIPPED  ] " << row.name << ": no busybox\n";
            continue;
        }
        const std::string named = row.named ? row.named : row.program;
        const TerminalCommand command(row.command);
        pid_t program = 0;
        ASSERT_TRUE(eventually([&] { return (program = descendant_named(command.pid(), row.program)) != 0; }, 30s));
        std::string chain;
        ASSERT_TRUE(eventually([&] { return !(chain = chain_naming(run_script(shell, "").out, named)).empty(); }, 30s));
        std::string words = chain;
        std::replace(words.begin(), words.end(), ',', ' ');
        // The chain runs from the command's session leader to the program,
        // through sudo's terminal where the program stands on one.
        EXPECT_TRUE(words.starts_with(std::to_string(command.pid()) + " ")) << chain;
        EXPECT_TRUE(words.ends_with(" " + std::to_string(program))) << chain;
        const bool own_terminal = stat_field(program, 7) != stat_field(command.pid(), 7);
        EXPECT_EQ(std::count(chain.begin(), chain.end(), ','), own_terminal ? 3 : 1) << chain;

        const ForegroundAnswer read = read_foreground_answer(run_script(shell, "").out);
        const bool pager = named == "less";
        EXPECT_EQ(read.pagers, std::optional<PagerUse>(pager ? PagerUse{true, true} : PagerUse{}));
        EXPECT_EQ(read.next_question, pager ? "check " + words : std::string(FOREGROUND_ASK));

        std::string questions = "check " + words + "\n";
        constexpr int BEATS = 300;
        for (int i = 0; i < BEATS; ++i) questions += "beat " + words + "\n";
        questions += "beat " + std::to_string(command.pid()) + " 999999999\n";
        const ScriptRun beats = run_script(shell, questions);
        const std::string checked = "=foreground=\n" + chain + " " + named + "\n=end=\n";
        EXPECT_NE(beats.out.find("=end=\n" + checked), std::string::npos) << beats.out.substr(0, 400);
        std::string words_said;
        for (int i = 0; i < BEATS; ++i) words_said += "=same=\n";
        EXPECT_TRUE(beats.out.ends_with(checked + words_said + "=changed=\n")) << beats.out.substr(0, 400);
        EXPECT_TRUE(beats.children.empty()) << beats.children.size() << " processes, the first " << *beats.children.begin();
    }
}

// The script's words read one line at a time as it answers, the processes
// it starts watched meanwhile.
class LiveScript {
public:
    explicit LiveScript(const Shell& shell) : pid_(start_script(shell, &to_, &from_)) {
        watch_ = std::thread([this] {
            while (!done_)
                for (pid_t kid : children_of(pid_)) children_.insert(kid);
        });
    }
    ~LiveScript() { (void)finish(); }
    LiveScript(const LiveScript&) = delete;
    LiveScript& operator=(const LiveScript&) = delete;

    void ask(const std::string& question) { (void)!::write(to_, (question + "\n").data(), question.size() + 1); }
    // Its next line, line end included; empty once it has ended.
    std::string line() {
        std::string got;
        char c = 0;
        while (::read(from_, &c, 1) == 1) {
            got += c;
            if (c == '\n') break;
        }
        return got;
    }
    std::string answer() {
        std::string all;
        for (std::string got = line(); !got.empty(); got = line()) {
            all += got;
            if (got == "=end=\n") break;
        }
        return all;
    }
    // Ends it: the processes it started while it ran.
    const std::set<pid_t>& finish() {
        if (done_) return children_;
        ::close(to_);
        ::close(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        done_ = true;
        watch_.join();
        return children_;
    }

private:
    int to_ = -1;
    int from_ = -1;
    pid_t pid_ = -1;
    std::atomic<bool> done_{false};
    std::set<pid_t> children_;
    std::thread watch_;
};

// "drawn" says "=drawn=" once the pager has read its key and waits on its
// terminal again, and not again before its next key; a pager that has read
// nothing since it was seen waiting (though it ran: a signal woke it), or
// that waits for its input in the middle of a page, gets a beat's word once
// its looks run out. Answering starts no process.
TEST_P(ForegroundScriptTest, DrawnWaitsForThePagerToDrawItsPageAndWaitOnItsTerminal) {
    const Shell& shell = GetParam();
    const struct {
        const char* name;
        std::string command;
        const char* program;
        std::string key;  // typed after the first answer, before the question
        const char* word;
        bool stopped_and_continued = false;  // rather than a key, after the first answer
    } rows[] = {
        {"less after its key", "seq 1 300 | less", "less", " ", "=drawn=\n"},
        {"less without a key", "seq 1 300 | less", "less", "", "=same=\n"},
        {"less waiting for its input mid page", "{ seq 1 60; sleep 60; } | less", "less", " ", "=same=\n"},
        {"less that quits after its key", "seq 1 300 | less; sleep 60", "less", "q", "=changed=\n"},
        {"less stopped and continued at its prompt", "seq 1 300 | less", "less", "", "=same=\n", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const TerminalCommand command(row.command);
        pid_t program = 0;
        ASSERT_TRUE(eventually([&] { return (program = descendant_named(command.pid(), row.program)) != 0; }, 30s));
        // Its first page drawn, it waits for its key, as the script sees it
        // when it first answers.
        if (!eventually([&] { return waits_on_terminal(program); }, 30s)) {
            std::cout << "[ SKIPPED  ] " << row.name << ": this kernel does not name a read of a terminal ("
                      << wait_of(program) << ")\n";
            continue;
        }
        LiveScript script(shell);
        std::string words = chain_naming(script.answer(), row.program);
        ASSERT_FALSE(words.empty());
        std::replace(words.begin(), words.end(), ',', ' ');
        if (!row.key.empty()) {
            const long before = runs_of(program);
            command.type(row.key);
            // The question follows the page, as it may on a link: it has run,
            // and waits again (on its terminal, where it has drawn its page),
            // or it has ended.
            const std::string word = row.word;
            ASSERT_TRUE(eventually(
                [&] {
                    if (word == "=changed=\n") return ::kill(program, 0) != 0;
                    return runs_of(program) != before &&
                           (word == "=drawn=\n" ? waits_on_terminal(program) : wait_of(program) != "0");
                },
                30s));
        }
        if (row.stopped_and_continued) {
            const long before = runs_of(program);
            ASSERT_EQ(::kill(program, SIGSTOP), 0);
            ASSERT_TRUE(eventually([&] { return state_of(program) == 'T'; }, 30s));
            ASSERT_EQ(::kill(program, SIGCONT), 0);
            // Its read of the terminal begins again: it has run, and waits as before its key.
            ASSERT_TRUE(eventually(
                [&] { return state_of(program) != 'T' && runs_of(program) != before && waits_on_terminal(program); },
                30s));
        }
        script.ask("drawn " + words);
        EXPECT_EQ(script.line(), row.word);
        // Asked again without a key: the count it was seen waiting with is
        // the next page's base.
        if (std::string(row.word) == "=drawn=\n") {
            script.ask("drawn " + words);
            EXPECT_EQ(script.line(), "=same=\n");
        }
        // A chain that no longer stands.
        script.ask("drawn " + std::to_string(command.pid()) + " 999999999");
        EXPECT_EQ(script.line(), "=changed=\n");
        const std::set<pid_t>& started = script.finish();
        EXPECT_TRUE(started.empty()) << *started.begin();
    }
}

// A page whose input comes only after "drawn" has given up on it (git's
// pager while git still writes): the beats that follow look on, and the
// first once the pager has drawn its page and waits on its terminal says
// "=drawn=", so that its prompt costs no round trip; the next says "=same=".
TEST_P(ForegroundScriptTest, ABeatAfterDrawnGaveUpSaysDrawnOnceThePagerHasDrawnItsPage) {
    const Shell& shell = GetParam();
    char folder[] = "/tmp/quorvane-drawn-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/rest";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        // 60 lines, then the rest once the test writes it: a page and a half.
        const TerminalCommand command("{ seq 1 60; cat " + fifo + "; } | less");
        pid_t program = 0;
        ASSERT_TRUE(eventually([&] { return (program = descendant_named(command.pid(), "less")) != 0; }, 30s));
        if (!eventually([&] { return waits_on_terminal(program); }, 30s)) {
            std::cout << "[ SKIPPED  ] this kernel does not name a read of a terminal (" << wait_of(program) << ")\n";
            ::unlink(fifo.c_str());
            ::rmdir(folder);
            return;
        }
        LiveScript script(shell);
        std::string words = chain_naming(script.answer(), "less");
        ASSERT_FALSE(words.empty());
        std::replace(words.begin(), words.end(), ',', ' ');
        const long before = runs_of(program);
        command.type(" ");
        // It has read its key and waits for its input, mid page.
        ASSERT_TRUE(eventually(
            [&] { return runs_of(program) != before && wait_of(program) != "0" && !waits_on_terminal(program); },
            30s));
        script.ask("drawn " + words);
        EXPECT_EQ(script.line(), "=same=\n");
        script.ask("beat " + words);
        EXPECT_EQ(script.line(), "=same=\n");
        {
            std::ofstream rest(fifo);
            for (int i = 61; i <= 300; ++i) rest << i << "\n";
        }
        ASSERT_TRUE(eventually([&] { return waits_on_terminal(program); }, 30s));
        script.ask("beat " + words);
        EXPECT_EQ(script.line(), "=drawn=\n");
        script.ask("beat " + words);
        EXPECT_EQ(script.line(), "=same=\n");
        const std::set<pid_t>& started = script.finish();
        EXPECT_TRUE(started.empty()) << *started.begin();
    }
    ::unlink(fifo.c_str());
    ::rmdir(folder);
}

// A check or a beat of a chain that no longer stands: a fresh answer, and
// "=changed="; a question of any other words is a fresh one.
TEST_P(ForegroundScriptTest, AChainThatNoLongerStandsIsAnsweredAfresh) {
    const Shell& shell = GetParam();
    std::string chain;
    pid_t leader = 0;
    {
        const TerminalCommand command("seq 1 300 | less");
        leader = command.pid();
        ASSERT_TRUE(eventually([&] { return !(chain = chain_naming(run_script(shell, "").out, "less")).empty(); }, 30s));
    }
    std::string words = chain;
    std::replace(words.begin(), words.end(), ',', ' ');
    const ScriptRun run = run_script(shell, "check " + words + "\nbeat " + words + "\n*\n\nbeat\n");
    EXPECT_EQ(run.out.find(" less\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(std::to_string(leader) + ","), std::string::npos) << run.out;
    // The unasked answer, the check's, "=changed=", two fresh ones, "=changed=".
    std::size_t ends = 0;
    for (auto at = run.out.find("=end=\n"); at != std::string::npos; at = run.out.find("=end=\n", at + 1)) ++ends;
    EXPECT_EQ(ends, 4u) << run.out;
    EXPECT_TRUE(run.out.ends_with("=end=\n=changed=\n")) << run.out;
}

// A pager that lives on, stopped, while a shell with job control has given
// its terminal to the next job: its chain no longer stands, though each of
// its ids does, whether it was seen at its prompt before or not.
TEST_P(ForegroundScriptTest, APagerStoppedOutOfTheForegroundIsChanged) {
    const Shell& shell = GetParam();
    const TerminalCommand command("set -m; seq 1 300 | less; sleep 60");
    pid_t pager = 0;
    ASSERT_TRUE(eventually([&] { return (pager = descendant_named(command.pid(), "less")) != 0; }, 30s));
    // Seen at its prompt by the line's first answer, where the kernel names that wait.
    if (!eventually([&] { return waits_on_terminal(pager); }, 30s))
        std::cout << "[   NOTE   ] this kernel does not name a read of a terminal (" << wait_of(pager) << ")\n";
    LiveScript seen(shell);
    std::string words = chain_naming(seen.answer(), "less");
    ASSERT_FALSE(words.empty());
    std::replace(words.begin(), words.end(), ',', ' ');

    command.type("\x1a");  // ^Z: less stops, the shell takes the terminal and starts sleep
    pid_t next = 0;
    ASSERT_TRUE(eventually([&] { return (next = descendant_named(command.pid(), "sleep")) != 0; }, 30s));
    ASSERT_TRUE(eventually([&] { return stat_field(command.pid(), 8) == stat_field(next, 5); }, 30s));
    ASSERT_EQ(::kill(pager, 0), 0);
    ASSERT_EQ(stat_field(pager, 6), command.pid());

    seen.ask("drawn " + words);
    EXPECT_EQ(seen.line(), "=changed=\n");
    EXPECT_TRUE(seen.finish().empty());
    const ScriptRun run = run_script(shell, "beat " + words + "\ndrawn " + words + "\ncheck " + words + "\n");
    EXPECT_NE(run.out.find("=end=\n=changed=\n=changed=\n=foreground=\n"), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with(" sleep\n=end=\n")) << run.out;
    EXPECT_EQ(run.out.find(" less\n"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Shells, ForegroundScriptTest, ::testing::ValuesIn(test::script_shells()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::remote_link
