#pragma once

// For tests of quorvadm ca deploy against a real sshd that reads the standard
// /etc/ssh/sshd_config: this process enters a private mount namespace with a
// copy of /etc/ssh bound over the real one, and a systemctl that sends
// SIGHUP to the test's sshd, so nothing outside the test is touched. The
// fixture base runs quorvadm as the real binary (QUORVADM_PATH) with a CA.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "quorvane/base/process.hpp"
#include "quorvane/cert_issuer/cert_issuer.hpp"
#include "sshd_fixture.hpp"
#include "test_home.hpp"

namespace quorvane::testing {

class EtcSshNamespace {
public:
    // Enters the namespace; returns why it cannot be entered here, or "".
    std::string enter() {
        namespace fs = std::filesystem;
        if (::geteuid() != 0) return "the deployment test needs root";
        if (::unshare(CLONE_NEWNS) != 0) return std::string("no private mount namespace: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make mounts private: ") + std::strerror(errno);
        std::string tmpl = (fs::temp_directory_path() / "quorvane-etcssh-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return "mkdtemp failed";
        etc_copy_ = tmpl;
        if (run_process({"cp", "-a", "/etc/ssh/.", etc_copy_.string()}).exit_code != 0) return "cannot copy /etc/ssh";
        ::chmod(etc_copy_.c_str(), 0755);  // sshd reads principals files as the user
        if (::mount(etc_copy_.c_str(), "/etc/ssh", nullptr, MS_BIND, nullptr) != 0)
            return std::string("cannot bind over /etc/ssh: ") + std::strerror(errno);

        tmpl = (fs::temp_directory_path() / "quorvane-fakebin-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return "mkdtemp failed";
        fake_bin_ = tmpl;
        ::chmod(fake_bin_.c_str(), 0755);
        // sudo's secure_path looks in /usr/local/sbin before /usr/bin.
        std::ofstream(fake_bin_ / "systemctl")
            << "#!/bin/sh\n"
               "# Stands in for the service manager: a reload of sshd is a SIGHUP to the test's sshd, or fails as told.\n"
               "case \"$1 $2\" in\n"
               "  'reload sshd'|'reload ssh')\n"
               "    if [ -f "
            << (fake_bin_ / "reload-says").string() << " ]; then cat " << (fake_bin_ / "reload-says").string()
            << " >&2; exit 1; fi\n"
               // Back only once sshd listens again (it re-executes itself), so
               // a test's next login never meets the restart.
               "    log=$(cat "
            << (fake_bin_ / "sshd.log-path").string()
            << "); before=$(grep -c 'Server listening on' \"$log\")\n"
               "    kill -HUP \"$(cat "
            << (fake_bin_ / "sshd.pid").string()
            << ")\" || exit 1\n"
               "    i=0; while [ \"$(grep -c 'Server listening on' \"$log\")\" -le \"$before\" ] && [ $i -lt 600 ]; do\n"
               "      sleep 0.05; i=$((i + 1)); done ;;\n"
               "  *) echo \"systemctl: $*: not in this test\" >&2; exit 1 ;;\n"
               "esac\n";
        ::chmod((fake_bin_ / "systemctl").c_str(), 0755);
        if (::mount(fake_bin_.c_str(), "/usr/local/sbin", nullptr, MS_BIND, nullptr) != 0)
            return std::string("cannot bind over /usr/local/sbin: ") + std::strerror(errno);
        return "";
    }

    // The sshd that a reload signals, and its log (after every start of it).
    void reload_signals(pid_t sshd, const std::filesystem::path& log) {
        std::ofstream(fake_bin_ / "sshd.pid") << sshd << "\n";
        std::ofstream(fake_bin_ / "sshd.log-path") << log.string() << "\n";
    }
    // From now on a reload fails with text on its standard error; "" reloads again.
    void reload_fails_with(const std::string& text) {
        std::error_code ec;
        if (text.empty()) std::filesystem::remove(fake_bin_ / "reload-says", ec);
        else std::ofstream(fake_bin_ / "reload-says") << text;
    }

    void leave() {
        if (etc_copy_.empty()) return;
        ::umount2("/usr/local/sbin", MNT_DETACH);
        ::umount2("/etc/ssh", MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove_all(etc_copy_, ec);
        std::filesystem::remove_all(fake_bin_, ec);
        etc_copy_.clear();
    }

private:
    std::filesystem::path etc_copy_, fake_bin_;
};

inline const std::filesystem::path SSHD_CONFIG = "/etc/ssh/sshd_config";
// What a deployment appends to it.
inline const std::string BLOCK =
    "\n# Quorvane Certificate Authentication\nTrustedUserCAKeys /etc/ssh/qorvix_ca.pub\n"
    "AuthorizedPrincipalsFile /etc/ssh/auth_principals/%u\n\n";

class CaDeployTest : public ::testing::Test {
protected:
    static inline std::string skip_reason;
    static inline EtcSshNamespace etc_ssh;

    // Enters the namespace once per process; false (skip_reason says why)
    // when the tests cannot run here.
    static bool enter_namespace() {
        skip_reason = SshdFixture::unavailable_reason();
        if (skip_reason.empty()) skip_reason = etc_ssh.enter();
        return skip_reason.empty();
    }

    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
        if (!cert_issuer::ca_exists()) {
            ASSERT_EQ(quorvadm({"ca", "init"}).exit_code, 0);
        }
    }

    static ProcessResult quorvadm(std::vector<std::string> args) {
        args.insert(args.begin(), QUORVADM_PATH);
        return run_process(args, {.timeout = std::chrono::seconds(120), .cwd = test_home().string()});
    }
};

}  // namespace quorvane::testing
