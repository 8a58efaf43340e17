// Preloaded into a daemon to stand for a machine without the kernel's
// sock_diag (some containers refuse it): its netlink socket cannot be made.
// Through the environment it also keeps count and holds the fallback back:
//   NO_SOCK_DIAG_REFUSED=FILE  one byte appended per refused socket
//   NO_SOCK_DIAG_READS=FILE    one byte appended per opening of /proc/net/tcp
//   NO_SOCK_DIAG_GATE=FILE     such an opening waits while FILE exists
// Built without sanitizers: it must load into any process.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void tally(const char* variable) {
    const char* path = std::getenv(variable);
    if (path == nullptr) return;
    const int saved = errno;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(fd, "x", 1);
        ::close(fd);
    }
    errno = saved;
}

void wait_at_gate() {
    const char* gate = std::getenv("NO_SOCK_DIAG_GATE");
    if (gate == nullptr) return;
    const int saved = errno;
    const timespec pause{0, 2'000'000};
    while (::access(gate, F_OK) == 0) ::nanosleep(&pause, nullptr);
    errno = saved;
}

template <typename Fn>
Fn next_of(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
    if (domain == AF_NETLINK && protocol == NETLINK_SOCK_DIAG) {
        tally("NO_SOCK_DIAG_REFUSED");
        errno = EPROTONOSUPPORT;
        return -1;
    }
    static const auto real = next_of<int (*)(int, int, int)>("socket");
    return real(domain, type, protocol);
}

extern "C" FILE* fopen(const char* path, const char* mode) {
    if (path != nullptr && std::strcmp(path, "/proc/net/tcp") == 0) {
        wait_at_gate();
        tally("NO_SOCK_DIAG_READS");
    }
    static const auto real = next_of<FILE* (*)(const char*, const char*)>("fopen");
    return real(path, mode);
}

extern "C" FILE* fopen64(const char* path, const char* mode) { return fopen(path, mode); }
