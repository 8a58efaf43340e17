#include "sshd_fixture.hpp"

#include "child_stop.hpp"
#include "free_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "free_port.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/process.hpp"

namespace quorvane::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* SSHD = "/usr/sbin/sshd";
// Test users are named after the process that made them, so a later run can
// tell a leftover of a crashed run (its process is gone) from a live one.
constexpr const char* USER_PREFIX = "qvt";
constexpr const char* USER_COMMENT = "quorvane sshd fixture";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("sshd fixture: " + what); }

ProcessResult run(const std::vector<std::string>& argv, const std::string& input = {}) {
    ProcessOptions options;
    options.input = input;
    options.timeout = std::chrono::milliseconds(30000);
    return run_process(argv, options);
}

ProcessResult run_checked(const std::vector<std::string>& argv, const std::string& input = {}) {
    ProcessResult r = run(argv, input);
    if (r.exit_code != 0) fail(argv[0] + " failed (" + std::to_string(r.exit_code) + "): " + r.err + r.out);
    return r;
}

std::string random_text(std::size_t n) {
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device rd;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[pick(rd)];
    return s;
}

void write_text(const fs::path& path, const std::string& text, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) fail("cannot write " + path.string());
    ::chmod(path.c_str(), mode);
}

// Whether something at the port answers with an SSH banner within the wait.
bool answers_ssh(int port, std::chrono::milliseconds wait) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
            char buf[8] = {};
            ok = ::recv(fd, buf, 4, 0) == 4 && std::memcmp(buf, "SSH-", 4) == 0;
        }
    }
    ::close(fd);
    return ok;
}

// Starts a long-lived helper whose standard output and error go to log. It
// gets SIGTERM when this process dies, so a crashed test leaves no daemon.
pid_t spawn_child(const std::vector<std::string>& argv, const fs::path& log,
                  const std::vector<std::string>& extra_env = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) fail("cannot open " + log.string());
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(log_fd);
        fail("fork");
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        for (const auto& e : extra_env) ::putenv(const_cast<char*>(e.c_str()));
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(log_fd);
    return pid;
}

bool is_zombie(const fs::path& proc_dir) {
    std::ifstream in(proc_dir / "stat");
    std::string text;
    std::getline(in, text);
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// A zombie counts as gone: nobody may ever reap it in a container.
bool process_alive(pid_t pid) {
    return (::kill(pid, 0) == 0 || errno == EPERM) && !is_zombie(fs::path("/proc") / std::to_string(pid));
}

void kill_processes_of(uid_t uid) {
    if (uid == 0) return;  // never root's processes
    for (int round = 0; round < 50; ++round) {
        std::vector<pid_t> sshd_children, others;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            struct stat st{};
            if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
            if (is_zombie(entry.path())) continue;  // gone already; its parent reaps it
            std::string comm;
            std::getline(std::ifstream(entry.path() / "comm"), comm);
            (comm == "sshd" ? sshd_children : others).push_back(static_cast<pid_t>(std::stol(name)));
        }
        if (sshd_children.empty() && others.empty()) return;
        // sshd's own first: a command of it killed before it would have its
        // end told to the client, as if sshd had lived (pids wrap around, so
        // their order says nothing).
        for (const pid_t pid : sshd_children) ::kill(pid, SIGKILL);
        for (const pid_t pid : others) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(20ms);
    }
}

// useradd and userdel refuse to run while another one holds the account
// files; tests of several binaries create users at the same time.
ProcessResult run_account_tool(const std::vector<std::string>& argv, const std::string& input = {}) {
    ProcessResult r;
    for (int attempt = 0; attempt < 100; ++attempt) {
        r = run(argv, input);
        if (r.exit_code == 0) return r;
        if (r.err.find("lock") == std::string::npos && r.err.find("try again") == std::string::npos) return r;
        std::this_thread::sleep_for(50ms);
    }
    return r;
}

}  // namespace

namespace {

// The first line of every drop-in a fixture writes: it names the owner.
constexpr std::string_view OWNER_MARK = "# quorvane sshd fixture, owner process ";

std::string owner_mark(pid_t pid) { return std::string(OWNER_MARK) + std::to_string(pid) + "\n"; }

// Staging copies and other names with a dot are skipped by sudo.
bool sudo_skips(const fs::path& file) { return file.filename().string().find('.') != std::string::npos; }

std::optional<pid_t> pid_of(const std::string& digits) {
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<pid_t>(std::stol(digits));
}

// The process that owns a drop-in: the one its mark names, or for an empty
// file named like a test user (left by a fixture before drop-ins carried a
// mark, or one being written) the one in its name; none for a file that no
// fixture wrote.
std::optional<pid_t> owner_of(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::string first;
    if (in && std::getline(in, first)) {
        if (!first.starts_with(OWNER_MARK)) return std::nullopt;
        return pid_of(first.substr(OWNER_MARK.size()));
    }
    if (!in.eof() || fs::file_size(file, ec) != 0 || ec) return std::nullopt;
    std::string name = file.filename();
    if (name.starts_with('.')) name.erase(0, 1);
    if (!name.starts_with(USER_PREFIX)) return std::nullopt;
    name.erase(0, std::strlen(USER_PREFIX));
    return pid_of(name.substr(0, name.find_first_not_of("0123456789")));
}

// Holds the drop-in folder's lock: a drop-in's owner is looked at and the
// drop-in replaced or removed in one step, so a process that took the pid of
// a dead owner never has its new drop-in taken for the old one's.
class FolderLock {
public:
    explicit FolderLock(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) fail("cannot open " + folder.string());
        while (::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) fail("cannot lock " + folder.string());
    }
    ~FolderLock() { ::close(fd_); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

// A staging name in folder for a drop-in: hidden, so that sudo skips it and
// no sweep of "qvt*" names (also an older one) takes it while it is empty.
fs::path staging_name(const fs::path& folder, const std::string& name) {
    return folder / ("." + name + "." + random_text(8));
}

// Puts text in place of target through a staging copy.
void replace_rule(const fs::path& staging, const fs::path& target) {
    std::error_code ec;
    fs::rename(staging, target, ec);
    if (ec) {
        fs::remove(staging, ec);
        fail("cannot put " + target.string() + " in place: " + ec.message());
    }
}

const char* const SUDO_RULES_LOCK = "/run/quorvane-test-sudo-rules.lock";

int open_sudo_rules_lock() { return ::open(SUDO_RULES_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

// Held until the process ends (the descriptor is never closed).
void share_sudo_rules_lock() {
    static const int fd = [] {
        const int lock = open_sudo_rules_lock();
        if (lock >= 0)
            while (::flock(lock, LOCK_SH) != 0 && errno == EINTR) {
            }
        return lock;
    }();
    (void)fd;
}

}  // namespace

bool take_sudo_rules_lock_alone() {
    const int fd = open_sudo_rules_lock();
    if (fd < 0) return false;
    int taken;
    while ((taken = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (taken != 0) ::close(fd);
    return taken == 0;
}

void install_sudo_rule(const fs::path& folder, const std::string& name, const std::string& text) {
    if (folder == SUDOERS_DIR) share_sudo_rules_lock();
    const fs::path staging = staging_name(folder, name);
    write_text(staging, owner_mark(::getpid()) + text, 0440);
    const ProcessResult r = run({"visudo", "-cf", staging.string()});
    if (r.exit_code != 0) {
        std::error_code ec;
        fs::remove(staging, ec);
        fail("sudo rule rejected: " + r.out + r.err);
    }
    const FolderLock lock(folder);
    replace_rule(staging, folder / name);
}

void retire_sudo_rule(const fs::path& rule) {
    const FolderLock lock(rule.parent_path());
    const std::optional<pid_t> owner = owner_of(rule);
    if (!owner || (*owner != ::getpid() && process_alive(*owner))) return;
    std::error_code ec;
    if (sudo_skips(rule)) {
        fs::remove(rule, ec);
        return;
    }
    // A removed drop-in makes every other test's sudo that listed the folder
    // just before complain ("unable to open ..."), so the rule is emptied in
    // one rename and the file stays until a sweep.
    const std::string retired = owner_mark(*owner);
    const fs::path staging = staging_name(rule.parent_path(), rule.filename());
    write_text(staging, retired, 0440);
    replace_rule(staging, rule);
}

bool sudo_is_running() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if ((comm == "sudo" || comm == "sudoedit") && !is_zombie(entry.path())) return true;
    }
    return false;
}

std::size_t sweep_sudo_rules(const fs::path& folder, const std::function<bool()>& sudo_running) {
    const FolderLock lock(folder);
    std::vector<fs::path> gone;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename();
        if (!name.starts_with(USER_PREFIX) && !name.starts_with(std::string(".") + USER_PREFIX)) continue;
        const std::optional<pid_t> owner = owner_of(entry.path());
        if (owner && !process_alive(*owner)) gone.push_back(entry.path());
    }
    std::size_t left = 0;
    for (const auto& rule : gone) {
        if (!sudo_skips(rule) && sudo_running()) {
            ++left;
            continue;
        }
        fs::remove(rule, ec);
    }
    return left;
}

namespace {

void delete_account(const std::string& user) {
    run_account_tool({"userdel", "-f", "-r", user});
    std::error_code ec;
    // The account's sudo rule, its staging copies, and the drop-ins a test
    // names "<user>_...": a killed test leaves them, and a later account of
    // the same name would inherit them.
    std::vector<fs::path> rules;
    for (const auto& entry : fs::directory_iterator(SUDOERS_DIR, ec)) {
        std::string name = entry.path().filename();
        if (name.starts_with('.')) name.erase(0, 1);
        if (name == user || name.starts_with(user + "_") || name.starts_with(user + ".")) rules.push_back(entry.path());
    }
    for (const auto& rule : rules) retire_sudo_rule(rule);
    fs::remove(fs::path("/etc/pam.d") / user, ec);
    // sudo's record that it lectured the account.
    fs::remove(fs::path("/var/lib/sudo/lectured") / user, ec);
}

// Removes the test users and folders left by runs whose process no longer
// exists (a crash or a kill skips the destructor).
void remove_leftovers() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
        const std::string name = entry.path().filename();
        if (name.rfind("quorvane-sshd-", 0) != 0) continue;
        const std::string digits = name.substr(14, name.find('-', 14) - 14);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!process_alive(static_cast<pid_t>(std::stol(digits)))) fs::remove_all(entry.path(), ec);
    }
    std::ifstream accounts("/etc/passwd");
    std::string line;
    std::vector<std::pair<std::string, uid_t>> stale;
    while (std::getline(accounts, line)) {
        const std::string name = line.substr(0, line.find(':'));
        if (name.rfind(USER_PREFIX, 0) != 0) continue;
        // Only accounts that carry our mark, never a real user of a similar name.
        if (line.find(std::string(":") + USER_COMMENT + ":") == std::string::npos) continue;
        // The pid, then the tag of an extra user (lower-case letters) if any.
        const std::string rest = name.substr(std::strlen(USER_PREFIX));
        const std::string digits = rest.substr(0, rest.find_first_not_of("0123456789"));
        const std::string tag = rest.substr(digits.size());
        if (digits.empty() || tag.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) continue;
        if (process_alive(static_cast<pid_t>(std::stol(digits)))) continue;
        if (const passwd* pw = ::getpwnam(name.c_str())) stale.emplace_back(name, pw->pw_uid);
    }
    for (const auto& [name, uid] : stale) {
        kill_processes_of(uid);
        delete_account(name);
    }
}

std::string fingerprint_of(const fs::path& pub) {
    ProcessResult r = run_checked({"ssh-keygen", "-lf", pub.string(), "-E", "sha256"});
    std::istringstream in(r.out);
    std::string bits, fp;
    in >> bits >> fp;
    return fp;
}

std::unique_ptr<SshdFixture>& shared_slot() {
    static std::unique_ptr<SshdFixture> slot;
    return slot;
}

}  // namespace

std::string SshdFixture::unavailable_reason() {
    if (::geteuid() != 0) return "the sshd fixture needs root (it creates a login user)";
    for (const char* tool : {SSHD, "/usr/bin/sudo", "/usr/bin/ssh-keygen", "/usr/bin/ssh-agent"})
        if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
    return {};
}

SshdFixture& SshdFixture::shared() {
    auto& slot = shared_slot();
    if (!slot) {
        slot = std::make_unique<SshdFixture>();
        // Torn down when the test binary exits normally; a crash is covered
        // by the parent-death signal and the leftover sweep.
        std::atexit([] { shared_slot().reset(); });
    }
    return *slot;
}

SshdFixture::SshdFixture() {
    const std::string why = unavailable_reason();
    if (!why.empty()) fail(why);
    remove_leftovers();
    // Named after this process, like the user, so that a later run can sweep it.
    std::string tmpl = (fs::temp_directory_path() / ("quorvane-sshd-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
    dir_ = tmpl;
    try {
        // sshd reads authorized keys and the CA as the user.
        ::chmod(dir_.c_str(), 0755);
        // The privilege-separation directory that sshd insists on; the
        // openssh-server package normally creates it at boot.
        std::error_code ec;
        fs::create_directories("/run/sshd", ec);

        user_ = USER_PREFIX + std::to_string(::getpid());
        password_ = random_text(20);
        passphrase_ = random_text(16);
        create_user();
        write_sudo_rule();

        write_text(dir_ / "authorized_keys", "", 0644);
        ensure_host_key(HostKeyKind::ed25519);
        user_ca_ = dir_ / "user_ca";
        run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "quorvane test CA", "-f", user_ca_.string()});
        ::chmod((user_ca_.string() + ".pub").c_str(), 0644);

        key_ = make_key("client_key", "", true);
        passphrase_key_ = make_key("client_key_pass", passphrase_, true);
        cert_key_ = make_key("cert_key", "", false);
        sign_user_key(cert_key_);
        agent_key_ = make_key("agent_key", "", true);

        start_sshd();
        start_agent();
    } catch (...) {
        stop_agent();
        stop_sshd();
        remove_user();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        throw;
    }
}

SshdFixture::~SshdFixture() {
    stop_agent();
    stop_sshd();
    remove_user();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void SshdFixture::create_user() {
    home_ = fs::path("/home") / user_;
    ProcessResult r = run_account_tool({"useradd", "-m", "-d", home_.string(), "-s", "/bin/sh", "-c", USER_COMMENT, user_});
    if (r.exit_code == 9) {  // a leftover of our own pid that is still there
        delete_account(user_);
        r = run_account_tool({"useradd", "-m", "-d", home_.string(), "-s", "/bin/sh", "-c", USER_COMMENT, user_});
    }
    if (r.exit_code != 0) fail("useradd failed: " + r.err);
    user_created_ = true;
    const passwd* pw = ::getpwnam(user_.c_str());
    if (!pw) fail("new user not found");
    uid_ = pw->pw_uid;
    r = run_account_tool({"chpasswd"}, user_ + ":" + password_ + "\n");
    if (r.exit_code != 0) fail("chpasswd failed: " + r.err);
}

void SshdFixture::remove_user() noexcept {
    for (auto& extra : extra_users_) {
        try {
            kill_processes_of(extra->uid);
            delete_account(extra->login.name);
        } catch (...) {
        }
    }
    extra_users_.clear();
    if (!user_created_) return;
    try {
        kill_processes_of(uid_);
        delete_account(user_);
    } catch (...) {
    }
    user_created_ = false;
}

void SshdFixture::write_sudo_rule() {
    // A password every time (no cached ticket) and one try, so a wrong
    // password ends sudo at once instead of prompting again.
    const std::string rule = "Defaults:" + user_ + " timestamp_timeout=0, lecture=never, passwd_tries=1\n" +
                             user_ + " ALL=(ALL:ALL) ALL\n";
    install_sudo_rule(SUDOERS_DIR, user_, rule);
    sudoers_file_ = SUDOERS_DIR / user_;
}

void SshdFixture::ensure_host_key(HostKeyKind kind) {
    const fs::path key = dir_ / (kind == HostKeyKind::ed25519 ? "ssh_host_ed25519_key" : "ssh_host_rsa_key");
    if (fs::exists(key)) return;
    if (kind == HostKeyKind::ed25519)
        run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key.string()});
    else
        run_checked({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-C", "", "-f", key.string()});
}

fs::path SshdFixture::host_key_pub(HostKeyKind kind) const {
    return dir_ / (kind == HostKeyKind::ed25519 ? "ssh_host_ed25519_key.pub" : "ssh_host_rsa_key.pub");
}

std::string SshdFixture::host_key_fingerprint(HostKeyKind kind) const {
    return fingerprint_of(host_key_pub(kind));
}

fs::path SshdFixture::make_key(const std::string& name, const std::string& passphrase, bool authorize_it) {
    const fs::path key = dir_ / name;
    run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", name, "-f", key.string()});
    ::chmod((key.string() + ".pub").c_str(), 0644);
    if (authorize_it) authorize(key.string() + ".pub");
    return key;
}

void SshdFixture::authorize(const fs::path& pub) {
    std::ifstream in(pub);
    std::stringstream text;
    text << in.rdbuf();
    std::ofstream out(dir_ / "authorized_keys", std::ios::app);
    out << text.str();
}

fs::path SshdFixture::sign_user_key(const fs::path& key) {
    run_checked({"ssh-keygen", "-q", "-s", user_ca_.string(), "-I", "quorvane-test", "-n", user_, "-V",
                 "-5m:+1h", key.string() + ".pub"});
    const fs::path cert = key.string() + "-cert.pub";
    if (!fs::exists(cert)) fail("ssh-keygen made no certificate");
    return cert;
}

void SshdFixture::write_sshd_config() {
    const fs::path host_key =
        dir_ / (host_key_kind_ == HostKeyKind::ed25519 ? "ssh_host_ed25519_key" : "ssh_host_rsa_key");
    std::ostringstream c;
    // sshd takes the first value of a keyword: what a test adds goes first.
    if (!extra_config_.empty()) c << extra_config_ << "\n";
    c << "Port " << port_ << "\n"
      << "ListenAddress 127.0.0.1\n"
      << "HostKey " << host_key.string() << "\n"
      << "PidFile none\n"
      << "UsePAM no\n"
      << "StrictModes no\n"
      << "PasswordAuthentication yes\n"
      << "KbdInteractiveAuthentication no\n"
      << "PubkeyAuthentication yes\n"
      << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n";
    if (trust_fixture_ca_) c << "TrustedUserCAKeys " << user_ca_.string() << ".pub\n";
    if (!sftp_subsystem_.empty()) c << "Subsystem sftp " << sftp_subsystem_ << "\n";
    // Uploads start the SFTP server themselves, in the target's folder: the
    // one this server names, not the machine's, and none where it names none.
    c << "SetEnv \"QUORVANE_SFTP_SERVER=" << (sftp_subsystem_.empty() ? "none" : sftp_subsystem_) << "\"\n";
    c << "AllowAgentForwarding yes\n"
      << "AllowTcpForwarding no\n"
      << "X11Forwarding no\n"
      << "PermitRootLogin no\n"
      // Only the throw-away users may log in through this server.
      << "AllowUsers " << user_;
    for (const auto& extra : extra_users_) c << " " << extra->login.name;
    c << "\n"
      << "MaxStartups 200\n"
      << "MaxSessions 50\n"
      << "PermitUserEnvironment yes\n"
      << "LogLevel VERBOSE\n";
    write_text(config_file(), c.str(), 0644);
}

void SshdFixture::start_sshd() {
    const bool fixed_port = port_ != 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (!fixed_port) port_ = free_tcp_port();
        write_sshd_config();
        std::vector<std::string> argv = {SSHD, "-D", "-e", "-f", config_file().string()};
        // unshare and the shell exec what follows: sshd keeps the child's pid.
        if (!host_name_.empty())
            argv.insert(argv.begin(), {"/usr/bin/unshare", "--uts", "/bin/sh", "-c", "hostname \"$0\" && exec \"$@\"",
                                       host_name_});
        sshd_pid_ = spawn_child(argv, dir_ / "sshd.log");
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(sshd_pid_, nullptr, WNOHANG) == sshd_pid_) {
                sshd_pid_ = -1;
                break;
            }
            if (answers_ssh(port_, 200ms)) return;
            std::this_thread::sleep_for(10ms);
        }
        stop_sshd();
        // The port was taken in between: try another one (or wait for our
        // own old listener's port to come free).
        if (fixed_port) std::this_thread::sleep_for(100ms);
    }
    fail("sshd did not start:\n" + sshd_log());
}

void SshdFixture::stop_sshd() noexcept { stop_child(sshd_pid_); }

void SshdFixture::restart() {
    stop_sshd();
    start_sshd();
}

void SshdFixture::restart_with_config(const std::string& extra_lines, const std::string& sftp_subsystem) {
    extra_config_ = extra_lines;
    sftp_subsystem_ = sftp_subsystem;
    restart();
}

bool SshdFixture::restart_with_host_name(const std::string& name) {
    if (!name.empty()) {
        if (::access("/usr/bin/unshare", X_OK) != 0) return false;
        if (run({"/usr/bin/unshare", "--uts", "/bin/true"}).exit_code != 0) return false;
    }
    host_name_ = name;
    restart();
    return true;
}

void SshdFixture::set_login_shell(const std::string& shell) {
    const ProcessResult r = run_account_tool({"usermod", "-s", shell, user_});
    if (r.exit_code != 0) fail("usermod -s " + shell + " failed: " + r.err);
}

void SshdFixture::write_home_file(const std::string& name, const std::string& text) {
    const fs::path path = home_ / name;
    if (text.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
        return;
    }
    fs::create_directories(path.parent_path());
    write_text(path, text, 0644);
    if (::chown(path.c_str(), uid_, static_cast<gid_t>(-1)) != 0) fail("cannot give " + path.string() + " to the user");
}

const LoginUser& SshdFixture::add_user(const std::string& tag, SudoAccess sudo) { return add_user(tag, sudo, {}); }

void SshdFixture::write_user_file(const LoginUser& user, const std::string& name, const std::string& text) {
    const passwd* pw = ::getpwnam(user.name.c_str());
    if (!pw) fail("no such user: " + user.name);
    const fs::path path = fs::path(pw->pw_dir) / name;
    write_text(path, text, 0644);
    if (::chown(path.c_str(), pw->pw_uid, static_cast<gid_t>(-1)) != 0) fail("cannot give " + path.string() + " to " + user.name);
}

const LoginUser& SshdFixture::add_user(const std::string& tag, SudoAccess sudo, const UserOptions& options) {
    if (tag.empty() || tag.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos)
        fail("user tag must be lower-case letters: " + tag);
    auto extra = std::make_unique<ExtraUser>();
    extra->login.name = user_ + tag;
    extra->login.password = random_text(20);
    const fs::path parent = options.home_parent.empty() ? fs::path("/home") : options.home_parent;
    const std::string home = (parent / extra->login.name).string();
    const std::vector<std::string> useradd = {"useradd", options.home ? "-m" : "-M", "-d", home, "-s", options.shell,
                                              "-c", USER_COMMENT, extra->login.name};
    ProcessResult r = run_account_tool(useradd);
    if (r.exit_code == 9) {
        delete_account(extra->login.name);
        r = run_account_tool(useradd);
    }
    if (r.exit_code != 0) fail("useradd failed: " + r.err);
    const passwd* pw = ::getpwnam(extra->login.name.c_str());
    if (!pw) fail("new user not found");
    extra->uid = pw->pw_uid;
    ExtraUser& added = *extra;
    extra_users_.push_back(std::move(extra));
    r = run_account_tool({"chpasswd"}, added.login.name + ":" + added.login.password + "\n");
    if (r.exit_code != 0) fail("chpasswd failed: " + r.err);
    if (sudo != SudoAccess::none) {
        const std::string& name = added.login.name;
        std::string defaults = options.sudo_defaults;
        if (options.password_check_delay_seconds > 0) {
            write_text(fs::path("/etc/pam.d") / name,
                       "@include sudo\nauth optional pam_exec.so quiet /bin/sleep " +
                           std::to_string(options.password_check_delay_seconds) + "\n",
                       0644);
            defaults += ", pam_service=" + name;
        }
        const std::string rule = "Defaults:" + name + " " + defaults + "\n" + name + " ALL=(ALL:ALL) " +
                                 (sudo == SudoAccess::passwordless ? "NOPASSWD: " : "") + "ALL\n";
        install_sudo_rule(SUDOERS_DIR, name, rule);
        added.sudoers_file = SUDOERS_DIR / name;
    }
    return added.login;
}

void SshdFixture::serve_config_from(const fs::path& path, bool trust_fixture_ca) {
    config_path_ = path;
    trust_fixture_ca_ = trust_fixture_ca;
    restart();
}

fs::path SshdFixture::config_file() const { return config_path_.empty() ? dir_ / "sshd_config" : config_path_; }

void SshdFixture::use_host_key(HostKeyKind kind) {
    ensure_host_key(kind);
    host_key_kind_ = kind;
    restart();
}

void SshdFixture::kill_user_processes() { kill_processes_of(uid_); }

void SshdFixture::start_agent() {
    agent_socket_ = dir_ / "agent.sock";
    // ssh-agent is set-group-id, so the parent-death signal does not survive
    // its exec: a shell that has it stands in between and takes the agent down.
    agent_pid_ = spawn_child({"/bin/sh", "-c",
                              "/usr/bin/ssh-agent -D -a \"$1\" & agent=$!; trap 'kill $agent' TERM INT; wait $agent",
                              "sh", agent_socket_.string()},
                             dir_ / "agent.log");
    // The socket file shows before the agent listens on it: wait for a
    // connection to be taken.
    auto listening = [&] {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, agent_socket_.c_str(), sizeof addr.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    };
    for (int i = 0; i < 500 && !listening(); ++i) std::this_thread::sleep_for(10ms);
    if (!listening()) fail("ssh-agent did not start");
    ProcessOptions options;
    options.timeout = std::chrono::milliseconds(30000);
    options.env = std::vector<std::string>{"SSH_AUTH_SOCK=" + agent_socket_.string(), "PATH=/usr/bin:/bin"};
    ProcessResult r = run_process({"/usr/bin/ssh-add", agent_key_.string()}, options);
    if (r.exit_code != 0) fail("ssh-add failed: " + r.err);
}

void SshdFixture::stop_agent() noexcept { stop_child(agent_pid_); }

std::string SshdFixture::sshd_log() const {
    std::ifstream in(dir_ / "sshd.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace quorvane::testing
