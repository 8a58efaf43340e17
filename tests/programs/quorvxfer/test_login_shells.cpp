// Every kind of command the programs build for a server, under every login
// shell a user may have (sh, dash, bash, zsh, fish, tcsh, csh, busybox ash),
// with names that try to break out of their quoting: the real quorvxfer and
// quorvrun, the real daemon, the real sshd and sudo. The same bytes land,
// transfers are verified, and nothing a name holds runs.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "client_end_to_end.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/inventory/servers.hpp"
#include "sshd_fixture.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

namespace quorvane::quorvxfer {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::read_text;
using quorvane::testing::record_of;
using quorvane::testing::write_text;
using testing::LoginUser;
using testing::SudoAccess;

// Names that a server's file may have: the line end that tcsh cannot carry
// inside quotes (and what it would run after it), a carriage return, tab,
// quotes, history and command substitution, backslash, a leading dash or
// blank, a glob.
const std::vector<std::string> HOSTILE_NAMES = {
    "x\ntouch pwn;",
    "cr\rtab\tq'dq\"bang!",
    "$(touch pwn)`touch pwn`back\\slash",
    "-dash",
    " lead*?[a]{b,c}~",
};

struct ShellUser {
    std::string shell;  // as sshd runs it
    LoginUser user;
    std::string profile;
    uid_t uid = 0;
    fs::path home;
};

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

class LoginShells : public testing::ClientEndToEnd {
protected:
    static void SetUpTestSuite() {
        if (!start_daemon()) return;
        // busybox takes its shell from the name it is run by.
        ash_dir_ = fs::temp_directory_path() / ("qv-shells-ash-" + std::to_string(::getpid()));
        fs::remove_all(ash_dir_);
        fs::create_directories(ash_dir_);
        fs::permissions(ash_dir_, fs::perms(0755));
        fs::create_symlink("/bin/busybox", ash_dir_ / "ash");
        const std::vector<std::pair<std::string, std::string>> shells = {
            {"sh", "/bin/sh"}, {"dash", "/bin/dash"}, {"bash", "/bin/bash"}, {"zsh", "/usr/bin/zsh"}, {"fish", "/usr/bin/fish"}, {"tcsh", "/usr/bin/tcsh"}, {"csh", "/bin/bsd-csh"}, {"ash", (ash_dir_ / "ash").string()}};
        for (const auto& [tag, shell] : shells) {
            if (::access(shell.c_str(), X_OK) != 0 || ::access(fs::canonical(shell).c_str(), X_OK) != 0) {
                missing_.push_back(shell);
                continue;
            }
            ShellUser u{.shell = shell,
                        .user = sshd_->add_user("ls" + tag, SudoAccess::password, {.shell = shell}),
                        .profile = "shell-" + tag};
            const passwd* pw = ::getpwnam(u.user.name.c_str());
            if (pw == nullptr) continue;
            u.uid = pw->pw_uid;
            u.home = pw->pw_dir;
            users_.push_back(std::move(u));
        }
        sshd_->restart();
        for (const ShellUser& u : users_)
            inventory::add_server({.name = u.profile,
                                   .host = sshd_->host(),
                                   .port = sshd_->port(),
                                   .username = u.user.name,
                                   .password = u.user.password,
                                   .hostkey_fingerprint = sshd_->host_key_fingerprint(testing::HostKeyKind::ed25519)});
    }
    static void TearDownTestSuite() {
        stop_daemon();
        std::error_code ec;
        fs::remove_all(ash_dir_, ec);
    }

    void SetUp() override {
        ClientEndToEnd::SetUp();
        for (const std::string& shell : missing_)
            ADD_FAILURE() << shell << " is not installed (scripts/packages lists it)";
        ASSERT_EQ(users_.size() + missing_.size(), 8u) << "an account per login shell";
    }

    // A folder of u's own for the "remote" side.
    static fs::path remote_dir(const ShellUser& u, const std::string& what) {
        const fs::path dir = fs::temp_directory_path() / ("qv-shells-" + std::to_string(::getpid()) + "-" +
                                                          u.profile + "-" + what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        return dir;
    }
    static void give(const ShellUser& u, const fs::path& dir) {
        ::lchown(dir.c_str(), u.uid, static_cast<gid_t>(-1));
        for (const auto& e : fs::recursive_directory_iterator(dir)) ::lchown(e.path().c_str(), u.uid, static_cast<gid_t>(-1));
    }

    static ProcessResult run(std::vector<std::string> args) {
        return run_process(args, {.timeout = std::chrono::seconds(120), .cwd = quorvane::testing::test_home().string()});
    }
    static ProcessResult xfer(const ShellUser& u, std::vector<std::string> args) {
        args.insert(args.begin(), {QUORVXFER_PATH, "--client-id", "shells", "--server", u.profile});
        return run(args);
    }
    static ProcessResult quorvrun(const ShellUser& u, std::vector<std::string> args) {
        args.insert(args.begin(), {QUORVRUN_PATH, "--client-id", "shells", "--server", u.profile, "-t", "60"});
        return run(args);
    }

    // What a name that broke out would have made: "pwn" where its command ran.
    static void nothing_ran(const ShellUser& u, const fs::path& dir) {
        for (const fs::path& where : {u.home, dir, quorvane::testing::test_home()})
            for (const char* made : {"pwn", "pwn;"}) EXPECT_FALSE(fs::exists(where / made)) << where / made;
    }

    static inline fs::path ash_dir_;
    static inline std::vector<ShellUser> users_;
    static inline std::vector<std::string> missing_;
};

// Among the rows: a download of "x<LF>touch pwn;" by a tcsh user, verified,
// with nothing run.
TEST_F(LoginShells, TransfersOfHostileNamesLandVerifiedAndRunNothing) {
    for (const ShellUser& u : users_) {
        const fs::path dir = remote_dir(u, "files");
        const fs::path local = quorvane::testing::test_home() / ("shells-" + u.profile);
        fs::create_directories(local);
        for (std::size_t i = 0; i < HOSTILE_NAMES.size(); ++i) {
            const std::string& name = HOSTILE_NAMES[i];
            SCOPED_TRACE(u.shell + ": " + name);
            const std::string data = random_bytes(70000 + i, static_cast<unsigned>(i));
            write_text(dir / name, data);
            give(u, dir);

            ProcessResult down = xfer(u, {"download", (dir / name).string(), (local / std::to_string(i)).string()});
            EXPECT_EQ(down.exit_code, 0) << down.err;
            EXPECT_EQ(record_of(down.out)["verified"], true) << down.out;
            EXPECT_TRUE(read_text(local / std::to_string(i)) == data);

            ProcessResult up = xfer(u, {"upload", (local / std::to_string(i)).string(), (dir / ("up" + name)).string()});
            EXPECT_EQ(up.exit_code, 0) << up.err;
            EXPECT_EQ(record_of(up.out)["verified"], true) << up.out;
            EXPECT_TRUE(read_text(dir / ("up" + name)) == data);
        }
        // The deploy manifest's check asks the server's sha256sum of each name.
        const fs::path manifest = local / "manifest.json";
        for (std::size_t i = 0; i < HOSTILE_NAMES.size(); ++i) {
            ProcessResult up = xfer(u, {"upload", (local / std::to_string(i)).string(),
                                        (dir / ("m" + HOSTILE_NAMES[i])).string(), "--manifest", manifest.string()});
            EXPECT_EQ(up.exit_code, 0) << up.err;
        }
        give(u, dir);
        ProcessResult verified = xfer(u, {"verify", manifest.string()});
        EXPECT_EQ(verified.exit_code, 0) << verified.err;
        const std::string all = std::to_string(HOSTILE_NAMES.size());
        EXPECT_NE(verified.err.find("Verification: " + all + "/" + all + " PASS"), std::string::npos) << verified.err;

        // A name that is not UTF-8 cannot travel in a request: refused before anything is sent.
        write_text(dir / "bad\xff\xfe", "x");
        give(u, dir);
        ProcessResult refused = xfer(u, {"download", (dir / "bad\xff\xfe").string(), (local / "bad").string()});
        EXPECT_EQ(refused.exit_code, 2) << refused.err;
        EXPECT_NE(refused.err.find("not valid UTF-8"), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(local / "bad"));
        nothing_ran(u, dir);
        fs::remove_all(dir);
    }
}

// Sync up, by checksum again (the server hashing every file in one command), and down:
// folders made under hostile names, every byte in place, nothing run.
TEST_F(LoginShells, SyncOfHostileNamesCopiesEveryByteAndRunsNothing) {
    for (const ShellUser& u : users_) {
        SCOPED_TRACE(u.shell);
        const fs::path local = quorvane::testing::test_home() / ("sync-" + u.profile);
        fs::remove_all(local);
        for (std::size_t i = 0; i < HOSTILE_NAMES.size(); ++i) {
            write_text(local / HOSTILE_NAMES[i], "file " + std::to_string(i));
            write_text(local / ("d" + HOSTILE_NAMES[i]) / HOSTILE_NAMES[i], "deep " + std::to_string(i));
        }
        const fs::path dir = remote_dir(u, "sync");
        give(u, dir);
        const std::size_t files = 2 * HOSTILE_NAMES.size();
        const std::string added = "Sync complete: " + std::to_string(files) + " added, 0 updated, 0 deleted";
        ProcessResult r = xfer(u, {"sync", local.string(), dir.string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find(added), std::string::npos) << r.err;
        for (std::size_t i = 0; i < HOSTILE_NAMES.size(); ++i) {
            EXPECT_EQ(read_text(dir / HOSTILE_NAMES[i]), "file " + std::to_string(i));
            EXPECT_EQ(read_text(dir / ("d" + HOSTILE_NAMES[i]) / HOSTILE_NAMES[i]), "deep " + std::to_string(i));
        }

        r = xfer(u, {"sync", local.string(), dir.string(), "--checksum"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find("0 added, 0 updated, 0 deleted, " + std::to_string(files) + " unchanged"),
                  std::string::npos)
            << r.err;

        const fs::path back = quorvane::testing::test_home() / ("back-" + u.profile);
        fs::remove_all(back);
        fs::create_directories(back);
        r = xfer(u, {"sync", back.string(), dir.string(), "--direction", "download"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        for (std::size_t i = 0; i < HOSTILE_NAMES.size(); ++i)
            EXPECT_EQ(read_text(back / ("d" + HOSTILE_NAMES[i]) / HOSTILE_NAMES[i]), "deep " + std::to_string(i));
        nothing_ran(u, dir);
        fs::remove_all(dir);
    }
}

// Script mode's upload, run and removal, and sudo's askpass helper (its
// set-up, its line, a password put and its end) for a plain command and
// for a script that begins with sudo.
TEST_F(LoginShells, ScriptModeAndSudoRunUnderEveryLoginShell) {
    for (const ShellUser& u : users_) {
        SCOPED_TRACE(u.shell);
        ProcessResult r = quorvrun(u, {"-s", "x='a b'; printf '%s|' \"$x\" \"$0\" | tr -d /"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, 4), "a b|") << r.out;

        r = quorvrun(u, {"-P", u.user.password, "sudo id -u"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("0"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("prompt"), std::string::npos) << "the askpass way, not a prompt: " << r.err;

        r = quorvrun(u, {"-s", "-P", u.user.password, "sudo id -u\necho done"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("done"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("prompt"), std::string::npos) << r.err;

        // The script is removed once it has run.
        EXPECT_TRUE(run_process({"find", "/tmp", "-maxdepth", "1", "-user", u.user.name, "-name", "_qorvix_script_*"})
                        .out.empty());
    }
}

}  // namespace
}  // namespace quorvane::quorvxfer
