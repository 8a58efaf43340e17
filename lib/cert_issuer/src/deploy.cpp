// Installs the CA on a remote sshd in seven steps over a connected session,
// with a dry run and a rollback of a configuration that sshd rejects.

#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal.hpp"
#include "quorvane/base/shell.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/cert_issuer/cert_issuer.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/digest/sha256.hpp"
#include "quorvane/remote_link/errors.hpp"
#include "quorvane/remote_link/remote_link.hpp"

namespace quorvane::cert_issuer {

namespace {

constexpr double REMOTE_TIMEOUT_SECONDS = 30;
const std::string CAPUB = _REMOTE_CA_PUB;
const std::string CFG = _REMOTE_SSHD_CONFIG;
const std::string BAK = _REMOTE_SSHD_BACKUP;
const std::string PDIR = _REMOTE_PRINCIPALS_DIR;

struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;

    bool ok() const { return exit_code == 0; }
    // The trimmed standard error; a pseudo-terminal merges it into the output,
    // so then the output stands in, without the sudo prompt.
    std::string detail() const {
        std::string e = strip_unicode(err);
        if (!e.empty()) return e;
        std::istringstream lines(out);
        std::string line, kept;
        while (std::getline(lines, line)) {
            while (!line.empty() && line.back() == '\r') line.pop_back();  // the terminal's line ends
            std::string trimmed = strip_unicode(line);
            if (trimmed.rfind("[sudo] password for ", 0) == 0 || trimmed == "Password:") continue;
            if (!kept.empty()) kept += "\n";
            kept += line;
        }
        return strip_unicode(kept);
    }
};

// A command that runs into its time-out (a sudo still waiting for a password,
// say) is a failure of its step like any other; the session stays usable.
Outcome exec_remote(DeploySession& session, const std::string& command, const std::optional<std::string>& sudo) {
    Outcome o;
    try {
        for (Json& event : session.execute(command, REMOTE_TIMEOUT_SECONDS, sudo)) {
            const std::string type = event.value("type", "");
            if (type == "result") {
                o.out += event.value("stdout", "");
                o.err += event.value("stderr", "");
                o.exit_code = event.value("exit_code", -1);
            } else if (type == "done") {
                o.exit_code = event.value("exit_code", -1);
            }
        }
    } catch (const remote_link::SSHError& e) {
        if (e.code() != "TIMEOUT") throw;
        return Outcome{-1, "", e.message()};
    }
    return o;
}

// The session answers one sudo prompt per command, and a sudo without a
// cached ticket asks at every call, so a step that needs root for several
// commands runs them all under one sudo.
std::string as_root(const std::string& script) { return "sudo sh -c " + shell_quote(script); }

// Removes the private staging directory however step 3 ends.
class StagingDirectory {
public:
    StagingDirectory(DeploySession& session, std::string dir, const std::optional<std::string>& sudo)
        : session_(session), dir_(std::move(dir)), sudo_(sudo) {}
    ~StagingDirectory() {
        try {
            exec_remote(session_, "rm -rf -- " + shell_operand(dir_), sudo_);
        } catch (...) {
        }
    }
    StagingDirectory(const StagingDirectory&) = delete;
    StagingDirectory& operator=(const StagingDirectory&) = delete;

private:
    DeploySession& session_;
    std::string dir_;
    const std::optional<std::string>& sudo_;
};

class RemoteLinkSession : public DeploySession {
public:
    explicit RemoteLinkSession(remote_link::RemoteLink& link) : link_(link) {}
    Generator<Json> execute(const std::string& command, double timeout,
                            std::optional<std::string> sudo_password) override {
        return link_.execute(command,
                             {.realtime = false, .timeout = timeout, .sudo_password = std::move(sudo_password)});
    }
    Generator<Json> upload(const std::string& local_path, const std::string& remote_path) override {
        return link_.upload(local_path, remote_path, false);
    }
    std::string local_sha256(const std::string& path) override { return digest::sha256_file(path); }

private:
    remote_link::RemoteLink& link_;
};

Json step_record(const std::string& step, const std::string& description) {
    return Json{{"step", step}, {"description", description}};
}

// What one step of the deployment works with.
struct DeployContext {
    DeploySession& session;
    const std::string& username;
    const std::optional<std::string>& sudo;

    Outcome run(const std::string& command) { return exec_remote(session, command, sudo); }
};

// How a step ended: passed with the text its record keeps as "result", or
// failed with the deployment's message (and, after a rollback, whether it
// succeeded).
struct StepEnd {
    std::optional<std::string> result;
    std::string message;
    std::optional<bool> rolled_back;

    static StepEnd passed(std::string result) { return StepEnd{std::move(result), {}, std::nullopt}; }
    static StepEnd failed(std::string message, std::optional<bool> rolled_back = std::nullopt) {
        return StepEnd{std::nullopt, std::move(message), rolled_back};
    }
};

// 1. sudo, with a password when it asks for one. A sudo that keeps asking
// (a wrong password) runs into the time-out, which is a refusal too.
StepEnd check_sudo(DeployContext& ctx) {
    if (!ctx.run("sudo -n true").ok()) {
        Outcome second = ctx.run("sudo true");
        if (!second.ok()) return StepEnd::failed("sudo access required but failed: " + second.detail());
    }
    return StepEnd::passed("OK");
}

// 2. Backup of the configuration, restored should sshd reject the result.
StepEnd backup_sshd_config(DeployContext& ctx) {
    if (Outcome o = ctx.run("sudo cp " + CFG + " " + BAK); !o.ok())
        return StepEnd::failed("Backup failed: " + o.detail());
    return StepEnd::passed("OK");
}

// 3. The CA key goes through a private directory (never a predictable
// /tmp name), is installed by root and checked against our digest.
StepEnd upload_ca_pub(DeployContext& ctx) {
    const std::string local_pub = config::CA_PUB_FILE().string();
    Outcome made = ctx.run("mktemp -d");
    const std::string dir = strip_unicode(made.out);
    if (!made.ok() || dir.empty() || dir.front() != '/' || dir.find_first_of("\r\n") != std::string::npos)
        return StepEnd::failed("CA pub install failed: cannot create a private directory: " + made.detail());
    const std::string staged = dir + "/qorvix_ca.pub";
    const StagingDirectory staging(ctx.session, dir, ctx.sudo);
    for (Json& event : ctx.session.upload(local_pub, staged)) {
        if (event.value("type", "") == "transfer_complete") {
            const Json& v = event.contains("verified") ? event["verified"] : Json(false);
            if (!(v.is_boolean() && v.get<bool>())) return StepEnd::failed("CA pub upload checksum mismatch");
        }
    }
    const std::string digest = ctx.session.local_sha256(local_pub);
    Outcome installed = ctx.run(as_root("install -o root -g root -m 644 -- " + shell_operand(staged) + " " + CAPUB +
                                        " && sha256sum -- " + CAPUB));
    if (!installed.ok()) return StepEnd::failed("CA pub install failed: " + installed.detail());
    std::istringstream words(installed.out);
    std::string word;
    bool matches = false;
    while (words >> word) matches = matches || word == digest;
    if (!matches)
        return StepEnd::failed("CA pub install failed: " + CAPUB + " does not match the local CA public key");
    return StepEnd::passed("OK");
}

// 4. The directives, once: only an active (uncommented) line counts.
StepEnd configure_sshd(DeployContext& ctx) {
    Outcome grep = ctx.run("grep -c '^[[:space:]]*TrustedUserCAKeys[[:space:]].*qorvix_ca' " + CFG);
    if (grep.ok() && strip_unicode(grep.out) != "0") return StepEnd::passed("already_configured");
    // Starts with sudo, so that the session answers its prompt.
    const std::string block = "\n# Quorvane Certificate Authentication\nTrustedUserCAKeys " + CAPUB +
                              "\nAuthorizedPrincipalsFile " + PDIR + "/%u\n\n";
    Outcome o = ctx.run("sudo tee -a " + CFG + " > /dev/null <<'QUORVANE_SSHD_BLOCK'\n" + block +
                        "QUORVANE_SSHD_BLOCK");
    if (!o.ok()) return StepEnd::failed("sshd_config update failed: " + o.detail());
    return StepEnd::passed("configured");
}

// 5. The principals file of the user; the name becomes a path there.
StepEnd create_principals(DeployContext& ctx) {
    if (const std::string problem = remote_username_problem(ctx.username); !problem.empty())
        return StepEnd::failed("Principals setup failed: invalid user name " + quoted_form(ctx.username) + ": " +
                               problem + ".");
    const std::string file = shell_quote(PDIR + "/" + ctx.username);
    Outcome o = ctx.run(as_root("mkdir -p " + PDIR + " && printf '%s\\n' " + shell_quote(ctx.username) + " > " +
                                file + " && chmod 644 -- " + file));
    if (!o.ok()) return StepEnd::failed("Principals setup failed: " + o.detail());
    return StepEnd::passed("OK");
}

// 6. sshd's own check; a rejected configuration is put back.
StepEnd validate_sshd(DeployContext& ctx) {
    Outcome check = ctx.run("sudo sshd -t");
    if (check.ok()) return StepEnd::passed("OK");
    const std::string e = check.detail();
    detail::log().error("sshd -t failed: %s \u2014 rolling back", e);
    Outcome restore = ctx.run("sudo cp " + BAK + " " + CFG);
    if (!restore.ok())
        return StepEnd::failed("sshd config validation failed: " + e + ". Rollback failed: " + restore.detail() +
                                   ". Restore " + CFG + " from " + BAK + " by hand.",
                               false);
    return StepEnd::failed("sshd config validation failed: " + e + ". Rolled back to backup.", true);
}

// 7. Reload; a failure leaves sshd on its old configuration but is no error.
StepEnd reload_sshd(DeployContext& ctx) {
    Outcome o = ctx.run("sudo systemctl reload sshd");
    if (!o.ok()) o = ctx.run("sudo systemctl reload ssh");
    if (o.ok()) return StepEnd::passed("OK");
    detail::log().warning("sshd reload returned non-zero: %s", o.detail());
    return StepEnd::passed("warning: " + o.detail());
}

// The deployment, in order. A step's text is what its record describes, in
// the dry run as in the real one.
struct DeployStep {
    std::string_view id;
    std::string (*text)(const std::string& username);
    StepEnd (*run)(DeployContext& ctx);
};

const std::array<DeployStep, 7> DEPLOY_STEPS{{
    {"check_sudo", [](const std::string&) { return std::string("Verify sudo access"); }, check_sudo},
    {"backup_sshd_config", [](const std::string&) { return "Backup " + CFG + " \u2192 " + BAK; }, backup_sshd_config},
    {"upload_ca_pub", [](const std::string&) { return "Upload CA public key to " + CAPUB; }, upload_ca_pub},
    {"configure_sshd",
     [](const std::string&) {
         return std::string("Add TrustedUserCAKeys and AuthorizedPrincipalsFile to sshd_config");
     },
     configure_sshd},
    {"create_principals", [](const std::string& user) { return "Create principals file for user '" + user + "'"; },
     create_principals},
    {"validate_sshd", [](const std::string&) { return std::string("Test sshd configuration with sshd -t"); },
     validate_sshd},
    {"reload_sshd", [](const std::string&) { return std::string("Reload sshd to apply changes"); }, reload_sshd},
}};

}  // namespace

std::string remote_username_problem(std::string_view username) {
    if (username.empty()) return "it is empty";
    if (username == "." || username == "..") return "it is a directory name";
    if (username.front() == '-') return "it starts with '-'";
    for (char32_t cp : code_points(username)) {
        if (cp == '/') return "it holds '/'";
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return "it holds a control character";
    }
    return "";
}

CaResult deploy_to_server(remote_link::RemoteLink& session, const std::string& server_name,
                          const std::string& username, const std::optional<std::string>& sudo_password,
                          bool dry_run) {
    RemoteLinkSession adapter(session);
    return deploy_to_server(adapter, server_name, username, sudo_password, dry_run);
}

CaResult deploy_to_server(DeploySession& session, const std::string& server_name, const std::string& username,
                          const std::optional<std::string>& sudo_password, bool dry_run) {
    if (!ca_exists()) return CaResult{{"status", "error"}, {"message", "CA not initialized. Run: quorvadm ca init"}};

    Json steps = Json::array();
    if (dry_run) {
        for (const DeployStep& step : DEPLOY_STEPS)
            steps.push_back(step_record(std::string(step.id), step.text(username)));
        return CaResult{{"status", "dry_run"},     {"server", server_name}, {"username", username},
                        {"ca_pub", CAPUB},         {"steps", steps},
                        {"message", "Dry run \u2014 no changes made. Review steps above."}};
    }

    DeployContext ctx{session, username, sudo_password};
    for (const DeployStep& step : DEPLOY_STEPS) {
        steps.push_back(step_record(std::string(step.id), step.text(username)));
        StepEnd end = step.run(ctx);
        if (!end.result) {
            CaResult result{{"status", "error"}, {"message", end.message}, {"steps", steps}};
            if (end.rolled_back) result["rolled_back"] = *end.rolled_back;
            return result;
        }
        steps.back()["result"] = *end.result;
    }

    return CaResult{{"status", "deployed"}, {"server", server_name}, {"username", username}, {"ca_pub", CAPUB},
                    {"steps", steps},
                    {"message", "Certificate auth deployed to " + server_name + " for user '" + username + "'."}};
}

}  // namespace quorvane::cert_issuer
