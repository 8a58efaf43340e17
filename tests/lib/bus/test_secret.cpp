/*
 * Follows the IPC secret through its life on disk and in messages: it is generated, written
 * through a temporary file, read back, compared with what a request carries, and deleted. The
 * tests plant files, links and directories at IPC_SECRET_FILE() and TMP_SECRET_FILE(), call the
 * library, then look at content, mode and captured log lines. A LogCapture has to exist before the
 * call whose messages it should hold. The ACL tests likewise create a FakePlatform before
 * write_secret, which then records its icacls runs there while the secret itself still lands in a
 * real file.
 */
#include <gtest/gtest.h>

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "bus_support.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/bus/secret.hpp"
#include "quorvane/config/config.hpp"
#include "test_files.hpp"
#include "test_home.hpp"
#include "unprivileged.hpp"

using namespace quorvane;
using namespace quorvane::bus;
using quorvane::testing::FakePlatform;
using quorvane::testing::run_capturing;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

constexpr const char* LOGGER = "quorvane.bus_secret";

// The mode is set after writing because a mode given at creation would be narrowed by the
// process's umask; cases such as 0644 need the exact bits.
void put(const fs::path& p, const std::string& text, mode_t mode = 0600) {
    quorvane::testing::write_text(p, text);
    ::chmod(p.c_str(), mode);
}

// lstat looks at the path itself, so a symlink left in the secret's place would not pass with its
// target's mode. If the call fails, the zeroed struct gives mode 0, which none of the tests
// expect.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    // Drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with 0600
    // also rules those out.
    return st.st_mode & 07777;
}

// Each test starts without a state directory, as it does under ctest, so the
// binary also passes when it runs all its tests in one process.
class Secret : public ::testing::Test {
protected:
    // Cleaning before the test rather than after it means that a failed test leaves nothing behind
    // for the next one. remove_all accepts a missing directory and also clears the directories
    // some tests put in a file's place.
    void SetUp() override { fs::remove_all(config::CONFIG_DIR()); }
};
using SecretWindows = Secret;

}  // namespace

// 64 hex digits of 4 bits each stand for 32 bytes.
TEST_F(Secret, GeneratedSecretsAre64LowerHexAndNew) {
    const std::string a = generate_secret(), b = generate_secret();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST_F(Secret, WriteCreatesTheDirectoryAndExactlyTheBytesWithMode0600) {
    // Without this the test could pass on a directory that was there already.
    ASSERT_FALSE(fs::exists(config::CONFIG_DIR()));
    LogCapture logs;
    const std::string s = generate_secret();
    write_secret(s);
    // The comparison is exact, so not even a trailing newline may be added.
    EXPECT_EQ(read_file(IPC_SECRET_FILE()), s);
    EXPECT_EQ(mode_of(IPC_SECRET_FILE()), 0600u);
    // symlink_status does not follow links, so a dangling link at the temporary path would count
    // as existing and fail here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(TMP_SECRET_FILE())));
    EXPECT_THAT(logs.messages(LogLevel::debug, LOGGER),
                ElementsAre("IPC secret written to " + IPC_SECRET_FILE().string()));
    // The path may be logged, the secret itself may not, at any level that was captured.
    for (const auto& r : logs.records()) EXPECT_THAT(r.message, ::testing::Not(HasSubstr(s)));
}

// Reusing a leftover file would carry its 0644 over to the secret, and opening a leftover link
// would write the secret into the victim. Both are ruled out by checking the result and the victim
// after each write.
TEST_F(Secret, LeftoverTemporaryFilesNeverWidenOrRedirectTheWrite) {
    // A victim file the leftover symlink points at must stay untouched.
    const fs::path victim = quorvane::testing::test_home() / "victim";
    put(victim, "keep me", 0644);
    put(IPC_SECRET_FILE(), "old", 0600);
    // The second round can create its link only because the first write left no temporary file;
    // create_symlink fails on an existing path.
    for (const char* leftover : {"file 0644", "symlink"}) {
        SCOPED_TRACE(leftover);
        if (std::string(leftover) == "symlink")
            fs::create_symlink(victim, TMP_SECRET_FILE());
        else
            put(TMP_SECRET_FILE(), "stale secret", 0644);
        const std::string s = generate_secret();
        write_secret(s);
        EXPECT_EQ(read_file(IPC_SECRET_FILE()), s);
        EXPECT_EQ(mode_of(IPC_SECRET_FILE()), 0600u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(TMP_SECRET_FILE())));
        EXPECT_EQ(read_file(victim), "keep me");
        EXPECT_EQ(mode_of(victim), 0644u);
    }
}

TEST_F(Secret, WriteFailuresPropagateAndKeepThePreviousSecret) {
    put(IPC_SECRET_FILE(), "previous");
    fs::create_directory(TMP_SECRET_FILE());  // the temporary file cannot be made
    // A directory with content cannot be removed by a plain remove, so clearing the leftover fails
    // as well.
    fs::create_directory(TMP_SECRET_FILE() / "x");
    EXPECT_THROW(write_secret(generate_secret()), SystemFailure);
    // The failure comes before the real file is touched, so the old secret stays usable.
    EXPECT_EQ(read_file(IPC_SECRET_FILE()), "previous");
}

TEST_F(Secret, ReadStripsAndTellsMissingFromUnreadable) {
    LogCapture logs;
    // A missing file gives an empty result without any log line. The unreadable cases below give
    // the same result but add a warning.
    EXPECT_FALSE(read_secret());
    EXPECT_TRUE(logs.records().empty());

    struct Case {
        std::string content;
        std::optional<std::string> expected;
    };
    // An empty or blank file yields an empty text, not "no value"; only the invalid UTF-8 row does
    // that. Whitespace goes from both ends, including the carriage return of "abc\r\n".
    for (const Case& c : {Case{"", ""}, Case{"  \n", ""}, Case{"abc\n", "abc"}, Case{"abc\r\n", "abc"},
                          Case{"\tabc ", "abc"}, Case{"ab\xff", std::nullopt}}) {
        put(IPC_SECRET_FILE(), c.content);
        EXPECT_EQ(read_secret(), c.expected) << c.content;
    }
    // One warning for six files: the blank ones are read without complaint.
    EXPECT_THAT(logs.messages(LogLevel::warning, LOGGER),
                ElementsAre("Could not read IPC secret from " + IPC_SECRET_FILE().string() +
                            ": content is not valid UTF-8"));

    logs.clear();
    fs::remove(IPC_SECRET_FILE());
    fs::create_directory(IPC_SECRET_FILE());
    EXPECT_FALSE(read_secret());
    EXPECT_THAT(logs.messages(LogLevel::warning, LOGGER),
                ElementsAre("Could not read IPC secret from " + IPC_SECRET_FILE().string() + ": Is a directory"));

    // Nothing in the file's place may hang the reader or exhaust its memory.
    fs::remove(IPC_SECRET_FILE());
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // plain open would hang the test.
    ASSERT_EQ(::mkfifo(IPC_SECRET_FILE().c_str(), 0600), 0);
    EXPECT_FALSE(read_secret());
    fs::remove(IPC_SECRET_FILE());
    // The device never reports an end, so reading until end of file would not finish.
    fs::create_symlink("/dev/zero", IPC_SECRET_FILE());
    EXPECT_FALSE(read_secret());
    // Removes the link itself, not the device it points to.
    fs::remove(IPC_SECRET_FILE());
    // A regular file of 1 MiB of valid text is refused too, so size alone is a reason to fail.
    put(IPC_SECRET_FILE(), std::string(1 << 20, 'a'));
    EXPECT_FALSE(read_secret());
    // One warning each for the directory, the FIFO, the device and the large file; the UTF-8
    // warning was cleared before them.
    EXPECT_EQ(logs.messages(LogLevel::warning, LOGGER).size(), 4u);
}

TEST_F(Secret, AnotherUserCannotReadIt) {
    write_secret(generate_secret());
    ::chmod(quorvane::testing::test_home().c_str(), 0755);
    ::chmod(config::CONFIG_DIR().c_str(), 0755);  // only the file's own mode stands in the way
    // The callback returns 1 when the secret could be read, so 0 is the wanted outcome. A negative
    // status means the user could not be switched and has to be sorted out before the comparison.
    const int status = quorvane::testing::run_unprivileged([] { return read_secret() ? 1 : 0; });
    if (status < 0) GTEST_SKIP() << "needs root to switch users";
    EXPECT_EQ(status, 0);
}

// An existing but empty file is not "missing": the call returns an empty text, and it is left to
// validation to turn that down.
TEST_F(Secret, ReadOrExitEndsWithStatus3OnlyWithoutAFile) {
    auto missing = run_capturing([] { read_secret_or_exit(); });
    EXPECT_EQ(missing.exit_code, 3);
    EXPECT_EQ(missing.err, "Error: Cannot read IPC authentication secret from " + IPC_SECRET_FILE().string() +
                               ". Is the daemon running? Start it with: quorvadm start-daemon\n");
    put(IPC_SECRET_FILE(), "");
    // Starts with a value other than the expected "", so the check below proves that the call
    // really returned.
    std::string got = "unset";
    auto empty = run_capturing([&] { got = read_secret_or_exit(); });
    EXPECT_FALSE(empty.exit_code);
    EXPECT_EQ(got, "");
}

TEST_F(Secret, DeleteRemovesBothFilesAndNeverThrows) {
    LogCapture logs;
    // Deleting when nothing exists counts as success and logs the same line as a real deletion.
    EXPECT_NO_THROW(delete_secret());
    EXPECT_THAT(logs.messages(LogLevel::debug, LOGGER),
                ElementsAre("IPC secret file deleted: " + IPC_SECRET_FILE().string()));

    put(IPC_SECRET_FILE(), "s");
    put(TMP_SECRET_FILE(), "t");
    delete_secret();
    EXPECT_FALSE(fs::exists(IPC_SECRET_FILE()));
    EXPECT_FALSE(fs::exists(TMP_SECRET_FILE()));

    logs.clear();
    // A directory with content in the file's place makes the removal fail. That must end in a
    // warning, without the "deleted" line and without an exception.
    fs::create_directories(IPC_SECRET_FILE() / "inside");
    EXPECT_NO_THROW(delete_secret());
    EXPECT_TRUE(logs.messages(LogLevel::debug, LOGGER).empty());
    EXPECT_THAT(logs.messages(LogLevel::warning, LOGGER),
                ElementsAre(HasSubstr("Could not delete IPC secret file " + IPC_SECRET_FILE().string() + ": ")));
}

TEST_F(Secret, ValidationIsExact) {
    const std::string s = generate_secret();
    std::string upper = s;
    // toupper is undefined for negative values, hence the detour through unsigned char.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The added character takes two bytes in UTF-8, so 62 + 2 gives the usual 64 and a length
    // check alone cannot refuse it.
    std::string non_ascii = s.substr(0, 62) + "\xc3\xa9";  // same byte length
    struct Case {
        Json request;
        std::string expected;
        bool ok;
    };
    // Covers a missing member, values that are not text, and near misses. An empty expected secret
    // matches nothing, not even an empty "auth"; this matters because an empty secret file reads
    // as "". The row with the altered last digit picks '1' for '0' and '0' for anything else, so
    // it always differs in exactly one place.
    const Case cases[] = {
        {Json{{"type", "status"}}, s, false},
        {Json{{"auth", nullptr}}, s, false},
        {Json{{"auth", 42}}, s, false},
        {Json{{"auth", true}}, s, false},
        {Json{{"auth", Json::array({s})}}, s, false},
        {Json{{"auth", ""}}, s, false},
        {Json{{"auth", ""}}, "", false},
        {Json{{"auth", s + "\n"}}, s, false},
        {Json{{"auth", " " + s}}, s, false},
        {Json{{"auth", upper}}, s, false},
        {Json{{"auth", non_ascii}}, s, false},
        {Json{{"auth", s.substr(0, 63) + (s[63] == '0' ? "1" : "0")}}, s, false},
        {Json{{"auth", s}}, "", false},
        {Json{{"auth", s}}, s, true},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_secret(c.request, c.expected), c.ok) << c.request.dump();
}

// Deals with messages that were cut off and so cannot be parsed whole. The secret counts only if
// its text is complete before the cut and is the value of "auth" in the outermost object.
TEST_F(Secret, APrefixCarriesTheSecretOnlyAsATopLevelAuthTextBeforeTheCut) {
    const std::string s = generate_secret();
    struct Case {
        std::string prefix;
        bool ok;
    };
    const Case cases[] = {
        {R"({"type":"exec","auth":")" + s + R"(","command":"ech)", true},  // cut after it
        {R"({"type":"exec","auth":")" + s + R"(")", true},
        {R"({ "auth" : ")" + s + R"(" })", true},
        {R"({"au\u0074h":")" + s + R"(","x")", true},  // the key as the parser reads it
        {R"({"type":"exec","auth":")" + s.substr(0, 40), false},  // cut inside it
        {R"({"type":"exec","command":"echo","auth)", false},      // not reached
        {R"({"type":"exec","auth":"wrong","command":")", false},
        {R"({"type":"exec","x":{"auth":")" + s + R"("},")", false},  // nested
        {R"({"type":"exec","x":[")" + s + R"(","auth"],")", false},
        {R"({"type":"exec","command":"\"auth\":\")" + s + R"(\"",")", false},  // inside a text
        {R"({"auth":[")" + s + R"("]})", false},
        {R"({"auth":")" + s + R"(\n"})", false},
        {R"(["auth",")" + s + R"("])", false},
        {R"({"type":"exec",,"auth":")" + s + R"("})", false},  // broken before it
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(prefix_carries_secret(c.prefix, s), c.ok) << c.prefix;
    // As with validate_secret, an empty secret matches nothing.
    EXPECT_FALSE(prefix_carries_secret(R"({"auth":""})", ""));
}

// ---- Windows, through the platform fake ----

TEST_F(SecretWindows, AclIsSetOnTheTemporaryFileBeforeTheRename) {
    FakePlatform win;
    win.vars["USERNAME"] = "alice";
    const std::string s = generate_secret();
    write_secret(s);
    const std::string tmp = TMP_SECRET_FILE().string();
    using V = std::vector<std::string>;
    // The list is exact and ordered: inheritance is cut first, then three groups lose their
    // entries, then the user gets read access. The groups are given as SIDs because their names
    // vary with the system language. Each call names the temporary path, so the final name appears
    // only with the restricted ACL.
    EXPECT_THAT(win.runs, ElementsAre(V{"icacls", tmp, "/inheritance:r"}, V{"icacls", tmp, "/remove:r", "*S-1-1-0"},
                                      V{"icacls", tmp, "/remove:r", "*S-1-5-11"},
                                      V{"icacls", tmp, "/remove:r", "*S-1-5-32-545"},
                                      V{"icacls", tmp, "/grant:r", "alice:(R)"}));
    EXPECT_EQ(read_file(IPC_SECRET_FILE()), s);
}

TEST_F(SecretWindows, AclFailuresWarnAndTheWriteGoesOn) {
    const std::string prefix =
        "IPC secret ACL could not be set on Windows \u2014 file may be readable by other users on this system: ";
    // `runs` shows how far the sequence got: 0 without a user name, 1 when the first step fails, 5
    // when it went through to the grant.
    struct Case {
        const char* name;
        std::string user;
        std::map<std::string, int> exit_codes;
        std::size_t runs;
        std::string warning;  // empty: none
    };
    const std::string tmp = TMP_SECRET_FILE().string();
    // The exit codes are keyed by argument, so one "/remove:r" entry makes all three removals
    // fail. Those failures are tolerated silently, while a failed first step stops the sequence
    // and a failed grant is reported.
    const Case cases[] = {
        {"no USERNAME", "", {}, 0, prefix + "Cannot determine current USERNAME for Windows ACL on IPC secret file"},
        {"inheritance fails", "bob", {{"/inheritance:r", 5}}, 1,
         prefix + "icacls failed to set ACL on " + tmp + ": Access is denied."},
        {"removals fail", "bob", {{"/remove:r", 1}}, 5, ""},
        {"grant fails", "bob", {{"/grant:r", 2}}, 5, prefix + "icacls failed to set ACL on " + tmp + ": Access is denied."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case, so that the recorded runs start from zero.
        FakePlatform win;
        win.vars["USERNAME"] = c.user;
        win.exit_codes = c.exit_codes;
        // The spaces and line end around the text must be gone in the expected warning.
        win.error_text = "  Access is denied.\r\n";
        LogCapture logs;
        const std::string s = generate_secret();
        write_secret(s);
        EXPECT_EQ(win.runs.size(), c.runs);
        if (c.warning.empty())
            EXPECT_TRUE(logs.messages(LogLevel::warning, LOGGER).empty());
        else
            EXPECT_THAT(logs.messages(LogLevel::warning, LOGGER), ElementsAre(c.warning));
        // Holds in each row: an ACL that could not be set does not keep the secret from being
        // written.
        EXPECT_EQ(read_file(IPC_SECRET_FILE()), s);
    }
}

// No fake is installed here, so the call works on the real file system. The path does not exist,
// which makes setting the mode fail, and the failure has to end as a warning, not as an exception.
TEST_F(SecretWindows, PosixPermissionFallbackWarnsOnFailure) {
    LogCapture logs;
    set_file_permissions(quorvane::testing::test_home() / "absent");
    EXPECT_THAT(logs.messages(LogLevel::warning, LOGGER),
                ElementsAre(EndsWith("\u2014 file may be readable by other users on this system: No such file or "
                                     "directory")));
}
