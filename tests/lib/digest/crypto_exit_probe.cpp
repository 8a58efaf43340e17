// Hashes on threads that are still running when main returns: the process
// must still end with main's status.

#include <chrono>
#include <thread>

#include "quorvane/digest/sha256.hpp"

int main() {
    for (int i = 0; i < 4; ++i)
        std::thread([] {
            for (;;) quorvane::digest::sha256_hex("abc");
        }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}
