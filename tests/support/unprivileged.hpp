#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace quorvane::testing {

// Tests run as root in CI, where permission bits do not stop a read. This runs
// body in a forked child under the "nobody" uid and gid and returns the exit
// status it chose (or 128 + signal). Returns -1 when we are not root and the
// switch is impossible; callers then skip.
inline int run_unprivileged(const std::function<int()>& body) {
    if (::geteuid() != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

}  // namespace quorvane::testing
