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
#include "remote_line.hpp"

namespace quorvane::cert_issuer {
namespace {

namespace fs = std::filesystem;

// Runs deploy_to_server against a scripted session and checks the commands it sends, the step
// results and the messages it reports. Each command line is reduced by shown() to its sudo lead
// and script, matched by prefix against the test's rules, and answered with a result event or a
// raised SSHError. The session records commands, passwords and uploads as it goes, so tests that
// deploy repeatedly take a fresh one for each server state. DeploySteps makes a real local CA
// before each test, because a deployment is refused without one.
struct Answer {
    int exit_code = 0;
    std::string out;
    std::string err;
    // Raised as SSHError TIMEOUT in place of a result; it wins over link_error and the exit code.
    bool time_out = false;
    // Empty means the link holds and the exit code and texts above are delivered.
    std::string link_error;  // an SSHError code other than the time-out's
};

// Commands as the test reads them: the script each line carries, after
// "sudo " or "sudo -n " where sudo runs it (remote_line.hpp).
const std::string ROOT_BACKUP = "sudo test -f ";
// Begins the command that copies the staged key into /etc/ssh and prints its checksum; execute()
// gives this prefix a default answer of its own.
const std::string ROOT_INSTALL = "sudo install ";
const std::string ROOT_CONFIGURE = "sudo grep -q ";
// Root scripts that take arguments open with a "set --" line, which is how the principals command
// is recognised.
const std::string ROOT_PRINCIPALS = "sudo set -- ";
// The reverse copy of the backup. The backup command opens with "test -f", so a rule for one never
// catches the other.
const std::string ROOT_RESTORE = "sudo cp -- /etc/ssh/sshd_config.qorvix.bak /etc/ssh/sshd_config";
// Stops before the part of the directory name that the test cannot know in advance.
const std::string STAGING = "mkdir -m 700 -- /tmp/quorvane-ca-";

// A plain command shows as its script alone. Any other lead is kept in front, so "sudo true" and
// "sudo -n true" stay distinct for the rules.
std::string shown(const std::string& line) {
    const auto read = testing::read_remote_line(line);
    if (read.lead == "exec") return read.script;
    return read.lead + " " + read.script;
}

// The script that root's sh runs, without the line that sets its $1...
std::string root_script(const std::string& command) {
    // Returns a readable marker instead of failing, so the comparison in the test prints the
    // offending command.
    if (command.rfind("sudo ", 0) != 0) return "(not one root shell: " + command + ")";
    std::string script = command.substr(5);
    // Drops everything up to the first line feed. If there is none, npos + 1 is 0 and nothing is
    // erased.
    if (script.rfind("set -- ", 0) == 0) script.erase(0, script.find('\n') + 1);
    return script;
}

// The root script's arguments, as a real sh reads them.
std::vector<std::string> root_args(const std::string& command) {
    // What root_script() removed is exactly the "set --" line, so the difference in length cuts it
    // out again. The command has to begin with "sudo ", whose 5 characters are skipped.
    const std::string script = root_script(command);
    const std::string set = command.substr(5, command.size() - 5 - script.size());
    // A real shell undoes the quoting and ends every argument with a NUL byte, so blanks and line
    // feeds inside an argument survive. "ops admin" comes back as one word, not two.
    const std::string out = run_process({"/bin/sh", "-c", set + "printf '%s\\0' \"$@\""}).out;
    std::vector<std::string> words;
    for (std::size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1)
        words.push_back(out.substr(at, end - at));
    return words;
}

// How often sudo is invoked in a command line.
int sudo_calls(const std::string& command) {
    // Counts "sudo" only as a whole word: at the start or after a blank or shell separator, and
    // followed by a space or the end. "sudo -n true" counts 1, while "sudoers" counts 0.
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
    // A vector because order matters: the first matching prefix wins, so a longer prefix has to
    // stand before a shorter one that also fits.
    std::vector<std::pair<std::string, Answer>> rules;
    std::vector<std::string> lines;     // as sent
    std::vector<std::string> commands;  // as shown()
    // One entry per command, at the same index as in commands; an empty optional means no sudo
    // password was passed.
    std::vector<std::optional<std::string>> passwords;
    std::vector<std::string> uploads;
    bool upload_verified = true;
    std::string upload_error;  // the session's upload raises it

    Generator<Json> execute(const std::string& command, double timeout,
                            std::optional<std::string> sudo_password) override {
        // Every remote command of a deployment must carry this limit, which is also the figure in
        // the scripted time-out message.
        EXPECT_EQ(timeout, 30);
        lines.push_back(command);
        commands.push_back(shown(command));
        passwords.push_back(sudo_password);
        Answer answer;
        // The install step compares the checksum the server prints with the local one, so a silent
        // success would count as a mismatch. A matching rule replaces this whole answer: one with
        // exit code 0 has to bring its own checksum line.
        if (commands.back().rfind(ROOT_INSTALL, 0) == 0) answer.out = digest + "  /etc/ssh/qorvix_ca.pub\r\n";
        for (const auto& [prefix, a] : rules) {
            if (commands.back().rfind(prefix, 0) == 0) {
                answer = a;
                break;
            }
        }
        return respond(answer);
    }
    Generator<Json> upload(const std::string& local_path, const std::string& remote_path) override {
        uploads.push_back(local_path + " -> " + remote_path);
        // Raised from the call itself, before any transfer event exists.
        if (!upload_error.empty()) throw remote_link::SSHError("TRANSFER_FAILED", "Upload failed: " + upload_error);
        return upload_events(upload_verified);
    }
    // Ignores the path and returns the value that the default install answer prints, so the two
    // agree unless a rule says otherwise.
    std::string local_sha256(const std::string&) override { return digest; }

    // 64 characters, the length of a SHA-256 digest in hex.
    std::string digest = std::string(64, 'a');

    // Index of the first command that begins with prefix, or -1.
    int find(const std::string& prefix) const {
        // A prefix test over the shown form, so the index also fits lines and passwords.
        for (std::size_t i = 0; i < commands.size(); ++i)
            if (commands[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        return -1;
    }
    // The staging directory that step 3 made, or "".
    std::string staging() const {
        // Cuts "mkdir -m 700 -- " off the recorded command, which leaves the full path with its
        // varying end.
        const int at = find(STAGING);
        return at < 0 ? "" : commands[static_cast<std::size_t>(at)].substr(std::string("mkdir -m 700 -- ").size());
    }

private:
    // Takes the answer by value: the coroutine keeps its own copy, while the local variable in
    // execute() is gone once that returns.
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
        // A progress event comes first, so the deployment has to read on to transfer_complete to
        // learn whether the upload was verified.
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
    // A real key pair, since the deployment checks for a CA and uploads its public file.
    void SetUp() override { ASSERT_EQ(ca_init()["status"], "created"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(config::CONFIG_DIR(), ec);
    }
    static std::vector<std::string> results(const CaResult& r) {
        std::vector<std::string> out;
        // A step without a result, such as the one that failed, shows as "-".
        for (const Json& s : r["steps"]) out.push_back(s.value("result", "-"));
        return out;
    }
    ScriptedSession session;
};

TEST_F(DeploySteps, DryRunListsSevenStepsAndTouchesNothing) {
    // The last argument asks for the dry run. It must return the step list without sending a
    // command or an upload.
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

    // The check for a CA comes before the dry-run listing, so a missing private key gives the same
    // error in both modes.
    fs::remove(config::CA_KEY_FILE());
    EXPECT_EQ(deploy_to_server(session, "web1", "ops", "pw", true),
              (Json{{"status", "error"}, {"message", "CA not initialized. Run: quorvadm ca init"}}));
}

TEST_F(DeploySteps, ASuccessfulRunUsesSudoForEveryChangeAndCleansItsStaging) {
    CaResult r = deploy_to_server(session, "web1", "ops admin", "pw");
    EXPECT_EQ(r["status"], "deployed") << r.dump();
    EXPECT_EQ(r["message"], "Certificate auth deployed to web1 for user 'ops admin'.");
    // The fourth entry reads "configured" instead of "OK" because that step tells a fresh append
    // from a block that was already there.
    EXPECT_EQ(results(r), (std::vector<std::string>{"OK", "OK", "OK", "configured", "OK", "OK", "OK"}));
    EXPECT_EQ(session.find("sudo true"), -1);  // sudo -n was enough
    const std::string dir = session.staging();
    // The fixed prefix is followed by 32 characters that the test takes from the recorded mkdir
    // command.
    ASSERT_EQ(dir.size(), std::string("/tmp/quorvane-ca-").size() + 32) << dir;
    EXPECT_EQ(session.uploads, (std::vector<std::string>{config::CA_PUB_FILE().string() + " -> " + dir + "/qorvix_ca.pub"}));
    // Entries 5 and 6 are copied from the session, so here they only hold the places of the two
    // long root scripts, which are compared in full below. The size checks keep a run that stopped
    // early from reading past the end.
    const std::vector<std::string> expected{
        "sudo -n true",
        ROOT_BACKUP +
            "/etc/ssh/sshd_config || exit 3; cp -- /etc/ssh/sshd_config /etc/ssh/sshd_config.qorvix.bak && "
            "cmp -s -- /etc/ssh/sshd_config /etc/ssh/sshd_config.qorvix.bak",
        "mkdir -m 700 -- " + dir,
        "sudo install -o root -g root -m 644 -- " + dir +
            "/qorvix_ca.pub /etc/ssh/qorvix_ca.pub && sha256sum /etc/ssh/qorvix_ca.pub",
        "rm -rf -- " + dir,
        session.commands.size() > 5 ? session.commands[5] : "",
        session.commands.size() > 6 ? session.commands[6] : "",
        "sudo sshd -t",
        "sudo systemctl reload sshd",
    };
    EXPECT_EQ(session.commands, expected);
    // Guards the indexing that follows, since a failed EXPECT above would let the test go on with
    // too few commands.
    ASSERT_EQ(session.commands.size(), expected.size());
    // The same grep stands on both sides of the append. Before it, a match leaves with exit 3,
    // meaning already configured; after it, a match proves that the lines really arrived.
    const std::string find = "grep -q -- \"^[[:space:]]*TrustedUserCAKeys[[:space:]].*qorvix_ca\" /etc/ssh/sshd_config";
    EXPECT_EQ(root_script(session.commands[5]),
              find +
                  " && exit 3; printf \"%s\\n\" \"\" \"# Quorvane Certificate Authentication\" "
                  "\"TrustedUserCAKeys /etc/ssh/qorvix_ca.pub\" \"AuthorizedPrincipalsFile "
                  "/etc/ssh/auth_principals/%u\" \"\" >> /etc/ssh/sshd_config && " +
                  find);
    // $1 is the user name, used as file name and as content. The closing grep compares the whole
    // line as fixed text, so a name with pattern characters matches only itself.
    EXPECT_EQ(root_script(session.commands[6]),
              "mkdir -p /etc/ssh/auth_principals && printf \"%s\\n\" \"$1\" > \"/etc/ssh/auth_principals/$1\" && "
              "chmod 644 -- \"/etc/ssh/auth_principals/$1\" && grep -qxF -- \"$1\" \"/etc/ssh/auth_principals/$1\"");
    // The name reaches the root shell as its argument, never in its script.
    EXPECT_EQ(root_args(session.commands[6]), std::vector<std::string>{"ops admin"});
    for (const auto& command : session.lines) {
        // Each the one line that every login shell reads alike.
        EXPECT_NE(testing::read_remote_line(command).lead, "(not a line of ours)") << command;
        // One line: a tcsh login shell refuses a line feed inside quotes.
        EXPECT_EQ(command.find('\n'), std::string::npos) << command;
        // The session answers one sudo prompt per command, and a server
        // without a cached sudo ticket asks at every call.
        EXPECT_LE(sudo_calls(command), 1) << command;
    }
    // The password goes with every command, including those that run without sudo.
    for (const auto& p : session.passwords) EXPECT_EQ(p, std::optional<std::string>("pw"));
}

// Every failure, answered or raised inside a step, is that step's line with
// what the server was left with: nothing, an unchanged sshd_config, or the
// backup put back once the configuration may have been written.
TEST_F(DeploySteps, EachFailureStopsAtItsStepAndSaysWhatChanged) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Answer>> rules;
        std::string message;
        // How many steps the result lists; the failed one is the last of them.
        std::size_t steps;
        bool upload_verified = true;
        std::string upload_error;
    };
    // With a terminal, sudo's prompt lands in the ordinary output ahead of the error text. The
    // messages expected below must not contain it.
    const std::string prompt = "[sudo] password for ops: \r\n";
    // Expected as long as sshd_config cannot have been written, which includes a later failure on
    // a server that was configured before. Once the append may have run, the ending is the
    // rollback instead.
    const std::string unchanged = ". /etc/ssh/sshd_config was not changed.";
    const std::string restored = ". Rolled back to backup.";
    const std::string timed_out = "Command timed out after 30 second(s)";
    // An answer of {1} is a bare exit code with no text. Refusing "sudo -n true" is what leads to
    // "sudo true" with the password, so the sudo cases script both commands.
    const std::vector<Case> cases{
        {"sudo refused, text from stderr",
         {{"sudo -n true", {1}}, {"sudo true", {1, "", "ops is not in the sudoers file.\n"}}},
         "sudo access required but failed: ops is not in the sudoers file. Nothing was changed on the server.",
         1},
        {"sudo refused, text merged into the output without the prompt",
         {{"sudo -n true", {1}}, {"sudo true", {1, prompt + "ops is not in the sudoers file.\r\n", ""}}},
         "sudo access required but failed: ops is not in the sudoers file. Nothing was changed on the server.",
         1},
        {"sudo keeps asking until the time-out",
         {{"sudo -n true", {1}}, {"sudo true", {.time_out = true}}},
         "sudo access required but failed: " + timed_out + ". Nothing was changed on the server.",
         1},
        {"the session fails at sudo",
         {{"sudo -n true", {1}}, {"sudo true", {.link_error = "EXEC_FAILED"}}},
         "sudo access required but failed: Connection lost. Nothing was changed on the server.",
         1},
        {"backup", {{ROOT_BACKUP, {1, "", "cp: read-only\n"}}}, "Backup failed: cp: read-only" + unchanged, 2},
        {"no sshd_config (another SSH server)", {{ROOT_BACKUP, {3}}}, "Backup failed: /etc/ssh/sshd_config was not found: this server's SSH daemon is not OpenSSH, or keeps its "
                                                                      "configuration elsewhere" +
                                                                          unchanged,
         2},
        {"backup times out", {{ROOT_BACKUP, {.time_out = true}}}, "Backup failed: " + timed_out + unchanged, 2},
        {"link lost at the backup", {{ROOT_BACKUP, {.link_error = "NOT_CONNECTED"}}}, "Backup failed: Connection lost" + unchanged, 2},
        {"no private directory", {{STAGING, {1, "", "mkdir: read-only\n"}}}, "CA pub install failed: cannot create a private directory: mkdir: read-only" + unchanged, 3},
        {"upload not verified", {}, "CA pub upload checksum mismatch" + unchanged, 3, false},
        {"no SFTP", {}, "CA pub upload failed: the server offers no SFTP subsystem" + unchanged, 3, true, "the server offers no SFTP subsystem"},
        {"install", {{ROOT_INSTALL, {1, prompt + "install: denied\r\n", ""}}}, "CA pub install failed: install: denied" + unchanged, 3},
        {"install waits on a second password prompt", {{ROOT_INSTALL, {.time_out = true}}}, "CA pub install failed: " + timed_out + unchanged, 3},
        {"installed key differs", {{ROOT_INSTALL, {0, std::string(64, 'b') + "  /etc/ssh/qorvix_ca.pub\r\n", ""}}}, "CA pub install failed: /etc/ssh/qorvix_ca.pub does not match the local CA public key" + unchanged, 3},
        {"append", {{ROOT_CONFIGURE, {1, "tee: read-only\r\n", ""}}}, "sshd_config update failed: tee: read-only" + restored, 4},
        {"the block is missing after the append (a shell that ran nothing)", {{ROOT_CONFIGURE, {1}}}, "sshd_config update failed: the directives are not in /etc/ssh/sshd_config after the append" + restored, 4},
        {"principals", {{ROOT_PRINCIPALS, {1, "", "mkdir: denied"}}}, "Principals setup failed: mkdir: denied" + restored, 5},
        {"principals time out", {{ROOT_PRINCIPALS, {.time_out = true}}}, "Principals setup failed: " + timed_out + restored, 5},
        {"principals on an already configured server", {{ROOT_CONFIGURE, {3}}, {ROOT_PRINCIPALS, {1, "", "denied"}}}, "Principals setup failed: denied" + unchanged, 5},
        {"link lost at sshd -t", {{"sudo sshd -t", {.link_error = "NOT_CONNECTED"}}}, "sshd config validation failed: Connection lost" + restored, 6},
    };
    for (const Case& c : cases) {
        // A new session for each case, because recorded commands from an earlier one would satisfy
        // find().
        ScriptedSession s;
        s.rules = c.rules;
        s.upload_verified = c.upload_verified;
        s.upload_error = c.upload_error;
        CaResult r = deploy_to_server(s, "web1", "ops", "pw");
        EXPECT_EQ(r["status"], "error") << c.name;
        EXPECT_EQ(r["message"], c.message) << c.name;
        ASSERT_EQ(r["steps"].size(), c.steps) << c.name;
        // A result on the last step would make the failed step look finished.
        EXPECT_FALSE(r["steps"].back().contains("result")) << c.name;
        // Only sshd's own rejection reports a rollback apart.
        EXPECT_FALSE(r.contains("rolled_back")) << c.name;
        // Ties the message to the deed: the restoring copy is sent exactly when the message claims
        // a rollback.
        EXPECT_EQ(s.find(ROOT_RESTORE) >= 0, c.message.ends_with(restored)) << c.name;
        // The staging directory never outlives step 3.
        if (c.steps >= 3) {
            // Holds even where the mkdir itself was refused: the removal is sent for that path all
            // the same.
            EXPECT_GE(s.find("rm -rf -- " + s.staging()), 0) << c.name;
        }
    }
}

TEST_F(DeploySteps, ABlockAlreadyThereIsLeftAlone) {
    // Exit 3 is the script's way to say that its first grep found the block. The deployment
    // carries on with the remaining steps and still ends as deployed.
    session.rules = {{ROOT_CONFIGURE, {3}}};
    CaResult r = deploy_to_server(session, "web1", "ops", "pw");
    EXPECT_EQ(r["status"], "deployed");
    EXPECT_EQ(r["steps"][3]["result"], "already_configured");
}

TEST_F(DeploySteps, HostileUserNamesFailBeforeAnyPrincipalsCommand) {
    // The name becomes a file name below auth_principals, so empty names, dots, slashes, a leading
    // dash and control characters (DEL included) are refused. This happens at step 5, after the
    // earlier steps have run, and sshd -t is never reached.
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
    // Quotes, blanks and what a login shell would expand are fine: the name
    // is one word, the root shell's argument.
    for (const char* name : {"o'neil", "ops admin", "a\\b!c", "$USER", "`id`", "caf\xc3\xa9", "*"}) {
        ScriptedSession s;
        EXPECT_EQ(deploy_to_server(s, "web1", name, "pw")["status"], "deployed") << name;
        ASSERT_GE(s.find(ROOT_PRINCIPALS), 0);
        // Reading the arguments back through a real shell shows that nothing was expanded: $USER
        // and `id` arrive as those very characters, and "*" does not become a list of files.
        EXPECT_EQ(root_args(s.commands[s.find(ROOT_PRINCIPALS)]), std::vector<std::string>{name});
    }
}

TEST_F(DeploySteps, ARejectedConfigurationIsRestoredAndAFailedRestoreSaysSo) {
    // Has to exist before the deployment runs, or the error line would be logged uncaptured.
    LogCapture capture;
    ScriptedSession s;
    s.rules = {{"sudo sshd -t", {255, "[sudo] password for ops: \r\nline 9: Bad configuration option\r\n", ""}}};
    CaResult r = deploy_to_server(s, "web1", "ops", "pw");
    EXPECT_EQ(r["message"], "sshd config validation failed: line 9: Bad configuration option. Rolled back to backup.");
    EXPECT_EQ(r["rolled_back"], true);
    EXPECT_EQ(r["steps"].size(), 6u);
    // The restoring copy is the last command sent, and its cmp makes an incomplete copy count as a
    // failed restore.
    EXPECT_EQ(s.commands.back(), ROOT_RESTORE + " && cmp -s -- /etc/ssh/sshd_config.qorvix.bak /etc/ssh/sshd_config");
    EXPECT_TRUE(capture.contains(LogLevel::error,
                                 "sshd -t failed: line 9: Bad configuration option \u2014 rolling back"));

    ScriptedSession broken;
    // The rule for the restore holds only the beginning of the command, which goes on with the
    // cmp. With both the check and the restore failing, rolled_back is present but false, and the
    // message names the backup file to use.
    broken.rules = {{"sudo sshd -t", {255, "", "bad"}}, {ROOT_RESTORE, {1, "", "cp: read-only file system"}}};
    r = deploy_to_server(broken, "web1", "ops", "pw");
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["rolled_back"], false);
    EXPECT_EQ(r["message"],
              "sshd config validation failed: bad. Rollback failed: cp: read-only file system. Restore "
              "/etc/ssh/sshd_config from /etc/ssh/sshd_config.qorvix.bak by hand.");
}

TEST_F(DeploySteps, AFailedReloadIsAWarningAfterBothUnitNames) {
    ScriptedSession s;
    // The order is needed: "reload ssh" is also a prefix of "reload sshd", so placed first it
    // would answer both commands.
    s.rules = {{"sudo systemctl reload sshd", {5, "", "Unit sshd.service not found."}},
               {"sudo systemctl reload ssh", {1, "", "Job failed."}}};
    LogCapture capture;
    CaResult r = deploy_to_server(s, "web1", "ops", "pw");
    EXPECT_EQ(r["status"], "deployed");
    // Only the second unit's text is reported; the first failure merely leads to the other name.
    EXPECT_EQ(r["steps"][6]["result"], "warning: Job failed.");
    EXPECT_TRUE(capture.contains(LogLevel::warning, "sshd reload returned non-zero: Job failed."));

    ScriptedSession second;
    // The command for the unit "ssh" matches no rule and so succeeds silently, which is enough for
    // a plain "OK".
    second.rules = {{"sudo systemctl reload sshd", {5, "", "Unit sshd.service not found."}}};
    EXPECT_EQ(deploy_to_server(second, "web1", "ops", "pw")["steps"][6]["result"], "OK");

    ScriptedSession lost;
    // A lost link at the reload is still only a warning, as the earlier steps are done by then.
    // "reload ssh" has no rule and would succeed, so this result shows that a raised error is
    // reported without trying the second name.
    lost.rules = {{"sudo systemctl reload sshd", {.link_error = "NOT_CONNECTED"}}};
    r = deploy_to_server(lost, "web1", "ops", "pw");
    EXPECT_EQ(r["status"], "deployed");
    EXPECT_EQ(r["steps"][6]["result"], "warning: Connection lost");
}

}  // namespace
}  // namespace quorvane::cert_issuer
