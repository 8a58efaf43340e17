/*
 * Tests how the settings file is loaded and saved, along with the state directory's paths and the
 * process-id file in it, against real files on disk. The fixture removes the state directory
 * before each test, so a test writes the raw text it needs, loads or saves, and then checks the
 * struct, the JSON on disk or the file mode. The later tests cover the copy that load_config keeps
 * between calls, mostly by comparing a process-wide count of file reads before and after. Most of
 * them hold a SettledFiles, under which a file written a moment ago may already be kept; without
 * it such a file is read again at each load.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/config/kept_file.hpp"
#include "settled_files.hpp"
#include "test_home.hpp"

using namespace quorvane;
using namespace quorvane::config;

namespace {

class ConfigTest : public ::testing::Test {
protected:
    // Clears before the test and not after it, so whatever an earlier test left, even a FIFO or a
    // half-finished state, cannot leak into this one.
    void SetUp() override { fs::remove_all(CONFIG_DIR()); }
    // Truncates and rewrites the file in place. The directory must exist first, since ofstream
    // creates none and would fail silently. The temporary stream closes at the end of its
    // statement, so the text is on disk when this returns.
    void write_config(const std::string& text) {
        ensure_config_dir();
        std::ofstream(CONFIG_FILE()) << text;
    }
};

// Matches by prefix, because what follows the last dash varies from copy to copy. The state
// directory must exist, or the iterator throws.
std::vector<fs::path> corrupt_copies() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(CONFIG_DIR()))
        if (e.path().filename().string().rfind("config.json.corrupt-", 0) == 0) out.push_back(e.path());
    return out;
}

}  // namespace

TEST_F(ConfigTest, PathsLiveInTheStateDirectory) {
    const fs::path dir = quorvane::testing::test_home() / ".quorvane";
    EXPECT_EQ(CONFIG_DIR(), dir);
    EXPECT_EQ(SERVERS_FILE(), dir / "servers.json");
    EXPECT_EQ(PEER_TRUST_FILE(), dir / "peer_trust");
    // Compared as strings because the suffix is glued to the key's file name; joining paths would
    // put a separator in between.
    EXPECT_EQ(CA_PUB_FILE().string(), CA_KEY_FILE().string() + ".pub");
    // The slash at the end of the prefix matters: a sibling folder whose name merely begins the
    // same way would otherwise pass.
    for (const auto& p : {RUNMARK_FILE(), KEYS_DIR(), DEFAULT_POLICY_KEY_FILE(), CA_DIR(), CERTS_DIR()})
        EXPECT_EQ(p.string().rfind(dir.string() + "/", 0), 0u) << p;
    ensure_config_dir();
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ConfigTest, MissingFileGivesDefaults) {
    AppConfig c = load_config();
    EXPECT_EQ(c.connection.host, "");
    EXPECT_EQ(c.connection.port, 22);
    EXPECT_EQ(c.daemon.tcp_port, 0);
    EXPECT_EQ(c.daemon.tcp_host, "");
    EXPECT_TRUE(c.daemon.spare_channels);
    EXPECT_EQ(c.default_output_mode, "realtime");
    EXPECT_EQ(c.max_sessions, 10);
    EXPECT_EQ(c.max_concurrent_connects, 64);
    EXPECT_EQ(c.session_inactivity_timeout, 0);
    EXPECT_EQ(c.recording_hmac_key_source, "keyring");
    // This default is built from the state directory at load time, unlike the fixed ones above.
    EXPECT_EQ(c.policy_dir, (CONFIG_DIR() / "policies").string());
    EXPECT_FALSE(c.sso_enabled());
    EXPECT_FALSE(fs::exists(CONFIG_FILE()));  // loading writes nothing
}

TEST_F(ConfigTest, SaveRoundTripsAndKeepsUnknownKeys) {
    // One unknown key sits at the top level and one inside connection, so a save that kept the
    // first but rebuilt the connection object from the struct would still fail.
    write_config(R"({"future": {"x": 1}, "connection": {"host": "old", "proxy": "keep-me"}})");
    AppConfig c = load_config();
    c.connection.host = "h\xc3\xa9";
    c.connection.port = 2222;
    c.connection.password = "pw";
    c.daemon.tcp_port = 19999;
    c.daemon.spare_channels = false;
    c.default_server = "web";
    c.sso = Json::parse(R"({"enabled": true})");
    save_config(c);

    struct stat st;
    ASSERT_EQ(::stat(CONFIG_FILE().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    AppConfig back = load_config();
    EXPECT_EQ(back.connection.host, "h\xc3\xa9");
    EXPECT_EQ(back.connection.port, 2222);
    EXPECT_EQ(back.connection.password, "pw");
    EXPECT_EQ(back.daemon.tcp_port, 19999);
    EXPECT_FALSE(back.daemon.spare_channels);
    EXPECT_EQ(back.default_server, "web");
    EXPECT_TRUE(back.sso_enabled());
    Json doc = parse_json(read_file(CONFIG_FILE()));
    EXPECT_EQ(doc["future"]["x"], 1);
    EXPECT_EQ(doc["connection"]["proxy"], "keep-me");
    EXPECT_EQ(doc["policy_dir"], "");  // the default is not frozen into the file
    // A setting earlier files never had stays out until it is set.
    EXPECT_FALSE(doc.contains("max_concurrent_connects"));
    // Differs from the default of 64, so this time the save has to write the key.
    back.max_concurrent_connects = 2;
    save_config(back);
    EXPECT_EQ(load_config().max_concurrent_connects, 2);
}

// An unset sudo password in the file was once "" and then sent as a password.
TEST_F(ConfigTest, AnUnsetSudoPasswordIsSavedAsNone) {
    // Named, not a temporary: g++ 12 takes a temporary AppConfig for
    // uninitialized (-Wmaybe-uninitialized) once save_config is inlined.
    const AppConfig defaults;
    save_config(defaults);
    Json doc = parse_json(read_file(CONFIG_FILE()));
    // In a file made from nothing the key may be absent or null; what must not appear is an empty
    // string.
    EXPECT_TRUE(!doc["connection"].contains("sudo_password") || doc["connection"]["sudo_password"].is_null())
        << doc.dump();
    EXPECT_EQ(load_config().connection.sudo_password, "");

    // Here the key is already in the file. As a save keeps keys it does not know, merely leaving
    // this one out would let "old" survive, so it must be overwritten with null.
    write_config(R"({"connection": {"sudo_password": "old"}})");
    AppConfig c = load_config();
    c.connection.sudo_password.clear();
    save_config(c);
    doc = parse_json(read_file(CONFIG_FILE()));
    EXPECT_TRUE(doc["connection"]["sudo_password"].is_null()) << doc.dump();

    c.connection.sudo_password = "s3";
    save_config(c);
    EXPECT_EQ(load_config().connection.sudo_password, "s3");
}

// Oversized integers were once narrowed to whatever int made of them.
TEST_F(ConfigTest, AnIntegerOutsideItsSettingIsRefusedWithItsValue) {
    // The %s marks where the config path goes, known only at run time. The values are picked so
    // that narrowing would hide the error: 4294967306 is 2^32 + 10, which cut to 32 bits gives 10,
    // the ordinary default of max_sessions. The port of twenty nines does not fit even 64 bits, so
    // its message must come from the text itself.
    const struct {
        std::string doc;
        std::string message;
    } refused[] = {
        {R"({"connection": {"port": 3000000000}})", "Invalid connection port in %s: must be 1..65535 (got: 3000000000)"},
        {R"({"connection": {"port": 70000}})", "Invalid connection port in %s: must be 1..65535 (got: 70000)"},
        {R"({"connection": {"port": 0}})", "Invalid connection port in %s: must be 1..65535 (got: 0)"},
        {R"({"connection": {"port": "99999999999999999999"}})",
         "Invalid connection port in %s: must be 1..65535 (got: 99999999999999999999)"},
        {R"({"daemon": {"tcp_port": -1}})", "Invalid daemon tcp_port in %s: must be 0..65535 (got: -1)"},
        {R"({"max_sessions": 4294967306})",
         "Invalid max_sessions in %s: must be -2147483648..2147483647 (got: 4294967306)"},
        {R"({"max_concurrent_connects": 0})", "Invalid max_concurrent_connects in %s: must be 1..100000 (got: 0)"},
        {R"({"pty": {"width": "-3000000000"}})",
         "Invalid pty width in %s: must be -2147483648..2147483647 (got: -3000000000)"},
    };
    for (const auto& c : refused) {
        write_config(c.doc);
        std::string expected = c.message;
        // Replaces the two characters of the marker. Each message must contain it, since a failed
        // find would make replace throw.
        expected.replace(expected.find("%s"), 2, CONFIG_FILE().string());
        try {
            load_config();
            // Records the failure without leaving the loop, so the remaining rows are still
            // checked.
            ADD_FAILURE() << "loaded " << c.doc;
        } catch (const ConfigValueError& e) {
            EXPECT_EQ(e.message(), expected);
        }
    }
    // The ends of the ranges are inclusive, and a number given as text obeys the same limits as a
    // plain one.
    write_config(R"({"connection": {"port": 65535}, "daemon": {"tcp_port": 0}, "max_sessions": "2147483647"})");
    AppConfig c = load_config();
    EXPECT_EQ(c.connection.port, 65535);
    EXPECT_EQ(c.daemon.tcp_port, 0);
    EXPECT_EQ(c.max_sessions, 2147483647);
}

TEST_F(ConfigTest, LenientValuesAndSsoAsText) {
    // Text that is a number is converted, while text that is none ("x") or a null falls back to
    // the default instead of being refused. Only a number outside its range throws.
    write_config(R"({"connection": {"port": "2200", "host": null}, "daemon": {"tcp_port": "x", "spare_channels": "no"},
                    "max_sessions": 3, "sso": "{\"enabled\": true}", "pty": {"width": 200}})");
    AppConfig c = load_config();
    EXPECT_EQ(c.connection.port, 2200);
    EXPECT_EQ(c.connection.host, "");
    EXPECT_EQ(c.daemon.tcp_port, 0);
    EXPECT_TRUE(c.daemon.spare_channels);  // only a JSON false turns spares off
    EXPECT_EQ(c.max_sessions, 3);
    EXPECT_TRUE(c.sso_enabled());
    EXPECT_EQ(c.pty.width, 200);
    // Setting one key of a section leaves its other keys at their defaults.
    EXPECT_EQ(c.pty.term, "xterm-256color");
}

TEST_F(ConfigTest, MalformedFileIsReadAsDefaultsAndMovedAsideBeforeSave) {
    write_config("{not json");
    AppConfig c = load_config();
    EXPECT_EQ(c.connection.port, 22);
    // Loading must leave the bad file where it is; only the save below may move it.
    EXPECT_TRUE(corrupt_copies().empty());
    c.default_server = "x";
    save_config(c);
    auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    // The copy holds the original bytes, so a user can still repair a file with a typing error.
    EXPECT_EQ(read_file(copies[0]), "{not json");
    EXPECT_EQ(load_config().default_server, "x");
}

TEST_F(ConfigTest, PidFileLookups) {
    // The state directory does not exist yet, so all three calls must cope with a missing folder
    // as well as a missing file.
    EXPECT_FALSE(get_pid());
    EXPECT_FALSE(is_daemon_running());
    EXPECT_NO_THROW(clear_pid());

    ensure_config_dir();
    std::ofstream(RUNMARK_FILE()) << ::getpid() << "\n";
    EXPECT_EQ(get_pid(), ::getpid());
    EXPECT_TRUE(is_daemon_running());

    // Empty, not a number, negative, zero, not UTF-8, and too large for a 32-bit pid. Negative
    // numbers and zero matter because kill takes them as process groups, not as one process.
    for (const char* bad : {"", "abc", "-5", "0", "\xff\xfe", "99999999999"}) {
        std::ofstream(RUNMARK_FILE()) << bad;
        EXPECT_FALSE(get_pid()) << bad;
    }

    // A child that has exited supplies a pid that was real a moment ago. It leaves by _exit so
    // that it does not run the parent's exit handlers or the rest of the tests.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);  // reaped: the pid names no process now
    // The number is well formed, so parsing alone would accept it; the lookup has to check that
    // the process exists.
    std::ofstream(RUNMARK_FILE()) << child;
    EXPECT_FALSE(get_pid());

    clear_pid();
    EXPECT_FALSE(fs::exists(RUNMARK_FILE()));
}

// Each of these once loaded as good or escaped as an unexpected failure.
TEST_F(ConfigTest, HostileFilesReadAsMalformed) {
    // 1e400 is beyond the range of a double. The second text needs its explicit length, as a plain
    // C string would end at the NUL: the object takes 22 characters, so 26 reaches past the NUL
    // into the junk. The third nests 100000 arrays, enough to exhaust the stack of a parser that
    // recurses without a limit.
    const std::string texts[] = {
        R"({"default_server":"a","x":1e400})",
        std::string("{\"default_server\":\"a\"}\0junk", 26),
        "{\"default_server\":\"a\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
    };
    for (const auto& text : texts) {
        // A fresh directory each time keeps the count of moved copies at exactly one below.
        fs::remove_all(CONFIG_DIR());
        ensure_config_dir();
        { std::ofstream(CONFIG_FILE(), std::ios::binary) << text; }
        // Each text carries a valid default_server before its bad part, so an empty value shows
        // that the whole file was rejected and not read halfway. The message is cut to 40
        // characters because the last text is over 200000 long.
        EXPECT_EQ(load_config().default_server, "") << text.substr(0, 40);
        AppConfig c;
        c.default_server = "b";
        save_config(c);
        EXPECT_EQ(corrupt_copies().size(), 1u);
        EXPECT_EQ(load_config().default_server, "b");
    }
    // A FIFO in the file's place is a read error, never a wait for a writer.
    fs::remove_all(CONFIG_DIR());
    ensure_config_dir();
    ASSERT_EQ(::mkfifo(CONFIG_FILE().c_str(), 0600), 0);
    EXPECT_EQ(load_config().connection.port, 22);
    const AppConfig defaults;
    // Loading goes on with defaults, but a save must fail here rather than replace something it
    // could not read.
    EXPECT_THROW(save_config(defaults), SystemFailure);
}

TEST_F(ConfigTest, TextThatIsNotUtf8IsRefusedNotReplaced) {
    AppConfig c;
    c.connection.host = "h";
    save_config(c);
    // The byte 0xff occurs nowhere in valid UTF-8.
    c.connection.password = "pa\xff" "ss";
    try {
        save_config(c);
        ADD_FAILURE() << "saved";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "The connection password is not valid UTF-8");
    }
    // The refused save left the earlier file intact: it still loads, with the password that was
    // unset then.
    EXPECT_EQ(load_config().connection.password, "");
}

TEST_F(ConfigTest, AnOpenStateFolderIsNarrowedTo0700) {
    // The mode is set by a separate chmod because the umask would affect the one given at
    // creation. The folder already exists when the save runs, so narrowing cannot depend on
    // creating it.
    fs::create_directories(CONFIG_DIR());
    ::chmod(CONFIG_DIR().c_str(), 0755);
    const AppConfig defaults;
    save_config(defaults);
    struct stat st{};
    ASSERT_EQ(::stat(CONFIG_DIR().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ConfigTest, WithoutHomeTheStateFolderIsInThePasswordDatabaseHome) {
    // Copied into a string, since the pointer from getenv may not outlive the change to the
    // environment.
    const std::string saved = std::getenv("HOME");
    ::unsetenv("HOME");
    // Taken while HOME is unset. HOME is put back before the first assertion, because a failed
    // ASSERT returns at once and later tests would then work in the real home folder.
    const fs::path dir = CONFIG_DIR();
    ::setenv("HOME", saved.c_str(), 1);
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(dir, fs::path(pw->pw_dir) / ".quorvane");
}

// --- The copy kept between loads ------------------------------------------

namespace {

using quorvane::testing::SettledFiles;

// The count runs on across tests, so only differences between two calls mean anything.
std::uint64_t reads() { return test_hooks::stamped_reads(); }

// Sets only the modification time and leaves the access time alone. The value is split into
// seconds and a remainder: 1500000000 becomes 1 s and 500000000 ns. The change time cannot be set
// this way; the kernel moves it to the present, which the test of a restored modification time
// relies on.
void set_times_ns(const fs::path& path, std::int64_t mtime_ns) {
    const timespec times[2] = {{0, UTIME_OMIT}, {mtime_ns / 1'000'000'000, mtime_ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Uses EXPECT because ASSERT needs a function returning void; if stat fails the result is 0. The
// seconds are widened before the multiplication, which would overflow 32 bits.
std::int64_t mtime_ns(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

TEST_F(ConfigTest, AnUnchangedFileIsReadOnceAndEachCallerGetsItsOwnCopy) {
    const SettledFiles settled;
    write_config(R"({"default_server": "web", "rbac": {"roles": {}}})");
    const std::uint64_t before = reads();
    AppConfig first = load_config();
    EXPECT_EQ(first.default_server, "web");
    // Alters both a plain string and a nested JSON value, so a kept copy that shared either with
    // its callers would show up in the loop below.
    first.default_server = "changed by a caller";
    first.rbac["roles"]["x"] = 1;
    for (int i = 0; i < 3; ++i) {
        const AppConfig again = load_config();
        EXPECT_EQ(again.default_server, "web");
        EXPECT_EQ(again.rbac, Json::parse(R"({"roles": {}})"));
    }
    // Four loads, one read.
    EXPECT_EQ(reads() - before, 1u);

    // No file is a state too: kept until one appears.
    fs::remove(CONFIG_FILE());
    EXPECT_EQ(load_config().default_server, "");
    // Taken after the load that found the file gone, so the next load must answer from the
    // remembered absence.
    const std::uint64_t absent = reads();
    EXPECT_EQ(load_config().default_server, "");
    EXPECT_EQ(reads(), absent);
    write_config(R"({"default_server": "back"})");
    EXPECT_EQ(load_config().default_server, "back");
}

// Each change another writer can make is seen at the very next load, however
// soon it comes after the load that kept the file.
TEST_F(ConfigTest, AChangeByAnotherWriterIsSeenAtTheNextLoad) {
    // The replacements marked as the same size also use four letters, so the file's length gives
    // nothing away.
    const std::string before = R"({"default_server": "aaaa"})";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"same size, in place",
         [](const fs::path& p) {
             // Size and inode stay as they were, so only a later time can reveal the change;
             // without the wait both writes could fall in one clock tick.
             ASSERT_TRUE(quorvane::testing::wait_for_later_change_time(p));
             quorvane::testing::overwrite_in_place(p, R"({"default_server": "bbbb"})");
         },
         "bbbb"},
        {"same size, in place, modification time put back",
         [](const fs::path& p) {
             // With the old modification time put back after the write, size, inode and
             // modification time all match the kept copy, and only the change time differs.
             const std::int64_t old = mtime_ns(p);
             ASSERT_TRUE(quorvane::testing::wait_for_later_change_time(p));
             quorvane::testing::overwrite_in_place(p, R"({"default_server": "cccc"})");
             set_times_ns(p, old);
         },
         "cccc"},
        {"other size, in place, at once",
         [](const fs::path& p) { quorvane::testing::overwrite_in_place(p, R"({"default_server": "dd"})"); }, "dd"},
        {"same size, new file renamed over it, at once",
         [](const fs::path& p) { quorvane::testing::replace_by_rename(p, R"({"default_server": "eeee"})"); },
         "eeee"},
        {"another process",
         [](const fs::path& p) {
             // A child has its own memory, so nothing it does can update the copy kept in this
             // process; the parent can learn of the change only from the file.
             const pid_t child = ::fork();
             ASSERT_GE(child, 0);
             if (child == 0) {
                 quorvane::testing::replace_by_rename(p, R"({"default_server": "ffff"})");
                 ::_exit(0);
             }
             int status = 0;
             // Waiting for the child ensures that the rename is complete before the load that must
             // see it.
             ASSERT_EQ(::waitpid(child, &status, 0), child);
             ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         },
         "ffff"},
        {"removed", [](const fs::path& p) { fs::remove(p); }, ""},
    };
    const SettledFiles settled;
    ensure_config_dir();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts again from the same content, since the previous one altered or removed
        // the file.
        quorvane::testing::replace_by_rename(CONFIG_FILE(), before);
        ASSERT_EQ(load_config().default_server, "aaaa");
        const std::uint64_t kept = reads();
        ASSERT_EQ(load_config().default_server, "aaaa");
        ASSERT_EQ(reads(), kept) << "not kept: the change below would not test the kept copy";
        c.change(CONFIG_FILE());
        EXPECT_EQ(load_config().default_server, c.expected);
    }
}

// Without the test margin: a file written within the margin is read again
// at every load, so a rewrite of the same size in the same clock tick (same
// size and times) is never missed.
TEST_F(ConfigTest, AFileChangedJustNowIsReadAgainAtEveryLoad) {
    write_config(R"({"default_server": "aaaa"})");
    // The old time is put back after the rewrite, to imitate two writes within one tick.
    const std::int64_t written = mtime_ns(CONFIG_FILE());
    EXPECT_EQ(load_config().default_server, "aaaa");
    quorvane::testing::overwrite_in_place(CONFIG_FILE(), R"({"default_server": "bbbb"})");
    set_times_ns(CONFIG_FILE(), written);
    const std::uint64_t before = reads();
    EXPECT_EQ(load_config().default_server, "bbbb");
    EXPECT_EQ(load_config().default_server, "bbbb");
    EXPECT_EQ(reads() - before, 2u);

    // A time in the future is never trusted either, whatever the margin.
    const quorvane::testing::SettleMargin none(std::chrono::seconds(0));
    // One hour ahead, as 3600 s in nanoseconds. With the margin at zero the file's age no longer
    // excludes it, so only the check for a future time can.
    set_times_ns(CONFIG_FILE(), written + std::int64_t{3600} * 1'000'000'000);
    load_config();
    const std::uint64_t future = reads();
    load_config();
    EXPECT_EQ(reads() - future, 1u);
}

TEST_F(ConfigTest, SavesOfThisProcessAreSeenAtTheNextLoad) {
    const SettledFiles settled;
    AppConfig c = load_config();
    for (const char* server : {"one", "two", "six"}) {  // the same size each time
        c.default_server = server;
        // Save and load follow each other directly with files of equal size, so a stale copy would
        // return the previous name.
        save_config(c);
        EXPECT_EQ(load_config().default_server, server);
    }
    // A malformed file moved aside by a save: the save's content, not the kept defaults.
    write_config("{not json");
    // This load sees the bad file and yields defaults, which must not be what the load after the
    // save returns.
    EXPECT_EQ(load_config().default_server, "");
    c.default_server = "after";
    save_config(c);
    EXPECT_EQ(load_config().default_server, "after");
}

// A file that is malformed or holds a value out of range behaves at every
// load as it did at the first: warned about or refused each time.
TEST_F(ConfigTest, AnUnusableFileIsNotKept) {
    const SettledFiles settled;
    write_config("{not json");
    // Captures from here on, so the two loads must account for exactly two warnings. One would
    // mean that the defaults of the first load had been kept.
    LogCapture logs;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(load_config().connection.port, 22);
    const std::string warning = "Ignoring malformed " + CONFIG_FILE().string();
    EXPECT_EQ(logs.messages(LogLevel::warning, "quorvane.config"), (std::vector<std::string>{warning, warning}));

    // Valid JSON this time, with a value above 2147483647. If the first failure left anything
    // behind as kept, the second load would return quietly.
    quorvane::testing::replace_by_rename(CONFIG_FILE(), R"({"max_sessions": 99999999999})");
    for (int i = 0; i < 2; ++i) EXPECT_THROW(load_config(), ConfigValueError);
}

// Many threads load while the file is replaced under them: each load gives
// one whole version, never a mix or a torn copy.
TEST_F(ConfigTest, ConcurrentLoadsWhileTheFileChangesEachGiveOneWholeVersion) {
    // Held in an optional so that the test can end its effect before the last load.
    std::optional<SettledFiles> settled(std::in_place);
    ensure_config_dir();
    // Puts the same number in two settings, as in "v7" and "h7", so a load that combined two
    // versions would show two different numbers.
    auto version = [](int n) {
        return "{\"default_server\": \"v" + std::to_string(n) + "\", \"connection\": {\"host\": \"h" +
               std::to_string(n) + "\"}}";
    };
    // A first version must be in place before the readers start: with no file, default_server
    // would be empty and substr(1) would throw inside a thread, ending the program.
    quorvane::testing::replace_by_rename(CONFIG_FILE(), version(0));
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!done) {
                const AppConfig c = load_config();
                // Drops the leading letter and compares the numbers. Mismatches are counted here
                // and checked once after the join.
                if (c.default_server.substr(1) != c.connection.host.substr(1)) ++mixed;
            }
        });
    for (int n = 1; n <= 200; ++n) quorvane::testing::replace_by_rename(CONFIG_FILE(), version(n));
    done = true;
    // The readers use locals of this test by reference, and destroying a thread that was not
    // joined ends the program.
    for (auto& r : readers) r.join();
    EXPECT_EQ(mixed, 0);
    // Rapid renames may reuse an inode within one clock tick, which only the
    // real margin covers.
    settled.reset();
    EXPECT_EQ(load_config().default_server, "v200");
}
