#pragma once

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call,
// and that no other test process is handed until this one ends.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace quorvane::testing {

inline int unbound_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("no free TCP port");
    return ntohs(addr.sin_port);
}

// The port is free only until somebody binds it: tests running at once in
// other processes could be handed the same one before the program this one
// starts has bound it. So each port handed out is claimed with a lock that
// lasts as long as this process (its descriptor is kept open on purpose).
inline int free_tcp_port() {
    const std::string dir = "/tmp/quorvane-test-ports";
    ::mkdir(dir.c_str(), 01777);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int port = unbound_tcp_port();
        const int lock = ::open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0) return port;  // no claims possible here; take the race
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return port;
        ::close(lock);
    }
    throw std::runtime_error("no unclaimed TCP port");
}

}  // namespace quorvane::testing
