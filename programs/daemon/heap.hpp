#pragma once

// Keeps the daemon's heap close to what it uses. A client thread per
// connection would otherwise give each its own allocator arena, and what a
// burst of clients freed would stay mapped for the daemon's whole life.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvane::daemon {

// Bounds the allocator's arenas and sends large blocks straight to and from
// the system. Call in main before any thread starts.
void bound_heap();

// Hands freed memory back to the system once the clients have gone quiet:
// never on a request's own path, at most once per quiet spell.
class HeapTrimmer {
public:
    HeapTrimmer() = default;
    ~HeapTrimmer();
    HeapTrimmer(const HeapTrimmer&) = delete;
    HeapTrimmer& operator=(const HeapTrimmer&) = delete;

    void start();
    void stop();
    // A client connection has ended.
    void client_left();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    bool pending_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point last_left_{};
    std::thread thread_;
};

}  // namespace quorvane::daemon
