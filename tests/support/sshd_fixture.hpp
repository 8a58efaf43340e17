#pragma once

// A real OpenSSH server for tests: /usr/sbin/sshd on 127.0.0.1 at a free port
// with its own host keys, a throw-away login user (password, authorized keys,
// a user CA for certificates, a sudo rule with a password), and an ssh-agent.
// Everything it starts or creates is stopped or removed again, also after a
// crashed earlier run (see the constructor).

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::testing {

namespace fs = std::filesystem;

enum class HostKeyKind { ed25519, rsa };

// What sudo lets an extra login user do.
enum class SudoAccess { password, passwordless, none };

// Drop-ins in /etc/sudoers.d that fixtures of several test processes (and
// of several suites, scripts/demo and bench/run) write at once. Each one's
// first line names the process that owns it, and nothing but its owner
// touches it while that process lives.
inline const fs::path SUDOERS_DIR = "/etc/sudoers.d";

// Puts text into folder/name as this process's drop-in, checked by visudo
// before it goes live (a broken drop-in would break sudo for everybody).
void install_sudo_rule(const fs::path& folder, const std::string& name, const std::string& text);

// Takes a drop-in out of use without breaking a sudo of another test that is
// reading the folder at that moment: it is emptied down to its owner mark,
// and left for sweep_sudo_rules. A drop-in whose owner still lives and is not
// this process is left alone, and so is a file no fixture wrote.
void retire_sudo_rule(const fs::path& rule);

// Whether a sudo (or sudoedit) process runs on this machine now.
bool sudo_is_running();

// A process whose fixtures put drop-ins in SUDOERS_DIR holds this lock
// shared from its first one to its end; the leftover sweep runs only where
// it can take it alone. A sudo that starts between the sweep's look for one
// and its removal lists a file that is gone when it opens it ("unable to
// open ..."): no suite's sudo may run beside a sweep. True when taken alone,
// and then held until this process ends; false while another holds it, or
// where the lock cannot be had (not root).
bool take_sudo_rules_lock_alone();

// Removes the fixtures' drop-ins in folder whose owning process is gone; one
// that sudo would read only at a moment no sudo runs (sudo_running says),
// since a drop-in removed under a running sudo makes it complain. Returns how
// many such drop-ins were left because a sudo was running.
std::size_t sweep_sudo_rules(const fs::path& folder, const std::function<bool()>& sudo_running = sudo_is_running);

struct LoginUser {
    std::string name;
    std::string password;
};

class SshdFixture {
public:
    // Why the fixture cannot run here (not root, sshd or sudo missing), or
    // empty when it can.
    static std::string unavailable_reason();

    // The process-wide instance, started on first use and torn down at exit,
    // so all tests of one binary share one sshd. Call it from the main thread:
    // the helpers it starts die with the thread that started them.
    static SshdFixture& shared();

    // Throws std::runtime_error when something cannot be set up.
    SshdFixture();
    ~SshdFixture();
    SshdFixture(const SshdFixture&) = delete;
    SshdFixture& operator=(const SshdFixture&) = delete;

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& user() const { return user_; }
    // Login password, also the sudo password.
    const std::string& password() const { return password_; }
    uid_t uid() const { return uid_; }
    const fs::path& dir() const { return dir_; }
    const fs::path& home() const { return home_; }

    // Authorized ed25519 key without a passphrase.
    const fs::path& key_path() const { return key_; }
    // Authorized ed25519 key protected by passphrase().
    const fs::path& passphrase_key_path() const { return passphrase_key_; }
    const std::string& passphrase() const { return passphrase_; }
    // A key that is not authorized; its "-cert.pub" certificate, signed by the
    // user CA for user(), is what lets it in.
    const fs::path& cert_key_path() const { return cert_key_; }
    // The socket of the fixture's ssh-agent, which holds agent_key_path() (an
    // authorized key found nowhere else).
    const fs::path& agent_socket() const { return agent_socket_; }
    const fs::path& agent_key_path() const { return agent_key_; }

    // A new ed25519 key pair under dir(); authorized for user() when asked.
    fs::path make_key(const std::string& name, const std::string& passphrase, bool authorize);
    // Signs key + ".pub" with the user CA for user(); returns the certificate path.
    fs::path sign_user_key(const fs::path& key);

    // The public host key and its fingerprint as `ssh-keygen -lf -E sha256` prints it.
    fs::path host_key_pub(HostKeyKind kind) const;
    std::string host_key_fingerprint(HostKeyKind kind) const;

    // Restarts sshd on the same port presenting only the given host key.
    void use_host_key(HostKeyKind kind);
    HostKeyKind current_host_key() const { return host_key_kind_; }

    // Stops sshd and starts it again; established connections stay.
    void restart();

    // Restarts sshd with these sshd_config lines added (later keywords do not
    // override earlier ones in sshd_config, so they go first); "" restores
    // the plain configuration. sftp_subsystem is the command line of the
    // "sftp" subsystem (it may be given once only); "" offers none.
    void restart_with_config(const std::string& extra_lines, const std::string& sftp_subsystem = "internal-sftp");

    // Restarts sshd in a UTS namespace of its own whose host name is name
    // (the commands it runs see that name); "" restores the machine's. False
    // when this machine cannot make one (no unshare, no privilege).
    bool restart_with_host_name(const std::string& name);

    // The login shell of user() (an absolute path; sshd runs every command
    // and an external sftp subsystem through it), from the next login on.
    void set_login_shell(const std::string& shell);
    // Writes a file in home() (a start-up file such as ".bashrc"), owned by
    // user(); empty text removes it.
    void write_home_file(const std::string& name, const std::string& text);

    // Another throw-away login user, named user() followed by tag (lower-case
    // letters), with its own password. A password sudo rule keeps sudo's usual
    // ticket, so several sudo in one command ask once. sshd lets it in from
    // the next (re)start on.
    const LoginUser& add_user(const std::string& tag, SudoAccess sudo);
    struct UserOptions {
        std::string sudo_defaults = "lecture=never";  // the Defaults of its sudo rule
        bool home = true;                             // false: its home directory does not exist
        fs::path home_parent;                         // where its home is made; empty: /home
        std::string shell = "/bin/sh";
        // sudo's check of its password takes this much longer (a PAM service
        // of its own adds a sleep after the password is checked).
        int password_check_delay_seconds = 0;
    };
    const LoginUser& add_user(const std::string& tag, SudoAccess sudo, const UserOptions& options);
    // Writes a file in the home directory of an extra user, owned by it.
    void write_user_file(const LoginUser& user, const std::string& name, const std::string& text);

    // Restarts sshd reading its configuration from path (written there by the
    // fixture), with or without the fixture's user CA; for tests whose code
    // changes sshd's configuration and reloads it with SIGHUP.
    void serve_config_from(const fs::path& path, bool trust_fixture_ca);
    // The sshd process (it keeps its pid across a SIGHUP re-exec).
    pid_t sshd_pid() const { return sshd_pid_; }

    // What sshd has logged so far (for failure messages).
    std::string sshd_log() const;
    std::filesystem::path sshd_log_path() const { return dir_ / "sshd.log"; }

    // Sends SIGKILL to every process of the test user (the per-connection sshd
    // processes run as the user after login, so this drops every session).
    void kill_user_processes();

private:
    void create_user();
    void remove_user() noexcept;
    void write_sudo_rule();
    void write_sshd_config();
    void start_sshd();
    void stop_sshd() noexcept;
    void start_agent();
    void stop_agent() noexcept;
    void ensure_host_key(HostKeyKind kind);
    void authorize(const fs::path& pub);
    fs::path config_file() const;

    std::string host_ = "127.0.0.1";
    int port_ = 0;
    std::string user_;
    std::string password_;
    std::string passphrase_;
    uid_t uid_ = 0;
    bool user_created_ = false;
    fs::path dir_;
    fs::path home_;
    fs::path sudoers_file_;
    fs::path key_, passphrase_key_, cert_key_, agent_key_;
    fs::path agent_socket_;
    fs::path user_ca_;
    HostKeyKind host_key_kind_ = HostKeyKind::ed25519;
    std::string extra_config_;
    std::string sftp_subsystem_ = "internal-sftp";
    std::string host_name_;  // empty: the machine's
    pid_t sshd_pid_ = -1;
    pid_t agent_pid_ = -1;
    struct ExtraUser {
        LoginUser login;
        uid_t uid = 0;
        fs::path sudoers_file;
    };
    std::vector<std::unique_ptr<ExtraUser>> extra_users_;
    fs::path config_path_;  // empty: dir() / "sshd_config"
    bool trust_fixture_ca_ = true;
};

// Skips the current test when the fixture cannot run on this machine.
#define QUORVANE_REQUIRE_SSHD()                                                          \
    do {                                                                                 \
        const std::string quorvane_why = ::quorvane::testing::SshdFixture::unavailable_reason(); \
        if (!quorvane_why.empty()) GTEST_SKIP() << quorvane_why;                         \
    } while (0)

}  // namespace quorvane::testing
