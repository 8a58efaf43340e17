// The allocator bounds and the trimmer that runs when the clients go quiet.
#include "heap.hpp"

#include <malloc.h>

namespace quorvane::daemon {

namespace {

using namespace std::chrono_literals;

constexpr int ARENAS_MAX = 4;                         // shared by every client thread
constexpr int DIRECT_BLOCK_BYTES = 1 << 20;           // blocks this big are mapped and unmapped on their own
constexpr int KEPT_FREE_BYTES = 32 << 20;             // freed at an arena's top, kept until the trimmer runs
constexpr auto QUIET_BEFORE_TRIM = 1s;                // no client has left for this long
constexpr auto TRIM_AT_LEAST_EVERY = 30s;             // under steady traffic that is never quiet

}  // namespace

void bound_heap() {
    ::mallopt(M_ARENA_MAX, ARENAS_MAX);
    // A fixed threshold also stops glibc from raising it after each large
    // free, which is what lets a big command output stay in the heap.
    ::mallopt(M_MMAP_THRESHOLD, DIRECT_BLOCK_BYTES);
    // Fixing that threshold leaves glibc's trim threshold at 128 KiB: every
    // free that left as much at an arena's top would hand it back at once,
    // and a command's output, piece after piece, would be faulted in again
    // for each. The trimmer hands it back instead, off the requests' path.
    ::mallopt(M_TRIM_THRESHOLD, KEPT_FREE_BYTES);
}

HeapTrimmer::~HeapTrimmer() { stop(); }

void HeapTrimmer::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void HeapTrimmer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void HeapTrimmer::client_left() {
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
        last_left_ = std::chrono::steady_clock::now();
    }
    changed_.notify_one();
}

void HeapTrimmer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || pending_; });
        if (stopping_) return;
        const auto first = last_left_;
        // Wait for a quiet second; a steady stream of clients still gets a
        // trim now and then.
        while (!stopping_ && std::chrono::steady_clock::now() - first < TRIM_AT_LEAST_EVERY) {
            const auto quiet_at = last_left_ + QUIET_BEFORE_TRIM;
            if (std::chrono::steady_clock::now() >= quiet_at) break;
            changed_.wait_until(lock, quiet_at, [&] { return stopping_; });
        }
        if (stopping_) return;
        pending_ = false;
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
    }
}

}  // namespace quorvane::daemon
