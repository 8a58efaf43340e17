// Installs the CA on a remote sshd in seven steps over a connected session,
// with a dry run and a rollback of a configuration that sshd rejects.

#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal.hpp"
#include "quorvane/base/exec_fn.hpp"
#include "quorvane/base/random.hpp"
#include "quorvane/base/shell.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/cert_issuer/cert_issuer.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/digest/sha256.hpp"
#include "quorvane/digest/sha256sum.hpp"
#include "quorvane/remote_link/errors.hpp"
#include "quorvane/remote_link/remote_link.hpp"

namespace quorvane::cert_issuer {

namespace {

constexpr double REMOTE_TIMEOUT_SECONDS = 30;
const std::string CAPUB = _REMOTE_CA_PUB;
const std::string CFG = _REMOTE_SSHD_CONFIG;
const std::string BAK = _REMOTE_SSHD_BACKUP;
const std::string PDIR = _REMOTE_PRINCIPALS_DIR;
// The head of the session's own upload errors, said once by the step's.
const std::string UPLOAD_FAILED = "Upload failed: ";

struct Outcome : ExecOutcome {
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
    try {
        return {collect_outcome(session.execute(command, REMOTE_TIMEOUT_SECONDS, sudo))};
    } catch (const remote_link::SSHError& e) {
        if (e.code() != "TIMEOUT") throw;
        return {{-1, "", e.message()}};
    }
}

// Every command reaches the server's login shell first, and that may be any
// shell (sh, bash, zsh, fish, tcsh, csh): each goes as the one line that
// every shell reads as the same sh script, with the names in it quoted for
// sh alone. The session answers one sudo prompt per command, and a sudo
// without a cached ticket asks at every call, so a step that needs root for
// several commands runs them all under one sudo; ARGS become the root
// script's $1...
std::string as_root(const std::string& script, const std::vector<std::string>& args = {}) {
    std::string body;
    if (!args.empty()) {
        body = "set --";
        for (const std::string& arg : args) body += " " + shell_quote(arg);
        body += "\n";
    }
    return remote_sh_line(body + script, "sudo");
}

// A command of the login user's.
std::string as_user(const std::string& script) { return remote_sh_line(script); }

// Root scripts' own exit status for "there was nothing to do".
constexpr int NOTHING_TO_DO = 3;

// A copy that is checked byte for byte: the backup, and the rollback.
std::string checked_copy(const std::string& from, const std::string& to) {
    return "cp -- " + from + " " + to + " && cmp -s -- " + from + " " + to;
}

// What one step of the deployment works with.
struct DeployContext {
    DeploySession& session;
    const std::string& username;
    const std::optional<std::string>& sudo;
    // From the moment the configuration may have been written: a failure
    // then restores it from the backup.
    bool config_touched = false;

    Outcome run(const std::string& command) { return exec_remote(session, command, sudo); }
};

// Removes the private staging directory however step 3 ends. Its name is
// ours alone (random), so it is removed also when its creation's outcome is
// unknown.
class StagingDirectory {
public:
    StagingDirectory(DeployContext& ctx, std::string dir) : ctx_(ctx), dir_(std::move(dir)) {}
    ~StagingDirectory() {
        try {
            ctx_.run(as_user("rm -rf -- " + shell_operand(dir_)));
        } catch (...) {
        }
    }
    StagingDirectory(const StagingDirectory&) = delete;
    StagingDirectory& operator=(const StagingDirectory&) = delete;

private:
    DeployContext& ctx_;
    std::string dir_;
};

class RemoteLinkSession : public DeploySession {
public:
    explicit RemoteLinkSession(remote_link::RemoteLink& link) : link_(link) {}
    Generator<Json> execute(const std::string& command, double timeout,
                            std::optional<std::string> sudo_password) override {
        return link_.execute(command, {.mode = remote_link::ExecMode::collected,
                                       .timeout = timeout,
                                       .sudo_password = std::move(sudo_password)});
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

// How a step ended: passed with the text its record keeps as "result", or
// failed with the deployment's message (and, for a configuration sshd
// rejected, whether its rollback succeeded).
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
    if (!ctx.run(remote_sh_line("true", "sudo -n")).ok()) {
        Outcome second = ctx.run(remote_sh_line("true", "sudo"));
        if (!second.ok()) return StepEnd::failed("sudo access required but failed: " + second.detail());
    }
    return StepEnd::passed("OK");
}

// 2. Backup of the configuration, restored should a later step fail. A
// server without it (another SSH server than OpenSSH, say) stops here.
StepEnd backup_sshd_config(DeployContext& ctx) {
    Outcome o = ctx.run(
        as_root("test -f " + CFG + " || exit " + std::to_string(NOTHING_TO_DO) + "; " + checked_copy(CFG, BAK)));
    if (o.exit_code == NOTHING_TO_DO)
        return StepEnd::failed("Backup failed: " + CFG +
                               " was not found: this server's SSH daemon is not OpenSSH, or keeps its "
                               "configuration elsewhere");
    if (!o.ok()) return StepEnd::failed("Backup failed: " + o.detail());
    return StepEnd::passed("OK");
}

// 3. The CA key goes through a private directory (never a predictable
// /tmp name), is installed by root and checked against our digest.
StepEnd upload_ca_pub(DeployContext& ctx) {
    const std::string local_pub = config::CA_PUB_FILE().string();
    const std::string dir = "/tmp/quorvane-ca-" + random_hex(16);
    const StagingDirectory staging(ctx, dir);
    Outcome made = ctx.run(as_user("mkdir -m 700 -- " + shell_operand(dir)));
    if (!made.ok())
        return StepEnd::failed("CA pub install failed: cannot create a private directory: " + made.detail());
    const std::string staged = dir + "/qorvix_ca.pub";
    try {
        for (Json& event : ctx.session.upload(local_pub, staged)) {
            if (event.value("type", "") == "transfer_complete") {
                const Json& v = event.contains("verified") ? event["verified"] : Json(false);
                if (!(v.is_boolean() && v.get<bool>())) return StepEnd::failed("CA pub upload checksum mismatch");
            }
        }
    } catch (const std::exception& e) {
        std::string why = e.what();
        if (why.rfind(UPLOAD_FAILED, 0) == 0) why.erase(0, UPLOAD_FAILED.size());
        return StepEnd::failed("CA pub upload failed: " + why);
    }
    const std::string local_digest = ctx.session.local_sha256(local_pub);
    Outcome installed = ctx.run(as_root("install -o root -g root -m 644 -- " + staged + " " + CAPUB + " && " +
                                        digest::sha256sum_script(CAPUB)));
    if (!installed.ok()) return StepEnd::failed("CA pub install failed: " + installed.detail());
    // Any word: the sudo prompt's echo may come first.
    std::istringstream words(installed.out);
    std::string word;
    bool matches = false;
    while (words >> word) matches = matches || digest::parse_sha256_digest(word) == local_digest;
    if (!matches)
        return StepEnd::failed("CA pub install failed: " + CAPUB + " does not match the local CA public key");
    return StepEnd::passed("OK");
}

// 4. The directives, once: only an active (uncommented) line counts, looked
// for as root (the file may be closed to the login user), and looked for
// again after the append.
StepEnd configure_sshd(DeployContext& ctx) {
    const std::string find = "grep -q -- \"^[[:space:]]*TrustedUserCAKeys[[:space:]].*qorvix_ca\" " + CFG;
    const std::string block = "printf \"%s\\n\" \"\" \"# Quorvane Certificate Authentication\" \"TrustedUserCAKeys " +
                              CAPUB + "\" \"AuthorizedPrincipalsFile " + PDIR + "/%u\" \"\" >> " + CFG;
    ctx.config_touched = true;
    Outcome o = ctx.run(as_root(find + " && exit " + std::to_string(NOTHING_TO_DO) + "; " + block + " && " + find));
    if (o.exit_code == NOTHING_TO_DO) {
        ctx.config_touched = false;
        return StepEnd::passed("already_configured");
    }
    if (!o.ok()) {
        const std::string detail = o.detail();
        return StepEnd::failed("sshd_config update failed: " +
                               (detail.empty() ? "the directives are not in " + CFG + " after the append" : detail));
    }
    return StepEnd::passed("configured");
}

// 5. The principals file of the user; the name becomes a path there, and
// reaches the root shell only as its argument.
StepEnd create_principals(DeployContext& ctx) {
    if (const std::string problem = remote_username_problem(ctx.username); !problem.empty())
        return StepEnd::failed("Principals setup failed: invalid user name " + quoted_form(ctx.username) + ": " +
                               problem + ".");
    const std::string file = "\"" + PDIR + "/$1\"";
    Outcome o = ctx.run(as_root("mkdir -p " + PDIR + " && printf \"%s\\n\" \"$1\" > " + file + " && chmod 644 -- " +
                                    file + " && grep -qxF -- \"$1\" " + file,
                                {ctx.username}));
    if (!o.ok()) return StepEnd::failed("Principals setup failed: " + o.detail());
    return StepEnd::passed("OK");
}

// 6. sshd's own check; a rejected configuration is put back (settle),
// whoever wrote it.
StepEnd validate_sshd(DeployContext& ctx) {
    Outcome check = ctx.run(remote_sh_line("sshd -t", "sudo"));
    if (check.ok()) return StepEnd::passed("OK");
    const std::string e = check.detail();
    detail::log().error("sshd -t failed: %s \u2014 rolling back", e);
    ctx.config_touched = true;
    return StepEnd::failed("sshd config validation failed: " + e, false);  // settle says whether it was put back
}

// 7. Reload; a failure leaves sshd on its old configuration but is no error.
StepEnd reload_sshd(DeployContext& ctx) {
    Outcome o;
    try {
        o = ctx.run(remote_sh_line("systemctl reload sshd", "sudo"));
        if (!o.ok()) o = ctx.run(remote_sh_line("systemctl reload ssh", "sudo"));
    } catch (const std::exception& e) {
        o = Outcome{{-1, "", e.what()}};
    }
    if (o.ok()) return StepEnd::passed("OK");
    detail::log().warning("sshd reload returned non-zero: %s", o.detail());
    return StepEnd::passed("warning: " + o.detail());
}

// What a failed step left behind, said after its message: a configuration
// that may have been written is restored from the backup first. The
// rollback after sshd -t is reported in rolled_back too.
void settle(DeployContext& ctx, bool first_step, StepEnd& end) {
    if (!end.message.empty() && end.message.back() == '.') end.message.pop_back();
    if (!ctx.config_touched) {
        end.message += first_step ? ". Nothing was changed on the server." : ". " + CFG + " was not changed.";
        return;
    }
    Outcome restore;
    try {
        restore = ctx.run(as_root(checked_copy(BAK, CFG)));
    } catch (const std::exception& e) {
        restore = Outcome{{-1, "", e.what()}};
    }
    if (end.rolled_back) end.rolled_back = restore.ok();
    if (restore.ok())
        end.message += ". Rolled back to backup.";
    else
        end.message += ". Rollback failed: " + restore.detail() + ". Restore " + CFG + " from " + BAK + " by hand.";
}

// The deployment, in order. A step's text is what its record describes, in
// the dry run as in the real one; failure heads the message of an error
// raised inside it (a lost link, a refused channel, no SFTP).
struct DeployStep {
    std::string_view id;
    std::string (*text)(const std::string& username);
    StepEnd (*run)(DeployContext& ctx);
    std::string_view failure;
};

const std::array<DeployStep, 7> DEPLOY_STEPS{{
    {"check_sudo", [](const std::string&) { return std::string("Verify sudo access"); }, check_sudo,
     "sudo access required but failed: "},
    {"backup_sshd_config", [](const std::string&) { return "Backup " + CFG + " \u2192 " + BAK; }, backup_sshd_config,
     "Backup failed: "},
    {"upload_ca_pub", [](const std::string&) { return "Upload CA public key to " + CAPUB; }, upload_ca_pub,
     "CA pub install failed: "},
    {"configure_sshd",
     [](const std::string&) {
         return std::string("Add TrustedUserCAKeys and AuthorizedPrincipalsFile to sshd_config");
     },
     configure_sshd, "sshd_config update failed: "},
    {"create_principals", [](const std::string& user) { return "Create principals file for user '" + user + "'"; },
     create_principals, "Principals setup failed: "},
    {"validate_sshd", [](const std::string&) { return std::string("Test sshd configuration with sshd -t"); },
     validate_sshd, "sshd config validation failed: "},
    {"reload_sshd", [](const std::string&) { return std::string("Reload sshd to apply changes"); }, reload_sshd,
     "sshd reload failed: "},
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
        StepEnd end;
        try {
            end = step.run(ctx);
        } catch (const std::exception& e) {
            end = StepEnd::failed(std::string(step.failure) + e.what());
        }
        if (!end.result) {
            settle(ctx, &step == &DEPLOY_STEPS.front(), end);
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
