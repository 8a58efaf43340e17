// A relay on 127.0.0.1 that holds every byte for a fixed time in each
// direction, so that bench/run can measure a server "in another region"
// without a kernel queueing discipline. Prints its port, then relays until its
// standard input closes.
//
//   bench_relay UPSTREAM_PORT ONE_WAY_MS

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tcp_proxy.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_relay UPSTREAM_PORT ONE_WAY_MS\n");
        return 2;
    }
    try {
        quorvane::testing::TcpProxy relay("127.0.0.1", std::stoi(argv[1]));
        relay.set_delay(std::chrono::milliseconds(std::stoi(argv[2])));
        std::printf("%d\n", relay.port());
        std::fflush(stdout);
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_relay: %s\n", e.what());
        return 1;
    }
    return 0;
}
