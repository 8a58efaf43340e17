// The everyday set (connect, a command, upload, download, ca deploy) against
// sshd set up as the servers users have: one session at a time, no SFTP
// subsystem, key plus password, a shell start-up file that prints, and fish,
// tcsh, dash, zsh and csh as login shells. Each row is one sshd configuration, started
// once; the deployment runs against the fixture's own sshd_config inside a
// private mount namespace (ca_deploy_test.hpp).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "ca_deploy_test.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/cert_issuer/cert_issuer.hpp"
#include "quorvane/inventory/servers.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "sshd_fixture.hpp"
#include "test_home.hpp"

namespace quorvane::quorvadm {
namespace {

namespace fs = std::filesystem;
using remote_link::ConnectOptions;
using remote_link::ExecMode;
using remote_link::RemoteLink;
using remote_link::SSHError;
using testing::BLOCK;
using testing::SSHD_CONFIG;
using testing::SshdFixture;

// Debian's own subsystem line: sshd starts it through the login shell.
const std::string SFTP_SERVER = "/usr/lib/openssh/sftp-server";

struct Variant {
    const char* name;
    std::string config;  // sshd_config lines
    std::string sftp = SFTP_SERVER;
    std::string shell = "/bin/sh";
    std::string bashrc;
    bool key_login = false;  // the fixture's key (else the password)
    // What each part gives: "" works, else a text its error holds.
    std::string connect;
    std::string transfer;
    std::string deploy;  // for a failed deployment, also the failing step's line
    std::string deploy_left = "/etc/ssh/sshd_config was not changed.";
};

class ServerVariants : public testing::CaDeployTest {
protected:
    static inline SshdFixture* sshd = nullptr;

    static void SetUpTestSuite() {
        if (!enter_namespace()) return;
        sshd = &SshdFixture::shared();
        sshd->serve_config_from(SSHD_CONFIG, false);
    }
    static void TearDownTestSuite() {
        if (sshd) {
            sshd->set_login_shell("/bin/sh");
            sshd->write_home_file(".bashrc", "");
        }
        etc_ssh.leave();
    }

    static void serve(const Variant& v) {
        sshd->set_login_shell(v.shell);
        sshd->write_home_file(".bashrc", v.bashrc);
        sshd->restart_with_config(v.config, v.sftp);
        etc_ssh.reload_signals(sshd->sshd_pid(), sshd->sshd_log_path());
    }

    static ConnectOptions login(const Variant& v) {
        if (v.key_login) return ConnectOptions{.identity_file = sshd->key_path().string()};
        return ConnectOptions{.password = sshd->password()};
    }

    // The folders the deployment stages the CA key in, left on the server.
    static std::string staging_left() {
        return run_process({"find", "/tmp", "-maxdepth", "1", "-user", sshd->user(), "-name", "quorvane-ca-*"}).out;
    }
};

std::string random_bytes_text(std::size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// The transfer's last event, or the error's text.
std::string transfer_outcome(Generator<Json> events) {
    try {
        Json last;
        for (Json& event : events) last = std::move(event);
        if (last.value("type", "") != "transfer_complete") return "no transfer_complete: " + last.dump();
        return last.value("verified", false) ? "" : "not verified: " + last.dump();
    } catch (const SSHError& e) {
        return e.what();
    }
}

TEST_F(ServerVariants, EachServerSetUpGivesWhatThePlainClientGives) {
    const std::vector<Variant> variants{
        {.name = "one session at a time", .config = "MaxSessions 1"},
        {.name = "no SFTP subsystem",
         .sftp = "",
         .transfer = "the server offers no SFTP subsystem",
         .deploy = "  [] Upload CA public key to /etc/ssh/qorvix_ca.pub\n\nCA pub upload failed: "},
        {.name = "a start-up file that prints",
         .shell = "/bin/bash",
         .bashrc = "echo Welcome\n",
         .transfer = "the server's shell start-up printed text before the SFTP protocol started ('Welcome'); make "
                     "it print nothing for non-interactive logins",
         // sudo's own prompt is answered after the start-up text; the upload is what fails.
         .deploy = "  [] Upload CA public key to /etc/ssh/qorvix_ca.pub\n\nCA pub upload failed: ",
         .deploy_left = "/etc/ssh/sshd_config was not changed."},
        {.name = "fish as login shell", .shell = "/usr/bin/fish"},
        {.name = "tcsh as login shell", .shell = "/usr/bin/tcsh"},
        {.name = "dash as login shell", .shell = "/bin/dash"},
        {.name = "zsh as login shell", .shell = "/usr/bin/zsh"},
        {.name = "csh as login shell", .shell = "/bin/bsd-csh"},
        {.name = "key plus password",
         .config = "AuthenticationMethods publickey,password",
         .key_login = true,
         .connect = "Authentication failed: the key " + sshd->key_path().string() +
                    " was accepted; the server also requires: password"},
    };
    const fs::path local = testing::test_home() / "variant.bin";
    const std::string data = random_bytes_text(300 * 1024);
    std::ofstream(local, std::ios::binary) << data;
    const std::string remote = (sshd->home() / "variant.bin").string();

    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        if (::access(v.shell.c_str(), X_OK) != 0) {
            ADD_FAILURE() << v.shell << " is not installed (scripts/packages lists it)";
            continue;
        }
        serve(v);
        fs::remove(remote);
        const std::string profile = std::string("variant") + std::to_string(&v - variants.data());
        inventory::add_server({.name = profile, .host = sshd->host(), .port = sshd->port(), .username = sshd->user(), .password = sshd->password(), .identity_file = v.key_login ? sshd->key_path().string() : ""});

        auto link = RemoteLink::create();
        std::string connected;
        try {
            link->connect(sshd->host(), sshd->port(), sshd->user(), login(v));
        } catch (const SSHError& e) {
            connected = e.what();
        }
        EXPECT_EQ(connected, v.connect);
        if (connected.empty()) {
            std::string out;
            int status = -1;
            for (Json& event : link->execute("echo ran as $USER", {.mode = ExecMode::collected, .timeout = 30.0})) {
                out = event.value("stdout", "");
                status = event.value("exit_code", -1);
            }
            EXPECT_EQ(status, 0);
            EXPECT_NE(out.find("ran as " + sshd->user()), std::string::npos) << out;

            const std::string up = transfer_outcome(link->upload(local.string(), remote));
            const std::string down =
                transfer_outcome(link->download(remote, (testing::test_home() / "variant.back").string()));
            if (v.transfer.empty()) {
                EXPECT_EQ(up, "");
                EXPECT_EQ(read_file(remote), data);
                EXPECT_EQ(down, "");
                EXPECT_EQ(read_file(testing::test_home() / "variant.back"), data);
            } else {
                EXPECT_NE(up.find(v.transfer), std::string::npos) << up;
                EXPECT_NE(down.find(v.transfer), std::string::npos) << down;
            }
            link->disconnect();
        }

        const std::string config_before = read_file(SSHD_CONFIG);
        const ProcessResult r = quorvadm({"ca", "deploy", "--server", profile});
        if (!connected.empty()) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(r.err.find(v.connect), std::string::npos) << r.err;
        } else if (v.deploy.empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("Certificate auth deployed to " + profile), std::string::npos) << r.out;
            // The step said OK because the block is there.
            EXPECT_EQ(read_file(SSHD_CONFIG), config_before + BLOCK);
        } else {
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_NE(r.out.find(v.deploy.starts_with("  [] Upload") ? v.deploy + v.transfer : v.deploy),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find(v.deploy_left), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(SSHD_CONFIG), config_before);
        }
        EXPECT_EQ(r.err.find("unexpected failure"), std::string::npos) << r.err;
        EXPECT_EQ(staging_left(), "");
    }
}

// On a server that allows one session at a time, a command while a transfer
// holds it fails in words about that limit, and the transfer then verifies.
TEST_F(ServerVariants, ACommandWhileATransferHoldsTheOneSessionSaysSo) {
    serve({.name = "one session", .config = "MaxSessions 1"});
    const fs::path local = testing::test_home() / "held.bin";
    std::ofstream(local, std::ios::binary) << random_bytes_text(64 * 1024);
    auto link = RemoteLink::create();
    link->connect(sshd->host(), sshd->port(), sshd->user(), ConnectOptions{.password = sshd->password()});
    auto upload = link->upload(local.string(), (sshd->home() / "held.bin").string());
    // Suspended after its copy: the SFTP channel is open, the check not run.
    for (auto event = upload.next(); event; event = upload.next())
        if (event->value("percent", 0.0) == 100.0) break;
    try {
        for (Json& event : link->execute("true", {.mode = ExecMode::collected, .timeout = 30.0})) (void)event;
        ADD_FAILURE() << "the command ran beside the transfer";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code(), "EXEC_FAILED");
        EXPECT_NE(std::string(e.what()).find("the server allows one session at a time on a connection"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(transfer_outcome(std::move(upload)), "");
    link->disconnect();
}

}  // namespace
}  // namespace quorvane::quorvadm
