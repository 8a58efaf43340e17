// sudo's password through its own askpass helper on a real sshd and Debian's
// sudo: what attackers on the server get, what is left there, and the
// fallback where sudo does not take -A.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "eventually.hpp"
#include "link_test_support.hpp"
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

struct Outcome {
    std::string out;
    std::optional<int> exit_code;
    std::optional<std::string> error;
};

Outcome run(RemoteLink& link, const std::string& command, std::optional<std::string> password = {}) {
    Outcome o;
    std::optional<SecretString> given;
    if (password) given = SecretString(*password);
    try {
        for (auto& e : link.execute(command, {.timeout = 60.0, .sudo_password = std::move(given)})) {
            if (e["type"] == "output") o.out += e["data"].get<std::string>();
            if (e["type"] == "done") o.exit_code = e["exit_code"].get<int>();
        }
    } catch (const SSHError& e) {
        o.error = e.what();
    }
    return o;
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
        sshd.restart();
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

    static inline LoginUser nopw_, target_, harvest_, noask_;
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
    const Outcome wrong = run(*main, "sudo id -u", "wrong-password");
    EXPECT_EQ(wrong.error.value_or("(no error)"), "the sudo password was refused") << Json(wrong.out).dump();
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
}

// The helper's folder and the helper are the login user's alone; no
// password file stays once a command has ended, nor after a link was cut
// in the middle of one and the session connected again.
TEST_F(SudoAskpassTest, NothingOfThePasswordStaysOnTheServer) {
    auto nopw = as(nopw_);
    const fs::path home = home_of(nopw_.name);
    // NOPASSWD: sudo never asks, so the password waits until the command ends.
    const Outcome o = run(*nopw, "sudo ls -ln " + (home / ".quorvane-sudo").string());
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
    ASSERT_TRUE(cut->_sudo_helper_for(cut->current_transport(), std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(leftovers(home), std::vector<std::string>{}) << "removed at the next connect";
}

// The passwords go on the helper's line; once the server has ended it (its
// process killed), the next sudo command places its password on a channel
// of its own, and a wrong one is still refused by sudo's word.
TEST_F(SudoAskpassTest, ALineTheServerEndedLeavesSudoItsPassword) {
    auto main = as_main();
    const auto transport = main->current_transport();
    ASSERT_TRUE(main->_sudo_helper_for(transport, std::chrono::steady_clock::now() + 30s));
    ASSERT_TRUE(main->_helper_line_for(transport)) << "the line is up";
    EXPECT_EQ(run(*main, "sudo id -u").out, "0\r\n");
    const ProcessResult killed = run_process({"pkill", "-u", sshd->user(), "-f", "askpass --serve"});
    ASSERT_EQ(killed.exit_code, 0) << killed.err;
    EXPECT_TRUE(eventually([&] { return !main->_helper_line_for(transport); }, 20s));
    const Outcome right = run(*main, "sudo id -u");
    EXPECT_FALSE(right.error) << *right.error;
    EXPECT_EQ(right.out, "0\r\n");
    const Outcome wrong = run(*main, "sudo id -u", "wrong-password");
    EXPECT_EQ(wrong.error.value_or("(no error)"), "the sudo password was refused") << Json(wrong.out).dump();
    EXPECT_TRUE(eventually([&] { return leftovers(home_of(sshd->user())).empty(); }, 20s));
}

// A key login without a sudo password sets nothing up on the server until
// a sudo command brings a password (-P); that one goes through askpass.
TEST_F(SudoAskpassTest, WithoutASudoPasswordTheHelperWaitsForTheFirstSudoCommand) {
    auto link = RemoteLink::create();
    link->connect(sshd->host(), sshd->port(), sshd->user(), {.identity_file = sshd->key_path().string()});
    const auto transport = link->current_transport();
    EXPECT_FALSE(link->_sudo_helper_for(transport, std::chrono::steady_clock::now() + 2s)) << "set up at connect";
    const Outcome o = run(*link, "sudo id -u", sshd->password());
    EXPECT_FALSE(o.error) << *o.error;
    EXPECT_EQ(o.out, "0\r\n") << "no prompt on the terminal";
    EXPECT_TRUE(link->_sudo_helper_for(transport, std::chrono::steady_clock::now()));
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
