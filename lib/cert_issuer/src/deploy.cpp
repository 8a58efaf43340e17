// Installs the CA on a remote sshd in seven steps over a connected session,
// with a dry run and a rollback of a configuration that sshd rejects.

#include <optional>
#include <sstream>
#include <string>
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
        return link_.execute(command, false, timeout, std::move(sudo_password));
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
    auto fail = [&](const std::string& message) {
        return CaResult{{"status", "error"}, {"message", message}, {"steps", steps}};
    };
    auto run = [&](const std::string& command) { return exec_remote(session, command, sudo_password); };
    auto done = [&](const std::string& result) { steps.back()["result"] = result; };

    const std::vector<std::pair<std::string, std::string>> plan{
        {"check_sudo", "Verify sudo access"},
        {"backup_sshd_config", "Backup " + CFG + " \u2192 " + BAK},
        {"upload_ca_pub", "Upload CA public key to " + CAPUB},
        {"configure_sshd", "Add TrustedUserCAKeys and AuthorizedPrincipalsFile to sshd_config"},
        {"create_principals", "Create principals file for user '" + username + "'"},
        {"validate_sshd", "Test sshd configuration with sshd -t"},
        {"reload_sshd", "Reload sshd to apply changes"},
    };
    if (dry_run) {
        for (const auto& [step, description] : plan) steps.push_back(step_record(step, description));
        return CaResult{{"status", "dry_run"},     {"server", server_name}, {"username", username},
                        {"ca_pub", CAPUB},         {"steps", steps},
                        {"message", "Dry run \u2014 no changes made. Review steps above."}};
    }
    auto begin = [&](std::size_t index) { steps.push_back(step_record(plan[index].first, plan[index].second)); };

    // 1. sudo, with a password when it asks for one. A sudo that keeps asking
    // (a wrong password) runs into the time-out, which is a refusal too.
    begin(0);
    if (!run("sudo -n true").ok()) {
        Outcome second = run("sudo true");
        if (!second.ok()) return fail("sudo access required but failed: " + second.detail());
    }
    done("OK");

    // 2. Backup of the configuration, restored should sshd reject the result.
    begin(1);
    if (Outcome o = run("sudo cp " + CFG + " " + BAK); !o.ok()) return fail("Backup failed: " + o.detail());
    done("OK");

    // 3. The CA key goes through a private directory (never a predictable
    // /tmp name), is installed by root and checked against our digest.
    begin(2);
    {
        const std::string local_pub = config::CA_PUB_FILE().string();
        Outcome made = run("mktemp -d");
        const std::string dir = strip_unicode(made.out);
        if (!made.ok() || dir.empty() || dir.front() != '/' || dir.find_first_of("\r\n") != std::string::npos)
            return fail("CA pub install failed: cannot create a private directory: " + made.detail());
        const std::string staged = dir + "/qorvix_ca.pub";
        const StagingDirectory staging(session, dir, sudo_password);
        for (Json& event : session.upload(local_pub, staged)) {
            if (event.value("type", "") == "transfer_complete") {
                const Json& v = event.contains("verified") ? event["verified"] : Json(false);
                if (!(v.is_boolean() && v.get<bool>())) return fail("CA pub upload checksum mismatch");
            }
        }
        const std::string digest = session.local_sha256(local_pub);
        Outcome installed = run(as_root("install -o root -g root -m 644 -- " + shell_operand(staged) + " " + CAPUB +
                                        " && sha256sum -- " + CAPUB));
        if (!installed.ok()) return fail("CA pub install failed: " + installed.detail());
        std::istringstream words(installed.out);
        std::string word;
        bool matches = false;
        while (words >> word) matches = matches || word == digest;
        if (!matches) return fail("CA pub install failed: " + CAPUB + " does not match the local CA public key");
    }
    done("OK");

    // 4. The directives, once: only an active (uncommented) line counts.
    begin(3);
    {
        Outcome grep = run("grep -c '^[[:space:]]*TrustedUserCAKeys[[:space:]].*qorvix_ca' " + CFG);
        if (grep.ok() && strip_unicode(grep.out) != "0") {
            done("already_configured");
        } else {
            // Starts with sudo, so that the session answers its prompt.
            const std::string block = "\n# Quorvane Certificate Authentication\nTrustedUserCAKeys " + CAPUB +
                                      "\nAuthorizedPrincipalsFile " + PDIR + "/%u\n\n";
            Outcome o = run("sudo tee -a " + CFG + " > /dev/null <<'QUORVANE_SSHD_BLOCK'\n" + block +
                            "QUORVANE_SSHD_BLOCK");
            if (!o.ok()) return fail("sshd_config update failed: " + o.detail());
            done("configured");
        }
    }

    // 5. The principals file of the user; the name becomes a path there.
    begin(4);
    {
        if (const std::string problem = remote_username_problem(username); !problem.empty())
            return fail("Principals setup failed: invalid user name " + quoted_form(username) + ": " + problem + ".");
        const std::string file = shell_quote(PDIR + "/" + username);
        Outcome o = run(as_root("mkdir -p " + PDIR + " && printf '%s\\n' " + shell_quote(username) + " > " + file +
                                " && chmod 644 -- " + file));
        if (!o.ok()) return fail("Principals setup failed: " + o.detail());
    }
    done("OK");

    // 6. sshd's own check; a rejected configuration is put back.
    begin(5);
    if (Outcome check = run("sudo sshd -t"); !check.ok()) {
        const std::string e = check.detail();
        detail::log().error("sshd -t failed: %s \u2014 rolling back", e);
        Outcome restore = run("sudo cp " + BAK + " " + CFG);
        if (!restore.ok()) {
            CaResult result = fail("sshd config validation failed: " + e + ". Rollback failed: " + restore.detail() +
                                   ". Restore " + CFG + " from " + BAK + " by hand.");
            result["rolled_back"] = false;
            return result;
        }
        CaResult result = fail("sshd config validation failed: " + e + ". Rolled back to backup.");
        result["rolled_back"] = true;
        return result;
    }
    done("OK");

    // 7. Reload; a failure leaves sshd on its old configuration but is no error.
    begin(6);
    {
        Outcome o = run("sudo systemctl reload sshd");
        if (!o.ok()) o = run("sudo systemctl reload ssh");
        if (o.ok()) {
            done("OK");
        } else {
            detail::log().warning("sshd reload returned non-zero: %s", o.detail());
            done("warning: " + o.detail());
        }
    }

    return CaResult{{"status", "deployed"}, {"server", server_name}, {"username", username}, {"ca_pub", CAPUB},
                    {"steps", steps},
                    {"message", "Certificate auth deployed to " + server_name + " for user '" + username + "'."}};
}

}  // namespace quorvane::cert_issuer
