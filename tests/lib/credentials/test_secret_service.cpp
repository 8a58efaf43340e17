// The system credential store against a real Secret Service (gnome-keyring on
// a private session bus started by the test), and without any session bus.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "keyring_session.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/credentials/credentials.hpp"
#include "quorvane/inventory/servers.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "sshd_fixture.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::credentials;
using namespace quorvane::inventory;
using quorvane::testing::KeyringSession;
using quorvane::testing::test_home;

namespace {

bool libsecret_loaded() {
    void* lib = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (lib) ::dlclose(lib);
    return lib != nullptr;
}

using quorvane::testing::read_text;

Json servers_entry(const std::string& name) { return parse_json(read_text(config::SERVERS_FILE())).at(name); }

std::size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(part) != std::string::npos;
    return n;
}

// GLib keeps the first session bus a process reaches for the rest of its
// life, so each case that uses a bus needs a process of its own (ctest runs
// every case on its own).
bool first_bus_of_process() {
    static bool used = false;
    return !std::exchange(used, true);
}
#define REQUIRE_OWN_PROCESS() \
    if (!first_bus_of_process()) GTEST_SKIP() << "an earlier case in this process used a session bus"

struct BusEnvironment {
    const char* name;
    const char* address;  // nullptr: unset
    bool runtime_dir;     // an XDG_RUNTIME_DIR without a bus socket in it
};

void PrintTo(const BusEnvironment& env, std::ostream* os) { *os << env.name; }

class NoSessionBus : public ::testing::TestWithParam<BusEnvironment> {};

// A server, a container or a job from cron: no session bus at all. The store
// says no at once, without loading libsecret, and profiles fall back to the
// file with one warning.
TEST_P(NoSessionBus, IsUnavailableAtOnceAndProfilesKeepTheirPasswordsInTheFile) {
    const BusEnvironment& env = GetParam();
    if (env.address) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", env.address, 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    if (env.runtime_dir) {
        fs::create_directories(test_home() / "run");
        ::setenv("XDG_RUNTIME_DIR", (test_home() / "run").c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    set_credential_store(nullptr);
    fs::remove(config::SERVERS_FILE());
    const bool loaded_before = libsecret_loaded();  // only when cases share a process

    EXPECT_FALSE(is_keyring_available());
    EXPECT_FALSE(store_server_credentials("web", "pw", "sudo"));
    EXPECT_FALSE(retrieve_server_password("web"));
    EXPECT_FALSE(credential_store().delete_secret("server:web:password"));
    if (!loaded_before) {
        EXPECT_FALSE(libsecret_loaded()) << "nothing may be loaded without a session bus";
    }

    LogCapture log;
    add_server({.name = "web", .host = "10.0.0.5", .port = 22, .username = "deploy", .password = "pw",
                .sudo_password = "sudo", .store_in_keyring = true});
    const Json entry = servers_entry("web");
    EXPECT_EQ(entry.at("password"), "pw");
    EXPECT_EQ(entry.at("sudo_password"), "sudo");
    EXPECT_EQ(entry.at("credentials_in_keyring"), false);
    EXPECT_EQ(log.messages(LogLevel::warning).size(), 1u);
    EXPECT_EQ(resolve_server("web")->password, "pw");
}

INSTANTIATE_TEST_SUITE_P(Environments, NoSessionBus,
                         ::testing::Values(BusEnvironment{"Unset", nullptr, false},
                                           BusEnvironment{"UnsetWithRuntimeDir", nullptr, true},
                                           BusEnvironment{"Empty", "", false},
                                           BusEnvironment{"Autolaunch", "autolaunch:", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A Unix socket that takes connections and never says a word, as a hung bus
// would.
class SilentSocket {
public:
    explicit SilentSocket(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 8) == 0;
    }
    ~SilentSocket() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

enum class BrokenBus { missing_socket, silent_socket, no_secret_service, tcp_nobody_listens };

const char* name_of(BrokenBus bus) {
    switch (bus) {
        case BrokenBus::missing_socket: return "MissingSocket";
        case BrokenBus::silent_socket: return "SilentSocket";
        case BrokenBus::tcp_nobody_listens: return "TcpNobodyListens";
        default: return "NoSecretService";
    }
}
void PrintTo(BrokenBus bus, std::ostream* os) { *os << name_of(bus); }

class BusWithoutKeyring : public ::testing::TestWithParam<BrokenBus> {};

// A bus address is set but no Secret Service answers: false within the
// probe's bound, never a hang; nothing is stored.
TEST_P(BusWithoutKeyring, IsUnavailableWithoutHanging) {
    REQUIRE_OWN_PROCESS();
    const fs::path socket = test_home() / "bus";
    std::unique_ptr<SilentSocket> silent;
    std::unique_ptr<KeyringSession> bus;
    switch (GetParam()) {
        case BrokenBus::missing_socket:
            ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
            break;
        case BrokenBus::silent_socket:
            silent = std::make_unique<SilentSocket>(socket);
            ASSERT_TRUE(silent->ok());
            ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
            break;
        case BrokenBus::tcp_nobody_listens:
            // Left to GLib, which speaks every transport.
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "tcp:host=127.0.0.1,port=1", 1);
            break;
        case BrokenBus::no_secret_service: {
            std::string why;
            bus = KeyringSession::start(false, why);
            if (!bus) GTEST_SKIP() << why;
            break;
        }
    }
    set_credential_store(nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(is_keyring_available());
    // A generous margin over the one-second probe: this checks for a hang,
    // not for speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    if (GetParam() != BrokenBus::silent_socket) {
        LogCapture log;
        EXPECT_FALSE(store_server_credentials("web", "pw", std::nullopt));
        EXPECT_FALSE(retrieve_server_password("web"));
        for (const auto& line : log.messages(LogLevel::warning)) EXPECT_EQ(line.find("pw'"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BusWithoutKeyring,
                         ::testing::Values(BrokenBus::missing_socket, BrokenBus::silent_socket,
                                           BrokenBus::no_secret_service, BrokenBus::tcp_nobody_listens),
                         [](const auto& info) { return std::string(name_of(info.param)); });

class SecretServiceStore : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_OWN_PROCESS();
        std::string why;
        session_ = KeyringSession::start(true, why);
        if (!session_) GTEST_SKIP() << "no Secret Service here: " << why;
        set_credential_store(nullptr);
        fs::remove(config::SERVERS_FILE());
    }
    void TearDown() override { set_credential_store(nullptr); }

    std::unique_ptr<KeyringSession> session_;
};

TEST_F(SecretServiceStore, StoresRetrievesOverwritesAndDeletes) {
    ASSERT_TRUE(is_keyring_available());
    CredentialStore& store = credential_store();
    const std::string long_secret(4096, 'x');
    for (const std::string& secret :
         {std::string("pw"), std::string(""), std::string("blanks and ünïcödé"), std::string("q'\"\\$(x)`\n"),
          long_secret}) {
        SCOPED_TRACE(secret.substr(0, 20));
        ASSERT_TRUE(store.store_secret("server:web:password", secret));
        EXPECT_EQ(store.retrieve_secret("server:web:password"), secret);
    }
    // Overwriting leaves one item, holding the last value.
    ASSERT_TRUE(store.store_secret("server:web:password", "final"));
    EXPECT_EQ(session_->items("server:web:password"), std::vector<std::string>{"Quorvane password for server web"});
    EXPECT_EQ(store.retrieve_secret("server:web:password"), "final");

    // Keys are kept apart, also one that is the prefix of another.
    ASSERT_TRUE(store.store_secret("server:web:sudo_password", "sudo"));
    ASSERT_TRUE(store.store_secret("server:we:password", "other"));
    ASSERT_TRUE(store.store_secret("quorvane:policy_encryption_key", "key-json"));
    EXPECT_EQ(store.retrieve_secret("server:web:password"), "final");
    EXPECT_EQ(store.retrieve_secret("server:web:sudo_password"), "sudo");
    EXPECT_EQ(store.retrieve_secret("server:we:password"), "other");
    EXPECT_EQ(store.retrieve_secret("quorvane:policy_encryption_key"), "key-json");
    EXPECT_EQ(session_->items("server:web:sudo_password"),
              std::vector<std::string>{"Quorvane sudo password for server web"});
    EXPECT_EQ(session_->items("quorvane:policy_encryption_key"),
              std::vector<std::string>{"Quorvane policy encryption key"});
    EXPECT_FALSE(store.retrieve_secret("server:nobody:password"));

    EXPECT_TRUE(store.delete_secret("server:web:password"));
    EXPECT_FALSE(store.retrieve_secret("server:web:password"));
    EXPECT_TRUE(session_->items("server:web:password").empty());
    EXPECT_FALSE(store.delete_secret("server:web:password"));
    EXPECT_EQ(store.retrieve_secret("server:web:sudo_password"), "sudo");
}

// What quorvadm's server add --store and the daemon's connect from a profile
// do: the passwords live in the keyring only, and resolving the profile gets
// them back.
TEST_F(SecretServiceStore, ProfileStoredInKeyringResolvesWithoutPasswordsInTheFile) {
    LogCapture log;
    const ServerProfile added =
        add_server({.name = "web", .host = "10.0.0.5", .port = 2222, .username = "deploy", .password = "login-pw",
                    .store_in_keyring = true});
    EXPECT_TRUE(added.credentials_in_keyring);
    const Json entry = servers_entry("web");
    EXPECT_EQ(entry.at("password"), "");
    EXPECT_EQ(entry.at("sudo_password"), "");
    EXPECT_EQ(entry.at("credentials_in_keyring"), true);
    EXPECT_EQ(read_text(config::SERVERS_FILE()).find("login-pw"), std::string::npos);
    EXPECT_TRUE(log.messages(LogLevel::warning).empty());

    auto resolved = resolve_server("web");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->password, "login-pw");
    EXPECT_EQ(resolved->sudo_password, "login-pw");  // none stored: the login password

    // Saved again with a sudo password: the earlier entries are replaced.
    add_server({.name = "web", .host = "10.0.0.5", .port = 2222, .username = "deploy", .password = "new-pw",
                .sudo_password = "sudo-pw", .store_in_keyring = true});
    resolved = resolve_server("web");
    EXPECT_EQ(resolved->password, "new-pw");
    EXPECT_EQ(resolved->sudo_password, "sudo-pw");

    EXPECT_TRUE(remove_server("web"));
    EXPECT_TRUE(session_->items("server:web:password").empty());
    EXPECT_TRUE(session_->items("server:web:sudo_password").empty());
}

// The daemon's road: a profile whose password lives only in the keyring logs
// in to a real SSH server with what resolving the profile gives back.
TEST_F(SecretServiceStore, ProfileFromKeyringLogsInToARealServer) {
    QUORVANE_REQUIRE_SSHD();
    auto& sshd = quorvane::testing::SshdFixture::shared();
    add_server({.name = "box", .host = sshd.host(), .port = sshd.port(), .username = sshd.user(),
                .password = sshd.password(), .store_in_keyring = true});
    EXPECT_EQ(read_text(config::SERVERS_FILE()).find(sshd.password()), std::string::npos);

    const auto profile = resolve_server("box");
    ASSERT_TRUE(profile);
    auto link = remote_link::RemoteLink::create();
    const Json result = link->connect(profile->host, profile->port, profile->username,
                                      {.password = profile->password, .sudo_password = profile->sudo_password});
    EXPECT_EQ(result.at("auth_method"), "password");
    link->disconnect();
}

// A locked collection stays locked: no prompt, nothing stored or read, one
// warning that names the cause however many calls meet it.
TEST_F(SecretServiceStore, LockedCollectionRefusesWithOneWarning) {
    ASSERT_TRUE(store_server_credentials("old", "old-pw", std::nullopt));
    add_server({.name = "kept", .host = "10.0.0.6", .port = 22, .username = "u", .password = "kept-pw",
                .store_in_keyring = true});
    std::string why;
    ASSERT_TRUE(session_->lock_default_collection(why)) << why;

    LogCapture log;
    EXPECT_TRUE(is_keyring_available()) << "the service still answers";
    EXPECT_FALSE(retrieve_server_password("old"));
    EXPECT_FALSE(credential_store().store_secret("server:new:password", "new-pw"));
    EXPECT_FALSE(credential_store().delete_secret("server:old:password"));
    auto kept = resolve_server("kept");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->password, "");

    // A profile saved now keeps its passwords in the file.
    add_server({.name = "web", .host = "10.0.0.5", .port = 22, .username = "u", .password = "web-pw",
                .store_in_keyring = true});
    EXPECT_EQ(servers_entry("web").at("password"), "web-pw");
    EXPECT_EQ(servers_entry("web").at("credentials_in_keyring"), false);

    const auto warnings = log.messages(LogLevel::warning, "quorvane.credentials");
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_EQ(count_containing(warnings, "locked"), 1u);
    for (const auto& line : log.messages(LogLevel::warning)) {
        EXPECT_EQ(line.find("old-pw"), std::string::npos);
        EXPECT_EQ(line.find("web-pw"), std::string::npos);
    }
}

// Whether a service answers is asked with a D-Bus call of our own; it must
// understand every form of Unix socket address that clients are given.
TEST_F(SecretServiceStore, AnswersOnEveryFormOfUnixAddress) {
    const std::string path = session_->socket_path().string();
    std::string escaped;
    for (char c : path) escaped += c == '/' ? std::string("%2f") : std::string(1, c);
    for (const std::string& address : {
             "unix:path=" + path,
             "unix:path=" + escaped + ",guid=0123456789abcdef0123456789abcdef",
             "unix:abstract=" + session_->abstract_name(),
             "unix:path=" + path + "-gone;unix:path=" + path,
         }) {
        SCOPED_TRACE(address);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        EXPECT_TRUE(is_keyring_available());
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path + "-gone").c_str(), 1);
    EXPECT_FALSE(is_keyring_available());
    EXPECT_FALSE(libsecret_loaded()) << "asking must not load libsecret";
}

// A desktop that gives no bus address but the per-user bus socket in
// XDG_RUNTIME_DIR, as systemd sessions do.
TEST_F(SecretServiceStore, FindsTheBusInTheRuntimeDirectory) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", session_->socket_path().parent_path().c_str(), 1);
    EXPECT_TRUE(is_keyring_available());
    ASSERT_TRUE(store_server_credentials("web", "pw", std::nullopt));
    EXPECT_EQ(retrieve_server_password("web"), "pw");
    ::unsetenv("XDG_RUNTIME_DIR");
}

// The desktop session ends while the process (the daemon) goes on: the
// process is not ended with the bus, and the store answers at once that it
// is not there.
TEST_F(SecretServiceStore, OutlivesTheSessionBus) {
    ASSERT_TRUE(credential_store().store_secret("server:web:password", "first"));
    session_.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // GLib sees the bus close
    EXPECT_FALSE(is_keyring_available());
    EXPECT_FALSE(retrieve_server_password("web"));
    EXPECT_FALSE(store_server_credentials("web", "second", std::nullopt));
}

}  // namespace
