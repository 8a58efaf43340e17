#pragma once

// The link's background work: one thread, started on first use, that runs
// the jobs it is handed, most urgent first, off every command's path. No
// job holds a reference to the link, which stops its errands before it goes.

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvane::remote_link {

class Errands {
public:
    // A job runs once every queue before its own is empty.
    enum class Rank {
        urgent,  // what the next command may wait for
        ready,   // what makes the next command quicker
        tidy,    // clean-up on the connection it was handed for (finish_tidying)
    };
    using Job = std::function<void()>;

    Errands() = default;
    ~Errands();
    Errands(const Errands&) = delete;
    Errands& operator=(const Errands&) = delete;

    // Queues job behind the others of its rank.
    void hand(Rank rank, Job job);
    // Queues job in place of those of its rank still waiting: only the
    // latest matters.
    void replace(Rank rank, Job job);
    // Before a connection goes: runs the tidy jobs still queued on this
    // thread, and waits (boundedly) for one that runs now.
    void finish_tidying();
    // Runs nothing more; waits for the job that runs now. Later hands are dropped.
    void stop();

private:
    void queue(Rank rank, Job job, bool replacing);
    void loop();

    std::mutex mutex_;  // a leaf: jobs run without it
    std::condition_variable wake_;
    std::array<std::deque<Job>, 3> queues_;
    std::optional<Rank> running_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace quorvane::remote_link
