#pragma once

// A TCP port on 127.0.0.1 for a listener a test starts (the daemon, sshd, a
// fake daemon): nothing listens on it, no other test process is handed it
// while this one runs, and no outgoing connection can take it before the
// listener binds it.
//
// The listeners take their port by number on a command line or in their
// options, so the port is free for a moment between this call and their bind.
// A port the kernel handed out for bind(0) lies in its ephemeral range, where
// every outgoing connection (of this test or another running at once) takes
// its own local port: one may take it in that moment. So the ports come from
// outside that range, which the kernel never hands out by itself, and each is
// claimed with a lock that lasts as long as this process.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorvane::testing {

// Whether a listener could bind 127.0.0.1:port now.
inline bool tcp_port_bindable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // Without SO_REUSEADDR: a connection of an earlier listener still in
    // TIME_WAIT makes the port busy for a listener that does not set it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The ports outside the kernel's ephemeral range to pick from: the larger
// stretch below or above it, leaving the well-known ports alone.
inline std::pair<int, int> ports_outside_ephemeral_range() {
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    constexpr int FIRST = 10000, LAST = 65535;
    const int below = low - FIRST, above = LAST - high;
    if (below >= above) return {FIRST, low - 1};
    return {high + 1, LAST};
}

// Claims port for the rest of this process (the lock's descriptor is kept
// open on purpose); false when another test process holds it.
inline bool claim_tcp_port(int port) {
    const std::string dir = "/tmp/quorvane-test-ports";
    ::mkdir(dir.c_str(), 01777);
    const int lock = ::open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) return true;  // no claims possible here; take the race
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return true;
    ::close(lock);
    return false;
}

inline int free_tcp_port() {
    const auto [first, last] = ports_outside_ephemeral_range();
    if (last - first < 100) throw std::runtime_error("no TCP ports outside the ephemeral range");
    thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> in_range(first, last);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = in_range(pick);
        if (claim_tcp_port(port) && tcp_port_bindable(port)) return port;
    }
    throw std::runtime_error("no unclaimed TCP port");
}

}  // namespace quorvane::testing
