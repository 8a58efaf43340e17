// quorvadm's start: the everyday commands load none of the large libraries,
// and the commands that need them run in quorvadm-full with the words, streams
// and status they were given. The real binaries, with the dynamic loader's own
// record (LD_DEBUG) of every library a run loads, also by dlopen.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_home.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/process.hpp"

extern char** environ;

namespace quorvane::quorvadm {
namespace {

namespace fs = std::filesystem;
using testing::DaemonHome;

// Each is loaded only by the commands that need it; none at start.
const char* const LARGE_LIBRARIES[] = {"libssh.so", "libcrypto.so", "libzip.so", "libpcre2-8.so",
                                       "libcurl.so", "libgssapi_krb5.so"};

class LightStart : public DaemonHome {
protected:
    // One run of `program args`, the loader writing what it loads to files of
    // its own (LD_DEBUG_OUTPUT adds the process id).
    ProcessResult traced(const std::vector<std::string>& args, const std::string& program = QUORVADM_PATH) {
        fs::remove_all(trace_dir());
        fs::create_directories(trace_dir());
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (!std::string_view(*e).starts_with("LD_DEBUG")) env.emplace_back(*e);
        env.push_back("LD_DEBUG=libs");
        env.push_back("LD_DEBUG_OUTPUT=" + (trace_dir() / "ld").string());
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv,
                           {.timeout = std::chrono::seconds(60), .env = env, .cwd = root_.string()});
    }

    // The libraries the traced run initialised, one per line.
    std::string loaded() const {
        std::string out;
        for (const auto& entry : fs::directory_iterator(trace_dir())) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                const auto at = line.find("calling init: ");
                if (at != std::string::npos) out += line.substr(at + 14) + "\n";
            }
        }
        return out;
    }

    fs::path trace_dir() const { return root_ / "ld-trace"; }
};

TEST_F(LightStart, EverydayCommandsLoadNoneOfTheLargeLibraries) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> without_daemon{
        {{"--version"}, 0}, {{}, 0}, {{"status"}, 0}, {{"ping"}, 3}, {{"server", "list"}, 0}, {{"ca", "nope"}, 2}};
    const std::vector<Case> with_daemon{{{"status"}, 0}, {{"ping"}, 0}};
    auto check = [&](const Case& c, const char* when) {
        std::string words;
        for (const auto& w : c.args) words += " " + w;
        ProcessResult r = traced(c.args);
        EXPECT_EQ(r.exit_code, c.status) << words << " " << when << ": " << r.out << r.err;
        const std::string libs = loaded();
        // The record is there: the C library is in every run.
        EXPECT_NE(libs.find("libc.so"), std::string::npos) << words << " " << when << ": " << libs;
        for (const char* large : LARGE_LIBRARIES)
            EXPECT_EQ(libs.find(large), std::string::npos) << words << " " << when << " loads " << large;
    };
    for (const auto& c : without_daemon) check(c, "without a daemon");
    start_daemon();
    for (const auto& c : with_daemon) check(c, "with a daemon");
}

// The same words reach quorvadm-full: its texts and statuses, its standard
// input and output, and the library it needs loaded there.
TEST_F(LightStart, CompanionCommandsKeepTheirWordsStreamsAndStatus) {
    const fs::path plain = root_ / "policy.json";
    const fs::path sealed = root_ / "policy.policy.enc";
    atomic_replace(plain, R"({"rules": []})");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // the whole output, or with `part` a piece of it
        std::string err;
        bool part = false;
    } cases[] = {
        {{"rbac"},
         1,
         "",
         "Error: rbac subcommand required (user-add, user-remove, user-list, set-role, roles, status).\n"},
        {{"policy", "keygen"},
         0,
         "Policy encryption key generated and stored (file (" + (root_ / ".quorvane" / "policy.key").string() +
             ")).\n",
         ""},
        // A global option before the word: its notice is written once.
        {{"--daemon-port", "1", "policy", "encrypt", "--input", plain.string(), "--output", sealed.string()},
         0,
         "Encrypted: " + plain.string() + " -> " + sealed.string() + "\n",
         "Connecting to daemon at 127.0.0.1:1\n"},
        {{"policy", "decrypt", "--input", sealed.string()}, 0, R"("rules")", "", true},
    };
    for (const auto& c : cases) {
        std::string words;
        for (const auto& w : c.args) words += " " + w;
        ProcessResult r = traced(c.args);
        EXPECT_EQ(r.exit_code, c.status) << words << ": " << r.err;
        if (c.part)
            EXPECT_NE(r.out.find(c.out), std::string::npos) << words << ": " << r.out;
        else
            EXPECT_EQ(r.out, c.out) << words;
        EXPECT_EQ(r.err, c.err) << words;
        EXPECT_NE(loaded().find("libcrypto.so"), std::string::npos) << words << " ran without libcrypto";
    }
}

TEST_F(LightStart, AMissingCompanionIsOneErrorLineWithStatusOne) {
    // quorvadm alone in a folder: its own commands still run.
    const fs::path lonely = root_ / "lonely" / "quorvadm";
    fs::create_directories(lonely.parent_path());
    fs::copy_file(QUORVADM_PATH, lonely);
    ProcessResult r = traced({"--version"}, lonely.string());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = traced({"rbac", "user-list"}, lonely.string());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: The program that runs 'rbac' could not be started: '" +
                         (lonely.parent_path() / "quorvadm-full").string() + "' (No such file or directory)\n");
    EXPECT_EQ(loaded().find("libcrypto.so"), std::string::npos);
}

// PCRE2 is opened by its SONAME when a pattern is first used. Here it is
// hidden by an empty file mounted over it in a mount namespace of the run's own.
TEST_F(LightStart, AMissingPatternLibraryFailsOnlyWhereAPatternIsUsed) {
    if (!which("unshare") || !which("mount")) GTEST_SKIP() << "needs unshare and mount";
    void* handle = ::dlopen("libpcre2-8.so.0", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    link_map* map = nullptr;
    ASSERT_EQ(::dlinfo(handle, RTLD_DI_LINKMAP, &map), 0);
    const std::string library = fs::canonical(map->l_name).string();
    ::dlclose(handle);
    fs::create_directories(root_ / ".ssh");
    atomic_replace(root_ / ".ssh" / "config", "Host a\n  User b\n");
    auto hidden = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"unshare", "-m", "--propagation", "private", "sh", "-c",
                                      R"(mount --bind /dev/null "$1" && shift && exec "$@")", "sh", library,
                                      QUORVADM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, {.timeout = std::chrono::seconds(60), .cwd = root_.string()});
    };
    ProcessResult r = hidden({"server", "list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = hidden({"server", "import-ssh-config", "--dry-run"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "quorvadm: unexpected failure: The regular-expression library libpcre2-8.so.0 could not be loaded.\n");
}

}  // namespace
}  // namespace quorvane::quorvadm
