// The real-sshd fixture for scripts: starts it, prints what a client needs as
// shell assignments (eval-able), then keeps it up until standard input closes
// or SIGINT, SIGTERM or SIGHUP arrives, and tears everything down.
//
//   coproc FIXTURE { quorvane-sshd-fixture [--passwordless-user]; }
//   read lines from ${FIXTURE[0]} up to "QV_READY=1"; close ${FIXTURE[1]} to stop
//
// --passwordless-user adds a second login user (password login) whose sudo
// asks for no password, under the same Defaults as the first user's, and
// prints it as QV_SSHD_NOPASSWD_USER and QV_SSHD_NOPASSWD_PASSWORD.
//
// Exit status 77 (with the reason on standard error) when the fixture cannot
// run on this machine, 1 when it fails to start.
//
// --sweep-sudo-rules removes the sudoers drop-ins that fixtures of processes
// now gone left (scripts/test runs it before a suite), and nothing else; and
// nothing at all while another process's fixtures run.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "quorvane/base/shell.hpp"
#include "sshd_fixture.hpp"

namespace {

int wake_pipe[2] = {-1, -1};

void on_signal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(wake_pipe[1], &byte, 1);
    errno = saved;
}

// Returns when standard input reaches its end or a stop signal arrives.
void wait_for_stop() {
    char buf[256];
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents) {
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
        }
    }
}

// Sweeps until no drop-in of a gone process is left, or for a bounded time
// while other tests' sudo keep running; what is left goes at a later sweep.
bool sweep_sudo_rules() {
    using namespace std::chrono_literals;
    // Nothing of ours can be there without root or without the folder.
    std::error_code ec;
    if (::geteuid() != 0 || !std::filesystem::is_directory(quorvane::testing::SUDOERS_DIR, ec)) return true;
    if (!quorvane::testing::take_sudo_rules_lock_alone()) {
        std::cerr << "quorvane-sshd-fixture: other fixtures run; the drop-ins of gone ones stay for a later sweep\n";
        return true;
    }
    try {
        for (int pass = 0; pass < 100; ++pass) {
            if (quorvane::testing::sweep_sudo_rules(quorvane::testing::SUDOERS_DIR) == 0) return true;
            std::this_thread::sleep_for(20ms);
        }
        std::cerr << "quorvane-sshd-fixture: some drop-ins of gone fixtures are left: sudo kept running\n";
        return true;
    } catch (const std::exception& e) {
        std::cerr << "quorvane-sshd-fixture: " << e.what() << "\n";
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    using quorvane::shell_quote;
    using quorvane::testing::SshdFixture;
    // Handlers, not a blocked mask: sshd and the agent inherit the mask and
    // must still stop at SIGTERM.
    if (::pipe2(wake_pipe, O_CLOEXEC) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const bool passwordless_user = argc == 2 && std::string(argv[1]) == "--passwordless-user";
    const bool sweep = argc == 2 && std::string(argv[1]) == "--sweep-sudo-rules";
    if (argc > 1 && !passwordless_user && !sweep) {
        std::cerr << "usage: quorvane-sshd-fixture [--passwordless-user | --sweep-sudo-rules]\n";
        return 2;
    }
    if (sweep) return sweep_sudo_rules() ? 0 : 1;

    if (const std::string why = SshdFixture::unavailable_reason(); !why.empty()) {
        std::cerr << "quorvane-sshd-fixture: " << why << "\n";
        return 77;
    }
    try {
        SshdFixture fixture;
        if (passwordless_user) {
            SshdFixture::UserOptions options;
            options.sudo_defaults = "timestamp_timeout=0, lecture=never, passwd_tries=1";
            const quorvane::testing::LoginUser& np =
                fixture.add_user("np", quorvane::testing::SudoAccess::passwordless, options);
            fixture.restart();  // sshd lets in only the users it was started with
            std::cout << "QV_SSHD_NOPASSWD_USER=" << shell_quote(np.name) << "\n"
                      << "QV_SSHD_NOPASSWD_PASSWORD=" << shell_quote(np.password) << "\n";
        }
        std::cout << "QV_SSHD_HOST=" << shell_quote(fixture.host()) << "\n"
                  << "QV_SSHD_PORT=" << fixture.port() << "\n"
                  << "QV_SSHD_USER=" << shell_quote(fixture.user()) << "\n"
                  << "QV_SSHD_PASSWORD=" << shell_quote(fixture.password()) << "\n"
                  << "QV_SSHD_KEY=" << shell_quote(fixture.key_path().string()) << "\n"
                  << "QV_SSHD_HOST_KEY_FINGERPRINT="
                  << shell_quote(fixture.host_key_fingerprint(quorvane::testing::HostKeyKind::ed25519)) << "\n"
                  << "QV_SSHD_DIR=" << shell_quote(fixture.dir().string()) << "\n"
                  << "QV_SSHD_USER_HOME=" << shell_quote(fixture.home().string()) << "\n"
                  << "QV_READY=1" << std::endl;
        wait_for_stop();
    } catch (const std::exception& e) {
        std::cerr << "quorvane-sshd-fixture: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
