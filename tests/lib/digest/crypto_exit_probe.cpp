// Hashes on threads that are still running when main returns: the process
// must still end with main's status.

#include <latch>
#include <thread>

#include "quorvane/digest/sha256.hpp"

int main() {
    constexpr int THREADS = 4;
    std::latch hashing(THREADS);
    for (int i = 0; i < THREADS; ++i)
        std::thread([&hashing] {
            quorvane::digest::sha256_hex("abc");
            hashing.count_down();
            for (;;) quorvane::digest::sha256_hex("abc");
        }).detach();
    // Returns once every thread is at work; they are still hashing as the process exits.
    hashing.wait();
    return 0;
}
