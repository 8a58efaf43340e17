#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/config/config.hpp"
#include "test_home.hpp"

using namespace quorvane;
using namespace quorvane::config;

namespace {

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { fs::remove_all(CONFIG_DIR()); }
    void write_config(const std::string& text) {
        ensure_config_dir();
        std::ofstream(CONFIG_FILE()) << text;
    }
};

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
    EXPECT_EQ(CA_PUB_FILE().string(), CA_KEY_FILE().string() + ".pub");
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
    EXPECT_EQ(c.policy_dir, (CONFIG_DIR() / "policies").string());
    EXPECT_FALSE(c.sso_enabled());
    EXPECT_FALSE(fs::exists(CONFIG_FILE()));  // loading writes nothing
}

TEST_F(ConfigTest, SaveRoundTripsAndKeepsUnknownKeys) {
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
    EXPECT_TRUE(!doc["connection"].contains("sudo_password") || doc["connection"]["sudo_password"].is_null())
        << doc.dump();
    EXPECT_EQ(load_config().connection.sudo_password, "");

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
        expected.replace(expected.find("%s"), 2, CONFIG_FILE().string());
        try {
            load_config();
            ADD_FAILURE() << "loaded " << c.doc;
        } catch (const ConfigValueError& e) {
            EXPECT_EQ(e.message(), expected);
        }
    }
    write_config(R"({"connection": {"port": 65535}, "daemon": {"tcp_port": 0}, "max_sessions": "2147483647"})");
    AppConfig c = load_config();
    EXPECT_EQ(c.connection.port, 65535);
    EXPECT_EQ(c.daemon.tcp_port, 0);
    EXPECT_EQ(c.max_sessions, 2147483647);
}

TEST_F(ConfigTest, LenientValuesAndSsoAsText) {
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
    EXPECT_EQ(c.pty.term, "xterm-256color");
}

TEST_F(ConfigTest, MalformedFileIsReadAsDefaultsAndMovedAsideBeforeSave) {
    write_config("{not json");
    AppConfig c = load_config();
    EXPECT_EQ(c.connection.port, 22);
    EXPECT_TRUE(corrupt_copies().empty());
    c.default_server = "x";
    save_config(c);
    auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), "{not json");
    EXPECT_EQ(load_config().default_server, "x");
}

TEST_F(ConfigTest, PidFileLookups) {
    EXPECT_FALSE(get_pid());
    EXPECT_FALSE(is_daemon_running());
    EXPECT_NO_THROW(clear_pid());

    ensure_config_dir();
    std::ofstream(RUNMARK_FILE()) << ::getpid() << "\n";
    EXPECT_EQ(get_pid(), ::getpid());
    EXPECT_TRUE(is_daemon_running());

    for (const char* bad : {"", "abc", "-5", "0", "\xff\xfe", "99999999999"}) {
        std::ofstream(RUNMARK_FILE()) << bad;
        EXPECT_FALSE(get_pid()) << bad;
    }

    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);  // reaped: the pid names no process now
    std::ofstream(RUNMARK_FILE()) << child;
    EXPECT_FALSE(get_pid());

    clear_pid();
    EXPECT_FALSE(fs::exists(RUNMARK_FILE()));
}

// Each of these once loaded as good or escaped as an unexpected failure.
TEST_F(ConfigTest, HostileFilesReadAsMalformed) {
    const std::string texts[] = {
        R"({"default_server":"a","x":1e400})",
        std::string("{\"default_server\":\"a\"}\0junk", 26),
        "{\"default_server\":\"a\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
    };
    for (const auto& text : texts) {
        fs::remove_all(CONFIG_DIR());
        ensure_config_dir();
        { std::ofstream(CONFIG_FILE(), std::ios::binary) << text; }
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
    EXPECT_THROW(save_config(defaults), SystemFailure);
}

TEST_F(ConfigTest, TextThatIsNotUtf8IsRefusedNotReplaced) {
    AppConfig c;
    c.connection.host = "h";
    save_config(c);
    c.connection.password = "pa\xff" "ss";
    try {
        save_config(c);
        ADD_FAILURE() << "saved";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "The connection password is not valid UTF-8");
    }
    EXPECT_EQ(load_config().connection.password, "");
}

TEST_F(ConfigTest, AnOpenStateFolderIsNarrowedTo0700) {
    fs::create_directories(CONFIG_DIR());
    ::chmod(CONFIG_DIR().c_str(), 0755);
    const AppConfig defaults;
    save_config(defaults);
    struct stat st{};
    ASSERT_EQ(::stat(CONFIG_DIR().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ConfigTest, WithoutHomeTheStateFolderIsInThePasswordDatabaseHome) {
    const std::string saved = std::getenv("HOME");
    ::unsetenv("HOME");
    const fs::path dir = CONFIG_DIR();
    ::setenv("HOME", saved.c_str(), 1);
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(dir, fs::path(pw->pw_dir) / ".quorvane");
}
