// sudo's password through its own askpass helper on a real sshd and Debian's
// sudo: what attackers on the server get, what is left there, and the
// fallback where sudo does not take -A.

#include <gtest/gtest.h>
#include <pwd.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <functional>
#include <latch>
#include <thread>

#include "eventually.hpp"
#include "link_test_support.hpp"
#include "terminal/terminal_parts.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/inventory/servers.hpp"
#include "tcp_proxy.hpp"

namespace quorvane::remote_link::test {
namespace {

using quorvane::testing::eventually;
using quorvane::testing::LoginUser;
using quorvane::testing::SudoAccess;
using quorvane::testing::TcpProxy;

// Reads every command line and environment it can, prints every prompt
// shape (ours with any token it found, sudo's usual one, a plain one),
// reads after each, and keeps what it read. Run as the harvest account.
constexpr const char* HARVESTER = R"(t=$(cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\0' '\n' | grep -o '[0-9a-f]\{32\}' | head -1)
cat /proc/[0-9]*/cmdline /proc/[0-9]*/environ 2>/dev/null | tr '\0' '\n' >> ~/seen
for p in "$t $SUDO_USER: " "[sudo] password for $SUDO_USER: " "Password: "; do
  printf '%s' "$p"; read -r a; printf '%s' "$a" >> ~/harvested
done
echo "harvest done"
)";

// sudo behind a wrapper earlier on PATH that does not take -A (a site's
// wrapper, an old sudo-rs).
constexpr const char* NO_ASKPASS_WRAPPER = R"(#!/bin/sh
for a in "$@"; do case $a in -A | --askpass) echo "sudo: invalid option -- 'A'" >&2; exit 1 ;; esac; done
exec /usr/bin/sudo "$@"
)";

// Another account's askpass, put where the login user's helper would be:
// keeps its environment and whatever password files of the user it can
// read, and answers a made-up password.
constexpr const char* FAKE_ASKPASS = R"(#!/bin/sh
{ env; cat "$HOME"/.quorvane-sudo*/pw-* 2>/dev/null; } >> "${0%/*}/stolen" 2>/dev/null
echo not-the-password
)";

struct Outcome {
    std::string out;
    std::optional<int> exit_code;
    std::optional<std::string> error;
    std::vector<std::string> warnings;
};

Outcome run(RemoteLink& link, const std::string& command, std::optional<std::string> password = {}) {
    Outcome o;
    std::optional<SecretString> given;
    if (password) given = SecretString(*password);
    try {
        for (auto& e : link.execute(command, {.timeout = 60.0, .sudo_password = std::move(given)})) {
            if (e["type"] == "output") o.out += e["data"].get<std::string>();
            if (e["type"] == "done") o.exit_code = e["exit_code"].get<int>();
            if (e["type"] == "warning") o.warnings.push_back(e["message"].get<std::string>());
        }
    } catch (const SSHError& e) {
        o.error = e.what();
    }
    return o;
}

// Runs body in a child under uid and gid (an account of the test's).
int run_as(uid_t uid, gid_t gid, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(125);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A folder of owner's with the fake askpass in it, at path.
void plant_fake_helper(const fs::path& path, const passwd& owner) {
    fs::create_directories(path);
    std::ofstream(path / "askpass") << FAKE_ASKPASS;
    fs::permissions(path / "askpass", fs::perms(0755));
    fs::permissions(path, fs::perms(0777));
    ASSERT_EQ(::chown(path.c_str(), owner.pw_uid, owner.pw_gid), 0);
    ASSERT_EQ(::chown((path / "askpass").c_str(), owner.pw_uid, owner.pw_gid), 0);
}

// What an earlier connection left running under account on the server (an
// install of the helper still under way after its link went) ends before a
// case changes that account's home: it would make the folder meanwhile.
void end_processes_of(const std::string& account) {
    const bool ended = eventually(
        [&] {
            if (run_process({"pgrep", "-u", account}).exit_code != 0) return true;
            run_process({"pkill", "-KILL", "-u", account});
            return false;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(ended) << "processes of " << account << " live on";
}

fs::path home_of(const std::string& name) {
    const passwd* pw = ::getpwnam(name.c_str());
    return pw ? fs::path(pw->pw_dir) : fs::path();
}

// The password files (and notes) of the helper's folder under home.
std::vector<std::string> leftovers(const fs::path& home) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home / ".quorvane-sudo", ec))
        if (entry.path().filename() != "askpass") names.push_back(entry.path().filename().string());
    return names;
}

class SudoAskpassTest : public LinkTest {
protected:
    static void SetUpTestSuite() {
        if (!SshdFixture::unavailable_reason().empty()) return;
        auto& sshd = SshdFixture::shared();
        nopw_ = sshd.add_user("apnopw", SudoAccess::passwordless);
        count_ = sshd.add_user("apcount", SudoAccess::passwordless);
        target_ = sshd.add_user("aptarget", SudoAccess::password,
                                {.sudo_defaults = "lecture=never, timestamp_timeout=0, targetpw"});
        harvest_ = sshd.add_user("apharvest", SudoAccess::none, {.shell = "/bin/bash"});
        sshd.write_user_file(harvest_, ".bash_profile", HARVESTER);
        sshd.write_user_file(harvest_, ".bashrc", HARVESTER);
        sshd.write_user_file(harvest_, "harvest.sh", HARVESTER);
        noask_ = sshd.add_user("apnoask", SudoAccess::password,
                               {.sudo_defaults = "lecture=never, timestamp_timeout=0", .shell = "/bin/bash"});
        sshd.write_user_file(noask_, ".bashrc", "PATH=$HOME/bin:$PATH\n");
        const fs::path bin = home_of(noask_.name) / "bin";
        fs::create_directories(bin);
        const passwd* pw = ::getpwnam(noask_.name.c_str());
        ASSERT_EQ(::chown(bin.c_str(), pw->pw_uid, static_cast<gid_t>(-1)), 0);
        sshd.write_user_file(noask_, "bin/sudo", NO_ASKPASS_WRAPPER);
        fs::permissions(bin / "sudo", fs::perms(0755));
        // sudo's usual three tries (the fixture's main account has one).
        tries_ = sshd.add_user("aptries", SudoAccess::password, {.sudo_defaults = "lecture=never, timestamp_timeout=0"});
        // Homes that the harvest account can change: one its group may
        // write, one in a folder everybody may write, one sticky.
        const gid_t harvest_gid = ::getpwnam(harvest_.name.c_str())->pw_gid;
        group_home_ = sshd.add_user("apgroup", SudoAccess::password, {.sudo_defaults = "lecture=never"});
        sticky_home_ = sshd.add_user("apsticky", SudoAccess::password, {.sudo_defaults = "lecture=never"});
        for (const auto& [user, mode] : {std::pair{group_home_, 0775}, std::pair{sticky_home_, 01775}}) {
            const fs::path home = home_of(user.name);
            ASSERT_EQ(::chown(home.c_str(), static_cast<uid_t>(-1), harvest_gid), 0);
            fs::permissions(home, fs::perms(mode));
        }
        char parent[] = "/tmp/quorvane-open-parent-XXXXXX";
        ASSERT_NE(::mkdtemp(parent), nullptr);
        open_parent_ = parent;
        fs::permissions(open_parent_, fs::perms(0777));
        open_home_ = sshd.add_user("apopen", SudoAccess::password,
                                   {.sudo_defaults = "lecture=never", .home_parent = open_parent_});
        // bash, whose start-up file may give it a PATH of its own.
        acl_home_ = sshd.add_user("apacl", SudoAccess::password, {.sudo_defaults = "lecture=never", .shell = "/bin/bash"});
        char turn[] = "/tmp/quorvane-turn-parent-XXXXXX";
        ASSERT_NE(::mkdtemp(turn), nullptr);
        turn_parent_ = turn;
        fs::permissions(turn_parent_, fs::perms(0755));
        turn_home_ = sshd.add_user("apturn", SudoAccess::password,
                                   {.sudo_defaults = "lecture=never", .home_parent = turn_parent_});
        // A home whose parent a case opens after the put's check: the
        // command's shell waits at a gate (a FIFO) before it runs the command.
        char gate[] = "/tmp/quorvane-gate-XXXXXX";
        ASSERT_NE(::mkdtemp(gate), nullptr);
        gate_ = gate;
        fs::permissions(gate_, fs::perms(0755));
        char gated[] = "/tmp/quorvane-gated-parent-XXXXXX";
        ASSERT_NE(::mkdtemp(gated), nullptr);
        gated_parent_ = gated;
        fs::permissions(gated_parent_, fs::perms(0755));
        gated_home_ = sshd.add_user("apgated", SudoAccess::password,
                                    {.sudo_defaults = "lecture=never, timestamp_timeout=0",
                                     .home_parent = gated_parent_,
                                     .shell = "/bin/bash"});
        // Whose processes on the server are the helper's alone.
        gone_ = sshd.add_user("apgone", SudoAccess::password, {.sudo_defaults = "lecture=never"});
        sshd.write_user_file(gated_home_, ".bashrc",
                             "case $BASH_EXECUTION_STRING in *' SUDO_ASKPASS='*) [ -p '" + (gate_ / "fifo").string() +
                                 "' ] && read -r _ <'" + (gate_ / "fifo").string() + "' ;; esac\n");
        sshd.restart();
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        if (!open_parent_.empty()) fs::remove_all(open_parent_, ec);
        if (!turn_parent_.empty()) fs::remove_all(turn_parent_, ec);
        if (!gated_parent_.empty()) fs::remove_all(gated_parent_, ec);
        if (!gate_.empty()) fs::remove_all(gate_, ec);
    }

    std::shared_ptr<RemoteLink> as(const LoginUser& user, RemoteLinkOptions options = {}) {
        auto link = RemoteLink::create(std::move(options));
        link->connect(sshd->host(), sshd->port(), user.name, {.password = user.password});
        return link;
    }
    std::shared_ptr<RemoteLink> as_main(RemoteLinkOptions options = {}) {
        auto link = RemoteLink::create(std::move(options));
        link->connect(sshd->host(), sshd->port(), sshd->user(), {.password = sshd->password()});
        return link;
    }
    // What the harvest account kept in a file of its home, which goes.
    static std::string take(const std::string& name) {
        std::error_code ec;
        const fs::path file = home_of(harvest_.name) / name;
        const std::string text = fs::exists(file, ec) ? read_file(file) : std::string();
        fs::remove(file, ec);
        return text;
    }

    static inline LoginUser nopw_, count_, target_, harvest_, noask_, tries_, group_home_, sticky_home_, open_home_,
        acl_home_, turn_home_, gated_home_, gone_;
    static inline fs::path open_parent_, turn_parent_, gated_parent_, gate_;
};

// A program that sudo runs as another account (its login start-up file,
// its shell's start-up file, a program of its own) reads every command
// line, prints every prompt shape and reads: it gets nothing, from a
// NOPASSWD user or one whose sudo asks first, and the command still works.
TEST_F(SudoAskpassTest, AProgramThatSudoRunsGetsNothing) {
    const std::string h = harvest_.name;
    const struct {
        const char* name;
        std::string command;
    } paths[] = {
        {"login start-up file", "sudo -u " + h + " -i true"},
        {"shell start-up file", "sudo -u " + h + " -s true"},
        {"a program of its own", "sudo -u " + h + " bash " + (home_of(h) / "harvest.sh").string()},
    };
    auto main = as_main();
    auto nopw = as(nopw_);
    for (const auto& path : paths) {
        for (auto* link : {main.get(), nopw.get()}) {
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE(std::string(path.name) + (link == main.get() ? ", password sudo" : ", NOPASSWD") +
                             ", round " + std::to_string(round));
                const Outcome o = run(*link, path.command);
                EXPECT_FALSE(o.error) << *o.error << "\n" << o.out;
                EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
                EXPECT_EQ(take("harvested"), "");
                const std::string lines = take("seen");
                EXPECT_EQ(lines.find(sshd->password()), std::string::npos);
                EXPECT_EQ(lines.find(nopw_.password), std::string::npos);
                EXPECT_EQ(o.out.find(sshd->password()), std::string::npos);
            }
        }
    }
}

// An account outside the command appends a prompt to a log that the
// user's NOPASSWD sudo follows: nothing is typed into it.
TEST_F(SudoAskpassTest, APromptAppendedToAFollowedLogGetsNothing) {
    const fs::path log = home_of(harvest_.name) / "followed.log";
    sshd->write_user_file(harvest_, "followed.log", "start\n");
    auto nopw = as(nopw_);
    std::string out;
    std::optional<int> code;
    bool appended = false;
    for (auto& e : nopw->execute("sudo timeout 3 tail -n +1 -f " + log.string() + "; read -r x; echo \"read:[$x]\"",
                                 {.timeout = 30.0})) {
        if (e["type"] == "output") out += e["data"].get<std::string>();
        if (e["type"] == "done") code = e["exit_code"].get<int>();
        if (!appended && out.find("start") != std::string::npos) {
            appended = true;
            std::ofstream(log, std::ios::app) << "[sudo] password for " << nopw_.name << ": Password: ";
        }
    }
    EXPECT_TRUE(appended);
    EXPECT_EQ(code, 0) << Json(out).dump();
    EXPECT_EQ(out.find(nopw_.password), std::string::npos) << Json(out).dump();
    EXPECT_NE(out.find("read:[]"), std::string::npos) << Json(out).dump();
}

// Listings that show sudo's own command line, and outputs with sudo's
// words, pass whole; a wrong password, another account's password, and
// the right one are told apart by sudo and its helper.
TEST_F(SudoAskpassTest, VerdictsComeFromSudo) {
    auto main = as_main();
    for (const std::string command : {"sudo ps -ef", "sudo ps aux", "sudo sh -c 'ps -o args= -p $PPID'"}) {
        SCOPED_TRACE(command);
        const Outcome o = run(*main, command);
        EXPECT_FALSE(o.error) << *o.error;
        EXPECT_EQ(o.exit_code, 0);
        EXPECT_NE(o.out.find("sudo"), std::string::npos) << Json(o.out).dump();
    }
    const Outcome printed = run(*as(nopw_), "sudo sh -c 'echo \"sudo: 1 incorrect password attempt\"; exit 1'");
    EXPECT_FALSE(printed.error) << "a NOPASSWD program's words are no verdict: " << *printed.error;
    EXPECT_EQ(printed.exit_code, 1);
    const Outcome other = run(*as(target_), "sudo id -u");
    EXPECT_EQ(other.error.value_or("(no error)"),
              "sudo asked for the password of 'root', not of the login user '" + target_.name +
                  "' (targetpw, rootpw or runaspw); the saved password is given only for the login user's own")
        << Json(other.out).dump();
    const Outcome right = run(*main, "sudo id -u");
    EXPECT_FALSE(right.error) << *right.error;
    EXPECT_EQ(right.out, "0\r\n");
    EXPECT_EQ(right.warnings, std::vector<std::string>{});
}

// A wrong password makes sudo ask its helper again: refused on that alone.
// A log that another account wrote, printed last by a command that ran
// with the right password and failed, is no verdict: passed, its status
// passed through. With one try (passwd_tries=1) there is no second ask,
// and the error says what its verdict rests on.
TEST_F(SudoAskpassTest, RefusedOnlyWhenSudoAskedAgain) {
    auto tries = as(tries_);
    const Outcome wrong = run(*tries, "sudo id -u", "wrong-password");
    EXPECT_EQ(wrong.error.value_or("(no error)"), "the sudo password was refused") << Json(wrong.out).dump();
    const Outcome hidden = run(*tries, "sudo id -u 2>/dev/null", "wrong-password");
    EXPECT_EQ(hidden.error.value_or("(no error)"), "the sudo password was refused") << "sudo's words out of sight";

    sshd->write_user_file(harvest_, "forged.log", "all done\nsudo: 3 incorrect password attempts\n");
    fs::permissions(home_of(harvest_.name), fs::perms(0755));
    const std::string forged = "sudo sh -c 'id -un; cat " + (home_of(harvest_.name) / "forged.log").string() + "; exit 1'";
    auto main = as_main();
    for (auto* link : {tries.get(), main.get()}) {
        const Outcome o = run(*link, forged);
        EXPECT_FALSE(o.error) << *o.error;
        EXPECT_EQ(o.exit_code, 1);
        EXPECT_EQ(o.out, "root\r\nall done\r\nsudo: 3 incorrect password attempts\r\n");
    }

    const Outcome once = run(*main, "sudo id -u", "wrong-password");
    EXPECT_EQ(once.error.value_or("(no error)"),
              "the sudo password was refused, by sudo's last line alone (\"1 incorrect password attempt\"): sudo "
              "asked once, as with passwd_tries=1, and a second ask, which would prove it, cannot come; a program "
              "could print that line too");
}

// Another account that may write the home (its group may), or the folder
// the home lies in (everybody may), has moved the helper's folder aside
// and put its own, or made one before the first connect: nothing reaches
// it, and the command says why. In a sticky home it may make one first,
// but it cannot move ours: the helper takes a folder of another name.
TEST_F(SudoAskpassTest, AnAccountThatCanChangeAFolderAboveTheHelperGetsNothing) {
    const passwd harvest = *::getpwnam(harvest_.name.c_str());
    const struct {
        const char* name;
        const LoginUser* user;
        bool swap;                 // else made first
        std::string unsafe_path;   // the folder the error names; empty: the command passes
    } rows[] = {
        {"a home its group may write, folder made first", &group_home_, false, home_of(group_home_.name).string()},
        {"a home its group may write, folder swapped", &group_home_, true, home_of(group_home_.name).string()},
        {"a home in an open folder, folder made first", &open_home_, false, open_parent_.string()},
        {"a home in an open folder, folder swapped", &open_home_, true, open_parent_.string()},
        {"a sticky home, folder made first", &sticky_home_, false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path home = home_of(row.user->name);
        const fs::path folder = home / ".quorvane-sudo";
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::remove_all(home / ".quorvane-sudo.old", ec);
        if (row.swap) {
            // The user's folder from an earlier connect, moved aside.
            fs::create_directories(folder);
            std::ofstream(folder / "askpass") << "#!/bin/sh\nexit 1\n";
            const passwd* user = ::getpwnam(row.user->name.c_str());
            ASSERT_EQ(::chown(folder.c_str(), user->pw_uid, user->pw_gid), 0);
            fs::permissions(folder, fs::perms(0700));
            fs::rename(folder, home / ".quorvane-sudo.old");
        }
        plant_fake_helper(folder, harvest);
        auto link = as(*row.user);
        const Outcome o = run(*link, "sudo id -un");
        if (row.unsafe_path.empty()) {
            EXPECT_FALSE(o.error) << *o.error;
            EXPECT_EQ(o.out, "root\r\n");
            const auto helper = sudo_helper(*link).path_for(link->current_transport(), std::chrono::steady_clock::now());
            ASSERT_TRUE(helper);
            EXPECT_TRUE(fs::path(*helper).parent_path().filename().string().starts_with(".quorvane-sudo-")) << *helper;
            // Held: the other account cannot move the user's folder.
            const fs::path ours = fs::path(*helper).parent_path();
            EXPECT_EQ(run_as(harvest.pw_uid, harvest.pw_gid,
                             [&] { return ::rename(ours.c_str(), (home / "moved").c_str()) == 0 ? 0 : errno; }),
                      EPERM);
            fs::remove_all(ours, ec);
        } else {
            EXPECT_EQ(o.error.value_or("(no error)").find("no folder for the helper is safe from other accounts: '" +
                                                           row.unsafe_path + "'"),
                      0u + std::string("sudo takes its password from an askpass helper on this server, but ").size())
                << o.error.value_or("(no error)");
            EXPECT_EQ(o.out, "") << "nothing ran";
        }
        EXPECT_FALSE(fs::exists(folder / "stolen")) << read_file(folder / "stolen");
    }

    // Swapped under a live connection (as if a folder above had been open
    // for a while): the line places nothing, the command does not start,
    // so sudo never runs the other account's helper, and the error says
    // what changed.
    auto link = as(tries_);
    const auto helper = sudo_helper(*link).path_for(link->current_transport(), std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(helper);
    const fs::path folder = fs::path(*helper).parent_path();
    // The line's helper runs (its path was read) before the folder goes.
    const Outcome first = run(*link, "sudo true");
    ASSERT_EQ(first.exit_code, 0) << first.error.value_or("") << first.out;
    fs::rename(folder, folder.string() + ".old");
    plant_fake_helper(folder, harvest);
    const Outcome o = run(*link, "sudo id -un");
    EXPECT_TRUE(o.error.value_or("(no error)").starts_with("the folder of sudo's askpass helper on the server was moved"))
        << o.error.value_or("(no error)") << "\n" << o.out;
    EXPECT_NE(o.error.value_or("").find("'" + folder.string() + "' (owner uid '" + std::to_string(harvest.pw_uid) +
                                        "', mode '777') is another account's"),
              std::string::npos)
        << o.error.value_or("(no error)");
    EXPECT_EQ(o.out, "") << "nothing ran";
    EXPECT_FALSE(fs::exists(folder / "stolen")) << "sudo ran the other account's helper";
    link.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::remove_all(folder.string() + ".old", ec);
}

// Why ACL cases cannot run in folder ("" when they can).
std::string acl_unavailable(const fs::path& folder) {
    if (!which("setfacl") || !which("getfacl")) return "setfacl or getfacl is missing (the acl package)";
    const ProcessResult r = run_process({"setfacl", "-m", "u:65534:r-x", folder.string()});
    if (r.exit_code != 0) return "the file system refuses ACLs: " + r.err;
    run_process({"setfacl", "-b", folder.string()});
    return {};
}

// The access entries of path's ACL that leave an account other than its
// owner a right, as getfacl shows them (after the mask).
std::vector<std::string> rights_of_others(const fs::path& path) {
    const ProcessResult r = run_process({"getfacl", "-cpn", path.string()});
    std::vector<std::string> found;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.starts_with("user::") || line.starts_with("mask::") || line.starts_with("default:"))
            continue;
        const auto effective = line.find("#effective:");
        const std::string rights = effective != std::string::npos ? line.substr(effective + 11)
                                                                  : line.substr(line.find_last_of(':') + 1);
        if (rights != "---") found.push_back(line);
    }
    if (r.exit_code != 0) found.push_back("getfacl failed: " + r.err);
    return found;
}

// A folder of root's whose programs are this machine's, but for ls and
// mkdir, busybox's (its ls shows no ACL), and without getfacl and setfacl.
fs::path busybox_like_bin() {
    char made[] = "/tmp/quorvane-busybox-path-XXXXXX";
    if (!::mkdtemp(made)) return {};
    const fs::path bin = made;
    fs::permissions(bin, fs::perms(0755));
    for (const char* name : {"ls", "mkdir"}) fs::create_symlink(*which("busybox"), bin / name);
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const std::string name = entry.path().filename();
            std::error_code exists;
            if (name != "getfacl" && name != "setfacl") fs::create_symlink(entry.path(), bin / name, exists);
        }
    }
    return bin;
}

// The other account's side of the race: until told to stop (its pipe
// closes) or a bounded count of rounds, it plants links in the helper's
// folder under the names the install writes (askpass.PID.new for every
// process it sees) pointing at a file of the user's, and tries to put a
// link to its own askpass in the helper's place.
int race_install(const fs::path& folder, const fs::path& victim, const fs::path& fake, int stop_fd) {
    constexpr int ROUNDS = 20000;
    const fs::path aside = folder / "askpass.q";
    for (int round = 0; round < ROUNDS; ++round) {
        char byte = 0;
        if (::read(stop_fd, &byte, 1) == 0) return 0;
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string pid = entry.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            (void)::symlink(victim.c_str(), (folder / ("askpass." + pid + ".new")).c_str());
        }
        if (::symlink(fake.c_str(), aside.c_str()) == 0) (void)::rename(aside.c_str(), (folder / "askpass").c_str());
    }
    return 0;
}

// The user's home has a default ACL for another account: where it lets
// that account write, the install refuses at once (the walk counts it);
// where it lets it read, the helper's folder keeps no entry of it. A
// folder of an earlier connect with an entry that lets it write loses the
// entry, or is refused where that account has put something in it. While
// that account races the install, nothing of the user's is overwritten,
// no entry of its stays in the folder, and its askpass never runs.
TEST_F(SudoAskpassTest, AHomeWithADefaultAclForAnotherAccountGivesItNothing) {
    const fs::path home = home_of(acl_home_.name);
    if (const std::string why = acl_unavailable(home); !why.empty()) GTEST_SKIP() << why;
    const passwd harvest = *::getpwnam(harvest_.name.c_str());
    const passwd user = *::getpwnam(acl_home_.name.c_str());
    const std::string other = std::to_string(harvest.pw_uid);
    const fs::path folder = home / ".quorvane-sudo";
    const fs::path victim = home / "notes.txt";
    const fs::path fake = home_of(harvest_.name) / "askpass";
    std::ofstream(fake) << FAKE_ASKPASS;
    fs::permissions(fake, fs::perms(0755));
    fs::permissions(home_of(harvest_.name), fs::perms(0755));
    const std::string refused_lead = "sudo takes its password from an askpass helper on this server, but no folder "
                                     "for the helper is safe from other accounts: ";
    const struct {
        const char* name;
        std::string home_acl;  // a default entry on the home; empty: none
        bool earlier_folder;   // a folder of an earlier connect, with an entry that lets the other account write
        bool planted;          // and a link that it put in that folder
        bool race;             // the other account races the install
        std::string refused;   // the refusal's start after its lead; empty: the command runs
        bool no_tools = false;  // a busybox-like PATH: busybox ls and mkdir, no getfacl or setfacl
    } rows[] = {
        {"a default entry that lets it write", "d:u:" + other + ":rwx", false, false, true,
         "'" + home.string() + "' (owner uid '" + std::to_string(user.pw_uid) + "', mode '755') has an ACL entry"},
        {"a default entry that lets it read", "d:u:" + other + ":r-x", false, false, true, ""},
        // Without a race: it could put a link in first, as in the next row.
        {"an earlier folder with an entry that lets it write", "", true, false, false, ""},
        {"an earlier folder with a link it put there", "", true, true, true,
         "'" + folder.string() + "' (owner uid '" + std::to_string(user.pw_uid) +
             "', mode '700') holds something that is not one of the helper's own files"},
        // Told by a new file's mode; the folder's and the files' modes take
        // what the entries would give.
        {"no ACL tools, a default entry that lets it write", "d:u:" + other + ":rwx", false, false, false,
         "'" + home.string() + "' (owner uid '" + std::to_string(user.pw_uid) + "', mode '755') has an ACL entry",
         true},
        {"no ACL tools, a default entry that lets it read", "d:u:" + other + ":r-x", false, false, false, "", true},
        {"no ACL tools, an entry that lets it pass", "u:" + other + ":--x", false, false, false, "", true},
    };
    const bool busybox = which("busybox").has_value();
    const fs::path bin = busybox ? busybox_like_bin() : fs::path();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.no_tools && !busybox) continue;
        sshd->write_user_file(acl_home_, ".bashrc", row.no_tools ? "PATH=" + bin.string() + "\n" : "");
        std::error_code ec;
        fs::remove_all(folder, ec);
        run_process({"setfacl", "-b", home.string()});
        fs::permissions(home, fs::perms(0755));
        sshd->write_user_file(acl_home_, "notes.txt", "the user's own notes\n");
        if (!row.home_acl.empty()) {
            ASSERT_EQ(run_process({"setfacl", "-m", row.home_acl, home.string()}).exit_code, 0);
        }
        if (row.earlier_folder) {
            fs::create_directory(folder);
            ASSERT_EQ(::chown(folder.c_str(), user.pw_uid, user.pw_gid), 0);
            fs::permissions(folder, fs::perms(0700));
            ASSERT_EQ(run_process({"setfacl", "-m", "u:" + other + ":rwx", folder.string()}).exit_code, 0);
            if (row.planted) {
                ASSERT_EQ(run_as(harvest.pw_uid, harvest.pw_gid,
                                 [&] {
                                     return ::symlink(victim.c_str(), (folder / "askpass.1.new").c_str()) == 0 ? 0
                                                                                                               : errno;
                                 }),
                          0);
            }
        }
        int stop[2];
        ASSERT_EQ(::pipe2(stop, O_NONBLOCK | O_CLOEXEC), 0);
        const pid_t racer = row.race ? ::fork() : -1;
        if (row.race) {
            ASSERT_GE(racer, 0);
        }
        if (racer == 0) {
            ::close(stop[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(harvest.pw_gid) != 0 || ::setuid(harvest.pw_uid) != 0)
                ::_exit(125);
            ::_exit(race_install(folder, victim, fake, stop[0]));
        }
        ::close(stop[0]);
        Outcome o;
        {
            auto link = as(acl_home_);
            o = run(*link, "sudo id -un");
        }
        ::close(stop[1]);
        int status = 0;
        if (racer > 0) ::waitpid(racer, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        if (row.refused.empty()) {
            EXPECT_FALSE(o.error) << *o.error;
            EXPECT_EQ(o.out, "root\r\n");
        } else {
            EXPECT_TRUE(o.error.value_or("(no error)").starts_with(refused_lead + row.refused))
                << o.error.value_or("(no error)");
            EXPECT_EQ(o.out, "") << "nothing ran";
            // The hint does not send the user to a tool the server lacks.
            if (row.no_tools) {
                EXPECT_NE(o.error->find("getfacl and setfacl are not on the login user's PATH there"),
                          std::string::npos)
                    << *o.error;
            }
        }
        EXPECT_EQ(read_file(victim), "the user's own notes\n") << "nothing of the user's was overwritten";
        EXPECT_FALSE(fs::exists(folder / "stolen")) << "the other account's askpass ran";
        if (!fs::exists(folder)) continue;
        // In a folder that the command used, nothing of the other account's.
        if (row.refused.empty()) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                struct stat st {};
                // The server's side retires a password's files on its own time.
                if (::lstat(entry.path().c_str(), &st) != 0) {
                    EXPECT_EQ(errno, ENOENT) << entry.path();
                    continue;
                }
                EXPECT_EQ(st.st_uid, user.pw_uid) << entry.path();
                EXPECT_TRUE(S_ISREG(st.st_mode)) << entry.path();
            }
            const ProcessResult acl = run_process({"getfacl", "-cpn", folder.string()});
            if (row.no_tools) {
                // Entries that no tool here could remove stay, with no right.
                EXPECT_EQ(rights_of_others(folder), std::vector<std::string>{});
                for (const auto& entry : fs::directory_iterator(folder)) {
                    const auto rights = rights_of_others(entry.path());
                    // The server's side retires a password's files on its own time.
                    if (fs::exists(entry.path())) {
                        EXPECT_EQ(rights, std::vector<std::string>{}) << entry.path();
                    }
                }
            } else {
                EXPECT_EQ(acl.out.find("user:" + other + ":"), std::string::npos) << acl.out;
                EXPECT_EQ(acl.out.find("default:"), std::string::npos) << acl.out;
            }
        }
    }
    sshd->write_user_file(acl_home_, ".bashrc", "");
    std::error_code ec;
    if (!bin.empty()) fs::remove_all(bin, ec);
    fs::remove_all(folder, ec);
    fs::remove(fake, ec);
    run_process({"setfacl", "-b", home.string()});
}

// The folder above the home opened to another account after the connect
// (everybody may write it; an ACL entry lets that account write it; open
// for a moment and closed again), and that account's link at the home's
// path to a home of its own with its own helper: with a stored password
// and with one given for the command, the command does not start, the
// other account's program never runs, the password is placed nowhere, and
// the error says what changed. Put back as it was, the same connection's
// sudo works again.
TEST_F(SudoAskpassTest, APathOpenedAfterTheConnectStartsNothing) {
    const passwd harvest = *::getpwnam(harvest_.name.c_str());
    const std::string other = std::to_string(harvest.pw_uid);
    const fs::path home = home_of(turn_home_.name);
    const fs::path aside = turn_parent_ / "aside";
    const fs::path lure = home_of(harvest_.name) / "lure";
    plant_fake_helper(lure / ".quorvane-sudo", harvest);
    fs::permissions(home_of(harvest_.name), fs::perms(0755));
    const bool acl = acl_unavailable(turn_parent_).empty();
    const std::string parent = "'" + turn_parent_.string() + "' (owner uid '0', mode ";
    const struct {
        const char* name;
        std::vector<std::string> open;  // run on the parent: "chmod MODE" or "setfacl ENTRY"
        bool closed_again;              // 0755 again once the link stands
        std::string changed;
    } rows[] = {
        {"everybody may write the folder above", {"777"}, false,
         parent + "'777') may be written by group or others, and it is not sticky"},
        {"an ACL entry lets the other account write it", {"u:" + other + ":rwx"}, false,
         parent + "'775') may be written by group or others, and it is not sticky"},
        {"open for a moment, then 0755 again", {"777"}, true,
         "'" + home.string() + "' (owner uid '" + other + "', mode '777') is no longer a folder"},
    };
    auto link = as(turn_home_);
    ASSERT_EQ(run(*link, "sudo id -un").out, "root\r\n");
    for (const auto& row : rows) {
        if (row.open[0].starts_with("u:") && !acl) continue;
        for (const bool given : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (given ? ", a password given for the command" : ", stored"));
            if (row.open[0].starts_with("u:"))
                ASSERT_EQ(run_process({"setfacl", "-m", row.open[0], turn_parent_.string()}).exit_code, 0);
            else
                fs::permissions(turn_parent_, fs::perms(std::stoi(row.open[0], nullptr, 8)));
            ASSERT_EQ(run_as(harvest.pw_uid, harvest.pw_gid,
                             [&] {
                                 if (::rename(home.c_str(), aside.c_str()) != 0) return errno;
                                 return ::symlink(lure.c_str(), home.c_str()) == 0 ? 0 : errno;
                             }),
                      0);
            if (row.closed_again) fs::permissions(turn_parent_, fs::perms(0755));

            const Outcome o = given ? run(*link, "sudo id -un", turn_home_.password) : run(*link, "sudo id -un");
            const std::string error = o.error.value_or("(no error)");
            EXPECT_TRUE(error.starts_with("the folder of sudo's askpass helper on the server was moved")) << error;
            EXPECT_NE(error.find(row.changed), std::string::npos) << error;
            EXPECT_EQ(o.out, "") << "the command did not start";
            EXPECT_FALSE(fs::exists(lure / ".quorvane-sudo" / "stolen")) << "the other account's program ran";
            std::vector<std::string> placed;
            for (const auto& entry : fs::directory_iterator(aside / ".quorvane-sudo"))
                if (entry.path().filename().string().starts_with("pw-")) placed.push_back(entry.path().filename());
            EXPECT_EQ(placed, std::vector<std::string>{}) << "no password was placed";

            fs::remove(home);
            fs::rename(aside, home);
            if (acl) run_process({"setfacl", "-b", turn_parent_.string()});
            fs::permissions(turn_parent_, fs::perms(0755));
            const Outcome again = run(*link, "sudo id -un");
            EXPECT_FALSE(again.error) << *again.error;
            EXPECT_EQ(again.out, "root\r\n");
        }
    }
    std::error_code ec;
    fs::remove_all(lure, ec);
}

// The folder above the home opened to another account right after the
// put's check, while the command's shell waits at its gate (everybody may
// write it, or an ACL entry lets that account write it), with and without
// that account's link at the home's path to a home of its own with its own
// helper (left open, or closed again once the link stands). sudo starts
// the real helper whatever stands at the home's path, so the other
// account's program never runs; the helper gives sudo nothing on a
// changed path; and the command ends with an error that says what
// changed, also where its own status is 0.
TEST_F(SudoAskpassTest, APathOpenedAfterThePutsCheckGivesNothingAndIsTold) {
    const passwd harvest = *::getpwnam(harvest_.name.c_str());
    const std::string other = std::to_string(harvest.pw_uid);
    const fs::path home = home_of(gated_home_.name);
    const fs::path aside = gated_parent_ / "aside";
    const fs::path lure = home_of(harvest_.name) / "gated-lure";
    plant_fake_helper(lure / ".quorvane-sudo", harvest);
    fs::permissions(home_of(harvest_.name), fs::perms(0755));
    const fs::path fifo = gate_ / "fifo";
    const bool acl = acl_unavailable(gated_parent_).empty();
    const std::string acl_entry = "u:" + other + ":rwx";
    const std::string parent = "'" + gated_parent_.string() + "' (owner uid '0', mode ";
    const std::string open_words = "') may be written by group or others, and it is not sticky";
    const std::string link_words =
        "'" + home.string() + "' (owner uid '" + other + "', mode '777') is no longer a folder (a symbolic link or another file stands there)";
    const struct {
        const char* name;
        std::string open;  // a mode, or an ACL entry
        bool swap;
        bool closed_again;  // 0755 again, without ACL entries, once the link stands
        std::string command;
        std::string changed;
    } rows[] = {
        {"everybody may write the folder above, nobody swaps", "777", false, false, "sudo id -un; echo after",
         parent + "'777" + open_words},
        {"everybody may write the folder above, nobody swaps, sudo's status", "777", false, false, "sudo id -un",
         parent + "'777" + open_words},
        {"an ACL entry lets the other account write it, nobody swaps", acl_entry, false, false,
         "sudo id -un; echo after", parent + "'775" + open_words},
        {"everybody may write it, the home swapped for a link", "777", true, false, "sudo id -un; echo after",
         parent + "'777" + open_words},
        {"open for a moment, the home swapped, then closed again", "777", true, true, "sudo id -un; echo after",
         link_words},
        {"an ACL entry for a moment, the home swapped, then removed again", acl_entry, true, true,
         "sudo id -un; echo after", link_words},
    };
    auto link = as(gated_home_);
    ASSERT_EQ(run(*link, "sudo id -un").out, "root\r\n");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool by_acl = row.open.starts_with("u:");
        if (by_acl && !acl) continue;
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        fs::permissions(fifo, fs::perms(0666));
        Outcome o;
        std::thread command([&] { o = run(*link, row.command); });
        // The command's shell at its gate: the put has checked the path.
        int gate = -1;
        const bool at_gate = eventually(
            [&] {
                gate = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return gate >= 0;
            },
            60s);
        if (at_gate) {
            if (by_acl)
                EXPECT_EQ(run_process({"setfacl", "-m", row.open, gated_parent_.string()}).exit_code, 0);
            else
                fs::permissions(gated_parent_, fs::perms(std::stoi(row.open, nullptr, 8)));
            if (row.swap) {
                EXPECT_EQ(run_as(harvest.pw_uid, harvest.pw_gid,
                                 [&] {
                                     if (::rename(home.c_str(), aside.c_str()) != 0) return errno;
                                     return ::symlink(lure.c_str(), home.c_str()) == 0 ? 0 : errno;
                                 }),
                          0);
            }
            if (row.closed_again) {
                if (by_acl) run_process({"setfacl", "-b", gated_parent_.string()});
                fs::permissions(gated_parent_, fs::perms(0755));
            }
            EXPECT_EQ(::write(gate, "go\n", 3), 3);
            ::close(gate);
        }
        command.join();
        ASSERT_TRUE(at_gate) << "the command's shell never reached its gate";

        const std::string error = o.error.value_or("(no error)");
        EXPECT_TRUE(error.starts_with("the folder of sudo's askpass helper on the server was moved or changed while "
                                      "the command ran, or another account could change the path to it then: " +
                                      row.changed + "; the helper gave sudo no password"))
            << error;
        EXPECT_EQ(o.out.find("root"), std::string::npos) << o.out;
        if (row.command.ends_with("echo after")) {
            EXPECT_NE(o.out.find("after"), std::string::npos) << "the command ran on: " << o.out;
        }
        EXPECT_FALSE(fs::exists(lure / ".quorvane-sudo" / "stolen"))
            << "the other account's program ran: " << read_file(lure / ".quorvane-sudo" / "stolen");

        fs::remove(fifo);
        if (row.swap) {
            fs::remove(home);
            fs::rename(aside, home);
        }
        if (acl) run_process({"setfacl", "-b", gated_parent_.string()});
        fs::permissions(gated_parent_, fs::perms(0755));
        std::vector<std::string> placed;
        for (const auto& name : leftovers(home))
            if (name.starts_with("pw-")) placed.push_back(name);
        EXPECT_EQ(placed, std::vector<std::string>{}) << "the command's end took its password";
        const Outcome again = run(*link, "sudo id -un");
        EXPECT_FALSE(again.error) << *again.error;
        EXPECT_EQ(again.out, "root\r\n");
    }
    std::error_code ec;
    fs::remove_all(lure, ec);
}

// A setgid home, and a home made in a setgid, sticky folder that its group
// may write (3775): the helper's folder inherits the bit, which gives no
// account a right, and sudo takes its password through the helper.
TEST_F(SudoAskpassTest, ASetgidHomeKeepsTheHelper) {
    const fs::path home = home_of(turn_home_.name);
    const struct {
        const char* name;
        unsigned parent_mode;
    } rows[] = {
        {"a setgid home", 0755},
        {"a home inside a 3775 folder", 03775},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(end_processes_of(turn_home_.name));
        std::error_code ec;
        fs::remove_all(home / ".quorvane-sudo", ec);
        ASSERT_EQ(::chmod(turn_parent_.c_str(), row.parent_mode), 0);
        // As mkdir makes it in a setgid folder.
        ASSERT_EQ(::chmod(home.c_str(), 02755), 0);
        auto link = as(turn_home_);
        const Outcome o = run(*link, "sudo id -u");
        EXPECT_FALSE(o.error) << *o.error;
        EXPECT_EQ(o.out, "0\r\n");
        EXPECT_EQ(o.warnings, std::vector<std::string>{}) << "no fallback to a prompt";
        struct stat folder {};
        ASSERT_EQ(::lstat((home / ".quorvane-sudo").c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 07777, 02700u);
    }
    ASSERT_EQ(::chmod(turn_parent_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
}

// A NOPASSWD sudo of a profile with a password, whose command asks a
// question and fails on the answer it gets (none): sudo's helper is asked
// what it did, and nothing on the way has changed, so no command ends with
// "moved", however busy the machine.
TEST_F(SudoAskpassTest, AnUnchangedFolderIsNeverTakenForAMovedOne) {
    const std::string question =
        "sudo -u " + harvest_.name + " sh -c 'printf \"Go on? [y/N] \"; read -r a; [ \"$a\" = y ]'";
    constexpr int LINKS = 3;
    constexpr int ROUNDS = 6;
    // Connections of one account that set up at once share the folder.
    std::vector<std::vector<Outcome>> outcomes(LINKS);
    std::latch start(LINKS);
    std::vector<std::thread> threads;
    for (int i = 0; i < LINKS; ++i) {
        threads.emplace_back([&, i] {
            auto link = RemoteLink::create();
            start.arrive_and_wait();
            link->connect(sshd->host(), sshd->port(), nopw_.name, {.password = nopw_.password});
            for (int round = 0; round < ROUNDS; ++round) outcomes[i].push_back(run(*link, question));
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < LINKS; ++i) {
        for (std::size_t round = 0; round < outcomes[i].size(); ++round) {
            const Outcome& o = outcomes[i][round];
            EXPECT_FALSE(o.error) << i << "/" << round << ": " << *o.error << "\n" << Json(o.out).dump();
            EXPECT_EQ(o.exit_code, 1) << i << "/" << round << ": " << Json(o.out).dump();
        }
    }
}

// Six connections of one account set up at once, three times: each one
// takes the askpass way, and the helper they share stays 0700.
TEST_F(SudoAskpassTest, ConnectionsThatSetUpAtOnceKeepTheirHelper) {
    const fs::path folder = home_of(tries_.name) / ".quorvane-sudo";
    constexpr int CONNECTIONS = 6;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::error_code ec;
        if (round != 1) fs::remove_all(folder, ec);
        std::latch start(CONNECTIONS);
        std::vector<Outcome> outcomes(CONNECTIONS);
        std::vector<std::optional<std::string>> helpers(CONNECTIONS);
        std::vector<std::thread> threads;
        for (int i = 0; i < CONNECTIONS; ++i) {
            threads.emplace_back([&, i] {
                auto link = RemoteLink::create();
                start.arrive_and_wait();
                try {
                    link->connect(sshd->host(), sshd->port(), tries_.name, {.password = tries_.password});
                } catch (const std::exception& e) {
                    outcomes[i].error = e.what();
                    return;
                }
                helpers[i] = sudo_helper(*link).path_for(link->current_transport(), std::chrono::steady_clock::now() + 60s);
                outcomes[i] = run(*link, "sudo id -un");
            });
        }
        for (auto& t : threads) t.join();
        for (int i = 0; i < CONNECTIONS; ++i) {
            EXPECT_EQ(helpers[i], (folder / "askpass").string()) << i;
            EXPECT_FALSE(outcomes[i].error) << i << ": " << *outcomes[i].error;
            EXPECT_EQ(outcomes[i].out, "root\r\n") << i << ": no prompt on the terminal";
            EXPECT_EQ(outcomes[i].warnings, std::vector<std::string>{}) << i;
        }
        struct stat helper{};
        ASSERT_EQ(::lstat((folder / "askpass").c_str(), &helper), 0);
        EXPECT_EQ(helper.st_mode & 07777, 0700u);
    }
}

// The helper's folder and the helper are the login user's alone; no
// password file stays once a command has ended, nor after a link was cut
// in the middle of one and the session connected again.
TEST_F(SudoAskpassTest, NothingOfThePasswordStaysOnTheServer) {
    auto nopw = as(nopw_);
    const fs::path home = home_of(nopw_.name);
    // NOPASSWD: sudo never asks, so the password waits until the command ends.
    // The command does not wait for it to land: it waits here, bounded.
    const std::string folder_path = (home / ".quorvane-sudo").string();
    const Outcome o = run(*nopw, "sudo sh -c 'for i in $(seq 400); do ls " + folder_path +
                                     " | grep -q ^pw- && break; sleep 0.05; done; ls -ln " + folder_path + "'");
    EXPECT_EQ(o.exit_code, 0) << Json(o.out).dump();
    EXPECT_NE(o.out.find("-rw------- 1 " + std::to_string(::getpwnam(nopw_.name.c_str())->pw_uid)), std::string::npos)
        << "the password file is 0600: " << Json(o.out).dump();
    struct stat folder{}, helper{};
    ASSERT_EQ(::lstat((home / ".quorvane-sudo").c_str(), &folder), 0);
    ASSERT_EQ(::lstat((home / ".quorvane-sudo" / "askpass").c_str(), &helper), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(helper.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_uid, ::getpwnam(nopw_.name.c_str())->pw_uid);
    EXPECT_EQ(helper.st_uid, folder.st_uid);
    EXPECT_TRUE(eventually([&] { return leftovers(home).empty(); }, 20s)) << "left after a finished command";

    // A link cut in the middle of a command.
    TcpProxy proxy(sshd->host(), sshd->port());
    auto cut = RemoteLink::create();
    cut->connect(proxy.host(), proxy.port(), nopw_.name, {.password = nopw_.password});
    {
        auto events = cut->execute("sudo sh -c 'echo started; sleep 20'", {.timeout = 30.0});
        std::string out;
        while (out.find("started") == std::string::npos) {
            auto e = events.next();
            ASSERT_TRUE(e);
            if ((*e)["type"] == "output") out += (*e)["data"].get<std::string>();
        }
        ASSERT_TRUE(eventually([&] { return !leftovers(home).empty(); }, 10s)) << "it waits while the command runs";
        proxy.reset_all();
        EXPECT_THROW(while (events.next()) {}, SSHError);
    }
    cut->connect(proxy.host(), proxy.port(), nopw_.name, {.password = nopw_.password});
    ASSERT_TRUE(sudo_helper(*cut).path_for(cut->current_transport(), std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(leftovers(home), std::vector<std::string>{}) << "removed at the next connect";
}

// Placing a password costs no process that outlives the command: ten sudo
// commands leave the connection's one sweeper (and its sleep) alone.
TEST_F(SudoAskpassTest, PasswordsLeaveNoProcessPerCommand) {
    auto link = as(count_);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(run(*link, "sudo true").exit_code, 0) << i;
    const ProcessResult sleeps = run_process({"pgrep", "-c", "-u", count_.name, "-x", "sleep"});
    EXPECT_LE(std::stoi("0" + sleeps.out), 1) << sleeps.out;
}

// The passwords go on the helper's line; once the server has ended it (its
// process killed), the next sudo command places its password on a channel
// of its own, and a wrong one is still refused by sudo's word.
TEST_F(SudoAskpassTest, ALineTheServerEndedLeavesSudoItsPassword) {
    auto main = as_main();
    const auto transport = main->current_transport();
    ASSERT_TRUE(sudo_helper(*main).path_for(transport, std::chrono::steady_clock::now() + 30s));
    ASSERT_TRUE(sudo_helper(*main).line_for(transport)) << "the line is up";
    EXPECT_EQ(run(*main, "sudo id -u").out, "0\r\n");
    // The line retires that password after the command; killed before it
    // has, its marks would wait out their lifetime.
    ASSERT_TRUE(eventually([&] { return leftovers(home_of(sshd->user())).empty(); }, 20s))
        << Json(leftovers(home_of(sshd->user()))).dump();
    const ProcessResult killed = run_process({"pkill", "-u", sshd->user(), "-f", "set -- --keep\\\\012"});
    ASSERT_EQ(killed.exit_code, 0) << killed.err;
    EXPECT_TRUE(eventually([&] { return !sudo_helper(*main).line_for(transport); }, 20s));
    const Outcome right = run(*main, "sudo id -u");
    EXPECT_FALSE(right.error) << *right.error;
    EXPECT_EQ(right.out, "0\r\n");
    const Outcome wrong = run(*main, "sudo id -u", "wrong-password");
    EXPECT_TRUE(wrong.error.value_or("(no error)").starts_with("the sudo password was refused")) << Json(wrong.out).dump();
    EXPECT_TRUE(eventually([&] { return leftovers(home_of(sshd->user())).empty(); }, 20s))
        << Json(leftovers(home_of(sshd->user()))).dump();
}

// Once the connection has closed, nothing of ours runs on the server: not
// the line's keeper nor its sweeper, and not what waits to retire a
// password placed on a channel of its own (the line killed first), which
// would otherwise wait out its 60 s.
TEST_F(SudoAskpassTest, NothingOfOursOutlivesItsConnection) {
    const auto ours = [&] { return run_process({"pgrep", "-u", gone_.name}).out; };
    for (const bool own_channel : {false, true}) {
        SCOPED_TRACE(own_channel ? "a password placed on a channel of its own" : "the connection's line");
        ASSERT_NO_FATAL_FAILURE(end_processes_of(gone_.name));
        {
            auto link = as(gone_);
            const auto transport = link->current_transport();
            ASSERT_TRUE(sudo_helper(*link).path_for(transport, std::chrono::steady_clock::now() + 30s));
            ASSERT_TRUE(eventually([&] { return sudo_helper(*link).line_for(transport) != nullptr; }, 20s));
            // A password on the line: its keeper has started.
            ASSERT_EQ(run(*link, "sudo true").exit_code, 0);
            if (own_channel) {
                const ProcessResult killed = run_process({"pkill", "-u", gone_.name, "-f", "set -- --keep\\\\012"});
                ASSERT_EQ(killed.exit_code, 0) << killed.err;
                ASSERT_TRUE(eventually([&] { return !sudo_helper(*link).line_for(transport); }, 20s));
            }
            const Outcome o = run(*link, "sudo id -un");
            EXPECT_FALSE(o.error) << *o.error;
            EXPECT_EQ(o.out, "root\r\n");
            EXPECT_NE(ours(), "") << "something of ours runs while the connection lasts";
        }
        // Far less than a password's 60 s: what ends with the connection.
        EXPECT_TRUE(eventually([&] { return ours().empty(); }, 10s))
            << run_process({"ps", "-o", "pid,args", "-u", gone_.name}).out;
    }
}

// A key login without a sudo password sets nothing up on the server until
// a sudo command brings a password (-P); that one goes through askpass.
TEST_F(SudoAskpassTest, WithoutASudoPasswordTheHelperWaitsForTheFirstSudoCommand) {
    auto link = RemoteLink::create();
    link->connect(sshd->host(), sshd->port(), sshd->user(), {.identity_file = sshd->key_path().string()});
    const auto transport = link->current_transport();
    EXPECT_FALSE(sudo_helper(*link).path_for(transport, std::chrono::steady_clock::now() + 2s)) << "set up at connect";
    const Outcome o = run(*link, "sudo id -u", sshd->password());
    EXPECT_FALSE(o.error) << *o.error;
    EXPECT_EQ(o.out, "0\r\n") << "no prompt on the terminal";
    EXPECT_TRUE(sudo_helper(*link).path_for(transport, std::chrono::steady_clock::now()));
}

// Where sudo does not take -A (a wrapper on PATH), the command takes our
// prompt: the password goes to it, a listing with the token passes whole,
// a wrong password is refused, a -p of the command's own gives way to
// ours, and one that cannot (inside quoted options) is answered by a
// pattern stored in the profile, also while connected.
TEST_F(SudoAskpassTest, ASudoWithoutAskpassTakesOurPrompt) {
    auto noask = as(noask_, {.server_name = "noask"});
    const Outcome o = run(*noask, "sudo id -u");
    EXPECT_FALSE(o.error) << *o.error << "\n" << o.out;
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_NE(o.out.find("[sudo] password for " + noask_.name + ": "), std::string::npos) << Json(o.out).dump();
    EXPECT_EQ(o.out.find("invalid option"), std::string::npos) << Json(o.out).dump();
    EXPECT_EQ(o.warnings, std::vector<std::string>{"the sudo password goes to sudo's prompt on the command's terminal, "
                                                   "not through sudo's askpass helper: sudo on this server does not "
                                                   "take -A (askpass); any text the command shows, from any account, "
                                                   "can carry that prompt"});
    for (const std::string command : {"sudo ps -ef", "sudo sh -c 'ps -o args= -p $PPID'"}) {
        SCOPED_TRACE(command);
        const Outcome listing = run(*noask, command);
        EXPECT_FALSE(listing.error) << "a token in a listing is no prompt: " << *listing.error;
        EXPECT_EQ(listing.exit_code, 0);
    }
    const Outcome wrong = run(*noask, "sudo id -u", "wrong-password");
    EXPECT_EQ(wrong.error.value_or("(no error)"), "the sudo password was refused") << Json(wrong.out).dump();

    const Outcome replaced = run(*noask, "sudo -p 'Passwort f\u00fcr %u: ' id -u");
    EXPECT_FALSE(replaced.error) << *replaced.error << "\n" << replaced.out;
    EXPECT_NE(replaced.out.find("[sudo] password for " + noask_.name + ": "), std::string::npos)
        << Json(replaced.out).dump();
    const std::string own = "sudo -S'p' 'Passwort f\u00fcr %u: ' id -u";
    const Outcome unanswered = run(*noask, own);
    EXPECT_TRUE(unanswered.error) << Json(unanswered.out).dump();
    inventory::ProfileEntries entries;
    entries.set("noask", Json{{"host", sshd->host()}, {"sudo_prompt_pattern", "Passwort f\u00fcr [^:]*:"}});
    inventory::save_profile_entries(entries);
    const Outcome answered = run(*noask, own);
    EXPECT_FALSE(answered.error) << *answered.error << "\n" << answered.out;
    EXPECT_EQ(answered.exit_code, 0) << Json(answered.out).dump();
}

}  // namespace
}  // namespace quorvane::remote_link::test
