// quorvadm ca deploy end to end against a real sshd that reads the standard
// /etc/ssh/sshd_config, inside a private mount namespace (ca_deploy_test.hpp).
// Three login users: with password sudo, passwordless sudo and no sudo.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "cert_login.hpp"
#include "ca_deploy_test.hpp"
#include "free_port.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/cert_issuer/cert_issuer.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/servers.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "quorvane/runmark/runmark.hpp"
#include "sshd_fixture.hpp"
#include "test_home.hpp"

namespace quorvane::quorvadm {
namespace {

namespace fs = std::filesystem;
using remote_link::ConnectOptions;
using remote_link::RemoteLink;
using remote_link::SSHError;
using testing::BLOCK;
using testing::LoginUser;
using testing::SSHD_CONFIG;
using testing::SshdFixture;
using testing::SudoAccess;
using namespace std::chrono_literals;

// These paths are read directly by the test process, which works because it shares the private
// mount namespace with the server.
const fs::path REMOTE_CA = "/etc/ssh/qorvix_ca.pub";
const fs::path BACKUP = "/etc/ssh/sshd_config.qorvix.bak";
const fs::path PRINCIPALS = "/etc/ssh/auth_principals";

// All cases share one sshd and one /etc/ssh, and they build on each other in the order they are
// written. The first two need an untouched configuration, the password case then deploys, and
// later ones rely on the block and the principals files it and its successors left. A case moved
// up or run alone can therefore fail.
class CaDeploy : public testing::CaDeployTest {
protected:
    static inline SshdFixture* sshd = nullptr;
    // These point at the users the fixture holds. The pointer to pw is taken before np and no are
    // added, so the fixture must keep its users at fixed addresses.
    static inline const LoginUser *with_password = nullptr, *passwordless = nullptr, *without_sudo = nullptr;
    // The configuration before any deployment. Cases compare against it or append to it; none may
    // change it.
    static inline std::string base_config;

    static void SetUpTestSuite() {
        // Without the private namespace the suite must not go on, because everything below would
        // act on the /etc/ssh of the machine itself. The pointers then stay null.
        if (!enter_namespace()) return;
        sshd = &SshdFixture::shared();
        with_password = &sshd->add_user("pw", SudoAccess::password);
        passwordless = &sshd->add_user("np", SudoAccess::passwordless);
        without_sudo = &sshd->add_user("no", SudoAccess::none);
        sshd->serve_config_from(SSHD_CONFIG, false);
        etc_ssh.reload_signals(sshd->sshd_pid(), sshd->sshd_log_path());
        // Read once the server runs from this file, so it is the text that the first deployment
        // finds.
        base_config = read_file(SSHD_CONFIG);
        // The profile names are the short ones passed to --server; the login name is what the
        // fixture chose for the user and may differ.
        for (const auto& [name, user] : {std::pair{"pw", with_password}, {"np", passwordless}, {"no", without_sudo}})
            inventory::add_server({.name = name, .host = sshd->host(), .port = sshd->port(), .username = user->name,
                                   .password = user->password});
    }

    static void TearDownTestSuite() { etc_ssh.leave(); }

    // sshd re-executes itself on SIGHUP; wait until it listens again.
    static void wait_for_sshd() {
        // Up to 200 attempts with 50 ms between them, so at least ten seconds before giving up.
        // ssh-keyscan needs an actual key exchange, which proves more than an open port, and its
        // output is checked because an exit status of 0 alone is not proof of a key.
        for (int i = 0; i < 200; ++i) {
            ProcessResult r = run_process({"ssh-keyscan", "-p", std::to_string(sshd->port()), sshd->host()},
                                          {.timeout = std::chrono::seconds(5)});
            if (r.exit_code == 0 && !r.out.empty()) return;
            std::this_thread::sleep_for(50ms);
        }
        // FAIL leaves only this helper. The case that called it goes on, and its next login then
        // fails as well.
        FAIL() << "sshd did not come back after its reload:\n" << sshd->sshd_log();
    }

    // Returns the name of the user the server logged in, or AUTH_FAILED when it refused the
    // certificate.
    static std::string certificate_login(const std::string& user, const std::string& key) {
        return testing::certificate_login(sshd->host(), sshd->port(), user, key);
    }

    // Signs within the test process instead of through quorvadm, with the CA whose public half the
    // deployment uploads. On failure it records the error and returns an empty path instead of
    // ending the case.
    static std::string signed_key(const std::string& principal) {
        cert_issuer::CaResult r = cert_issuer::cert_sign(principal, "1h");
        EXPECT_EQ(r["status"], "signed") << r.dump();
        return r.value("key_path", "");
    }

    // Builds the expected step list by pairing each tag with the description at the same position,
    // so at most seven tags may be passed. The fifth description is left empty because it contains
    // the user name; the caller finds the one tag followed directly by a line end and puts
    // principals_step there.
    static std::string steps(const std::vector<std::string>& tags) {
        const char* descriptions[] = {
            "Verify sudo access",
            "Backup /etc/ssh/sshd_config \u2192 /etc/ssh/sshd_config.qorvix.bak",
            "Upload CA public key to /etc/ssh/qorvix_ca.pub",
            "Add TrustedUserCAKeys and AuthorizedPrincipalsFile to sshd_config",
            nullptr,
            "Test sshd configuration with sshd -t",
            "Reload sshd to apply changes",
        };
        std::string out;
        for (std::size_t i = 0; i < tags.size(); ++i)
            out += "  [" + tags[i] + "] " + (descriptions[i] ? descriptions[i] : "") + "\n";
        return out;
    }
    static std::string principals_step(const std::string& user) {
        return "Create principals file for user '" + user + "'";
    }
};

TEST_F(CaDeploy, AUserWithoutSudoIsRefusedAndNothingChanges) {
    ProcessResult r = quorvadm({"ca", "deploy", "--server", "no"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // An empty pair of brackets marks the step that failed, and no later step is listed. Only the
    // beginning is compared because the rest is wording from the server's sudo.
    const std::string expected_head =
        "  [] Verify sudo access\n\nsudo access required but failed: " + without_sudo->name + " is not in the sudoers";
    EXPECT_EQ(r.out.substr(0, expected_head.size()), expected_head) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(SSHD_CONFIG), base_config);
    EXPECT_FALSE(fs::exists(REMOTE_CA));
    EXPECT_FALSE(inventory::get_server("no")->cert_deployed);
}

TEST_F(CaDeploy, DryRunListsThePlanOverARealSession) {
    ProcessResult r = quorvadm({"ca", "deploy", "--server", "pw", "--dry-run"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string plan = steps({"planned", "planned", "planned", "planned", "planned", "planned", "planned"});
    // The searched text is 11 characters long, line end included, and occurs once, at the step
    // without a description.
    plan.replace(plan.find("[planned] \n"), 11, "[planned] " + principals_step(with_password->name) + "\n");
    EXPECT_EQ(r.out, "DRY RUN \u2014 showing what would be done on pw:\n\n" + plan +
                         "\nDry run \u2014 no changes made. Review steps above.\n");
    EXPECT_EQ(read_file(SSHD_CONFIG), base_config);
    // Holds only while no earlier case has deployed, since a deployment leaves the backup in
    // place.
    EXPECT_FALSE(fs::exists(BACKUP));
}

TEST_F(CaDeploy, PasswordSudoDeploysAndThenACertificateLogsIn) {
    const std::string user = with_password->name;
    // Signed before the deployment, so that the same key can be shown to fail first and to work
    // afterwards. The deployment is then the only difference.
    const std::string key = signed_key(user);
    EXPECT_EQ(certificate_login(user, key), "AUTH_FAILED");  // sshd does not trust the CA yet

    ProcessResult r = quorvadm({"ca", "deploy", "--server", "pw"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << sshd->sshd_log();
    std::string expected = steps({"OK", "OK", "OK", "configured", "OK", "OK", "OK"});
    // Four of the seven tags around it are also OK, but just the fifth step has nothing after the
    // tag, so these 6 characters identify it.
    expected.replace(expected.find("[OK] \n"), 6, "[OK] " + principals_step(user) + "\n");
    EXPECT_EQ(r.out, expected + "\nCertificate auth deployed to pw for user '" + user + "'.\n");
    EXPECT_EQ(r.err, "");

    // The block is appended and everything before it stays byte for byte; the backup has to hold
    // the text from before the change.
    EXPECT_EQ(read_file(SSHD_CONFIG), base_config + BLOCK);
    EXPECT_EQ(read_file(BACKUP), base_config);
    EXPECT_EQ(read_file(REMOTE_CA), read_file(config::CA_PUB_FILE()));
    struct stat st{};
    ASSERT_EQ(::stat(REMOTE_CA.c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits in the comparison, so the mode must be
    // exactly 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(read_file(PRINCIPALS / user), user + "\n");
    EXPECT_TRUE(inventory::get_server("pw")->cert_deployed);
    // The private staging directory is gone.
    EXPECT_EQ(run_process({"find", "/tmp", "-maxdepth", "1", "-user", user, "-name", "quorvane-ca-*"}).out, "");

    // The deployment returns once the reload has been requested, and until sshd listens again a
    // login would fail for the wrong reason.
    wait_for_sshd();
    EXPECT_EQ(certificate_login(user, key), user);
    // The principals file of another user does not name this one.
    EXPECT_EQ(certificate_login(passwordless->name, key), "AUTH_FAILED");
}

TEST_F(CaDeploy, ARerunChangesNothing) {
    const std::string config_before = read_file(SSHD_CONFIG);
    // An ASSERT, so that running this case alone ends here with an explanation and not with a
    // string of unrelated failures.
    ASSERT_NE(config_before.find(BLOCK), std::string::npos) << "needs the deployment of the case before";
    ProcessResult r = quorvadm({"ca", "deploy", "--server", "pw"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  [already_configured] Add TrustedUserCAKeys"), std::string::npos) << r.out;
    // Neither file may grow: a second block or a second line with the user name would show here.
    EXPECT_EQ(read_file(SSHD_CONFIG), config_before);
    EXPECT_EQ(read_file(PRINCIPALS / with_password->name), with_password->name + "\n");

    // A reload that fails is a warning in its step's line, which quotes the
    // server's words: escaped, they can neither drive the terminal nor
    // forge a line.
    etc_ssh.reload_fails_with("\x1b]0;pwned\x07\n  [OK] Everything fine\xe2\x80\xae\n");
    r = quorvadm({"ca", "deploy", "--server", "pw"});
    // Reset before the first ASSERT, which could end the case early and leave every later reload
    // failing.
    etc_ssh.reload_fails_with("");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\xe2\x80\xae"), std::string::npos) << r.out;
    const auto line = r.out.find("  [warning: ");
    ASSERT_NE(line, std::string::npos) << r.out;
    // Cuts out the warning up to the first real line end. If the line end in the server's message
    // were printed raw, the cut would come too early and the check for the step's description at
    // the end would fail.
    const std::string shown = r.out.substr(line, r.out.find('\n', line) - line);
    EXPECT_NE(shown.find("\\x1b]0;pwned\\x07\\n  [OK] Everything fine\\u202e"), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("] Reload sshd to apply changes")) << shown;
}

// sudo without a cached ticket (timestamp_timeout=0) asks at every call, and
// the session answers one prompt per command.
TEST_F(CaDeploy, SudoThatAsksAtEveryCallStillDeploysAndLeavesNoStaging) {
    // The fixture's own user, not one of the three added in SetUpTestSuite.
    const std::string user = sshd->user();
    inventory::add_server({.name = "ts0", .host = sshd->host(), .port = sshd->port(), .username = user,
                           .password = sshd->password()});
    const std::string key = signed_key(user);

    ProcessResult r = quorvadm({"ca", "deploy", "--server", "ts0"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The configuration already carries the block from the earlier cases, so only that step
    // differs from a first deployment. This user's principals file is new.
    std::string expected = steps({"OK", "OK", "OK", "already_configured", "OK", "OK", "OK"});
    expected.replace(expected.find("[OK] \n"), 6, "[OK] " + principals_step(user) + "\n");
    EXPECT_EQ(r.out, expected + "\nCertificate auth deployed to ts0 for user '" + user + "'.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(REMOTE_CA), read_file(config::CA_PUB_FILE()));
    EXPECT_EQ(read_file(PRINCIPALS / user), user + "\n");
    // The upload goes through a folder in /tmp owned by the login user; finding none by owner and
    // name pattern shows that it was removed although sudo asked each time.
    EXPECT_EQ(run_process({"find", "/tmp", "-maxdepth", "1", "-user", user, "-name", "quorvane-ca-*"}).out, "");
    EXPECT_TRUE(inventory::get_server("ts0")->cert_deployed);

    wait_for_sshd();
    EXPECT_EQ(certificate_login(user, key), user);
}

TEST_F(CaDeploy, PasswordlessSudoDeploysAndAShortLivedCertificateLogsIn) {
    const std::string user = passwordless->name;
    ProcessResult r = quorvadm({"ca", "deploy", "--server", "np"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_file(PRINCIPALS / user), user + "\n");
    wait_for_sshd();

    r = quorvadm({"ca", "issue-cert", "--principal", user, "--ttl", "5m", "--server", "np"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // issue-cert has pointed the profile at the new key, so the path need not be parsed from the
    // output.
    const std::string key = inventory::get_server("np")->cert_key_path;
    EXPECT_EQ(certificate_login(user, key), user);
    // Revoked: the key and certificate are gone from the workstation.
    const std::string id = fs::path(key).filename().string();
    ASSERT_EQ(quorvadm({"ca", "ephemeral", "revoke", "--cert-id", id}).exit_code, 0);
    EXPECT_FALSE(fs::exists(key));
    EXPECT_FALSE(fs::exists(key + "-cert.pub"));
}

// The server must already trust the CA and have the principals file of this user, which the case
// before has set up.
TEST_F(CaDeploy, TheDaemonLogsInWithTheShortLivedCertificateOfAProfile) {
    // A profile without a password: only the certificate can open its session.
    inventory::add_server({.name = "npcert", .host = sshd->host(), .port = sshd->port(),
                           .username = passwordless->name});
    ASSERT_EQ(quorvadm({"ca", "issue-cert", "--principal", passwordless->name, "--server", "npcert"}).exit_code, 0);
    ProcessResult r = quorvadm({"start-daemon", "--port", std::to_string(testing::free_tcp_port())});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // A destructor, so that the daemon is stopped also when an ASSERT ends the case early.
    struct StopDaemon {
        ~StopDaemon() {
            // Read before stop-daemon, because the daemon removes its PID file when it exits.
            auto pid = runmark::read_pid(config::RUNMARK_FILE());
            quorvadm({"stop-daemon"});
            // stop-daemon returns after sending the signal. Signal 0 only asks whether the process
            // exists, for up to 500 times 10 ms, or five seconds; without a recorded PID there is
            // nothing to wait for.
            for (int i = 0; pid && i < 500 && ::kill(static_cast<pid_t>(*pid), 0) == 0; ++i)
                std::this_thread::sleep_for(10ms);
        }
    } stop_daemon;
    r = quorvadm({"connect", "--client-id", "agent", "--server", "npcert"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("Connected to " + sshd->host() + ":" + std::to_string(sshd->port()) + " as " +
                              passwordless->name + " (server: npcert).",
                          0),
              0u)
        << r.out;
}

TEST_F(CaDeploy, AConfigurationSshdRejectsIsRestoredByteForByte) {
    // Kept so that the last line can put the deployed state back for the case that follows.
    const std::string deployed = read_file(SSHD_CONFIG);
    // A configuration without the block and with a line sshd -t refuses.
    const std::string broken = base_config + "NoSuchSshdOption yes\n";
    atomic_replace(SSHD_CONFIG, broken, 0644);
    ProcessResult r = quorvadm({"ca", "deploy", "--server", "pw"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("\n  [] Test sshd configuration with sshd -t\n\nsshd config validation failed: "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("NoSuchSshdOption"), std::string::npos) << r.out;
    const std::string ending = "bad configuration options. Rolled back to backup.\n";
    EXPECT_EQ(r.out.substr(r.out.size() - ending.size()), ending);
    // Remote output that passes through a terminal carries carriage returns at its line ends; they
    // must not reach the user.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    // The error log line comes first, then the warning.
    const std::string warning = "WARNING: Changes were rolled back due to validation failure.\n";
    EXPECT_EQ(r.err.rfind("sshd -t failed: /etc/ssh/sshd_config: line ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - warning.size()), warning);
    EXPECT_EQ(read_file(SSHD_CONFIG), broken);
    // The checks above use EXPECT, so a failed one does not prevent this restore.
    atomic_replace(SSHD_CONFIG, deployed, 0644);
}

TEST_F(CaDeploy, AHostileUserNameWritesNothingOutsideThePrincipalsFolder) {
    auto link = RemoteLink::create();
    // The session belongs to a valid user, and the hostile name is passed only as the deployment's
    // user argument, since nobody could log in under it.
    link->connect(sshd->host(), sshd->port(), with_password->name, ConnectOptions{.password = with_password->password});
    const auto before = run_process({"ls", "-a", PRINCIPALS.string()}).out;
    // From /etc/ssh/auth_principals three steps up lead to the root, so the first name would
    // become /tmp/quorvane-owned. The others look like an option, name the parent folder, and
    // split a line in two.
    for (const std::string name : {"../../../tmp/quorvane-owned", "-rf", "..", "a\nb"}) {
        cert_issuer::CaResult r = cert_issuer::deploy_to_server(*link, "pw", name, with_password->password);
        EXPECT_EQ(r["status"], "error") << name;
        // The fifth step is the principals file, so the name is refused there, before sshd is
        // tested or reloaded.
        EXPECT_EQ(r["steps"].size(), 5u) << name;
        EXPECT_EQ(r["message"].get<std::string>().rfind("Principals setup failed: invalid user name ", 0), 0u)
            << r.dump();
    }
    link->disconnect();
    EXPECT_FALSE(fs::exists("/tmp/quorvane-owned"));
    EXPECT_EQ(run_process({"ls", "-a", PRINCIPALS.string()}).out, before);
}

}  // namespace
}  // namespace quorvane::quorvadm
