/*
 * Checks how the operating system of a remote host is found by running probe commands through a
 * callable the caller supplies, how the answer is cached by server name, and how shell commands
 * are then built for that system. The detection tests feed scripted answers or errors and look at
 * the probes sent, the result and the log; the cache is shared by the process, so their fixture
 * clears it around each test. Windows commands are compared as text, while POSIX ones are also run
 * in the local shells, inside a scratch directory, on file names full of shell syntax.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <variant>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/base/shell.hpp"
#include "quorvane/digest/sha256sum.hpp"
#include "quorvane/transfer/target_platform.hpp"
#include "test_home.hpp"

using namespace quorvane;
using namespace quorvane::transfer;
namespace fs = std::filesystem;

namespace {

constexpr const char* LOGGER = "quorvane.target_platform";

// Answers each probe from a script, in order, and records what it was asked.
struct ScriptedExec {
    struct Call {
        std::string command, server, client_id;
    };
    std::deque<std::variant<ExecOutcome, std::string>> script;  // a string: throw with it
    // Filled before the script is consulted, so a probe that throws is counted too.
    std::vector<Call> calls;

    ExecFn fn() {
        // The callable holds a pointer to this object, which must outlive it. Callables from
        // several fn() calls share one script and one call list.
        return [this](const std::string& command, const std::string& server, const std::string& client_id) {
            calls.push_back({command, server, client_id});
            // Detection treats this like any failed probe, so an unexpected extra probe shows up
            // in the call count and not as an exception.
            if (script.empty()) throw RuntimeFailure("script exhausted");
            auto next = script.front();
            script.pop_front();
            if (auto* err = std::get_if<std::string>(&next)) throw RuntimeFailure(*err);
            return std::get<ExecOutcome>(next);
        };
    }
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.command);
        return out;
    }
};

class Detection : public ::testing::Test {
protected:
    void SetUp() override { clear_os_cache(); }
    void TearDown() override { clear_os_cache(); }
};

}  // namespace

TEST_F(Detection, ProbesInOrderUntilOneSucceeds) {
    // A probe wins only with exit code 0 and a text that names a system. In nonzero-uname-then-ver
    // the "Linux" is ignored because of exit code 1, and MINGW64_NT-10.0 is a POSIX layer on
    // Windows, so ver has to decide. Darwin and FreeBSD count as Linux here, which selects the
    // POSIX commands.
    struct Case {
        const char* name;
        std::vector<ExecOutcome> answers;
        TargetPlatform expected;
        std::string info;
    } cases[] = {
        {"linux", {{0, "Linux\n", ""}}, TargetPlatform::Linux, "Detected remote OS: linux (uname: Linux)"},
        {"darwin", {{0, "  Darwin\r\n", ""}}, TargetPlatform::Linux, "Detected remote OS: linux (uname: Darwin)"},
        {"freebsd", {{0, "FreeBSD", ""}}, TargetPlatform::Linux, "Detected remote OS: linux (uname: FreeBSD)"},
        {"gnu-linux", {{0, "GNU/Linux", ""}}, TargetPlatform::Linux, "Detected remote OS: linux (uname: GNU/Linux)"},
        {"nonzero-uname-then-ver",
         {{1, "Linux", ""}, {0, "\r\nMicrosoft Windows [Version 10.0.17763]\r\n", ""}},
         TargetPlatform::Windows,
         "Detected remote OS: windows (ver: Microsoft Windows [Version 10.0.17763])"},
        {"posix-layer-then-ver",
         {{0, "MINGW64_NT-10.0", ""}, {0, "Microsoft Windows", ""}},
         TargetPlatform::Windows,
         "Detected remote OS: windows (ver: Microsoft Windows)"},
        {"echo-os",
         {{127, "", "not found"}, {1, "", ""}, {0, "Windows_NT\r\n", ""}},
         TargetPlatform::Windows,
         "Detected remote OS: windows (echo %OS%: Windows_NT)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case asks about "web1", so without this the second case would get the first one's
        // cached answer and send no probe.
        clear_os_cache();
        ScriptedExec exec;
        for (auto& a : c.answers) exec.script.push_back(a);
        LogCapture cap;
        EXPECT_EQ(detect_target_platform(exec.fn(), "web1", "agent-7"), c.expected);
        EXPECT_EQ(exec.calls.size(), c.answers.size());
        const std::vector<std::string> all = {"uname -s", "ver", "echo %OS%"};
        // Probing must stop at the first success, so the commands sent are the first
        // c.answers.size() of the three: one for linux, two when ver decides, three for echo-os.
        EXPECT_EQ(exec.commands(), std::vector<std::string>(all.begin(), all.begin() + c.answers.size()));
        for (const auto& call : exec.calls) {
            EXPECT_EQ(call.server, "web1");
            EXPECT_EQ(call.client_id, "agent-7");
        }
        EXPECT_EQ(cap.messages(LogLevel::info, LOGGER), std::vector<std::string>{c.info});
        EXPECT_TRUE(cap.messages(LogLevel::warning, LOGGER).empty());
    }
}

TEST_F(Detection, UnknownIsRememberedWhenTheHostAnswered) {
    ScriptedExec exec;
    // The last answer has exit code 0 but is the unexpanded text %OS%, which a POSIX shell echoes
    // back, so it must not pass for Windows.
    exec.script = {ExecOutcome{1, "", ""}, ExecOutcome{1, "", ""}, ExecOutcome{0, "%OS%", ""}};
    LogCapture cap;
    EXPECT_EQ(detect_target_platform(exec.fn(), "box", "c"), TargetPlatform::Unknown);
    EXPECT_EQ(cap.messages(LogLevel::warning, LOGGER),
              std::vector<std::string>{"Could not detect remote OS for server 'box', assuming unknown"});
    // Cached: no probe, no warning, whatever callable and client come next.
    ScriptedExec other;
    cap.clear();
    EXPECT_EQ(detect_target_platform(other.fn(), "box", "someone-else"), TargetPlatform::Unknown);
    EXPECT_TRUE(other.calls.empty());
    EXPECT_TRUE(cap.records().empty());
}

TEST_F(Detection, OnlyErrorsGiveUnknownThatIsNotRemembered) {
    ScriptedExec exec;
    // No probe got an answer, so Unknown may be due to the connection and not the host. Caching it
    // would keep a host that is only briefly unreachable on Unknown.
    exec.script = {std::string("conn reset"), std::string("daemon gone"), std::string("still gone")};
    LogCapture cap;
    EXPECT_EQ(detect_target_platform(exec.fn(), "flaky", "c"), TargetPlatform::Unknown);
    EXPECT_EQ(exec.calls.size(), 3u);
    EXPECT_EQ(cap.messages(LogLevel::debug, LOGGER),
              (std::vector<std::string>{"uname -s failed: conn reset", "ver failed: daemon gone",
                                        "echo %OS% failed: still gone"}));
    EXPECT_EQ(cap.messages(LogLevel::warning, LOGGER).size(), 1u);

    exec.script = {ExecOutcome{0, "Linux\n", ""}};
    EXPECT_EQ(detect_target_platform(exec.fn(), "flaky", "c"), TargetPlatform::Linux);
    EXPECT_EQ(exec.calls.size(), 4u);
}

TEST_F(Detection, AnErrorBetweenAnswersStillCachesUnknown) {
    ScriptedExec exec;
    exec.script = {std::string("boom"), ExecOutcome{1, "", ""}, ExecOutcome{0, "", ""}};
    EXPECT_EQ(detect_target_platform(exec.fn(), "s", "c"), TargetPlatform::Unknown);
    // Two of the three probes were answered, and that is enough to cache Unknown: this call sends
    // nothing and the count stays at 3.
    EXPECT_EQ(detect_target_platform(exec.fn(), "s", "c"), TargetPlatform::Unknown);
    EXPECT_EQ(exec.calls.size(), 3u);
}

TEST_F(Detection, EmptyCallableCountsAsFailedProbes) {
    EXPECT_EQ(detect_target_platform(ExecFn{}, "s", "c"), TargetPlatform::Unknown);
}

TEST_F(Detection, CacheIsPerExactServerNameAndCanBeDropped) {
    ScriptedExec exec;
    exec.script = {ExecOutcome{0, "Linux", ""}, ExecOutcome{1, "", ""}, ExecOutcome{0, "Microsoft Windows", ""}};
    EXPECT_EQ(detect_target_platform(exec.fn(), "Web", "c"), TargetPlatform::Linux);
    EXPECT_EQ(detect_target_platform(exec.fn(), "web", "c"), TargetPlatform::Windows);
    EXPECT_EQ(detect_target_platform(exec.fn(), "Web", "c"), TargetPlatform::Linux);
    // "Web" took one probe, "web" took two because its uname failed, and the third detection came
    // from the cache.
    EXPECT_EQ(exec.calls.size(), 3u);

    invalidate_server("never-seen");
    invalidate_server("Web");
    exec.script = {ExecOutcome{0, "OpenBSD", ""}};
    EXPECT_EQ(detect_target_platform(exec.fn(), "Web", "c"), TargetPlatform::Linux);
    EXPECT_EQ(exec.calls.size(), 4u);
    EXPECT_EQ(detect_target_platform(exec.fn(), "web", "c"), TargetPlatform::Windows);  // untouched

    clear_os_cache();
    exec.script = {ExecOutcome{0, "Linux", ""}};
    EXPECT_EQ(detect_target_platform(exec.fn(), "web", "c"), TargetPlatform::Linux);
    EXPECT_EQ(exec.calls.size(), 5u);
}

TEST_F(Detection, AnAdapterThatEndsTheProcessIsNotCaught) {
    ExecFn ends = [](const std::string&, const std::string&, const std::string&) -> ExecOutcome {
        // ProcessExit must pass through the handling that turns failed probes into Unknown, or a
        // request to end the program would be swallowed.
        throw ProcessExit{3};
    };
    EXPECT_THROW(detect_target_platform(ends, "down", "c"), ProcessExit);
    ScriptedExec exec;
    exec.script = {ExecOutcome{0, "Linux", ""}};
    EXPECT_EQ(detect_target_platform(exec.fn(), "down", "c"), TargetPlatform::Linux);  // nothing was cached
}

// ---- Command builders ------------------------------------------------------

TEST(CommandBuilders, WorkedExamplesAndPosixForms) {
    const auto W = TargetPlatform::Windows;
    const auto L = TargetPlatform::Linux;
    const auto U = TargetPlatform::Unknown;
    // Windows paths get backslashes and double quotes, except in the checksum command, where
    // PowerShell gets the slashes as they are within single quotes. POSIX paths are quoted only
    // where needed, so /var/log/app-1.log stays bare. A leading dash gets "./" so that the tool
    // reads a path and not an option: -rf becomes ./-rf, while a-b is left alone. An apostrophe
    // closes the quotes, is added in double quotes and reopens them.
    struct Case {
        std::string got, want;
    } cases[] = {
        {remote_mkdir_cmd("C:/srv/app data", W), R"(if not exist "C:\srv\app data" mkdir "C:\srv\app data")"},
        {remote_delete_cmd("C:/srv/app data", W), R"(del /f /q "C:\srv\app data")"},
        {remote_rmdir_cmd("C:/srv/app data", W), R"(rmdir /s /q "C:\srv\app data")"},
        {remote_mkdir_cmd("/srv/app data", L), remote_sh_line("mkdir -p '/srv/app data'")},
        {remote_delete_cmd("/srv/app data", L), remote_sh_line("rm -f '/srv/app data'")},
        {remote_rmdir_cmd("/srv/app data", L), remote_sh_line("rm -rf '/srv/app data'")},
        {remote_checksum_cmd("C:/srv/it's.cfg", W),
         R"X(powershell -NoProfile -Command "(Get-FileHash -Algorithm SHA256 'C:/srv/it''s.cfg').Hash.ToLower()")X"},
        {remote_checksum_cmd("/srv/it's.cfg", L), remote_sh_line(R"(sha256sum '/srv/it'"'"'s.cfg' | cut -d' ' -f1)")},
        {*remote_symlink_cmd("/srv/current", "/srv/releases/next", L), remote_sh_line("ln -sfn /srv/releases/next /srv/current")},
        {remote_mkdir_cmd("", L), remote_sh_line("mkdir -p ''")},
        {remote_delete_cmd("", W), R"(del /f /q "")"},
        {remote_mkdir_cmd("", W), R"(if not exist "" mkdir "")"},
        {remote_delete_cmd("/var/log/app-1.log", L), remote_sh_line("rm -f /var/log/app-1.log")},
        {remote_delete_cmd("/srv/caf\xC3\xA9", L), remote_sh_line("rm -f '/srv/caf\xC3\xA9'")},
        {remote_delete_cmd("-rf", L), remote_sh_line("rm -f ./-rf")},
        {remote_rmdir_cmd("--no-preserve-root x", L), remote_sh_line("rm -rf './--no-preserve-root x'")},
        {*remote_symlink_cmd("-l", "-t", L), remote_sh_line("ln -sfn ./-t ./-l")},
        {remote_delete_cmd("a-b", L), remote_sh_line("rm -f a-b")},
        {to_remote_path("a/b/c", W), R"(a\b\c)"},
        {to_remote_path("a/b/c", L), "a/b/c"},
        {to_remote_path("a/b/c", U), "a/b/c"},
        {to_remote_path(R"(C:\x y)", W), R"(C:\x y)"},
        {remote_rmdir_cmd("C:/a&b^c%d", W), R"(rmdir /s /q "C:\a&b^c%d")"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    // There is no symlink command for Windows, so callers must test the optional before they
    // dereference it.
    EXPECT_FALSE(remote_symlink_cmd("a", "b", W).has_value());
    for (std::string path : {"/x y/it's", "", "-n", "/é"}) {
        EXPECT_EQ(remote_mkdir_cmd(path, U), remote_mkdir_cmd(path, L));
        EXPECT_EQ(remote_checksum_cmd(path, U), remote_checksum_cmd(path, L));
        EXPECT_EQ(remote_delete_cmd(path, U), remote_delete_cmd(path, L));
        EXPECT_EQ(remote_rmdir_cmd(path, U), remote_rmdir_cmd(path, L));
        EXPECT_EQ(remote_symlink_cmd(path, path, U), remote_symlink_cmd(path, path, L));
    }
}

// The doubled quotes keep the path inside the PowerShell string. The literals are split because b,
// c, d and e are hex digits, and \x98 followed directly by b would be read as one longer escape.
TEST(CommandBuilders, WindowsQuotingCannotBeEnded) {
    // Every PowerShell single quote (' and U+2018..U+201B) is doubled.
    EXPECT_EQ(remote_checksum_cmd("C:/a\xE2\x80\x98"
                                  "b\xE2\x80\x99"
                                  "c\xE2\x80\x9A"
                                  "d\xE2\x80\x9B"
                                  "e'f",
                                  TargetPlatform::Windows),
              "powershell -NoProfile -Command \"(Get-FileHash -Algorithm SHA256 'C:/a\xE2\x80\x98\xE2\x80\x98"
              "b\xE2\x80\x99\xE2\x80\x99"
              "c\xE2\x80\x9A\xE2\x80\x9A"
              "d\xE2\x80\x9B\xE2\x80\x9B"
              "e''f').Hash.ToLower()\"");
    // A double quote, CR, LF or NUL is refused instead of escaped. The explicit length 7 keeps the
    // NUL inside the last string, which would otherwise end at "C:/a" and be an ordinary path.
    for (std::string bad : {std::string("C:/a\"&calc&\""), std::string("C:/a\rb"), std::string("C:/a\nb"),
                            std::string("C:/a\0b", 7)}) {
        EXPECT_THROW(remote_mkdir_cmd(bad, TargetPlatform::Windows), InvalidArgument);
        EXPECT_THROW(remote_checksum_cmd(bad, TargetPlatform::Windows), InvalidArgument);
        EXPECT_THROW(remote_delete_cmd(bad, TargetPlatform::Windows), InvalidArgument);
        EXPECT_THROW(remote_rmdir_cmd(bad, TargetPlatform::Windows), InvalidArgument);
    }
}

// The POSIX commands run for real under every login shell on names that try to break out.
class PosixCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel runs and tests out of each other's files.
        dir = quorvane::testing::test_home() / ("sh-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Under every login shell installed here in turn (each command may run
    // again on what the one before did): the first failure, or the last result.
    ProcessResult sh(const std::string& command) {
        ProcessOptions options;
        // The tests pass relative names, and an injected touch would also write here, where
        // nothing_injected looks.
        options.cwd = dir.string();
        ProcessResult r;
        for (const char* shell : {"/usr/bin/tcsh", "/bin/bsd-csh", "/usr/bin/fish", "/usr/bin/zsh", "/bin/bash",
                                  "/bin/dash", "/bin/sh"}) {
            if (::access(shell, X_OK) != 0) continue;
            r = run_process({shell, "-c", command}, options);
            // Stops as well when a command exits with 0 but has run something from the name, so
            // later shells cannot blur which one did it.
            if (r.exit_code != 0 || !nothing_injected()) {
                r.err = std::string(shell) + ": " + r.err;
                return r;
            }
        }
        return r;
    }
    void touch(const fs::path& p, const std::string& content = "abc") { std::ofstream(p, std::ios::binary) << content; }
    bool nothing_injected() { return !fs::exists(dir / "pwned") && !fs::exists(dir / "pwned2"); }

    fs::path dir;
    // The names try to end the quoting, pass as options, add a command line, run a substitution,
    // expand as a pattern or join commands. Those with a touch would leave pwned or pwned2 behind
    // if a shell ran them.
    const std::vector<std::string> names = {"it's", "a b", "-rf", "--help", "new\nline", "x\ntouch pwned;", "$(touch pwned)",
                                            "`touch pwned2`", "*", "back\\slash", "caf\xC3\xA9", "a;b|c&d"};
};

TEST_F(PosixCommands, MkdirCreatesExactlyThePath) {
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto r = sh(remote_mkdir_cmd(name + "/sub", TargetPlatform::Linux));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(fs::is_directory(dir / name / "sub"));
        EXPECT_TRUE(nothing_injected());
    }
}

TEST_F(PosixCommands, DeleteAndRmdirRemoveOnlyTheirTarget) {
    // If the name "*" were expanded, this file would be deleted with the rest.
    touch(dir / "keep");
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        touch(dir / name);
        // The first shell removes the file and the later ones find nothing, which rm -f still
        // reports as success.
        auto r = sh(remote_delete_cmd(name, TargetPlatform::Linux));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_FALSE(fs::exists(dir / name));

        fs::create_directories(dir / name / "deep");
        touch(dir / name / "deep" / "f");
        r = sh(remote_rmdir_cmd(name, TargetPlatform::Linux));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_FALSE(fs::exists(dir / name));
        EXPECT_TRUE(fs::exists(dir / "keep"));
        EXPECT_TRUE(nothing_injected());
    }
}

TEST_F(PosixCommands, ChecksumPrintsTheDigestOfThatFile) {
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        touch(dir / name);
        auto r = sh(remote_checksum_cmd(name, TargetPlatform::Linux));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // GNU sha256sum puts a backslash before the digest when the file name holds a backslash or
        // a newline, as some names here do, so the output is parsed and not compared as it stands.
        EXPECT_EQ(digest::parse_sha256_digest(r.out), abc) << r.out;
        fs::remove(dir / name);
    }
    // A missing file: empty output and exit 0 (the pipeline's last command).
    auto r = sh(remote_checksum_cmd("missing", TargetPlatform::Linux));
    EXPECT_EQ(r.exit_code, 0);
    // With exit code 0 in both cases, it is the absent digest that tells a missing file from a
    // present one.
    EXPECT_FALSE(digest::parse_sha256_digest(r.out));
    EXPECT_TRUE(nothing_injected());
}

TEST_F(PosixCommands, SymlinkPointsAtTheTargetAndReplacesWithoutFollowing) {
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string target = "t-" + name;
        touch(dir / target);
        fs::create_directory(dir / "d");
        fs::create_directory_symlink("d", dir / name);  // an existing link to a directory is replaced
        auto r = sh(*remote_symlink_cmd(name, target, TargetPlatform::Linux));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        ASSERT_TRUE(fs::is_symlink(dir / name));
        EXPECT_TRUE(fs::equivalent(dir / name, dir / target));
        // If ln followed the old link, the new one would be created inside d and d would not be
        // empty.
        EXPECT_TRUE(fs::is_empty(dir / "d"));
        fs::remove(dir / name);
        fs::remove(dir / target);
        fs::remove(dir / "d");
    }
    // A target starting with "-" becomes "./-..." and means the same file.
    touch(dir / "-t");
    auto r = sh(*remote_symlink_cmd("l", "-t", TargetPlatform::Linux));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Link text is resolved from the directory of the link, so the added "./" still leads to dir /
    // "-t".
    EXPECT_EQ(fs::read_symlink(dir / "l"), "./-t");
    EXPECT_TRUE(fs::equivalent(dir / "l", dir / "-t"));
    EXPECT_TRUE(nothing_injected());
}
