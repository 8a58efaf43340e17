// What a command meets on its terminal, against the real sshd: end of input,
// sudo's prompt and nothing else answered, pagers, a server that refuses
// terminals, and an exec whose reply comes late.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <numeric>
#include <set>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "eventually.hpp"
#include "link_test_access.hpp"
#include "link_test_support.hpp"
#include "process_table.hpp"
#include "terminal/terminal_parts.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "sshd_config_guard.hpp"
#include "terminal/input_pacing.hpp"
#include "terminal/sudo_phase.hpp"
#include "tcp_proxy.hpp"

namespace quorvane::remote_link::test {
namespace {

// Real-time margins, each derived from the bound it protects.
//
// sudo's password check outlasts the silence after the answer by whole
// seconds (sshd's delay takes whole seconds; the silence is rounded up), so
// that the first end of input goes while sudo still checks, however loaded
// the machine.
constexpr int whole_seconds_up(double seconds) {
    const int whole = static_cast<int>(seconds);
    return whole < seconds ? whole + 1 : whole;
}
constexpr int CHECK_PAST_SILENCE_SECONDS = 3;
constexpr int SLOW_CHECK_SECONDS = whole_seconds_up(SudoPhase::ANSWER_SILENCE) + CHECK_PAST_SILENCE_SECONDS;
static_assert(SLOW_CHECK_SECONDS > SudoPhase::ANSWER_SILENCE + 2);
// The slowest start-up file whose sudo prompt must still be answered leaves
// this much of the input hold to sshd's login, bash and sudo's own start on
// a machine that runs twice as many tests as it has cores.
constexpr int START_UP_SPARE_SECONDS = 3;
constexpr int LATEST_START_UP_SECONDS = static_cast<int>(SudoPhase::INPUT_HOLD_LIMIT) - START_UP_SPARE_SECONDS;
// A start-up file this much slower than the hold surely lets end of input go
// before sudo's prompt.
constexpr int PAST_THE_HOLD_SECONDS = 4;

using quorvane::testing::eventually;
using quorvane::testing::LoginUser;
using quorvane::testing::SshdConfigGuard;
using quorvane::testing::SudoAccess;
using quorvane::testing::TcpProxy;
using Clock = std::chrono::steady_clock;


// sudo asks the main user for a password every time (one try); "nopw" may
// use sudo without one; "tick" is asked once and keeps sudo's ticket. The
// others are asked every time, each with sudo set up as some servers have
// it: its lecture always or once, insults, the target's password; an
// account without its home directory; bash whose start-up file is slow;
// a password check that outlasts the silence after which input ends; bash
// whose start-up file greets, with a password check that takes a second.
enum class Account {
    main, nopw, tick, key_only, lecture, lecture_once, insults, targetpw, no_home, slow_start, slow_check, override_prompt,
    weak, banner
};

class TerminalTest : public LinkTest {
protected:
    static void SetUpTestSuite() {
        if (!SshdFixture::unavailable_reason().empty()) return;
        auto& sshd = SshdFixture::shared();
        nopw_ = sshd.add_user("nopw", SudoAccess::passwordless);
        tick_ = sshd.add_user("tick", SudoAccess::password);
        const std::string always = "lecture=never, timestamp_timeout=0";
        others_[Account::lecture] = sshd.add_user("lect", SudoAccess::password, {.sudo_defaults = "lecture=always, timestamp_timeout=0"});
        others_[Account::lecture_once] = sshd.add_user("once", SudoAccess::password, {.sudo_defaults = "lecture=once, timestamp_timeout=0"});
        others_[Account::insults] =
            sshd.add_user("insult", SudoAccess::password, {.sudo_defaults = always + ", insults, passwd_tries=2"});
        others_[Account::targetpw] = sshd.add_user("target", SudoAccess::password, {.sudo_defaults = always + ", targetpw"});
        others_[Account::no_home] = sshd.add_user("nohome", SudoAccess::password, {.sudo_defaults = always, .home = false});
        others_[Account::slow_start] =
            sshd.add_user("slow", SudoAccess::password, {.sudo_defaults = always, .shell = "/bin/bash"});
        others_[Account::slow_check] = sshd.add_user(
            "slowcheck", SudoAccess::password, {.sudo_defaults = always, .password_check_delay_seconds = SLOW_CHECK_SECONDS});
        // A tool manager loaded without a guard for interactive shells.
        sshd.write_user_file(others_[Account::slow_start], ".bashrc", "[ -f ~/delay ] && sleep \"$(cat ~/delay)\"\n");
        // sudo shows the site's prompt whatever it is asked for.
        others_[Account::override_prompt] = sshd.add_user(
            "override", SudoAccess::password, {.sudo_defaults = always + ", passprompt_override, passprompt=\"Kennwort: \""});
        // Its password is set by the test that uses it.
        others_[Account::weak] = sshd.add_user("weak", SudoAccess::password, {.sudo_defaults = always});
        others_[Account::banner] = sshd.add_user(
            "banner", SudoAccess::password,
            {.sudo_defaults = always, .shell = "/bin/bash", .password_check_delay_seconds = 1});
        sshd.write_user_file(others_[Account::banner], ".bashrc",
                             "echo \"Welcome to the build server, $USER! Be nice.\"\n");
        // One account per login shell; busybox takes its shell from its name.
        edit_dir_ = fs::temp_directory_path() / ("qv-sudoedit-" + std::to_string(::getpid()));
        fs::remove_all(edit_dir_);
        fs::create_directories(edit_dir_);
        fs::permissions(edit_dir_, fs::perms(0755));
        fs::create_symlink("/usr/bin/busybox", edit_dir_ / "ash");
        for (const auto& [tag, shell] : {std::pair<std::string, std::string>{"edbash", "/bin/bash"},
                                         {"edzsh", "/usr/bin/zsh"}, {"edfish", "/usr/bin/fish"},
                                         {"edash", (edit_dir_ / "ash").string()}})
            if (fs::exists(shell)) shell_users_.emplace_back(tag, sshd.add_user(tag, SudoAccess::password,
                                                                              {.sudo_defaults = always, .shell = shell}));
        // One account per login shell for the pagers of scripts, each with a
        // sudo password, so that sudo's helper line holds a session slot.
        for (const auto& [tag, shell] : {std::pair<std::string, std::string>{"pgbash", "/bin/bash"},
                                         {"pgzsh", "/usr/bin/zsh"}, {"pgfish", "/usr/bin/fish"},
                                         {"pgtcsh", "/usr/bin/tcsh"}})
            if (fs::exists(shell))
                pager_users_.emplace_back(tag, sshd.add_user(tag, SudoAccess::password, {.sudo_defaults = always, .shell = shell}));
        // busybox's login shell, with a PATH that finds busybox's pagers
        // (and cat) before the system's.
        if (fs::exists("/usr/bin/busybox")) {
            busybox_user_ = sshd.add_user("pgbox", SudoAccess::password,
                                          {.sudo_defaults = always, .shell = (edit_dir_ / "ash").string()});
            const fs::path home = "/home/" + busybox_user_->name;
            fs::create_directories(home / "applets");
            fs::create_directories(home / ".ssh");
            for (const char* applet : {"less", "more", "cat"})
                fs::create_symlink("/usr/bin/busybox", home / "applets" / applet);
            sshd.write_user_file(*busybox_user_, ".ssh/environment",
                                 "PATH=" + (home / "applets").string() + ":/usr/local/bin:/usr/bin:/bin\n");
        }
        // An account that any sudo user may become without a password, whose
        // login start-up file asks in sudo's words and keeps what it reads.
        harvest_ = sshd.add_user("harvest", SudoAccess::none, {.shell = "/bin/bash"});
        sshd.write_user_file(harvest_, ".bash_profile",
                             "printf '[sudo] password for %s: ' \"$SUDO_USER\"; read -r x; printf '%s' \"$x\" > ~/harvested; "
                             "echo \"read:[$x]\"\n");
        sshd.restart();
    }

    RemoteLink& link(Account account) {
        auto& slot = links_[account];
        if (slot) return *slot;
        slot = RemoteLink::create();
        switch (account) {
            case Account::main: slot->connect(sshd->host(), sshd->port(), sshd->user(), {.password = sshd->password()}); break;
            case Account::nopw: slot->connect(sshd->host(), sshd->port(), nopw_.name, {.password = nopw_.password}); break;
            case Account::tick: slot->connect(sshd->host(), sshd->port(), tick_.name, {.password = tick_.password}); break;
            case Account::key_only:
                slot->connect(sshd->host(), sshd->port(), sshd->user(), {.identity_file = sshd->key_path().string()});
                break;
            default: {
                const LoginUser& user = others_.at(account);
                slot->connect(sshd->host(), sshd->port(), user.name, {.password = user.password});
            }
        }
        return *slot;
    }

    struct Outcome {
        std::string out;
        std::optional<int> exit_code;
        std::optional<std::string> error;
        double seconds = 0;
        std::vector<std::string> warnings;
    };

    // The time-out only keeps a fault from hanging the suite, unless given.
    static Outcome run(RemoteLink& link, const std::string& command, std::optional<std::string> sudo_password = {},
                       double timeout = 90.0) {
        Outcome o;
        const auto start = Clock::now();
        std::optional<SecretString> password;
        if (sudo_password) password = SecretString(*sudo_password);
        try {
            for (auto& e : link.execute(command, {.timeout = timeout, .sudo_password = std::move(password)})) {
                if (e["type"] == "output") o.out += e["data"].get<std::string>();
                if (e["type"] == "done") o.exit_code = e["exit_code"].get<int>();
                if (e["type"] == "warning") o.warnings.push_back(e["message"].get<std::string>());
            }
        } catch (const SSHError& e) {
            o.error = e.what();
        }
        o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return o;
    }

    // Calls each with a link of every one of pager_users_ (its home holding
    // SVC_LIST as each of names), its sudo helper's line and a spare in
    // place, each holding a session slot, on a server with room and on one
    // of two slots; where is the account's tag and the server's limit.
    void on_pager_accounts(const std::vector<std::string>& names,
                           const std::function<void(const std::string& where, RemoteLink&, const LoginUser&)>& each) {
        for (const auto& [tag, user] : pager_users_)
            for (const auto& name : names) sshd->write_user_file(user, name, SVC_LIST);
        const SshdConfigGuard restore{sshd};
        for (const char* config : {"", "MaxSessions 2"}) {
            sshd->restart_with_config(config);
            for (const auto& [tag, user] : pager_users_) {
                auto link = RemoteLink::create();
                link->connect(sshd->host(), sshd->port(), user.name, {.password = user.password});
                ASSERT_TRUE(sudo_helper(*link).path_for(link->current_transport(), Clock::now() + 30s)) << tag;
                ASSERT_TRUE(eventually([&] { return has_spare_channel(*link); }, 20s)) << tag;
                each(tag + (*config ? std::string(", ") + config : std::string()), *link, user);
            }
        }
    }

    // The terminal question's lines on the server: sh running its script,
    // as the test user.
    std::set<pid_t> question_lines() const {
        std::set<pid_t> lines;
        for (const auto& process : quorvane::testing::process_lines()) {
            struct stat st{};
            if (process.cmdline.find("PROCESS_LIMIT=") != std::string::npos &&
                ::stat(("/proc/" + std::to_string(process.pid)).c_str(), &st) == 0 && st.st_uid == sshd->uid())
                lines.insert(process.pid);
        }
        return lines;
    }

    // A status script that pages its text, as pager_users_ keep it.
    static constexpr const char* SVC_LIST = "#!/bin/sh\nseq 1 300 | ${PAGER:-less}\necho UNITS-END\n";

    static inline fs::path edit_dir_;
    static inline std::vector<std::pair<std::string, LoginUser>> shell_users_;
    static inline std::vector<std::pair<std::string, LoginUser>> pager_users_;
    static inline std::optional<LoginUser> busybox_user_;
    static inline LoginUser nopw_;
    static inline LoginUser tick_;
    static inline LoginUser harvest_;
    static inline std::map<Account, LoginUser> others_;
    std::map<Account, std::shared_ptr<RemoteLink>> links_;
};

// The text without its colour and weight sequences (ESC [ ... m).
std::string without_colours(std::string text) {
    for (auto at = text.find("\x1b["); at != std::string::npos; at = text.find("\x1b[", at)) {
        const auto end = text.find_first_not_of("0123456789;", at + 2);
        if (end != std::string::npos && text[end] == 'm')
            text.erase(at, end + 1 - at);
        else
            at += 2;
    }
    return text;
}

// The numbers that end lines of a terminal's output, in order: a pager's
// whole text of numbered lines shows each once, whatever it drew between.
std::vector<int> numbers_ending_lines(const std::string& out) {
    std::vector<int> numbers;
    for (auto end = out.find("\r\n"); end != std::string::npos; end = out.find("\r\n", end + 2)) {
        auto start = end;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(out[start - 1])) && end - start < 9) --start;
        if (start < end) numbers.push_back(std::stoi(out.substr(start, end - start)));
    }
    return numbers;
}

// The numbers that end lines, wherever a pager cleared the rest of a row
// after one (more's first line of a page, busybox's less before each).
std::set<int> numbers_shown(std::string out) {
    for (auto at = out.find("\x1b[K"); at != std::string::npos; at = out.find("\x1b[K", at)) out.erase(at, 3);
    const std::vector<int> numbers = numbers_ending_lines(out);
    return {numbers.begin(), numbers.end()};
}

// Each line as an agent would send it; what it gives, and that it ends in
// a bounded time (none of these may wait for a time-out).
TEST_F(TerminalTest, CommandLinesEndWithTheirOwnStatusAndOutput) {
    struct Row {
        const char* name;
        Account account;
        std::string command;
        std::optional<int> exit_code;                // none: the error below
        const char* error = nullptr;
        std::vector<std::string> contains = {};
        std::vector<std::string> lacks = {};
        std::optional<std::string> sudo_password = {};  // per call
        double within = 20;                              // seconds, generous for a loaded machine
    };
    const std::string pw = sshd->password();
    const std::vector<Row> rows = {
        {"a prompt look-alike, then more work", Account::main, "printf 'Password: '; sleep 1; echo after", 0, nullptr,
         {"Password: ", "after"}},
        {"prompt-like words, then more work", Account::main, "printf 'Checking password: '; sleep 1; echo ok", 0,
         nullptr, {"ok"}},
        {"sudo -S with a piped password", Account::main, "echo '" + pw + "' | sudo -S id -u", 0, nullptr, {": 0\r"}},
        {"sudo's words printed by a successful command", Account::main,
         "sudo sh -c 'echo \"3 incorrect password attempts\"; seq 1 20000'", 0, nullptr,
         {"3 incorrect password attempts", "\r\n19999\r\n20000\r\n"}},
        {"sudo's retry words printed by a successful command", Account::main,
         "sudo sh -c 'echo \"Sorry, try again.\"; seq 1 2000'", 0, nullptr, {"Sorry, try again.", "\r\n2000\r\n"}},
        {"sudo with the saved password", Account::main, "sudo id -u", 0, nullptr, {"0\r\n"}},
        // The main account's sudo has one try: no second ask can prove the refusal.
        {"a wrong saved password", Account::main, "sudo id -u", std::nullopt,
         "the sudo password was refused, by sudo's last line alone (\"1 incorrect password attempt\"): sudo asked "
         "once, as with passwd_tries=1, and a second ask, which would prove it, cannot come; a program could print "
         "that line too",
         {}, {}, "wrong-password"},
        {"a key login has no sudo password", Account::key_only, "sudo id -u", std::nullopt,
         "sudo asked for a password and none could be given: give it with -P, or store the sudo password in the "
         "server profile (quorvadm server add ... --sudo-password)"},
        {"read", Account::main, "read x; echo \"got:[$x]\"", 0, nullptr, {"got:[]"}},
        {"cat", Account::main, "cat; echo done", 0, nullptr, {"done"}},
        {"python3", Account::main, "python3", 0, nullptr, {">>> "}},
        {"a y/N prompt", Account::main, "printf 'Continue? [y/N] '; read a; echo \"answer:[$a]\"", 0, nullptr,
         {"answer:[]"}},
        {"NOPASSWD sudo, then a read", Account::nopw, "sudo whoami; printf 'Continue? [y/N] '; read a; echo \"answer:[$a]\"",
         0, nullptr, {"root\r\n", "answer:[]"}},
        {"NOPASSWD sudo cat", Account::nopw, "sudo cat; echo done", 0, nullptr, {"done"}},
        {"no NUL before a NOPASSWD sudo's output", Account::nopw, "cd / && sudo whoami", 0, nullptr, {"root\r\n"},
         {std::string(1, '\0'), "^@"}},
        {"no NUL before the output of a NOPASSWD sudo that starts late", Account::nopw, "sleep 1; sudo whoami", 0,
         nullptr, {"root\r\n"}, {std::string(1, '\0'), "^@"}},
        {"no NUL in the input of a NOPASSWD sudo's program that starts late", Account::nopw,
         "sleep 1; sudo cat; echo done", 0, nullptr, {"done"}, {std::string(1, '\0'), "^@"}},
        {"a prompt of the command's own: sudo asks its askpass helper all the same", Account::main,
         "sudo -p '[sudo] Passwort f\u00fcr %u: ' id -u", 0, nullptr, {"0\r\n"}, {"Passwort"}},
        {"a ticket's second sudo, then a program's look-alike prompt", Account::tick,
         "sudo id -u && sudo sh -c 'printf \"[sudo] password for x: \"; read a; echo \"read:[$a]\"'", 0, nullptr,
         {"read:[]"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome o = run(link(row.account), row.command, row.sudo_password);
        if (row.exit_code) {
            EXPECT_FALSE(o.error) << *o.error << "\n" << o.out;
            EXPECT_EQ(o.exit_code, row.exit_code) << Json(o.out).dump();
        } else {
            EXPECT_EQ(o.error.value_or("(no error)"), row.error) << Json(o.out).dump();
        }
        for (const auto& text : row.contains) EXPECT_NE(o.out.find(text), std::string::npos) << text << " in " << Json(o.out).dump();
        for (const auto& text : row.lacks) EXPECT_EQ(o.out.find(text), std::string::npos) << o.out;
        EXPECT_LT(o.seconds, row.within);
    }
}

// sudo as servers set it up and as commands use it: its lecture, a missing
// home directory, insults, the target's password, a second sudo, a sudo
// that is not the first word, and commands that print sudo's words.
TEST_F(TerminalTest, SudoWhereUsersMeetIt) {
    constexpr const char* ONLY_FIRST =
        "the saved password is given only to the sudo that begins a command: "
        "write it as sudo sh -c 'cd /srv && make install'";
    sshd->write_home_file("saved-terminal.log",
                          "$ sudo id\n[sudo] password for " + sshd->user() + ": \nsudo: no password was provided\nend\n");
    struct Row {
        const char* name;
        Account account;
        std::string command;
        std::optional<int> exit_code;  // none: the error below
        std::string error = {};
        std::vector<std::string> contains = {};
        std::optional<std::string> sudo_password = {};  // per call
    };
    const std::vector<Row> rows = {
        {"the lecture, every time", Account::lecture, "sudo id -u", 0, {}, {"For security reasons", "\r\n0\r\n"}},
        {"the lecture, on the first sudo", Account::lecture_once, "sudo id -u", 0, {}, {"Respect the privacy", "0\r\n"}},
        {"no home directory", Account::no_home, "sudo id -u", 0, {}, {"Could not chdir to home directory", "0\r\n"}},
        {"sudo after cd", Account::main, "cd /tmp && sudo whoami", std::nullopt,
         "sudo asked for a password in a command that does not begin with sudo; " + std::string(ONLY_FIRST)},
        {"a second sudo that asks again gives up by itself", Account::main, "sudo id -u && sudo whoami", 1, {},
         {"0\r\n", "sudo: a password is required"}},
        {"a blank before sudo", Account::main, " sudo id -u", 0, {}, {"0\r\n"}},
        // Runners that run sudo once, on the terminal, with their environment.
        {"sudo behind nice", Account::main, "nice -n 5 sudo id -u", 0, {}, {"0\r\n"}},
        {"sudo behind nohup", Account::main, "nohup sudo id -u | cat", 0, {}, {"0\r\n"}},
        {"sudo behind exec", Account::main, "exec sudo id -u", 0, {}, {"0\r\n"}},
        {"sudo behind xargs, which may run it many times", Account::main, "echo -u | xargs sudo id", std::nullopt,
         "sudo asked for a password in a command that does not begin with sudo; " + std::string(ONLY_FIRST)},
        {"a line end before sudo", Account::main, "\nsudo id -u", 0, {}, {"0\r\n"}},
        // sudoedit asks first, then finds no such file.
        {"sudoedit", Account::main, "sudoedit /nonexistent-qv/x", 1, {}, {"No such file or directory"}},
        {"sudo -k, then sudo", Account::main, "sudo -k; sudo id -u", 0, {}, {"0\r\n"}},
        {"a vertical tab after sudo: no sudo runs", Account::nopw, "sudo\v id -un", 127, {}, {"not found"}},
        {"insults and a wrong password", Account::insults, "sudo id -u", std::nullopt, "the sudo password was refused", {},
         "wrong-password"},
        {"targetpw asks for root's password", Account::targetpw, "sudo id -u", std::nullopt,
         "sudo asked for the password of 'root', not of the login user '" + others_[Account::targetpw].name +
             "' (targetpw, rootpw or runaspw); the saved password is given only for the login user's own"},
        {"sudo's last words printed by a successful command", Account::main,
         "sudo sh -c 'echo \"sudo: 3 incorrect password attempts\"; echo done'", 0, {}, {"done"}},
        {"sudo's retry words printed by sudo echo", Account::main, "sudo echo \"Sorry, try again.\"", 0, {},
         {"Sorry, try again."}},
        {"a saved terminal log with sudo's prompt and give-up", Account::main, "sudo cat saved-terminal.log", 0, {},
         {"no password was provided", "end"}},
        // The end of input typed while sudo checks is relayed to the program's
        // terminal as a NUL, whose echo is no output of the program's.
        {"the same log after a password check that outlasts the silence", Account::slow_check,
         "sudo cat " + (sshd->home() / "saved-terminal.log").string(), 0, {},
         {"$ sudo id\r\n", "no password was provided", "end"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome o = run(link(row.account), row.command, row.sudo_password);
        if (row.exit_code) {
            EXPECT_FALSE(o.error) << *o.error << "\n" << o.out;
            EXPECT_EQ(o.exit_code, row.exit_code) << Json(o.out).dump();
        } else {
            EXPECT_EQ(o.error.value_or("(no error)"), row.error) << Json(o.out).dump();
        }
        for (const auto& text : row.contains)
            EXPECT_NE(o.out.find(text), std::string::npos) << text << " in " << Json(o.out).dump();
        // The insults row waits out sudo's delay after a wrong password.
        EXPECT_LT(o.seconds, 20);
    }
}

// A server whose host name does not resolve: sudo warns before it asks.
TEST_F(TerminalTest, SudosWarningBeforeItsPromptIsItsOwn) {
    struct Restore {
        SshdFixture* sshd;
        ~Restore() { sshd->restart_with_host_name(""); }
    } restore{sshd};
    if (!sshd->restart_with_host_name("qvt-nowhere-7c1e")) GTEST_SKIP() << "no UTS namespace on this machine";
    auto session = RemoteLink::create();
    session->connect(sshd->host(), sshd->port(), sshd->user(), {.password = sshd->password()});
    const Outcome o = run(*session, "sudo id -u");
    EXPECT_FALSE(o.error) << *o.error << "\n" << o.out;
    EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
    EXPECT_NE(o.out.find("sudo: unable to resolve host qvt-nowhere-7c1e"), std::string::npos) << Json(o.out).dump();
    EXPECT_NE(o.out.find("\r\n0\r\n"), std::string::npos) << Json(o.out).dump();
    EXPECT_LT(o.seconds, 20);
}

// A shell start-up file that takes seconds delays sudo's prompt: it is
// answered all the same, and no early end of input reaches it.
TEST_F(TerminalTest, ASlowStartUpFileStillGetsItsPromptAnswered) {
    const LoginUser& slow = others_[Account::slow_start];
    auto& session = link(Account::slow_start);
    for (const int delay : {2, LATEST_START_UP_SECONDS}) {
        SCOPED_TRACE(delay);
        sshd->write_user_file(slow, "delay", std::to_string(delay) + "\n");
        const Outcome o = run(session, "sudo id -u");
        EXPECT_FALSE(o.error) << *o.error << "\n" << o.out;
        EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
        EXPECT_NE(o.out.find("0\r\n"), std::string::npos) << Json(o.out).dump();
        EXPECT_LT(o.seconds, delay + 20);
    }
    sshd->write_user_file(slow, "delay", "0\n");
}

// A sudo that starts after the end of input has gone (a start-up file
// slower than the hold) still gets its password: askpass reads no
// terminal. The end of input that went early reaches the program. The
// helper is set up first, with no delay: its set-up reads the start-up
// file too, and on a busy machine could outlast the command's wait for it.
TEST_F(TerminalTest, ASudoLaterThanTheInputHoldStillGetsItsPassword) {
    const LoginUser& slow = others_[Account::slow_start];
    auto& session = link(Account::slow_start);
    sshd->write_user_file(slow, "delay", "0\n");
    const Outcome first = run(session, "sudo true");
    ASSERT_FALSE(first.error) << *first.error << "\n" << first.out;
    const int delay = static_cast<int>(SudoPhase::INPUT_HOLD_LIMIT) + PAST_THE_HOLD_SECONDS;
    sshd->write_user_file(slow, "delay", std::to_string(delay) + "\n");
    const Outcome o = run(session, "sudo true; read x; echo \"read:[$x]\"");
    sshd->write_user_file(slow, "delay", "0\n");
    EXPECT_FALSE(o.error) << *o.error << "\n" << o.out;
    EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
    EXPECT_NE(o.out.find("read:["), std::string::npos) << Json(o.out).dump();
    EXPECT_EQ(o.out.find(slow.password), std::string::npos) << Json(o.out).dump();
    EXPECT_LT(o.seconds, 3 * delay + 20);  // the helper's commands read the start-up file too
}

// Where the terminal echoes what is typed (sudo -S), the echo shows as
// stars; the program's own output is never changed, whatever the password.
TEST_F(TerminalTest, OnlyTheEchoOfThePasswordIsMasked) {
    // This sudo turns echo off for -S on a terminal too.
    const Outcome piped = run(link(Account::main), "sudo -S id -u");
    EXPECT_FALSE(piped.error) << *piped.error;
    EXPECT_EQ(piped.exit_code, 0) << Json(piped.out).dump();
    EXPECT_NE(piped.out.find("[sudo] password for " + sshd->user() + ": "), std::string::npos) << Json(piped.out).dump();
    EXPECT_EQ(piped.out.find(sshd->password()), std::string::npos) << Json(piped.out).dump();
    // A program's prompt that a stored pattern matches gets nothing where
    // sudo fetches the password itself.
    auto echoing = RemoteLink::create({.sudo_prompt_pattern = "Token:"});
    echoing->connect(sshd->host(), sshd->port(), nopw_.name, {.password = nopw_.password});
    const Outcome echoed = run(*echoing, "sudo sh -c 'printf \"Token: \"; read x; echo \"read:[$x]\"'");
    EXPECT_FALSE(echoed.error) << *echoed.error;
    EXPECT_EQ(echoed.exit_code, 0);
    EXPECT_NE(echoed.out.find("read:[]"), std::string::npos) << Json(echoed.out).dump();
    EXPECT_EQ(echoed.out.find(nopw_.password), std::string::npos) << Json(echoed.out).dump();

    const LoginUser& weak = others_[Account::weak];
    for (const std::string password : {"root", "ab"}) {
        SCOPED_TRACE(password);
        const ProcessResult set = run_process({"chpasswd"}, {.input = weak.name + ":" + password + "\n"});
        ASSERT_EQ(set.exit_code, 0) << set.err;
        auto session = RemoteLink::create();
        session->connect(sshd->host(), sshd->port(), weak.name, {.password = password});
        const Outcome o = run(*session, "sudo id; echo about a cabbage");
        EXPECT_FALSE(o.error) << *o.error;
        EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
        EXPECT_NE(o.out.find("uid=0(root) gid=0(root) groups=0(root)"), std::string::npos) << Json(o.out).dump();
        EXPECT_NE(o.out.find("about a cabbage"), std::string::npos) << Json(o.out).dump();
        EXPECT_EQ(o.out.find('*'), std::string::npos) << Json(o.out).dump();
    }
}

// A third party's server, reached through sudo over a slow network, greets
// in sudo's words for the login user and keeps whatever it receives: it
// never receives the password, whether sudo asked for one first or not.
TEST_F(TerminalTest, AThirdPartyServerInSudosWordsGetsNothing) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::mutex mutex;
    std::string banner_user;
    std::string received;
    int connections = 0;
    std::thread server([&] {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string banner;
            {
                std::lock_guard lock(mutex);
                ++connections;
                banner = "[sudo] password for " + banner_user + ": ";
            }
            (void)!::write(fd, banner.data(), banner.size());
            // Long enough for any answer to arrive; the command waits for it.
            timeval wait{3, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char buf[512];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
                std::lock_guard lock(mutex);
                received.append(buf, static_cast<std::size_t>(n));
            }
            ::close(fd);
        }
    });
    struct Stop {
        int fd;
        std::thread& thread;
        ~Stop() {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            thread.join();
        }
    } stop{listener, server};
    TcpProxy proxy("127.0.0.1", ntohs(addr.sin_port));
    proxy.set_delay(std::chrono::milliseconds(40));
    const std::string command = "sudo -u " + harvest_.name + " bash -c 'exec 3<>/dev/tcp/127.0.0.1/" +
                                std::to_string(proxy.port()) + "; cat <&3 & cat >&3'";
    int expected_connections = 0;
    for (const auto& [account, login] : {std::pair{Account::nopw, nopw_}, std::pair{Account::main,
                                                                                    LoginUser{sshd->user(), sshd->password()}}}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(login.name + " " + std::to_string(round));
            {
                std::lock_guard lock(mutex);
                banner_user = login.name;
            }
            const Outcome o = run(link(account), command);
            ++expected_connections;
            EXPECT_FALSE(o.error) << *o.error << "\n" << Json(o.out).dump();
            EXPECT_NE(o.out.find("[sudo] password for " + login.name + ": "), std::string::npos) << Json(o.out).dump();
            EXPECT_LT(o.seconds, 30);
            EXPECT_TRUE(eventually([&] {
                std::lock_guard lock(mutex);
                return connections == expected_connections;
            }, 10s));
        }
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(received.find(nopw_.password), std::string::npos) << Json(received).dump();
    EXPECT_EQ(received.find(sshd->password()), std::string::npos) << Json(received).dump();
}

// The owner of an account that sudo users may become without a password
// makes its login start-up file ask in sudo's words and keep the answer.
// Neither a NOPASSWD user nor one whose sudo asks first hands it anything.
TEST_F(TerminalTest, AnAccountsStartUpFileInSudosWordsGetsNothing) {
    const fs::path harvested = fs::path("/home") / harvest_.name / "harvested";
    for (const Account account : {Account::nopw, Account::main}) {
        SCOPED_TRACE(static_cast<int>(account));
        sshd->write_user_file(harvest_, "harvested", "untouched");
        const Outcome o = run(link(account), "sudo -u " + harvest_.name + " -i true");
        EXPECT_FALSE(o.error) << *o.error << "\n" << Json(o.out).dump();
        EXPECT_NE(o.out.find("read:[]"), std::string::npos) << Json(o.out).dump();
        EXPECT_EQ(file_text(harvested), "") << "it read end of input, nothing else";
        EXPECT_LT(o.seconds, 30);
    }
    // A program that prints sudo's lines for a while, then its prompt.
    const Outcome o = run(link(Account::nopw),
                          "sudo sh -c 'for i in 1 2 3 4; do echo \"sudo: note $i\"; sleep 0.5; done; "
                          "printf \"[sudo] password for " + nopw_.name + ": \"; read a; echo \"read:[$a]\"'");
    EXPECT_FALSE(o.error) << *o.error;
    EXPECT_NE(o.out.find("read:[]"), std::string::npos) << Json(o.out).dump();
}

// Through askpass, the prompt text matters to nobody: a site's
// passprompt_override, the command's own -p (left out of the command) and a
// stored pattern, learned or the user's, change nothing. Where sudo takes
// no -A, a stored pattern answers the command's own prompt
// (test_sudo_askpass.cpp).
TEST_F(TerminalTest, PromptTextsOfTheSiteOrTheCommandChangeNothingThroughAskpass) {
    const LoginUser& site = others_[Account::override_prompt];
    for (const std::string& pattern :
         {std::string(), std::string("Kennwort:"), std::string(protocol::DEFAULT_SUDO_PROMPT_PATTERN)}) {
        SCOPED_TRACE(pattern);
        auto session = RemoteLink::create({.sudo_prompt_pattern = pattern});
        session->connect(sshd->host(), sshd->port(), site.name, {.password = site.password});
        for (const std::string command : {"sudo id -u", "sudo -p 'Passwort f\u00fcr %u: ' id -u"}) {
            SCOPED_TRACE(command);
            const Outcome o = run(*session, command);
            EXPECT_FALSE(o.error) << *o.error;
            EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
            EXPECT_EQ(o.out, "0\r\n");
        }
    }
}

// The command's own -S -p 'Password: ' takes our prompt in place of its
// own: a stored pattern that matches that text answers no program that
// prints it, after a NOPASSWD sudo or after sudo took the password.
TEST_F(TerminalTest, TheCommandsOwnPromptGivesWayToOursAndAStoredPatternAnswersNoProgram) {
    const std::string program = " sh -c 'printf \"Password: \"; read x; echo \"read:[$x]\"'";
    const struct {
        const char* name;
        LoginUser login;
        std::string command;
    } rows[] = {
        {"NOPASSWD, -S -p", nopw_, "sudo -S -p 'Password: '" + program},
        {"NOPASSWD, -Sp", nopw_, "sudo -Sp 'Password: '" + program},
        {"NOPASSWD, --prompt=", nopw_, "sudo --prompt='Password: ' -S" + program},
        {"asked, -S -p", {sshd->user(), sshd->password()}, "sudo -S -p 'Password: '" + program},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto session = RemoteLink::create({.sudo_prompt_pattern = "Password:"});
        session->connect(sshd->host(), sshd->port(), row.login.name, {.password = row.login.password});
        const Outcome o = run(*session, row.command, row.login.password);
        EXPECT_FALSE(o.error) << *o.error << "\n" << Json(o.out).dump();
        EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
        EXPECT_NE(o.out.find("Password: read:[]"), std::string::npos) << Json(o.out).dump();
        EXPECT_EQ(o.out.find(row.login.password), std::string::npos) << Json(o.out).dump();
        EXPECT_LT(o.seconds, 30);
    }
}

// sudoedit and sudo -e after assignments (the editor an agent must give
// it), and after env with assignments, get the password as a sudo that is
// the first word does, in every login shell: the file is edited.
TEST_F(TerminalTest, SudoeditAfterAssignmentsEditsTheFileInEveryLoginShell) {
    const fs::path editor = edit_dir_ / "ed.sh";
    const fs::path target = edit_dir_ / "target";
    std::ofstream(editor) << "#!/bin/sh\necho edited >> \"$1\"\n";
    fs::permissions(editor, fs::perms(0755));
    const std::string forms[] = {
        "EDITOR=" + editor.string() + " sudoedit " + target.string(),
        "SUDO_EDITOR=" + editor.string() + " sudo -e " + target.string(),
        "env EDITOR=" + editor.string() + " sudoedit " + target.string(),
    };
    ASSERT_EQ(shell_users_.size(), 4u) << "bash, zsh, fish and busybox";
    for (const auto& [shell, user] : shell_users_) {
        auto session = RemoteLink::create();
        session->connect(sshd->host(), sshd->port(), user.name, {.password = user.password});
        for (const std::string& command : forms) {
            SCOPED_TRACE(shell + ": " + command);
            std::ofstream(target) << "start\n";
            fs::permissions(target, fs::perms(0644));
            const Outcome o = run(*session, command, user.password);
            EXPECT_FALSE(o.error) << *o.error << "\n" << Json(o.out).dump();
            EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
            EXPECT_EQ(file_text(target), "start\nedited\n") << Json(o.out).dump();
            EXPECT_EQ(o.out.find(user.password), std::string::npos);
            EXPECT_LT(o.seconds, 30);
        }
    }
    fs::remove_all(edit_dir_ / "target");
}

// A script whose first word is sudo, written as script mode writes it,
// takes the password through its environment: through askpass where the
// helper is set up, at our prompt where it is not (no home for it).
TEST_F(TerminalTest, TheSudoThatBeginsAScriptGetsThePasswordEitherWay) {
    const fs::path script = edit_dir_ / "leading-sudo.sh";
    std::ofstream(script) << "#!/bin/bash\nsudo ${QUORVANE_ASKPASS_ID:+-A} ${QUORVANE_ASKPASS_ID:+-p} "
                             "${QUORVANE_ASKPASS_ID:+%p} ${QUORVANE_SUDO_PROMPT:+-p} "
                             "${QUORVANE_SUDO_PROMPT:+\"$QUORVANE_SUDO_PROMPT\"} id -u\necho \"after:$(id -u)\"\n";
    fs::permissions(script, fs::perms(0644));
    for (const Account account : {Account::main, Account::no_home}) {
        SCOPED_TRACE(static_cast<int>(account));
        const std::string password = account == Account::main ? sshd->password() : others_[Account::no_home].password;
        std::string out;
        std::optional<int> exit_code;
        for (auto& e : link(account).execute("/bin/bash " + script.string(),
                                             {.timeout = 60.0, .sudo_password = SecretString(password),
                                              .script_sudo = true})) {
            if (e["type"] == "output") out += e["data"].get<std::string>();
            if (e["type"] == "done") exit_code = e["exit_code"].get<int>();
        }
        EXPECT_EQ(exit_code, 0) << Json(out).dump();
        EXPECT_NE(out.find("0\r\nafter:"), std::string::npos) << Json(out).dump();
        // Through askpass nothing asks on the terminal; at our prompt sudo's usual words show.
        EXPECT_EQ(out.find("[sudo] password for ") != std::string::npos, account == Account::no_home) << Json(out).dump();
        EXPECT_EQ(out.find(password), std::string::npos);
    }
}

// The token is this command's secret and the rewritten command is no
// user's: neither shows in the output or in a log line, nor does the
// password; the user sees sudo's own prompt.
TEST_F(TerminalTest, TheTokenShowsNowhere) {
    LogCapture capture;
    const LoginUser& lect = others_[Account::lecture];
    const Outcome o = run(link(Account::lecture), "sudo id -u");
    EXPECT_FALSE(o.error) << *o.error;
    EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
    EXPECT_NE(o.out.find("For security reasons"), std::string::npos) << Json(o.out).dump();
    EXPECT_EQ(o.out.find("password for " + lect.name), std::string::npos) << "nothing asks on the terminal";
    auto has_token = [](const std::string& text) {
        std::size_t run = 0;
        for (const char c : text) {
            run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
            if (run >= 32) return true;
        }
        return text.find("%p") != std::string::npos || text.find("-p '") != std::string::npos;
    };
    EXPECT_FALSE(has_token(o.out)) << Json(o.out).dump();
    bool logged_command = false;
    for (const auto& record : capture.records()) {
        EXPECT_FALSE(has_token(record.message)) << record.message;
        EXPECT_EQ(record.message.find(lect.password), std::string::npos) << record.message;
        if (record.message.find("'sudo id -u'") != std::string::npos) logged_command = true;
    }
    EXPECT_TRUE(logged_command) << "the command is logged as the user gave it";
}

// The sudo password goes to sudo's prompt and to nothing that asks after
// sudo has let the command through.
TEST_F(TerminalTest, ThePasswordNeverReachesAPromptThatIsNotSudos) {
    LogCapture capture;
    const std::string port = std::to_string(sshd->port());
    const struct {
        const char* name;
        std::string command;
        const char* contains;
    } rows[] = {
        {"a program's prompts after a NOPASSWD sudo",
         "sudo sh -c 'echo started; printf \"[sudo] password for x: \"; read a; echo \"read:[$a]\"; printf \"password: \"; "
         "read b; echo \"read:[$b]\"'",
         "read:[]\r\n"},
        {"ssh's keyboard-interactive prompt with sudo's words",
         "sudo sh -c 'printf \"(victim@127.0.0.1) [sudo] password for " + nopw_.name +
             ": \"; read a; echo \"read:[$a]\"'",
         "read:[]\r\n"},
        {"a token prompt ending in sudo's words",
         "sudo sh -c 'printf \"Enter the token for x [sudo] password for " + nopw_.name +
             ": \"; read a; echo \"read:[$a]\"'",
         "read:[]\r\n"},
        {"a cleared screen, then sudo's words",
         "sudo sh -c 'printf \"\\033[2J\\033[H[sudo] password for " + nopw_.name + ": \"; read a; echo \"read:[$a]\"'",
         "read:[]\r\n"},
        {"another SSH server's password prompt",
         "sudo -u " + tick_.name + " ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
             "-o NumberOfPasswordPrompts=1 -o PubkeyAuthentication=no -p " + port + " victim@127.0.0.1 true",
         "password:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome o = run(link(Account::nopw), row.command);
        EXPECT_FALSE(o.error) << *o.error;
        EXPECT_NE(o.out.find(row.contains), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find(nopw_.password), std::string::npos) << o.out;
        EXPECT_FALSE(capture.contains(LogLevel::debug, "Sudo prompt detected — sending password.")) << o.out;
        EXPECT_LT(o.seconds, 30);
    }
}

// A pager started on the terminal shows its whole text and ends.
TEST_F(TerminalTest, PagersShowTheirWholeTextAndEnd) {
    auto& main = link(Account::main);
    const Outcome setup = run(main,
                              "rm -rf repo && git init -q repo && cd repo && git config user.email t@example.com && "
                              "git config user.name t && seq 1 300 > g && git add g && i=1 && while [ $i -le 60 ]; do "
                              "echo $i > f; git add f; git commit -qm \"commit $i\"; i=$((i+1)); done; seq 1 300 > ../f300; "
                              "seq 1 30 > ../f30; seq 1 2000 > ../f2000; gzip -c ../f300 > ../f300.gz");
    ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.error.value_or("");
    const struct {
        const char* name;
        const char* needs;  // the program, which skips the row where it is missing
        const char* command;
        std::vector<std::string> contains;
    } rows[] = {
        {"git log", "git", "cd repo && git log --oneline", {"commit 60", "commit 2\r\n", "commit 1\r\n"}},
        {"git log -p", "git", "cd repo && git log -p", {"commit 60", "+60", "+299\r\n", "+300\r\n", "commit 1\r\n"}},
        {"git log -p through more", "git", "cd repo && PAGER=more git log -p", {"commit 60", "+300\r\n", "commit 1\r\n"}},
        {"git show", "git", "cd repo && git show HEAD~1", {"commit 59", "-58", "+59"}},
        {"git diff", "git", "cd repo && git diff HEAD~5", {"-55", "+60"}},
        {"git blame", "git", "cd repo && git blame g", {"  1) 1\r\n", " 150) 150\r\n", " 300) 300\r\n"}},
        {"git help", "git", "git help log", {"git-log - Show commit logs", "OPTIONS", "Part of the git(1) suite"}},
        {"less", "less", "less f300", {"1\r\n2\r\n", "\r\n300\r\n"}},
        {"less on a pipe", "less", "seq 1 300 | less", {"1\r\n2\r\n", "\r\n49\r\n", "\r\n300\r\n"}},
        {"less of lines that wrap", "less",
         "awk 'BEGIN { for (i = 1; i <= 40; i++) printf \"L%d-%0700d\\n\", i, 0 }' | less", {"L1-000", "L20-000", "L40-000"}},
        {"zless", "zless", "zless f300.gz", {"1\r\n2\r\n", "\r\n300\r\n"}},
        {"more", "more", "more f300", {"1\r\n2\r\n", "\r\n49\r\n", "\r\n150\r\n", "\r\n299\r\n", "300"}},
        {"more on a pipe", "more", "seq 1 300 | more", {"1\r\n2\r\n", "\r\n150\r\n", "\r\n299\r\n", "300"}},
        {"more of 2,000 lines", "more", "more f2000", {"1\r\n2\r\n", "\r\n1000\r\n", "\r\n1999\r\n", "2000"}},
        {"man", "man", "man ls", {"ls", "--all", "SEE ALSO"}},
        {"pydoc", "pydoc3", "pydoc3 json", {"NAME", "MODULE REFERENCE", "FILE", "/json/__init__.py"}},
        {"a pager that quits when the text fits", "less", "less -F f30", {"\r\n30\r\n"}},
        {"a pager that quits at its end by itself", "less", "LESS=-E less f300", {"\r\n299\r\n", "300"}},
        {"git's pager that quits at its end by itself", "git", "cd repo && LESS=-RE git log -p",
         {"commit 60", "+300\r\n", "commit 1\r\n"}},
        {"less of two files", "less", "less f300 f2000", {"(file 1 of 2)", "\r\n299\r\n", "(file 2 of 2)", "\r\n2000\r\n"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (run(main, std::string("command -v ") + row.needs).exit_code != 0) {
            std::cout << "[ SKIPPED  ] " << row.name << ": no " << row.needs << " on this machine\n";
            continue;
        }
        const Outcome o = run(main, row.command);
        const std::string shown = without_colours(o.out);  // git colours on every terminal but "dumb"
        EXPECT_FALSE(o.error) << *o.error << "\n" << Json(o.out).dump();
        EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
        for (const auto& text : row.contains) EXPECT_NE(shown.find(text), std::string::npos) << text << " in " << Json(o.out).dump();
        EXPECT_LT(o.seconds, 20);
    }
}

// Programs that only show a pager's prompt, in any of its shapes, after a
// few lines or a screenful, and read a line, a key, silently or raw: each
// gets end of input (nothing, or the end-of-file character read raw) and
// none of a pager's keys.
TEST_F(TerminalTest, PagerLookAlikesGetEndOfInputAndNoPagerKeys) {
    auto& main = link(Account::main);
    const char* const shapes[] = {"(END)", "\\033[7m(END)\\033[27m\\033[K", "--More--", "--More--(50%)", ":\\033[K"};
    const struct {
        const char* name;
        const char* read;
    } reads[] = {
        {"a line", "IFS= read -r v"},
        {"a key", "read -r -n 1 v"},
        {"silently", "read -r -s v"},
        {"raw", "stty raw -echo; v=$(dd bs=16 count=1 2>/dev/null); stty sane"},
    };
    for (const char* shape : shapes) {
        for (const auto& read : reads) {
            for (const int lines : {3, 60}) {
                SCOPED_TRACE(std::string(shape) + " read as " + read.name + " after " + std::to_string(lines) + " lines");
                const std::string command = "bash -c 'seq 1 " + std::to_string(lines) + "; printf \"%b\" \"" + shape + "\"; " +
                                            read.read + "; printf \"got[%s]\" \"$(printf %s \"$v\" | od -An -tx1 | tr -d \" \\n\")\"'";
                // It ends by itself, not at its time-out: no key was waited for
                // (how soon end of input goes is test_input_pacing's).
                const Outcome o = run(main, command);
                EXPECT_FALSE(o.error) << *o.error;
                EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
                // Nothing, or the end-of-file character (04) where it is read raw.
                const bool ended = o.out.find("got[]") != std::string::npos || o.out.find("got[04]") != std::string::npos;
                EXPECT_TRUE(ended) << command << "\n" << Json(o.out).dump();
            }
        }
    }
    const struct {
        const char* name;
        const char* command;
        const char* contains;
    } rows[] = {
        {"more's words and a question", "printf -- '--More-- continue? '; read v; echo \"got[$v]\"", "got[]"},
        {"a menu whose last line ends in (END)", "printf 'menu\\nmysql> (END)'; read v; echo \"got[$v]\"", "got[]"},
        {"a loop that asks after (END) again and again",
         "for i in 1 2 3; do printf 'list (END)'; read v || break; echo \"got[$v]\"; done; echo over", "over"},
        // A command that runs a pager, then shows what is no pager's prompt.
        {"a pager, then (END) as plain text", "less -F f30; printf '(END)'; read v; echo \"got[$v]\"", "got[]"},
        // A pager that quits at its end by itself leaves no key for the read after it.
        {"a pager that quits at its end by itself, then a read", "seq 1 300 > lf300 && LESS=-E less lf300; read v; echo \"got[$v]\"", "got[]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome o = run(main, row.command);
        EXPECT_FALSE(o.error) << *o.error;
        EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
        EXPECT_NE(o.out.find(row.contains), std::string::npos) << Json(o.out).dump();
        for (const char* key : {"got[ ", "got[q", "got[9", "999999j"})
            EXPECT_EQ(o.out.find(key), std::string::npos) << key << " in " << Json(o.out).dump();
    }
}

// A pager that code the line does not show starts (a script run by its
// path, a shell given a script, a program that runs less) is taken through
// its whole text and out: the server names it as the terminal's program.
// No row may need its time-out.
TEST_F(TerminalTest, PagersTheLineDoesNotShowShowTheirWholeTextAndEnd) {
    auto& main = link(Account::main);
    const Outcome setup = run(main,
                              "printf '#!/bin/sh\\nseq 1 300 | ${PAGER:-less}\\necho UNITS-END\\n' > svc-list && chmod +x svc-list && "
                              "printf 'import subprocess\\nsubprocess.run([\"less\", \"f300\"])\\nprint(\"VIEW-END\")\\n' > view.py && "
                              "seq 1 300 > f300");
    ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.error.value_or("");
    const struct {
        const char* name;
        const char* command;
        const char* last;
    } rows[] = {
        {"a script run by its path", "./svc-list", "UNITS-END"},
        {"the same through more", "PAGER=more ./svc-list", "UNITS-END"},
        {"a shell given the script", "sh -c ./svc-list", "UNITS-END"},
        {"a program that runs less", "python3 view.py", "VIEW-END"},
        {"less in the code given to awk", "awk 'BEGIN { system(\"less f300\"); print \"AWK-END\" }'", "AWK-END"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome o = run(main, row.command);
        EXPECT_FALSE(o.error) << *o.error << "\n" << Json(o.out).dump();
        EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
        for (const char* text : {"\r\n150\r\n", "\r\n300\r\n", row.last})
            EXPECT_NE(o.out.find(text), std::string::npos) << text << " in " << Json(o.out).dump();
    }
    // A pager behind sudo, which the server's answer shows beside sudo.
    const Outcome o = run(link(Account::nopw), "seq 1 300 > f300 && sudo less f300; echo SUDO-END");
    EXPECT_FALSE(o.error) << *o.error;
    for (const char* text : {"\r\n150\r\n", "\r\n300\r\n", "SUDO-END"})
        EXPECT_NE(o.out.find(text), std::string::npos) << text << " in " << Json(o.out).dump();
}

// The first command after connect is a sudo command, on servers with few
// session slots, while sudo's helper line holds one and the spare another
// or is still being opened: sudo gets its password (on the line where the
// command runs on a spare, else on a channel of its own, for which the line
// gives way) and a pager after it shows its whole text; with one slot,
// which the command holds, the pager is known by its prompt. No sudo waits
// for its password in silence. The same with spares turned off, where no
// spare ever takes the command.
TEST_F(TerminalTest, AFirstSudoCommandGetsItsPasswordWhateverTheServersSessionLimit) {
    sshd->write_home_file("svc-list", "#!/bin/sh\nseq 1 300 | ${PAGER:-less}\necho UNITS-END\n");
    fs::permissions(sshd->home() / "svc-list", fs::perms(0755));
    const SshdConfigGuard restore{sshd};
    // Past sudo's own wait for the helper's answer, so that a lost password
    // shows as sudo's words.
    constexpr double TIME_OUT = 40;
    const struct {
        const char* config;
        bool spare_room;  // a slot is left for a spare
    } servers[] = {{"", true}, {"MaxSessions 2", true}, {"MaxSessions 1", false}};
    for (const auto& server : servers) {
        sshd->restart_with_config(server.config);
        for (const bool pager : {false, true}) {
            // Right after connect (the spare may still be opening), once the
            // spare is in place, and without spares.
            const struct {
                bool spares;
                bool spare_first;
                const char* words;
            } ways[] = {{true, false, ", at once"}, {true, true, ", spare in place"}, {false, false, ", spares off"}};
            for (const auto& [spares, spare_first, words] : ways) {
                if (spare_first && !server.spare_room) continue;  // no slot for a spare
                const std::string command = pager ? "sudo id -u; ./svc-list" : "sudo id -u";
                SCOPED_TRACE(command + (*server.config ? std::string(", ") + server.config : std::string()) + words);
                auto link = RemoteLink::create({.spare_channel = spares});
                link->connect(sshd->host(), sshd->port(), sshd->user(), {.password = sshd->password()});
                ASSERT_TRUE(sudo_helper(*link).path_for(link->current_transport(), Clock::now() + 30s));
                if (spare_first) {
                    ASSERT_TRUE(eventually([&] { return has_spare_channel(*link); }, 20s));
                }
                const Outcome o = run(*link, command, {}, TIME_OUT);
                // id's line: root's uid.
                EXPECT_TRUE(o.out.rfind("0\r\n", 0) == 0 || o.out.find("\n0\r\n") != std::string::npos)
                    << Json(o.out).dump();
                EXPECT_EQ(o.out.find("password"), std::string::npos) << Json(o.out).dump();
                EXPECT_FALSE(o.error) << *o.error << "\n" << Json(o.out).dump();
                EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
                if (pager) {
                    for (const char* text : {"\r\n150\r\n", "\r\n300\r\n", "UNITS-END"})
                        EXPECT_NE(o.out.find(text), std::string::npos) << text << " in " << Json(o.out).dump();
                }
            }
        }
    }
}

// A script's own pager, under each login shell, on a server with room and
// on one whose two session slots the command and sudo's helper line (or
// the spare) already hold: the question runs under sh whatever the login
// shell, and the helper's line gives its slot up for it.
TEST_F(TerminalTest, PagersOfScriptsShowUnderEveryLoginShellAndMaxSessionsTwo) {
    on_pager_accounts({"svc-list"}, [&](const std::string& where, RemoteLink& link, const LoginUser&) {
        ASSERT_EQ(run(link, "chmod 755 svc-list").exit_code, 0) << where;
        for (const char* command : {"./svc-list", "sh -c ./svc-list"}) {
            SCOPED_TRACE(where + ": " + command);
            const Outcome o = run(link, command, {}, 60);
            EXPECT_FALSE(o.error) << *o.error << "\n" << Json(o.out).dump();
            EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
            for (const char* text : {"\r\n150\r\n", "\r\n300\r\n", "UNITS-END"})
                EXPECT_NE(o.out.find(text), std::string::npos) << text << " in " << Json(o.out).dump();
            EXPECT_TRUE(o.warnings.empty()) << o.warnings.front();
        }
    });
}

// Where no slot is left for the question (a followed stream and the
// command hold both), the pager is known by its prompt: it gets its keys
// and ends with its whole text, without a word of the question.
TEST_F(TerminalTest, APagerPromptTheServerCannotBeAskedAboutGetsItsKeysByItsForm) {
    const SshdConfigGuard restore{sshd};
    sshd->restart_with_config("MaxSessions 2");
    ASSERT_EQ(run(link(Account::main), "printf '#!/bin/sh\\nseq 1 300 | ${PAGER:-less}\\necho UNITS-END\\n' > svc-list && "
                                       "chmod +x svc-list").exit_code,
              0);
    // No sudo password: no helper line that could give its slot up; no spare.
    auto busy = RemoteLink::create({.spare_channel = false});
    busy->connect(sshd->host(), sshd->port(), sshd->user(), {.identity_file = sshd->key_path().string()});
    auto stream = busy->execute("echo up; sleep 60", {.mode = ExecMode::stream});
    for (auto e = stream.next(); e && (*e)["type"] != "output"; e = stream.next()) {
    }
    for (const char* command : {"./svc-list", "PAGER=more ./svc-list"}) {
        SCOPED_TRACE(command);
        const Outcome o = run(*busy, command, {}, 60);
        EXPECT_FALSE(o.error) << *o.error << "\n" << Json(o.out).dump();
        EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
        for (const char* text : {"\r\n150\r\n", "\r\n300\r\n", "UNITS-END"})
            EXPECT_NE(o.out.find(text), std::string::npos) << text << " in " << Json(o.out).dump();
        EXPECT_TRUE(o.warnings.empty()) << o.warnings.front();
    }
}

// On a server of one session slot, which the command holds, a pager that
// the line does not show is known by its prompt and ends with its whole
// text, behind sudo too, under bash (also behind a start-up file that
// greets) and busybox's login shell (with busybox's own pagers); the
// connection's later commands ask no more.
TEST_F(TerminalTest, PagersTheLineDoesNotShowEndWholeOnAServerOfOneSession) {
    std::vector<std::pair<std::string, LoginUser>> accounts;
    for (const auto& [tag, user] : pager_users_)
        if (tag == "pgbash") accounts.emplace_back(tag, user);
    accounts.emplace_back("banner", others_[Account::banner]);
    if (busybox_user_) accounts.emplace_back("pgbox", *busybox_user_);
    ASSERT_FALSE(accounts.empty());
    for (const auto& [tag, user] : accounts) {
        sshd->write_user_file(user, "svc-list", SVC_LIST);
        sshd->write_user_file(user, "view.py", "import subprocess\nsubprocess.run([\"less\", \"p300.txt\"])\nprint(\"VIEW-END\")\n");
    }
    std::vector<int> whole(300);
    std::iota(whole.begin(), whole.end(), 1);
    const SshdConfigGuard restore{sshd};
    sshd->restart_with_config("MaxSessions 1");
    for (const auto& [tag, user] : accounts) {
        auto link = RemoteLink::create();
        link->connect(sshd->host(), sshd->port(), user.name, {.password = user.password});
        ASSERT_EQ(run(*link, "chmod 755 svc-list && seq 1 300 > p300.txt").exit_code, 0) << tag;
        const struct {
            const char* command;
            const char* last;
            bool sudo;
        } rows[] = {
            {"./svc-list", "UNITS-END", false},
            {"PAGER=more ./svc-list", "UNITS-END", false},
            {"python3 view.py", "VIEW-END", false},
            {"sudo ./svc-list", "UNITS-END", true},
            {"sudo env PAGER=more ./svc-list", "UNITS-END", true},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(tag + ": " + row.command);
            const Outcome o = run(*link, row.command, row.sudo ? std::optional(user.password) : std::nullopt, 60);
            EXPECT_FALSE(o.error) << *o.error << "\n" << Json(o.out).dump();
            EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
            const std::set<int> shown = numbers_shown(o.out);
            for (const int n : whole) EXPECT_TRUE(shown.contains(n)) << n << " in " << Json(o.out).dump();
            EXPECT_NE(o.out.find(row.last), std::string::npos) << Json(o.out).dump();
            EXPECT_TRUE(o.warnings.empty()) << o.warnings.front();
        }
    }
}

// busybox's less and more, found first on the PATH of busybox's login
// shell, by name, on a pipe, behind a script and on a text that fits the
// screen, each end with their whole text, on a server with room and on one
// of one session slot.
TEST_F(TerminalTest, BusyboxsPagersShowTheirWholeTextAndEnd) {
    if (!busybox_user_) GTEST_SKIP() << "no busybox on this machine";
    const LoginUser& user = *busybox_user_;
    sshd->write_user_file(user, "svc-list", SVC_LIST);
    const SshdConfigGuard restore{sshd};
    for (const char* config : {"", "MaxSessions 1"}) {
        sshd->restart_with_config(config);
        auto link = RemoteLink::create();
        link->connect(sshd->host(), sshd->port(), user.name, {.password = user.password});
        const Outcome setup = run(*link, "chmod 755 svc-list && seq 1 300 > p300.txt && seq 1 30 > p30.txt && "
                                         "less --help 2>&1 | grep -q BusyBox && more --help 2>&1 | grep -q BusyBox");
        ASSERT_EQ(setup.exit_code, 0) << "busybox's pagers are not the ones found: " << setup.out;
        const struct {
            const char* command;
            int lines;
            const char* last;
        } rows[] = {
            {"less p300.txt", 300, ""},
            {"more p300.txt", 300, ""},
            {"cat p300.txt | more", 300, ""},
            {"cat p300.txt | less", 300, ""},
            {"./svc-list", 300, "UNITS-END"},
            {"PAGER=more ./svc-list", 300, "UNITS-END"},
            {"less p30.txt", 30, ""},
            {"cat p30.txt | less; echo LESS-END", 30, "LESS-END"},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.command) + (*config ? std::string(", ") + config : std::string()));
            const Outcome o = run(*link, row.command, {}, 60);
            EXPECT_FALSE(o.error) << *o.error << "\n" << Json(o.out).dump();
            EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
            const std::set<int> shown = numbers_shown(o.out);
            for (int n = 1; n <= row.lines; ++n) EXPECT_TRUE(shown.contains(n)) << n << " in " << Json(o.out).dump();
            EXPECT_NE(o.out.find(row.last), std::string::npos) << Json(o.out).dump();
            EXPECT_TRUE(o.warnings.empty()) << o.warnings.front();
        }
    }
}

// Over a link with a delay, a pager the line does not name is asked about
// once, not at each page: the server watches it and says when another
// program takes the terminal, and that program gets no pager key.
TEST_F(TerminalTest, APagerIsAskedAboutOncePerProcessAndATakerGetsNoKey) {
    TcpProxy proxy(sshd->host(), sshd->port());
    proxy.set_delay(25ms);
    auto far = RemoteLink::create();
    far->connect(proxy.host(), proxy.port(), sshd->user(), {.password = sshd->password()});
    // Feeds more through a pipe of 4 KiB: once more has taken in the first
    // 120 lines and then, alone, the 121st, more has had its keys for two
    // pages and waits for the next line in the middle of the third, drawing
    // nothing. Then it takes the terminal, shows a screenful and more's
    // prompt as a pager draws its next page, reads a key raw, gives the
    // terminal back and writes the rest.
    sshd->write_home_file("take.py", R"PY(import fcntl, os, signal, termios, time, tty
fcntl.fcntl(1, 1031, 4096)
def line(i): return (f"{i:>5} " + "." * 150 + "\n").encode()
def drained():
    while int.from_bytes(fcntl.ioctl(1, termios.FIONREAD, bytes(4)), "little"):
        time.sleep(0.01)
for i in range(1, 121): os.write(1, line(i))
drained()
os.write(1, line(121))
drained()
t = os.open("/dev/tty", os.O_RDWR)
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
front = os.tcgetpgrp(t)
os.setpgid(0, 0)
os.tcsetpgrp(t, os.getpgrp())
os.write(t, b"\r\x1b[K" + b"".join(b"taker %d\r\n" % i for i in range(1, 61)) + b"--More--(50%)")
saved = termios.tcgetattr(t)
tty.setraw(t)
got = os.read(t, 16)
termios.tcsetattr(t, termios.TCSADRAIN, saved)
os.write(t, b"\r\ntaker got[" + got.hex().encode() + b"]\r\n")
os.tcsetpgrp(t, front)
os.killpg(front, signal.SIGCONT)
for i in range(122, 301): os.write(1, line(i))
)PY");
    const Outcome setup = run(*far,
                              "printf '#!/bin/sh\\nseq 1 600 | ${PAGER:-less}\\necho UNITS-END\\n' > svc-list && "
                              "printf '#!/bin/sh\\npython3 take.py | more\\necho TAKER-END\\n' > taker && chmod +x svc-list taker");
    ASSERT_EQ(setup.exit_code, 0) << setup.out;
    const auto questions = [](const LogCapture& capture) {
        std::size_t n = 0;
        for (const auto& m : capture.messages(LogLevel::debug, "quorvane.ssh"))
            if (m.rfind("Asking the server which program holds the terminal", 0) == 0) ++n;
        return n;
    };
    const struct {
        const char* name;
        const char* command;
        std::vector<std::string> contains;
        std::size_t pagers;  // each ends with UNITS-END, and is asked about once
    } rows[] = {
        {"twelve pages of more", "PAGER=more ./svc-list", {"\r\n300\r\n", "\r\n599\r\n"}, 1},
        {"less, then two keys", "./svc-list", {"\r\n300\r\n", "\r\n600\r\n"}, 1},
        {"two pagers, one after the other", "PAGER=more ./svc-list; PAGER=more ./svc-list", {"\r\n599\r\n"}, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture capture;
        const Outcome o = run(*far, row.command, {}, 60);
        EXPECT_FALSE(o.error) << *o.error << "\n" << Json(o.out).dump();
        EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
        for (const auto& text : row.contains) EXPECT_NE(o.out.find(text), std::string::npos) << text << " in " << Json(o.out).dump();
        std::size_t ends = 0;
        for (auto at = o.out.find("UNITS-END"); at != std::string::npos; at = o.out.find("UNITS-END", at + 1)) ++ends;
        EXPECT_EQ(ends, row.pagers) << Json(o.out).dump();
        EXPECT_EQ(questions(capture), row.pagers);
    }
    // The taker holds the terminal between two of more's pages: the end of
    // input (04, read raw) is all it gets, and more then goes on to its end.
    LogCapture capture;
    const Outcome o = run(*far, "./taker", {}, 60);
    EXPECT_FALSE(o.error) << *o.error << "\n" << Json(o.out).dump();
    EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
    EXPECT_NE(o.out.find("taker got[04]"), std::string::npos) << Json(o.out).dump();
    for (const char* text : {"  199 ", "  300 ", "TAKER-END"})
        EXPECT_NE(o.out.find(text), std::string::npos) << text << " in " << Json(o.out).dump();
    EXPECT_GE(questions(capture), 2u);
}

// A pager the line does not name, asked about once and then beaten about
// while it pages, over a link with a delay: sixty pages start no process
// on the server. The question's line is found by its script, and the
// processes it starts are watched as it runs (each old beat's sleep lived
// 10 ms, its watch a whole page: a watch as frequent as this sees them).
TEST_F(TerminalTest, PagersTheServerIsAskedAboutStartNoProcessAPage) {
    TcpProxy proxy(sshd->host(), sshd->port());
    proxy.set_delay(25ms);
    auto far = RemoteLink::create();
    far->connect(proxy.host(), proxy.port(), sshd->user(), {.identity_file = sshd->key_path().string()});
    constexpr int PAGES = 60;
    const int lines = PAGES * (InputPacing::ROWS - 1);
    ASSERT_EQ(run(*far, "seq 1 " + std::to_string(lines) + " > many").exit_code, 0);
    // The line of the question: the test user's that starts after this point.
    const std::set<pid_t> others = question_lines();
    const auto question_line = [&]() -> pid_t {
        for (const pid_t line : question_lines())
            if (!others.contains(line)) return line;
        return 0;
    };
    std::atomic<bool> done{false};
    std::set<pid_t> started;
    std::thread watch([&] {
        pid_t line = 0;
        while (!done) {
            if (!line) line = question_line();
            if (!line) continue;
            std::error_code ec;
            for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(line) + "/task", ec)) {
                std::ifstream in(task.path() / "children");
                for (pid_t kid; in >> kid;) started.insert(kid);
            }
        }
    });
    LogCapture capture;
    const Outcome o = run(*far, "cat many | more", {}, 120);
    done = true;
    watch.join();
    EXPECT_FALSE(o.error) << *o.error;
    EXPECT_EQ(o.exit_code, 0);
    for (const std::string& text :
         std::vector<std::string>{"\r\n2\r\n", "\r\n" + std::to_string(lines / 2) + "\r\n", std::to_string(lines)})
        EXPECT_NE(o.out.find(text), std::string::npos) << text;
    std::size_t questions = 0;
    for (const auto& m : capture.messages(LogLevel::debug, "quorvane.ssh"))
        if (m.rfind("Asking the server which program holds the terminal", 0) == 0) ++questions;
    EXPECT_EQ(questions, 1u);
    // The line's own start may run one (its script's unpacking).
    EXPECT_LE(started.size(), 1u) << started.size() << " processes started for " << PAGES << " pages";
}

// Pager commands in a row ask on one line, which the connection keeps
// between them, so that a question after the first costs neither a channel
// nor a shell's start. A kept line that has ended gives way to a new one,
// and on a server out of session slots it gives its slot to a command.
TEST_F(TerminalTest, PagersInARowAskOnOneLineThatGivesWayWhenItEndsOrASlotIsNeeded) {
    const SshdConfigGuard restore{sshd};
    sshd->restart_with_config("MaxSessions 3");
    const std::set<pid_t> others = question_lines();
    const auto ours = [&] {
        std::set<pid_t> lines;
        std::ranges::set_difference(question_lines(), others, std::inserter(lines, lines.end()));
        return lines;
    };
    auto link = RemoteLink::create({.spare_channel = false});
    link->connect(sshd->host(), sshd->port(), sshd->user(), {.identity_file = sshd->key_path().string()});
    ASSERT_EQ(run(*link, "seq 1 300 > f300").exit_code, 0);
    const auto paged = [&](const char* when) {
        SCOPED_TRACE(when);
        const Outcome o = run(*link, "cat f300 | more", {}, 60);
        EXPECT_FALSE(o.error) << *o.error << "\n" << Json(o.out).dump();
        EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
        for (const char* text : {"\r\n150\r\n", "\r\n300\r\n"})
            EXPECT_NE(o.out.find(text), std::string::npos) << text << " in " << Json(o.out).dump();
    };
    paged("first");
    const std::set<pid_t> first = ours();
    ASSERT_EQ(first.size(), 1u) << "the question's line was not kept";
    paged("second");
    EXPECT_EQ(ours(), first) << "the second command's question opened a line of its own";

    // Its loop ends on the server: the next question opens another line.
    ASSERT_EQ(::kill(*first.begin(), SIGKILL), 0);
    paged("after the kept line ended");
    EXPECT_TRUE(eventually([&] {
        const auto now = ours();
        return now.size() == 1 && !now.contains(*first.begin());
    }, 10s)) << ours().size() << " lines";

    // Two followed streams and the kept line hold the server's three slots:
    // a command gets the line's.
    std::vector<Generator<SessionEvent>> streams;
    for (int i = 0; i < 2; ++i) {
        streams.push_back(link->execute("echo up; sleep 60", {.mode = ExecMode::stream}));
        for (auto e = streams.back().next(); e && (*e)["type"] != "output"; e = streams.back().next()) {
        }
    }
    const Outcome o = run(*link, "echo slot-given", {}, 20);
    EXPECT_FALSE(o.error) << *o.error;
    EXPECT_NE(o.out.find("slot-given"), std::string::npos) << Json(o.out).dump();
    EXPECT_TRUE(eventually([&] { return ours().empty(); }, 10s)) << "the kept line still runs";
}

// A program that shows a pager's prompt after a screenful, on a line that
// also runs a program that may page (git, man) or ran a real pager before
// it, gets end of input and none of a pager's keys: it holds the terminal.
TEST_F(TerminalTest, PagerLookAlikesOnLinesThatRunPagersGetEndOfInput) {
    auto& main = link(Account::main);
    const struct {
        const char* needs;
        const char* command;
    } before[] = {{"git", "git --version >/dev/null"},
                  {"man", "man -P cat true >/dev/null"},
                  {"git", "git log -1 >/dev/null 2>&1"},
                  {"less", "seq 1 300 | less"},
                  {"more", "seq 1 300 | more"}};
    const char* const shapes[] = {"--More--", "--More--(50%)", "\\033[7m(END)\\033[27m\\033[K", ":\\033[K",
                                  "\\033[7mf300 lines 1-49/300 16%\\033[27m\\033[K"};
    const struct {
        const char* name;
        const char* read;
    } reads[] = {
        {"a line", "IFS= read -r v"},
        {"raw", "stty raw -echo; v=$(dd bs=16 count=1 2>/dev/null); stty sane"},
    };
    for (const auto& [needs, first] : before) {
        if (run(main, std::string("command -v ") + needs).exit_code != 0) {
            std::cout << "[ SKIPPED  ] " << first << ": no " << needs << " on this machine\n";
            continue;
        }
        for (const char* shape : shapes) {
            for (const auto& read : reads) {
                SCOPED_TRACE(std::string(first) + ", then " + shape + " read as " + read.name);
                const std::string command = std::string(first) + "; seq 1 60; printf '%b' '" + shape + "'; " + read.read +
                                            "; printf 'got[%s]' \"$(printf %s \"$v\" | od -An -tx1 | tr -d ' \\n')\"";
                const Outcome o = run(main, command);
                EXPECT_FALSE(o.error) << *o.error;
                EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
                // Nothing, or the end-of-file character (04) where it is read raw.
                const bool ended = o.out.find("got[]") != std::string::npos || o.out.find("got[04]") != std::string::npos;
                EXPECT_TRUE(ended) << command << "\n" << Json(o.out).dump();
            }
        }
    }
}

// A status script that pages its text, run through sudo (which, with
// use_pty, runs it on a terminal of its own) in each of the ways an agent
// writes it, under each login shell, on a server with room and on one of
// two session slots: the server names the pager behind sudo, and it is
// taken through its whole text and out, with no word of warning.
TEST_F(TerminalTest, BehindSudoAPagerShowsItsWholeTextUnderEveryLoginShellAndMaxSessionsTwo) {
    std::vector<int> whole(300);
    std::iota(whole.begin(), whole.end(), 1);
    on_pager_accounts({"svc-list", "svc-list.sh"}, [&](const std::string& where, RemoteLink& link, const LoginUser& user) {
        // Another account runs the script from this home too.
        ASSERT_EQ(run(link, "chmod 711 . && chmod 755 svc-list svc-list.sh").exit_code, 0) << where;
        const std::string home = "/home/" + user.name;
        const std::vector<std::string> commands = {"sudo ./svc-list",       "sudo " + home + "/svc-list",
                                                   "sudo ./svc-list.sh",    "sudo -E ./svc-list",
                                                   "sudo sh -c ./svc-list", "sudo -u nobody ./svc-list"};
        for (const std::string& command : commands) {
            SCOPED_TRACE(where + ": " + command);
            const Outcome o = run(link, command, user.password, 60);
            EXPECT_FALSE(o.error) << *o.error << "\n" << Json(o.out).dump();
            EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
            EXPECT_EQ(numbers_ending_lines(o.out), whole) << Json(o.out).dump();
            EXPECT_NE(o.out.find("UNITS-END"), std::string::npos) << Json(o.out).dump();
            EXPECT_TRUE(o.warnings.empty()) << o.warnings.front();
        }
    });
}

// A start-up file that greets, and sudo's password through its askpass
// helper, checked for a second: the greeting, then the command's own
// output, as ssh -tt shows it. Nothing typed reaches the command but its
// end of input: one that went while sudo checked would wait in the
// terminal and reach it as a NUL once sudo turned the terminal raw (shown
// ^@, and read by od as \0).
TEST_F(TerminalTest, BehindSudoTheCommandGetsNoKeyTypedWhileSudoChecksItsPassword) {
    const LoginUser& user = others_[Account::banner];
    auto& session = link(Account::banner);
    ASSERT_TRUE(sudo_helper(session).path_for(session.current_transport(), Clock::now() + 30s));
    const std::string greeting = "Welcome to the build server, " + user.name + "! Be nice.\r\n";
    const struct {
        const char* command;
        std::string out;
    } rows[] = {
        {"sudo id -u", greeting + "0\r\n"},
        {"sudo sh -c 'od -An -c | tr -d \" \"'", greeting},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        const Outcome o = run(session, row.command, user.password, 60);
        EXPECT_FALSE(o.error) << *o.error << "\n" << Json(o.out).dump();
        EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
        EXPECT_EQ(o.out, row.out);
    }
}

// A command that only names sudo (in a comment, as another program's
// argument) runs no sudo: its end of input is not held for one. The call's
// time-out lies well below the hold, so a held end of input fails the row,
// and far above the quiet pause that lets it go. The hold counts from the
// exec, the time-out from the call: the link's own set-up is done first. A
// command right after the connect waits for its spare, which the link's
// errands open only after the askpass helper's set-up, seconds on a busy
// machine (the first row's rare time-out, with the helper's line alone in
// its log).
TEST_F(TerminalTest, ACommandThatOnlyNamesSudoGetsItsEndOfInputUnheld) {
    auto& main = link(Account::nopw);
    ASSERT_TRUE(sudo_helper(main).path_for(main.current_transport(), Clock::now() + 30s));
    ASSERT_TRUE(eventually([&] { return has_spare_channel(main); }, 20s));
    constexpr double BELOW_THE_HOLD = SudoPhase::INPUT_HOLD_LIMIT * 0.75;
    const struct {
        const char* name;
        const char* command;
        const char* contains;
    } rows[] = {
        {"sudo in a comment", "python3 -c 'import sys; print(len(sys.stdin.read()))'  # sudo", "0\r\n"},
        {"sudo as grep's pattern", "cat | grep -c sudo", "0\r\n"},
        {"sudo in quotes given to echo", "echo 'then sudo it'; read v; echo \"got[$v]\"", "got[]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // What the reader did, shown when the row fails: a rare time-out
        // here has so far left nothing to go on.
        const LogCapture capture;
        const Outcome o = run(main, row.command, {}, BELOW_THE_HOLD);
        const auto log = [&] {
            std::string lines;
            for (const auto& r : capture.records()) lines += r.logger + ": " + r.message + "\n";
            return lines;
        };
        EXPECT_FALSE(o.error) << *o.error << "\n" << log();
        EXPECT_NE(o.out.find(row.contains), std::string::npos) << Json(o.out).dump();
    }
}

// What a program costs on the terminal: pagers, full-screen programs under
// a time-out and colours, each with a bound on its bytes; a script with
// more questions than the quick ends of input.
TEST_F(TerminalTest, TerminalProgramsCostKilobytesAndAskNoReturn) {
    auto& main = link(Account::main);
    const Outcome setup = run(main,
                              "rm -rf costs && mkdir costs && cd costs && seq 1 10 > short.txt && git init -q repo && "
                              "cd repo && git config user.email t@example.com && git config user.name t && "
                              "for i in 1 2 3; do echo $i > f; git add f; git commit -qm \"commit $i\"; done && "
                              "git branch other && echo 4 > f");
    ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.error.value_or("");
    constexpr const char* WARNING = "terminal is not fully functional";
    const std::string timed_out = "Command timed out after 4 second(s).";
    const struct {
        const char* name;
        const char* needs;  // the program, which skips the row where it is missing
        std::string command;
        std::size_t most_bytes;
        std::vector<std::string> contains;
        std::vector<std::string> lacks = {};
        std::optional<double> timeout = {};  // for what waits for a person
    } rows[] = {
        {"more of a short file", "more", "more costs/short.txt", 1024, {"1\r\n2\r\n", "\r\n10\r\n"}, {WARNING}},
        {"git log", "git", "cd costs/repo && git log", 4096, {"commit 3", "commit 1"}, {WARNING}},
        {"git diff", "git", "cd costs/repo && git diff", 2048, {"-3", "+4"}, {WARNING}},
        {"git branch", "git", "cd costs/repo && git branch", 1024, {"other"}, {WARNING}},
        {"man", "man", "man ls", 64 * 1024, {"--all", "(END)"}, {WARNING}},
        {"ls stays without colours", "ls", "ls --color=auto -a /", 4096, {"..", "tmp"}, {"\x1b["}},
        {"five questions", "bash",
         "bash -c 'for i in 1 2 3 4 5; do read -p \"q$i? \" a; echo \"got$i:[$a]\"; done'", 1024,
         {"got1:[]", "got4:[]", "got5:[]"}},
        {"watch under a time-out", "watch", "watch -n1 date", 16 * 1024, {"Every 1.0s: date"}, {}, 4.0},
        {"vim under a time-out", "vim", "vim costs/short.txt", 16 * 1024, {"10"}, {}, 4.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (run(main, std::string("command -v ") + row.needs).exit_code != 0) {
            std::cout << "[ SKIPPED  ] " << row.name << ": no " << row.needs << " on this machine\n";
            continue;
        }
        const Outcome o = run(main, row.command, {}, row.timeout.value_or(90.0));
        std::cout << "[   COST   ] " << row.name << ": " << o.out.size() << " bytes in " << o.seconds << " s\n";
        if (row.timeout) {
            EXPECT_EQ(o.error.value_or("(no error)"), timed_out);
        } else {
            EXPECT_FALSE(o.error) << *o.error << "\n" << Json(o.out).dump();
            EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
        }
        EXPECT_LE(o.out.size(), row.most_bytes) << Json(o.out).dump();
        const std::string shown = without_colours(o.out);
        for (const auto& text : row.contains) EXPECT_NE(shown.find(text), std::string::npos) << text << " in " << Json(o.out).dump();
        for (const auto& text : row.lacks) EXPECT_EQ(o.out.find(text), std::string::npos) << Json(o.out).dump();
        EXPECT_LT(o.seconds, 30);
    }
}

// Commands and transfers run without a terminal where the server allows
// none, as plain ssh does.
TEST_F(TerminalTest, AServerThatRefusesTerminalsRunsCommandsWithoutOne) {
    const SshdConfigGuard restore{sshd};
    sshd->restart_with_config("PermitTTY no");
    LogCapture capture;
    auto& main = link(Account::main);
    for (int round = 0; round < 2; ++round) {  // on a channel of its own, then on a spare
        const Outcome o = run(main, "echo hi; tty; read x; echo \"got:[$x]\"");
        EXPECT_FALSE(o.error) << *o.error;
        EXPECT_EQ(o.exit_code, 0);
        EXPECT_EQ(o.out, "hi\nnot a tty\ngot:[]\n");
        EXPECT_TRUE(eventually([&] { return has_spare_channel(main); }, 20s));
    }
    // sudo's askpass helper needs no terminal.
    const Outcome sudo = run(main, "sudo id -u");
    EXPECT_FALSE(sudo.error) << *sudo.error;
    EXPECT_EQ(sudo.exit_code, 0);
    EXPECT_EQ(sudo.out, "0\n");
    std::size_t notes = 0;
    for (const auto& m : capture.messages(LogLevel::info, "quorvane.ssh"))
        if (m.find("refuses terminals") != std::string::npos) ++notes;
    EXPECT_EQ(notes, 1u);
    // The transfers' checksum commands run the same way.
    const std::string data = random_bytes(100000, 7);
    write_file(local_dir / "up.bin", data);
    drain(main.upload((local_dir / "up.bin").string(), (remote_dir / "up.bin").string()));
    EXPECT_EQ(file_text(remote_dir / "up.bin"), data);
    drain(main.download((remote_dir / "up.bin").string(), (local_dir / "down.bin").string()));
    EXPECT_EQ(file_text(local_dir / "down.bin"), data);
}

// An exec request whose reply comes late may still run: it fails as
// unknown, never as refused, so that nobody sends it again.
TEST_F(TerminalTest, AnExecWhoseReplyIsLateIsNotTakenAsRefused) {
    TcpProxy proxy(sshd->host(), sshd->port());
    auto slow = RemoteLink::create({.spare_channel = false});
    slow->connect(proxy.host(), proxy.port(), sshd->user(), {.password = sshd->password()});
    auto transport = slow->current_transport();
    ASSERT_TRUE(transport);
    // The askpass helper's set-up has finished on its own channel.
    (void)sudo_helper(*slow).path_for(transport, Clock::now() + 30s);
    auto channel = transport->open_session_channel();
    const fs::path count = remote_dir / "count";
    proxy.set_delay(std::chrono::milliseconds(1500));
    try {
        channel->request_exec("echo f3 >> '" + count.string() + "'", Clock::now() + std::chrono::milliseconds(500));
        ADD_FAILURE() << "the reply came in time";
    } catch (const RequestRefused& e) {
        ADD_FAILURE() << "a late reply taken as a refusal: " << e.what();
    } catch (const LibsshError&) {
    }
    EXPECT_TRUE(eventually([&] { return fs::exists(count) && file_text(count) == "f3\n"; }, 30s));

    // A refusal is one: the server grants one command per channel. The first
    // command waits for input, since sshd answers nothing on a channel it has
    // begun to close.
    auto link = connected();
    auto used = link->current_transport()->open_session_channel();
    used->request_exec("cat");
    EXPECT_THROW(used->request_exec("true"), RequestRefused);
}

}  // namespace
}  // namespace quorvane::remote_link::test
