// The deployment's decisions over a scripted session: which command runs
// after which answer, and what each failure reports. The commands themselves
// meet a real sshd in the deployment test of quorvadm.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "quorvane/base/log.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/cert_issuer/cert_issuer.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/remote_link/errors.hpp"

namespace quorvane::cert_issuer {
namespace {

namespace fs = std::filesystem;

struct Answer {
    int exit_code = 0;
    std::string out;
    std::string err;
    bool time_out = false;
    std::string link_error;  // an SSHError code other than the time-out's
};

const std::string ROOT_INSTALL = "sudo sh -c 'install ";
const std::string ROOT_PRINCIPALS = "sudo sh -c 'mkdir ";

// The script that "sudo sh -c SCRIPT" hands to the root shell, unquoted by a
// real shell.
std::string root_script(const std::string& command) {
    const std::string head = "sudo sh -c ";
    if (command.rfind(head, 0) != 0) return "(not one root shell: " + command + ")";
    return run_process({"/bin/sh", "-c", "printf %s " + command.substr(head.size())}).out;
}

// How often sudo is invoked in a command line.
int sudo_calls(const std::string& command) {
    int n = 0;
    for (std::size_t at = command.find("sudo"); at != std::string::npos; at = command.find("sudo", at + 4)) {
        const bool starts = at == 0 || std::string(" \t;&|(").find(command[at - 1]) != std::string::npos;
        const bool ends = at + 4 == command.size() || command[at + 4] == ' ';
        n += starts && ends;
    }
    return n;
}

// Answers each command by the first rule whose text begins the command;
// commands without a rule succeed silently.
class ScriptedSession : public DeploySession {
public:
    std::vector<std::pair<std::string, Answer>> rules;
    std::vector<std::string> commands;
    std::vector<std::optional<std::string>> passwords;
    std::vector<std::string> uploads;
    bool upload_verified = true;

    Generator<Json> execute(const std::string& command, double timeout,
                            std::optional<std::string> sudo_password) override {
        EXPECT_EQ(timeout, 30);
        commands.push_back(command);
        passwords.push_back(sudo_password);
        Answer answer;
        if (command == "mktemp -d") answer.out = "/tmp/tmp.Ab12\r\n";
        if (command.rfind(ROOT_INSTALL, 0) == 0) answer.out = digest + "  /etc/ssh/qorvix_ca.pub\r\n";
        for (const auto& [prefix, a] : rules) {
            if (command.rfind(prefix, 0) == 0) {
                answer = a;
                break;
            }
        }
        return respond(answer);
    }
    Generator<Json> upload(const std::string& local_path, const std::string& remote_path) override {
        uploads.push_back(local_path + " -> " + remote_path);
        return upload_events(upload_verified);
    }
    std::string local_sha256(const std::string&) override { return digest; }

    std::string digest = std::string(64, 'a');

    // Index of the first command that begins with prefix, or -1.
    int find(const std::string& prefix) const {
        for (std::size_t i = 0; i < commands.size(); ++i)
            if (commands[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        return -1;
    }

private:
    static Generator<Json> respond(Answer a) {
        if (a.time_out) throw remote_link::SSHError("TIMEOUT", "Command timed out after 30 second(s).");
        if (!a.link_error.empty()) throw remote_link::SSHError(a.link_error, "Connection lost");
        Json event = Json::object();
        event["type"] = "result";
        event["stdout"] = a.out;
        event["stderr"] = a.err;
        event["exit_code"] = a.exit_code;
        co_yield event;
    }
    static Generator<Json> upload_events(bool verified) {
        Json progress = Json::object();
        progress["type"] = "transfer_progress";
        co_yield progress;
        Json complete = Json::object();
        complete["type"] = "transfer_complete";
        complete["verified"] = verified;
        co_yield complete;
    }
};

class DeploySteps : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ca_init()["status"], "created"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(config::CONFIG_DIR(), ec);
    }
    static std::vector<std::string> results(const CaResult& r) {
        std::vector<std::string> out;
        for (const Json& s : r["steps"]) out.push_back(s.value("result", "-"));
        return out;
    }
    ScriptedSession session;
};

TEST_F(DeploySteps, DryRunListsSevenStepsAndTouchesNothing) {
    CaResult r = deploy_to_server(session, "web1", "ops admin", "pw", true);
    EXPECT_EQ(r["status"], "dry_run");
    EXPECT_EQ(r["message"], "Dry run \u2014 no changes made. Review steps above.");
    ASSERT_EQ(r["steps"].size(), 7u);
    EXPECT_EQ(r["steps"][4], (Json{{"step", "create_principals"},
                                   {"description", "Create principals file for user 'ops admin'"}}));
    EXPECT_EQ(r["steps"][1]["description"],
              "Backup /etc/ssh/sshd_config \u2192 /etc/ssh/sshd_config.qorvix.bak");
    EXPECT_TRUE(session.commands.empty());
    EXPECT_TRUE(session.uploads.empty());

    fs::remove(config::CA_KEY_FILE());
    EXPECT_EQ(deploy_to_server(session, "web1", "ops", "pw", true),
              (Json{{"status", "error"}, {"message", "CA not initialized. Run: quorvadm ca init"}}));
}

TEST_F(DeploySteps, ASuccessfulRunUsesSudoForEveryChangeAndCleansItsStaging) {
    session.rules = {{"grep -c", {1, "0\r\n", ""}}};
    CaResult r = deploy_to_server(session, "web1", "ops admin", "pw");
    EXPECT_EQ(r["status"], "deployed") << r.dump();
    EXPECT_EQ(r["message"], "Certificate auth deployed to web1 for user 'ops admin'.");
    EXPECT_EQ(results(r), (std::vector<std::string>{"OK", "OK", "OK", "configured", "OK", "OK", "OK"}));
    EXPECT_EQ(session.find("sudo true"), -1);  // sudo -n was enough
    EXPECT_EQ(session.uploads,
              (std::vector<std::string>{config::CA_PUB_FILE().string() + " -> /tmp/tmp.Ab12/qorvix_ca.pub"}));
    const std::vector<std::string> expected{
        "sudo -n true",
        "sudo cp /etc/ssh/sshd_config /etc/ssh/sshd_config.qorvix.bak",
        "mktemp -d",
        "sudo sh -c 'install -o root -g root -m 644 -- /tmp/tmp.Ab12/qorvix_ca.pub /etc/ssh/qorvix_ca.pub && "
        "sha256sum -- /etc/ssh/qorvix_ca.pub'",
        "rm -rf -- /tmp/tmp.Ab12",
        "grep -c '^[[:space:]]*TrustedUserCAKeys[[:space:]].*qorvix_ca' /etc/ssh/sshd_config",
        "sudo tee -a /etc/ssh/sshd_config > /dev/null <<'QUORVANE_SSHD_BLOCK'\n"
        "\n# Quorvane Certificate Authentication\nTrustedUserCAKeys /etc/ssh/qorvix_ca.pub\n"
        "AuthorizedPrincipalsFile /etc/ssh/auth_principals/%u\n\nQUORVANE_SSHD_BLOCK",
        session.commands.size() > 7 ? session.commands[7] : "",
        "sudo sshd -t",
        "sudo systemctl reload sshd",
    };
    EXPECT_EQ(session.commands, expected);
    ASSERT_EQ(session.commands.size(), expected.size());
    EXPECT_EQ(root_script(session.commands[7]),
              "mkdir -p /etc/ssh/auth_principals && printf '%s\\n' 'ops admin' > '/etc/ssh/auth_principals/ops admin'"
              " && chmod 644 -- '/etc/ssh/auth_principals/ops admin'");
    // The session answers one sudo prompt per command, and a server without
    // a cached sudo ticket asks at every call.
    for (const auto& command : session.commands) EXPECT_LE(sudo_calls(command), 1) << command;
    for (const auto& p : session.passwords) EXPECT_EQ(p, std::optional<std::string>("pw"));
}

TEST_F(DeploySteps, EachFailureStopsAtItsStepWithItsMessage) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Answer>> rules;
        bool upload_verified;
        std::string message;
        std::size_t steps;
    };
    const std::string prompt = "[sudo] password for ops: \r\n";
    const std::vector<Case> cases{
        {"sudo refused, text from stderr",
         {{"sudo -n true", {1}}, {"sudo true", {1, "", "ops is not in the sudoers file.\n"}}}, true,
         "sudo access required but failed: ops is not in the sudoers file.", 1},
        {"sudo refused, text merged into the output without the prompt",
         {{"sudo -n true", {1}}, {"sudo true", {1, prompt + "ops is not in the sudoers file.\r\n", ""}}}, true,
         "sudo access required but failed: ops is not in the sudoers file.", 1},
        {"sudo keeps asking until the time-out",
         {{"sudo -n true", {1}}, {"sudo true", {.time_out = true}}}, true,
         "sudo access required but failed: Command timed out after 30 second(s).", 1},
        {"backup", {{"sudo cp", {1, "", "cp: cannot stat\n"}}}, true, "Backup failed: cp: cannot stat", 2},
        {"no private directory", {{"mktemp -d", {1, "", "mktemp: read-only\n"}}}, true,
         "CA pub install failed: cannot create a private directory: mktemp: read-only", 3},
        {"upload not verified", {}, false, "CA pub upload checksum mismatch", 3},
        {"install", {{ROOT_INSTALL, {1, prompt + "install: denied\r\n", ""}}}, true,
         "CA pub install failed: install: denied", 3},
        {"install waits on a second password prompt", {{ROOT_INSTALL, {.time_out = true}}}, true,
         "CA pub install failed: Command timed out after 30 second(s).", 3},
        {"backup times out", {{"sudo cp", {.time_out = true}}}, true,
         "Backup failed: Command timed out after 30 second(s).", 2},
        {"principals time out", {{ROOT_PRINCIPALS, {.time_out = true}}}, true,
         "Principals setup failed: Command timed out after 30 second(s).", 5},
        {"installed key differs",
         {{ROOT_INSTALL, {0, std::string(64, 'b') + "  /etc/ssh/qorvix_ca.pub\r\n", ""}}}, true,
         "CA pub install failed: /etc/ssh/qorvix_ca.pub does not match the local CA public key", 3},
        {"append", {{"grep -c", {2, "", ""}}, {"sudo tee -a", {1, "tee: read-only\r\n", ""}}}, true,
         "sshd_config update failed: tee: read-only", 4},
        {"principals", {{ROOT_PRINCIPALS, {1, "", "mkdir: denied"}}}, true, "Principals setup failed: mkdir: denied",
         5},
    };
    for (const Case& c : cases) {
        ScriptedSession s;
        s.rules = c.rules;
        s.upload_verified = c.upload_verified;
        CaResult r = deploy_to_server(s, "web1", "ops", "pw");
        EXPECT_EQ(r["status"], "error") << c.name;
        EXPECT_EQ(r["message"], c.message) << c.name;
        ASSERT_EQ(r["steps"].size(), c.steps) << c.name;
        EXPECT_FALSE(r["steps"].back().contains("result")) << c.name;
        EXPECT_FALSE(r.contains("rolled_back")) << c.name;
        // The staging directory never outlives step 3.
        if (s.find("mktemp -d") >= 0 && c.steps >= 3 && std::string(c.name) != "no private directory") {
            EXPECT_GE(s.find("rm -rf -- /tmp/tmp.Ab12"), 0) << c.name;
        }
    }
}

TEST_F(DeploySteps, OnlyAnActiveDirectiveCountsAsConfigured) {
    struct Case {
        Answer grep;
        const char* result;
    };
    const Case cases[] = {{{0, "2\r\n", ""}, "already_configured"},
                          {{1, "0\r\n", ""}, "configured"},
                          {{2, "", "grep: Permission denied"}, "configured"}};
    for (const Case& c : cases) {
        ScriptedSession s;
        s.rules = {{"grep -c", c.grep}};
        CaResult r = deploy_to_server(s, "web1", "ops", "pw");
        EXPECT_EQ(r["steps"][3]["result"], c.result);
        EXPECT_EQ(s.find("sudo tee -a") >= 0, std::string(c.result) == "configured");
    }
}

TEST_F(DeploySteps, HostileUserNamesFailBeforeAnyPrincipalsCommand) {
    for (const char* name : {"", ".", "..", "../../root/.ssh/x", "a/b", "-rf", "ops\nroot", "ops\x7f"}) {
        ScriptedSession s;
        CaResult r = deploy_to_server(s, "web1", name, "pw");
        EXPECT_EQ(r["status"], "error") << name;
        EXPECT_EQ(r["steps"].size(), 5u) << name;
        EXPECT_EQ(r["message"].get<std::string>().rfind("Principals setup failed: invalid user name ", 0), 0u)
            << r["message"];
        EXPECT_EQ(s.find(ROOT_PRINCIPALS), -1) << name;
        EXPECT_EQ(s.find("sudo sshd -t"), -1) << name;
    }
    // Quotes and blanks are fine: the name is one shell word.
    ScriptedSession s;
    EXPECT_EQ(deploy_to_server(s, "web1", "o'neil", "pw")["status"], "deployed");
    ASSERT_GE(s.find(ROOT_PRINCIPALS), 0);
    EXPECT_EQ(root_script(s.commands[s.find(ROOT_PRINCIPALS)]),
              "mkdir -p /etc/ssh/auth_principals && printf '%s\\n' 'o'\"'\"'neil' > "
              "'/etc/ssh/auth_principals/o'\"'\"'neil' && chmod 644 -- '/etc/ssh/auth_principals/o'\"'\"'neil'");
}

TEST_F(DeploySteps, ARejectedConfigurationIsRestoredAndAFailedRestoreSaysSo) {
    LogCapture capture;
    ScriptedSession s;
    s.rules = {{"sudo sshd -t", {255, "[sudo] password for ops: \r\nline 9: Bad configuration option\r\n", ""}}};
    CaResult r = deploy_to_server(s, "web1", "ops", "pw");
    EXPECT_EQ(r["message"], "sshd config validation failed: line 9: Bad configuration option. Rolled back to backup.");
    EXPECT_EQ(r["rolled_back"], true);
    EXPECT_EQ(r["steps"].size(), 6u);
    EXPECT_EQ(s.commands.back(), "sudo cp /etc/ssh/sshd_config.qorvix.bak /etc/ssh/sshd_config");
    EXPECT_TRUE(capture.contains(LogLevel::error,
                                 "sshd -t failed: line 9: Bad configuration option \u2014 rolling back"));

    ScriptedSession broken;
    broken.rules = {{"sudo sshd -t", {255, "", "bad"}},
                    {"sudo cp /etc/ssh/sshd_config.qorvix.bak", {1, "", "cp: read-only file system"}}};
    r = deploy_to_server(broken, "web1", "ops", "pw");
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["rolled_back"], false);
    EXPECT_EQ(r["message"],
              "sshd config validation failed: bad. Rollback failed: cp: read-only file system. Restore "
              "/etc/ssh/sshd_config from /etc/ssh/sshd_config.qorvix.bak by hand.");
}

TEST_F(DeploySteps, AFailedReloadIsAWarningAfterBothUnitNames) {
    ScriptedSession s;
    s.rules = {{"sudo systemctl reload sshd", {5, "", "Unit sshd.service not found."}},
               {"sudo systemctl reload ssh", {1, "", "Job failed."}}};
    LogCapture capture;
    CaResult r = deploy_to_server(s, "web1", "ops", "pw");
    EXPECT_EQ(r["status"], "deployed");
    EXPECT_EQ(r["steps"][6]["result"], "warning: Job failed.");
    EXPECT_TRUE(capture.contains(LogLevel::warning, "sshd reload returned non-zero: Job failed."));

    ScriptedSession second;
    second.rules = {{"sudo systemctl reload sshd", {5, "", "Unit sshd.service not found."}}};
    EXPECT_EQ(deploy_to_server(second, "web1", "ops", "pw")["steps"][6]["result"], "OK");
}

TEST_F(DeploySteps, SessionErrorsOtherThanATimeOutPassThroughAndStillRemoveTheStaging) {
    ScriptedSession s;
    s.rules = {{"sudo cp", {.link_error = "NOT_CONNECTED"}}};
    EXPECT_THROW(deploy_to_server(s, "web1", "ops", "pw"), remote_link::SSHError);

    ScriptedSession lost;
    lost.rules = {{ROOT_INSTALL, {.link_error = "NOT_CONNECTED"}}};
    EXPECT_THROW(deploy_to_server(lost, "web1", "ops", "pw"), remote_link::SSHError);
    EXPECT_EQ(lost.commands.back(), "rm -rf -- /tmp/tmp.Ab12");
}

}  // namespace
}  // namespace quorvane::cert_issuer
