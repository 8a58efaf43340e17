// RemoteLink against the real sshd of the test fixture: logins, host keys,
// commands, sudo and agent forwarding. One sshd serves the whole binary.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/peer_trust.hpp"
#include "quorvane/inventory/servers.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "eventually.hpp"
#include "link_test_access.hpp"
#include "link_test_support.hpp"
#include "sshd_config_guard.hpp"
#include "sshd_fixture.hpp"
#include "session/own_command.hpp"

namespace quorvane::remote_link {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::HostKeyKind;
using quorvane::testing::SshdConfigGuard;
using quorvane::testing::SshdFixture;
using quorvane::testing::eventually;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A revival of a link that kept nothing to replay fails as such, and its
// one attempt says why in the log.
void expect_nothing_to_replay(RemoteLink& link, const LogCapture& capture) {
    // The expected log text says 1/1, so the caller must have set RECONNECT_MAX_ATTEMPTS to 1 and
    // opened the capture before calling this. With another number of attempts the code check could
    // still hold while the log check fails.
    try {
        auto_reconnect(link);
        // ADD_FAILURE records and goes on, so the log is still checked when the revival wrongly
        // succeeds.
        ADD_FAILURE() << "a disconnected link replayed its connect";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code(), "NOT_CONNECTED");
    }
    EXPECT_TRUE(capture.contains(LogLevel::warning, "Reconnect attempt 1/1 failed: [NOT_CONNECTED] No previous "
                                                    "connection credentials available for reconnect."));
}

// The sshd outlives each case, so a test that changes how it is served, such as its host key or
// its configuration, has to put that back itself. SetUp clears just the local side: the stores and
// the agent variable.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUORVANE_REQUIRE_SSHD();
        sshd = &SshdFixture::shared();
        // Each case starts with no remembered host keys and no profiles.
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of SetUp. A file that
        // does not exist is no error in either case.
        fs::remove(config::PEER_TRUST_FILE(), ec);
        fs::remove(config::SERVERS_FILE(), ec);
        ::unsetenv("SSH_AUTH_SOCK");
    }

    // Returned by value, so a test can add a pin or agent forwarding to its own copy.
    ConnectOptions with_password() const { return {.password = sshd->password()}; }

    // A failed connect throws out of here and ends the calling test, so a link that is returned
    // has completed its login. The default options leave the host-key decision to the store, which
    // makes the first call of a case a first use.
    std::shared_ptr<RemoteLink> connected(RemoteLinkOptions options = {}) {
        auto link = RemoteLink::create(std::move(options));
        link->connect(sshd->host(), sshd->port(), sshd->user(), with_password());
        return link;
    }

    // For commands on a link that is up: collected mode then yields a single result event. A
    // revival puts a "reconnected" event in front of it, so a test that expects one pulls from
    // execute() itself. Errors of the command come out as exceptions.
    static Json run(RemoteLink& link, const std::string& command, std::optional<double> timeout = std::nullopt) {
        std::vector<Json> events;
        for (auto& e : link.execute(command, {.mode = ExecMode::collected, .timeout = timeout})) events.push_back(e);
        EXPECT_EQ(events.size(), 1u) << command;
        return events.back();
    }

    // Hands the error back by value so that one failed connect can be checked for code, text and
    // transience. Just SSHError is caught; an exception of an unrelated type passes through to the
    // test.
    static SSHError connect_error(RemoteLink& link, const std::string& host, int port, const std::string& user,
                                  const ConnectOptions& options) {
        try {
            link.connect(host, port, user, options);
        } catch (const SSHError& e) {
            return e;
        }
        ADD_FAILURE() << "connect succeeded";
        // An empty code matches none of the expected ones, so the caller's checks fail as well
        // instead of reading an error that does not exist.
        return SSHError("", "");
    }

    // Not owned: it points at the shared fixture and is set anew in SetUp for each case.
    SshdFixture* sshd = nullptr;
};

// --- Logins ---------------------------------------------------------------------

TEST_F(SessionTest, PasswordLoginReportsWhatItConnectedTo) {
    auto link = RemoteLink::create();
    const Json result = link->connect(sshd->host(), sshd->port(), sshd->user(), with_password());
    const std::string fingerprint = sshd->host_key_fingerprint(HostKeyKind::ed25519);
    // The whole object is compared, so a field that is added, dropped or renamed fails here too.
    EXPECT_EQ(result, (Json{{"host", sshd->host()},
                            {"port", sshd->port()},
                            {"username", sshd->user()},
                            {"server_hostkey", fingerprint},
                            {"auth_method", "password"},
                            {"agent_forwarding", false}}));
    // "SHA256:" takes 7 characters, and the 32 bytes of the digest take 43 in base64 without
    // padding: 7 + 43 = 50.
    EXPECT_EQ(fingerprint.size(), 50u);
    EXPECT_TRUE(link->is_connected());
    EXPECT_TRUE(has_keepalive_monitor(*link));
    const Json status = link->get_status();
    EXPECT_EQ(status["connected"], true);
    EXPECT_EQ(status["server_hostkey"], fingerprint);
    // The time stamp has to carry an explicit UTC offset, not local time or a bare "Z".
    EXPECT_TRUE(status["connected_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(status["quality"]["samples_count"], 0);
}

TEST_F(SessionTest, EachAuthenticationRowLogsIn) {
    ::setenv("SSH_AUTH_SOCK", sshd->agent_socket().c_str(), 1);
    // The agent can be reached in every row, so the rows that expect another method also show that
    // it is not preferred to what the options give. With an identity file, the password field
    // carries the key's passphrase.
    const struct {
        const char* name;
        ConnectOptions options;
        const char* method;
        std::string warning = "";  // the one warning of the session's logger
    } cases[] = {
        {"key", {.identity_file = sshd->key_path().string()}, "key"},
        {"key with passphrase", {.password = sshd->passphrase(), .identity_file = sshd->passphrase_key_path().string()},
         "key"},
        {"certificate", {.cert_key_path = sshd->cert_key_path().string()}, "certificate"},
        {"agent", {}, "agent"},
        {"certificate without its -cert.pub falls back",
         {.password = sshd->password(), .cert_key_path = sshd->key_path().string()}, "password",
         "cert_key_path provided but " + sshd->key_path().string() + "-cert.pub not found, falling back to other auth"},
    };
    // Each row gets its own link and its own capture, so a warning cannot be counted against the
    // wrong row.
    for (const auto& c : cases) {
        auto link = RemoteLink::create();
        LogCapture capture;
        Json result;
        try {
            result = link->connect(sshd->host(), sshd->port(), sshd->user(), c.options);
        } catch (const SSHError& e) {
            ADD_FAILURE() << c.name << ": " << e.repr();
            // The remaining rows still run. Going on with this one would send a command over a
            // link that never logged in and end the whole test.
            continue;
        }
        EXPECT_EQ(result["auth_method"], c.method) << c.name;
        // Asking the server who is logged in shows that the session works, beyond what connect()
        // reports. The line ends in CR LF because commands run on a terminal, which turns each
        // newline into that pair.
        EXPECT_EQ(run(*link, "id -un")["stdout"], sshd->user() + "\r\n") << c.name;
        // Comparing the full list means that a row without a warning text allows none, and a row
        // with one allows neither a second nor a repeat.
        EXPECT_EQ(capture.messages(LogLevel::warning, "quorvane.ssh"),
                  c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
            << c.name;
    }
}

TEST_F(SessionTest, LoginFailuresCarryTheirCodes) {
    // The key that is not authorized is the one the certificate row of the test above logs in
    // with. Given as a plain identity file, without its certificate, the server refuses it.
    const struct {
        const char* name;
        // 0 stands for the fixture's port; a different value, such as the -1 below, selects the
        // closed port 1.
        int port;
        ConnectOptions options;
        const char* code;
        const char* prefix;
    } cases[] = {
        {"wrong password", 0, {.password = "not-the-password"}, "AUTH_FAILED", "Authentication failed: "},
        {"wrong passphrase", 0, {.password = "wrong", .identity_file = sshd->passphrase_key_path().string()},
         "AUTH_FAILED", "Authentication failed: "},
        {"key that is not authorized", 0, {.identity_file = sshd->cert_key_path().string()}, "AUTH_FAILED",
         "Authentication failed: "},
        {"closed port", -1, {.password = "x"}, "CONN_FAILED", "Connection failed: "},
    };
    for (const auto& c : cases) {
        auto link = RemoteLink::create();
        const int port = c.port == 0 ? sshd->port() : 1;  // nothing listens on port 1
        const SSHError e = connect_error(*link, sshd->host(), port, sshd->user(), c.options);
        EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.what();
        // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
        // the text depends on the cause and is left open.
        EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << c.name << ": " << e.what();
        // Of these rows just the failed connection may be worth another try; a refused login is
        // reported as not transient.
        EXPECT_EQ(e.transient(), std::string(c.code) == "CONN_FAILED") << c.name;
        // A failed connect must leave nothing half set up, neither a link that claims to stand nor
        // a monitor that watches it.
        EXPECT_FALSE(link->is_connected());
        EXPECT_FALSE(has_keepalive_monitor(*link));
    }
}

// With neither key nor password, what the agent and the account's key folder
// held is told, and the methods the server named.
TEST_F(SessionTest, WithoutAKeyOrPasswordTheFailureSaysWhatTheAgentAndTheKeyFolderHeld) {
    // A default key in the account's own folder would be found and the expected message would not
    // appear, so the test steps aside on such a machine.
    const std::string folder = (account_home_directory() / ".ssh").string();
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"})
        if (fs::exists(folder + "/" + name)) GTEST_SKIP() << "the account has a default key: " << folder << "/" << name;
    // A real agent that holds no key.
    const fs::path empty_socket = sshd->dir() / "empty-agent.sock";
    // ssh-agent puts itself in the background and prints shell assignments, so this call returns
    // while the agent lives on. Its process id has to be read from that output.
    const ProcessResult started = run_process({"/usr/bin/ssh-agent", "-a", empty_socket.string()});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const auto pid_at = started.out.find("SSH_AGENT_PID=");
    ASSERT_NE(pid_at, std::string::npos) << started.out;
    // Ends the background agent however the test is left. The 14 is the length of
    // "SSH_AGENT_PID=", and stoi stops at the first character that is no digit: from
    // "SSH_AGENT_PID=4711; export" it takes 4711.
    struct Stop {
        pid_t pid;
        ~Stop() { ::kill(pid, SIGTERM); }
    } empty_agent{static_cast<pid_t>(std::stoi(started.out.substr(pid_at + 14)))};
    // Nothing listens at this path, which gives the case of a variable that is set but leads to no
    // agent.
    const fs::path nobody = sshd->dir() / "no-agent.sock";

    const std::string tail = ", and no id_ed25519, id_ecdsa or id_rsa in " + folder;
    const struct {
        std::string agent;  // SSH_AUTH_SOCK; empty: unset
        std::string held;
    } cases[] = {
        {"", "no SSH agent (SSH_AUTH_SOCK is not set)" + tail},
        {nobody.string(), "the SSH agent at " + nobody.string() + " does not answer" + tail},
        {empty_socket.string(), "the SSH agent at " + empty_socket.string() + " holds no keys" + tail},
    };
    // The variable has to be in place before connect(), and each row sets or clears it itself, so
    // no row depends on the one before.
    for (const auto& c : cases) {
        if (c.agent.empty())
            ::unsetenv("SSH_AUTH_SOCK");
        else
            ::setenv("SSH_AUTH_SOCK", c.agent.c_str(), 1);
        auto link = RemoteLink::create();
        const SSHError e = connect_error(*link, sshd->host(), sshd->port(), sshd->user(), {});
        EXPECT_EQ(e.code(), "AUTH_FAILED") << c.agent;
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("Authentication failed: no key could be offered: " + c.held, 0), 0u) << text;
        // Searched for rather than anchored, since it follows the part about the agent and the
        // folder. The methods must appear in the order given here.
        EXPECT_NE(text.find(". The server accepts: publickey, password. Give a key with -i KEY or a password with -P "
                            "PASSWORD"),
                  std::string::npos)
            << text;
    }
}

TEST_F(SessionTest, ReconnectReplaysTheSudoPasswordOfTheLatestConnect) {
    // The login password is right in both rows, so just the sudo password can make the outcome
    // differ.
    struct Case {
        const char* name;
        std::optional<SecretString> sudo_password;
        bool sudo_works;
    };
    const Case cases[] = {
        {"none given: the login password", std::nullopt, true},
        {"one given: that one, even when wrong", SecretString("wrong-password"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = RemoteLink::create();
        link->connect(sshd->host(), sshd->port(), sshd->user(),
                      {.password = sshd->password(), .sudo_password = c.sudo_password});
        // Called on a link that still stands, so the replay is tested without having to break the
        // connection first. Everything after this line runs on the revived session.
        auto_reconnect(*link);
        if (c.sudo_works) {
            EXPECT_EQ(run(*link, "sudo true", 20.0)["exit_code"], 0);
        } else {
            try {
                run(*link, "sudo true", 20.0);
                ADD_FAILURE() << "the replayed sudo password was not the one given";
            } catch (const SSHError& e) {
                // The refusal is the proof: had the replay dropped the given password and used the
                // login password, sudo would have succeeded as in the first row.
                EXPECT_TRUE(std::string(e.what()).starts_with("the sudo password was refused")) << e.what();
            }
        }
        link->disconnect();
    }
}

TEST_F(SessionTest, FailedConnectKeepsItsArgumentsForReconnect) {
    auto link = RemoteLink::create();
    // The wrong password is what makes the replay recognisable: the same code can come back only
    // if the arguments of the failed connect were kept.
    EXPECT_EQ(connect_error(*link, sshd->host(), sshd->port(), sshd->user(), {.password = "wrong"}).code(),
              "AUTH_FAILED");
    try {
        auto_reconnect(*link);
        FAIL();
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code(), "AUTH_FAILED");  // the same attempt again
    }
    // A revival counts even when it fails.
    EXPECT_EQ(link->get_quality_metrics()["reconnect_count"], 1);
}

// A link that never stood (its connect failed) or that was given up keeps
// the latest connect's arguments for a revival; the owner's disconnect lets
// them go all the same, passwords and all.
TEST_F(SessionTest, DisconnectAfterAFailedConnectLetsItsArgumentsGo) {
    test::Override<int, int> one_attempt(protocol::RECONNECT_MAX_ATTEMPTS, 1);
    auto link = RemoteLink::create();
    EXPECT_EQ(connect_error(*link, sshd->host(), sshd->port(), sshd->user(), {.password = "wrong"}).code(),
              "AUTH_FAILED");
    link->disconnect();
    // Opened after the failed connect and the disconnect, so the warning that is looked for can
    // come only from the revival.
    LogCapture capture;
    expect_nothing_to_replay(*link, capture);
}

// --- Host keys ---------------------------------------------------------------------

TEST_F(SessionTest, FirstUseStoresTheKeyAndAChangedKeyIsRefused) {
    const std::string ed25519 = sshd->host_key_fingerprint(HostKeyKind::ed25519);
    {
        LogCapture capture;
        // The link is dropped at the end of this statement; what matters is the entry the login
        // leaves in the store.
        connected();
        EXPECT_EQ(inventory::lookup_host_key(sshd->host(), sshd->port()), ed25519);
        EXPECT_TRUE(capture.contains(LogLevel::info, "Accepted new host key for " + sshd->host() + ":" +
                                                         std::to_string(sshd->port()) + " (TOFU): " + ed25519));
    }
    {
        // A new capture, so the acceptance logged by the first login cannot be mistaken for this
        // one's message. The second login must find the stored key and verify against it.
        LogCapture capture;
        connected();
        EXPECT_TRUE(capture.contains(LogLevel::debug, "Host key verified from peer_trust for " + sshd->host() + ":" +
                                                          std::to_string(sshd->port())));
    }
    // The same endpoint now shows a key of another type, and so another fingerprint, while the
    // store still holds the ed25519 one.
    sshd->use_host_key(HostKeyKind::rsa);
    const std::string rsa = sshd->host_key_fingerprint(HostKeyKind::rsa);
    auto link = RemoteLink::create();
    const SSHError e = connect_error(*link, sshd->host(), sshd->port(), sshd->user(), with_password());
    // Put back before the checks, because the same sshd serves the tests that follow.
    sshd->use_host_key(HostKeyKind::ed25519);
    const std::string endpoint = sshd->host() + ":" + std::to_string(sshd->port());
    EXPECT_EQ(e.code(), "HOSTKEY_MISMATCH");
    // The full text is fixed because it tells the user what was expected, where that came from and
    // which command removes the old entry. That command needs host and port together, as the store
    // keeps entries by both.
    EXPECT_EQ(std::string(e.what()),
              "WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED for " + endpoint + "!\nExpected '" + ed25519 +
                  "' (from peer_trust), got '" + rsa +
                  "'.\nThis could indicate a man-in-the-middle attack.\nIf the host key has legitimately changed, "
                  "run:\n  quorvadm forget-host " + endpoint);
    EXPECT_EQ(inventory::lookup_host_key(sshd->host(), sshd->port()), ed25519);  // the entry stays
}

TEST_F(SessionTest, PinnedFingerprintDecidesAlone) {
    const std::string fingerprint = sshd->host_key_fingerprint(HostKeyKind::ed25519);
    // A stored entry that differs does not matter to a matching pin, which replaces it.
    inventory::store_host_key(sshd->host(), sshd->port(), "SHA256:stale");
    {
        LogCapture capture;
        auto link = RemoteLink::create();
        ConnectOptions options = with_password();
        options.hostkey_fingerprint = fingerprint;
        // With the stale entry in the store this login would be a mismatch if the store had any
        // say.
        EXPECT_EQ(link->connect(sshd->host(), sshd->port(), sshd->user(), options)["server_hostkey"], fingerprint);
        EXPECT_EQ(inventory::lookup_host_key(sshd->host(), sshd->port()), fingerprint);
        EXPECT_TRUE(capture.contains(LogLevel::debug, "Host key fingerprint verified (pinned): " + fingerprint));
    }
    // A pin that does not match is refused even though the store holds the key.
    const std::string wrong = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    auto link = RemoteLink::create();
    ConnectOptions options = with_password();
    options.hostkey_fingerprint = wrong;
    const SSHError e = connect_error(*link, sshd->host(), sshd->port(), sshd->user(), options);
    EXPECT_EQ(e.code(), "HOSTKEY_MISMATCH");
    // This text differs from that of a store mismatch: it names neither the store nor the
    // forget-host command, since forgetting the entry would not help against a wrong pin.
    EXPECT_EQ(std::string(e.what()), "Host key fingerprint mismatch for " + sshd->host() + ". Expected '" + wrong +
                                         "', got '" + fingerprint + "'.");
    // An empty pin means no pin.
    options.hostkey_fingerprint = "";
    // The store decides again, and it holds the right key from the pinned login above, so the
    // connect goes through.
    EXPECT_NO_THROW(link->connect(sshd->host(), sshd->port(), sshd->user(), options));
}

// A host-key store that cannot be read is not an empty one: trusting the key
// on first use would accept any server for the hosts it holds.
TEST_F(SessionTest, ADamagedHostKeyStoreRefusesAFirstUseWhileAPinStillDecides) {
    const fs::path store = config::PEER_TRUST_FILE();
    // The JSON breaks off inside the value, as after an interrupted write. The entry is for this
    // very server, so reading the file as empty would turn a known host into a first use.
    const std::string damaged = "{\"" + sshd->host() + ":" + std::to_string(sshd->port()) + "\": \"SHA256:old";
    config::ensure_config_dir();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // connect() reads it.
    std::ofstream(store) << damaged;
    auto link = RemoteLink::create();
    try {
        link->connect(sshd->host(), sshd->port(), sshd->user(), with_password());
        ADD_FAILURE() << "connected through a damaged host-key store";
    } catch (const DamagedFile& e) {
        // The error names the file and arrives as DamagedFile, so a caller can tell a broken store
        // from a failed login.
        EXPECT_EQ(std::string(e.what()).rfind("Host key store " + store.string() + " is damaged (", 0), 0u)
            << e.what();
    }
    EXPECT_FALSE(link->is_connected());
    // The refused login must not touch the file, not even to repair it: its content may still be
    // of use to the user.
    EXPECT_EQ(read_file(store), damaged);

    // A pin decides alone; recording the key then keeps the damaged file aside.
    ConnectOptions options = with_password();
    options.hostkey_fingerprint = sshd->host_key_fingerprint(HostKeyKind::ed25519);
    // The pin answers the question of trust without the store, so the damage does not stop this
    // login.
    EXPECT_NO_THROW(link->connect(sshd->host(), sshd->port(), sshd->user(), options));
    EXPECT_EQ(inventory::lookup_host_key(sshd->host(), sshd->port()), options.hostkey_fingerprint);
    // Counts the files set aside whose content equals the damaged text byte for byte. Exactly one
    // is expected: none would mean the old content was lost, two that it was moved twice.
    int aside = 0;
    for (const auto& e : fs::directory_iterator(store.parent_path()))
        if (e.path().filename().string().rfind("peer_trust.corrupt-", 0) == 0) aside += read_file(e.path()) == damaged;
    EXPECT_EQ(aside, 1);
}

// --- Connection lifecycle -----------------------------------------------------------

TEST_F(SessionTest, ConnectDisconnectAndStatus) {
    LogCapture capture;
    auto link = connected();
    // Connecting a link that already stands is allowed: the old session is closed first and the
    // new one takes its place.
    link->connect(sshd->host(), sshd->port(), sshd->user(), with_password());
    EXPECT_TRUE(capture.contains(LogLevel::info, "Already connected — disconnecting first."));
    EXPECT_TRUE(link->is_connected());

    // A revival replays the latest connect.
    const std::optional<Json> revived = auto_reconnect(*link);
    // Fatal, because the value is dereferenced right below.
    ASSERT_TRUE(revived);
    EXPECT_EQ((*revived)["auth_method"], "password");
    EXPECT_TRUE(link->is_connected());
    // Just the revival counts; the second connect() above did not.
    EXPECT_EQ(link->get_quality_metrics()["reconnect_count"], 1);

    link->disconnect();
    EXPECT_FALSE(has_keepalive_monitor(*link));
    const Json status = link->get_status();
    EXPECT_EQ(status["connected"], false);
    // After the owner's disconnect the peer fields are empty, unlike on a link that the server
    // dropped, which keeps them until it is released.
    EXPECT_TRUE(status["host"].is_null());
    EXPECT_TRUE(status["server_hostkey"].is_null());
    EXPECT_FALSE(status["quality"]["uptime_seconds"].is_null());  // counts on from the last connect
    link->disconnect();  // a second disconnect changes nothing
    EXPECT_FALSE(link->is_connected());
    EXPECT_FALSE(has_keepalive_monitor(*link));

    // The closed link kept nothing to replay: its passwords went with it.
    test::Override<int, int> one_attempt(protocol::RECONNECT_MAX_ATTEMPTS, 1);
    expect_nothing_to_replay(*link, capture);
    EXPECT_FALSE(link->is_connected());
}

// A link that never connected: disconnect changes nothing, however often,
// and the link still connects afterwards.
TEST_F(SessionTest, DisconnectWithoutConnectionIsANoOp) {
    auto link = RemoteLink::create();
    // The status before anything happened is the yardstick: a disconnect that sets a field on an
    // unused link shows up as a difference.
    const Json fresh = link->get_status();
    for (int time = 0; time < 2; ++time) {
        link->disconnect();
        EXPECT_FALSE(link->is_connected());
        EXPECT_EQ(link->get_status(), fresh);
        EXPECT_EQ(link->current_transport(), nullptr);
        EXPECT_FALSE(has_keepalive_monitor(*link));
    }
    link->connect(sshd->host(), sshd->port(), sshd->user(), with_password());
    EXPECT_TRUE(link->is_connected());
    EXPECT_EQ(run(*link, "echo up")["stdout"], "up\r\n");
}

TEST_F(SessionTest, LinkDroppedByTheServerIsNoticedAndStillReleased) {
    auto link = connected();
    run(*link, "true");  // the server's per-session process for the user exists now
    sshd->kill_user_processes();  // the server side of every session goes
    // The loss is noticed in the background, so the test polls, and the bound keeps a link that
    // never notices from hanging the run.
    const auto deadline = Clock::now() + 5s;
    while (link->is_connected() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(link->is_connected());
    EXPECT_EQ(link->get_status()["host"], sshd->host());  // dead, noticed: the peer fields stay
    // A dead link still holds its transport and peer data; disconnect() has to release them
    // although there is nobody left to say goodbye to.
    link->disconnect();
    EXPECT_TRUE(link->get_status()["host"].is_null());
    EXPECT_EQ(link->current_transport(), nullptr);
}

// --- Commands ----------------------------------------------------------------------

TEST_F(SessionTest, ExitCodesAndOutputInBothModes) {
    auto link = connected();
    // Expected output has CR LF where the command wrote a newline. The doubled backslashes leave
    // the octal escapes to the remote printf: 303 and 251 are the two UTF-8 bytes of é, which must
    // arrive as one whole character.
    const struct {
        const char* command;
        const char* output;
        int exit_code;
    } cases[] = {
        {"true", "", 0},
        {"exit 3", "", 3},
        {"printf 'a\\nb\\n'; exit 7", "a\r\nb\r\n", 7},
        {"echo out; echo err >&2", "out\r\nerr\r\n", 0},  // one terminal: both streams arrive as stdout
        {"printf 'caf\\303\\251'", "café", 0},
    };
    for (const auto& c : cases) {
        const Json result = run(*link, c.command);
        // A non-zero exit code is a normal result and not an error. stderr is present but empty,
        // as the terminal has merged the streams.
        EXPECT_EQ(result, (Json{{"type", "result"}, {"stdout", c.output}, {"stderr", ""}, {"exit_code", c.exit_code}}))
            << c.command;
        std::string streamed;
        std::vector<Json> events;
        // Without options the command streams: output events first, then a closing "done" event
        // that carries the exit code.
        for (auto& e : link->execute(c.command)) events.push_back(e);
        for (const auto& e : events)
            if (e["type"] == "output") streamed += e["data"].get<std::string>();
        // Where the output is cut into events is not fixed, so the pieces are joined before the
        // comparison.
        EXPECT_EQ(streamed, c.output) << c.command;
        EXPECT_EQ(events.back(), (Json{{"type", "done"}, {"exit_code", c.exit_code}})) << c.command;
    }
}

TEST_F(SessionTest, LargeOutputArrivesInChunksAndStreamingMatchesExecute) {
    auto link = connected();
    std::size_t total = 0;
    int chunks = 0;
    for (auto& e : link->execute("head -c 200000 /dev/zero | tr '\\000' x", {.mode = ExecMode::stream})) {
        if (e["type"] != "output") continue;
        const auto n = e["data"].get<std::string>().size();
        EXPECT_LE(n, OUTPUT_PIECE_LIMIT + 3);
        total += n;
        ++chunks;
    }
    // The output holds no newline for the terminal to expand, so the count must match to the byte;
    // a lost or doubled piece would show.
    EXPECT_EQ(total, 200000u);
    EXPECT_GE(chunks, 1);
}

// Collected output is bounded by what it takes as JSON text in one frame:
// control characters count six times. Past the bound the command is stopped
// and the session serves the next one.
TEST_F(SessionTest, CollectedOutputIsBoundedAndTheCommandStopped) {
    auto link = connected();
    const struct {
        const char* command;
        bool fits;
    } cases[] = {
        {"head -c 5000000 /dev/zero | tr '\\000' y", true},
        {"head -c 40000000 /dev/zero | tr '\\000' y", false},
        {"head -c 6000000 /dev/zero | tr '\\000' '\\001'", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        if (c.fits) {
            EXPECT_EQ(run(*link, c.command, 120)["stdout"].get<std::string>().size(), 5'000'000u);
            continue;
        }
        try {
            run(*link, c.command, 120);
            ADD_FAILURE() << "collected past the bound";
        } catch (const SSHError& e) {
            EXPECT_EQ(e.code(), "OUTPUT_TOO_LARGE");
            EXPECT_STREQ(e.what(),
                         "Command output exceeded the collected-mode limit of 32 MiB; the command was stopped. "
                         "Realtime mode streams output of any size.");
        }
        // On the same link, so it succeeds only if the stopped command no longer holds the
        // session.
        EXPECT_EQ(run(*link, "echo next")["stdout"], "next\r\n");
    }
}

TEST_F(SessionTest, TimeoutEndsTheCommandAndFreesTheSession) {
    auto link = connected();
    const auto start = Clock::now();
    try {
        // The fraction is there for the message, which reports whole seconds cut off, not rounded:
        // 1.9 is told as 1.
        run(*link, "sleep 10", 1.9);
        FAIL();
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code(), "TIMEOUT");
        EXPECT_STREQ(e.what(), "Command timed out after 1 second(s).");
    }
    // At the time-out, not at the command's end (a starved process may take
    // seconds more).
    EXPECT_LT(Clock::now() - start, 8s);
    EXPECT_EQ(run(*link, "echo next")["stdout"], "next\r\n");
}

TEST_F(SessionTest, NothingRunsBeforeTheFirstPull) {
    auto link = connected();
    // The file would be the trace of a command that ran. The sequence below is created and
    // destroyed without a pull, so the file must not appear.
    const fs::path marker = sshd->home() / "marker";
    { auto never = link->execute("touch " + marker.string()); }
    EXPECT_EQ(run(*link, "test -e " + marker.string() + " && echo yes || echo no")["stdout"], "no\r\n");
}

TEST_F(SessionTest, AbandonedCommandFreesTheExecLockAndItsChannel) {
    auto link = connected();
    {
        // Leaving this block destroys the sequence while its command still runs, which is how a
        // caller abandons it. The exec replaces the shell, so the remote process is exactly "sleep
        // 30" and can be searched for by that name.
        auto gen = link->execute("echo started; exec sleep 30");
        auto first = gen.next();
        ASSERT_TRUE(first);
        EXPECT_EQ((*first)["data"], "started\r\n");
    }
    // The next command starts at once, and the abandoned one is gone long
    // before its 30 s would end (a zombie that sshd has not reaped yet does not
    // count; the sudo helper's sweeper waits in a sleep of its own).
    const auto start = Clock::now();
    // The pattern is anchored at both ends so that it does not match the shell whose command line
    // contains this very search. The states R, S and D leave out zombies.
    EXPECT_TRUE(eventually(
        [&] { return run(*link, "pgrep -r RSD -u $(id -u) -f '^sleep 30$' || echo none")["stdout"] == "none\r\n"; },
        15s));
    // Less than the 30 s of the sleep, so the process was ended and did not just run out.
    EXPECT_LT(Clock::now() - start, 20s);
}

TEST_F(SessionTest, SecondCommandWaitsWhileTheFirstIsSuspended) {
    auto link = connected();
    auto first = link->execute("echo one; sleep 0.2; echo two");
    ASSERT_EQ((*first.next())["data"], "one\r\n");
    // Atomic because the other thread writes it while this one reads.
    std::atomic<bool> second_done{false};
    auto second = std::async(std::launch::async, [&] {
        const Json r = run(*link, "echo second");
        second_done = true;
        return r;
    });
    // Longer than the 0.2 s the first command still needs. It can be finished on the server by
    // now, yet the second must wait, because what holds the session is the sequence that has not
    // been drained.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(second_done);  // held by the suspended sequence
    // Pulling to the end is what lets the second command go.
    while (first.next()) {
    }
    EXPECT_EQ(second.get()["stdout"], "second\r\n");
}

TEST_F(SessionTest, CommandsFromManyThreadsShareOneSession) {
    auto link = connected();
    std::vector<std::future<std::string>> results;
    // Six threads with three commands each compete for one session, with status calls in between.
    // The index is captured by value because the loop changes it while the threads run.
    for (int i = 0; i < 6; ++i)
        results.push_back(std::async(std::launch::async, [&, i] {
            std::string out;
            for (int round = 0; round < 3; ++round) {
                out = run(*link, "echo " + std::to_string(i))["stdout"];
                link->get_status();
            }
            return out;
        }));
    // An answer that went to the wrong thread would carry another number. get() also passes on an
    // exception thrown in the thread.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i].get(), std::to_string(i) + "\r\n");
}

TEST_F(SessionTest, DisconnectDuringACommandEndsItWithNotConnected) {
    auto link = connected();
    auto gen = link->execute("echo go; sleep 30");
    ASSERT_TRUE(gen.next());
    // The disconnect has to come from another thread, since this one is blocked in next() waiting
    // for output.
    auto closer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(100ms);
        link->disconnect();
    });
    const auto start = Clock::now();
    try {
        while (gen.next()) {
        }
        FAIL() << "the command ended normally";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code(), "NOT_CONNECTED");
    }
    // Passes on whatever disconnect() may have thrown.
    closer.get();
    EXPECT_LT(Clock::now() - start, 10s);  // at the disconnect, not at the command's end
}

TEST_F(SessionTest, DeadLinkIsRevivedBeforeTheCommand) {
    auto link = connected();
    run(*link, "true");  // the server's per-session process for the user exists now
    sshd->kill_user_processes();
    const auto deadline = Clock::now() + 5s;
    while (link->is_connected() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Pulled by hand, since run() expects a single event and a revival adds one in front.
    std::vector<Json> events;
    for (auto& e : link->execute("echo back", {.mode = ExecMode::collected})) events.push_back(e);
    ASSERT_EQ(events.size(), 2u);
    // The notice comes before the result, so a reader knows that the output belongs to a new
    // session in which earlier shell state is gone.
    EXPECT_EQ(events[0], (Json{{"type", "reconnected"}, {"host", sshd->host()}, {"port", sshd->port()}}));
    EXPECT_EQ(events[1]["stdout"], "back\r\n");
}

TEST_F(SessionTest, ARefusedChannelEndsWithExecFailedAndKeepsTheLink) {
    // Declared first and so destroyed last, after the link that uses the changed server.
    const SshdConfigGuard restore{sshd};
    const auto expect_exec_failed = [](RemoteLink& link, const std::string& prefix) {
        try {
            for (auto& e : link.execute("true")) (void)e;
            ADD_FAILURE() << "the command ran";
        } catch (const SSHError& e) {
            EXPECT_EQ(e.code(), "EXEC_FAILED");
            EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
        }
    };
    // One session channel in all, taken by the agent-forwarding request: the
    // command's channel is refused on a live link, which is kept as it is.
    sshd->restart_with_config("MaxSessions 1");
    ::setenv("SSH_AUTH_SOCK", sshd->agent_socket().c_str(), 1);
    auto link = RemoteLink::create();
    ConnectOptions options = with_password();
    options.agent_forwarding = true;
    link->connect(sshd->host(), sshd->port(), sshd->user(), options);
    // Opened after the connect, so it holds just what the refused command logs.
    LogCapture capture;
    expect_exec_failed(*link, "Failed to open SSH channel: ");
    EXPECT_TRUE(link->is_connected());
    EXPECT_EQ(link->get_quality_metrics()["reconnect_count"], 0);
    // A refused channel must not be taken for a dead transport: a reconnect would throw away a
    // working session and meet the same limit again.
    EXPECT_FALSE(capture.contains(LogLevel::warning, "Transport is dead — attempting auto-reconnect …"));
}

// On a server with one session slot, a short helper command of ours that
// holds it (sudo's set-up, a password's retirement) ends by itself: a
// command waits for it, past the usual retry budget, instead of failing.
TEST_F(SessionTest, ACommandWaitsForAHelperCommandThatHoldsTheOnlySlot) {
    const SshdConfigGuard restore{sshd};
    sshd->restart_with_config("MaxSessions 1");
    // A key login sets up no sudo helper; no spare takes the slot either.
    auto link = RemoteLink::create({.spare_channel = false});
    link->connect(sshd->host(), sshd->port(), sshd->user(), {.identity_file = sshd->key_path().string()});
    const auto transport = link->current_transport();
    // The process id keeps the marker apart from that of another run on the same machine. In the
    // command it follows ":", which does nothing with it but puts it on the command line, where
    // pgrep -f can see it.
    const std::string marker = "quorvane-helper-holds-" + std::to_string(::getpid());
    std::thread helper([&] { (void)run_own_command(*transport, "sleep 9; : " + marker, std::nullopt); });
    // Without this wait the command below could take the slot first, and the test would pass
    // without having waited for anything.
    const bool holding = eventually(
        [&] { return run_process({"pgrep", "-u", sshd->user(), "-f", marker}).exit_code == 0; }, 20s);
    // Not a fatal assertion: that would return before the join, and destroying a thread that is
    // still joinable ends the whole process.
    EXPECT_TRUE(holding) << "the helper command never ran";
    // The limit of 30 s leaves room for the 9 s the helper holds the slot.
    const Json result = run(*link, "echo ran", 30.0);
    helper.join();
    EXPECT_EQ(result["exit_code"], 0) << result.dump();
    EXPECT_EQ(result["stdout"], "ran\r\n") << result.dump();
}

// --- Sudo --------------------------------------------------------------------------

// sudo takes the password from its askpass helper: no prompt is answered,
// so no pattern is learned into the profile (that happens only where our
// prompt is answered, when sudo does not take -A).
TEST_F(SessionTest, SudoGetsItsPasswordThroughAskpassAndLearnsNoPattern) {
    // A learned pattern would be written to this profile, so it must exist and the link must be
    // opened under its name for the check below to mean something.
    inventory::add_server({.name = "web", .host = sshd->host(), .port = sshd->port(), .username = sshd->user()});
    LogCapture capture;
    auto link = connected({.server_name = "web"});
    for (const char* command : {"sudo id -u", "sudo id -u"}) {  // timestamp_timeout=0: it asks again
        const Json result = run(*link, command);
        EXPECT_EQ(result["exit_code"], 0);
        // Exactly the answer: a prompt shown on the terminal would stand in front of it.
        EXPECT_EQ(result["stdout"], "0\r\n") << result.dump();
    }
    EXPECT_EQ(inventory::get_server("web")->sudo_prompt_pattern, "");
    for (const auto& m : capture.messages(LogLevel::info, "quorvane.ssh"))
        EXPECT_EQ(m.find("Learned sudo prompt pattern"), std::string::npos);
}

// A pattern that does not compile leaves the one in use: a prompt that only
// the earlier pattern matches is still answered.
TEST_F(SessionTest, InvalidSudoPatternKeepsThePreviousExpression) {
    // An unclosed group and bracket. On creation there is no earlier pattern to fall back on, so
    // no link comes into being.
    EXPECT_THROW(RemoteLink::create({.sudo_prompt_pattern = "(["}), InvalidArgument);
    auto link = connected({.sudo_prompt_pattern = "custom prompt:"});
    EXPECT_THROW(link->set_sudo_pattern("(["), InvalidArgument);
    // The -p option makes sudo ask with a text that the custom pattern matches, so the command
    // ends in time only if the refused call left that pattern in place.
    const Json kept = run(*link, "sudo -p 'custom prompt: ' id -u", 20.0);
    EXPECT_EQ(kept["exit_code"], 0) << kept.dump();
    // Searched for rather than compared whole, because a prompt on the same terminal lands in
    // stdout as well.
    EXPECT_NE(kept["stdout"].get<std::string>().find("0\r\n"), std::string::npos) << kept.dump();
    link->set_sudo_pattern("");  // back to the default
    EXPECT_EQ(run(*link, "sudo id -u", 20.0)["exit_code"], 0);
}

TEST_F(SessionTest, SudoWithAWrongPasswordFails) {
    auto link = connected();
    try {
        // The password given with the command takes precedence over the login password, with which
        // sudo would succeed. The loop has to pull, since nothing runs before the first pull.
        for (auto& e : link->execute("sudo true", {.mode = ExecMode::collected,
                                                   .timeout = 20.0,
                                                   .sudo_password = std::string("wrong-password")}))
            (void)e;
        FAIL() << "a refused password ended the command normally";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code(), "EXEC_FAILED");
        EXPECT_TRUE(std::string(e.what()).starts_with("the sudo password was refused")) << e.what();
    }
}

// --- Agent forwarding ----------------------------------------------------------------

TEST_F(SessionTest, AgentForwardingReachesTheLocalAgent) {
    ::setenv("SSH_AUTH_SOCK", sshd->agent_socket().c_str(), 1);
    auto link = RemoteLink::create();
    ConnectOptions options = with_password();
    options.agent_forwarding = true;
    LogCapture capture;
    // The reply tells whether forwarding was set up, not just that it was asked for.
    EXPECT_EQ(link->connect(sshd->host(), sshd->port(), sshd->user(), options)["agent_forwarding"], true);
    EXPECT_TRUE(capture.contains(LogLevel::info, "SSH agent forwarding enabled."));
    // ssh-add runs on the server and can name the key only by asking the local agent through the
    // forwarded channel.
    const Json listed = run(*link, "ssh-add -l", 60.0);
    EXPECT_EQ(listed["exit_code"], 0) << listed.dump();
    EXPECT_NE(listed["stdout"].get<std::string>().find("agent_key"), std::string::npos) << listed.dump();

    // Without forwarding the remote side has no agent.
    auto plain = connected();
    // SSH_AUTH_SOCK is still set on this side, so it is the missing option and not a missing agent
    // that makes ssh-add fail.
    EXPECT_NE(run(*plain, "ssh-add -l", 60.0)["exit_code"], 0);
}

}  // namespace
}  // namespace quorvane::remote_link
