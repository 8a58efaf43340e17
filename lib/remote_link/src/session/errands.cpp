/*
 * Runs queued jobs on one worker thread, which the first queued job starts. The worker takes the
 * front job of the first queue in rank order that holds one, so a tidy job waits until the urgent
 * and ready queues are empty. The queues, running_ and stop_ are shared under mutex_, which is
 * released while a job runs.
 */
#include "session/errands.hpp"

#include <chrono>

namespace quorvane::remote_link {

namespace {

// The longest a connection's close waits for a tidy job that runs.
constexpr std::chrono::seconds TIDY_WAIT{20};

}  // namespace

Errands::~Errands() { stop(); }

void Errands::hand(Rank rank, Job job) { queue(rank, std::move(job), false); }

void Errands::replace(Rank rank, Job job) { queue(rank, std::move(job), true); }

void Errands::queue(Rank rank, Job job, bool replacing) {
    {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        auto& jobs = queues_[static_cast<std::size_t>(rank)];
        if (replacing) jobs.clear();
        jobs.push_back(std::move(job));
        if (!thread_.joinable()) thread_ = std::thread(&Errands::loop, this);
    }
    // Wakes all, since the worker and a caller in finish_tidying wait on the same condition.
    wake_.notify_all();
}

void Errands::finish_tidying() {
    auto& tidy = queues_[static_cast<std::size_t>(Rank::tidy)];
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!tidy.empty()) {
            Job next = std::move(tidy.front());
            tidy.pop_front();
            lock.unlock();
            try {
                next();
            } catch (...) {
            }
            lock.lock();
            continue;
        }
        // Returns at once unless the worker is in a tidy job. If that job ends in time, the queue
        // is looked at again; after TIDY_WAIT this gives up with the job still running.
        if (running_ != Rank::tidy ||
            !wake_.wait_for(lock, TIDY_WAIT, [this] { return running_ != Rank::tidy; }))
            return;
    }
}

void Errands::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        for (auto& jobs : queues_) jobs.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Errands::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        std::deque<Job>* next = nullptr;
        wake_.wait(lock, [&] {
            if (stop_) return true;
            for (auto& jobs : queues_)
                if (!jobs.empty()) {
                    next = &jobs;
                    return true;
                }
            return false;
        });
        if (stop_) return;
        Job job = std::move(next->front());
        next->pop_front();
        // A queue's index is its rank: a job from queues_[2] sets Rank::tidy, which finish_tidying
        // looks for.
        running_ = static_cast<Rank>(next - queues_.data());
        lock.unlock();
        // A job's failure (a link going away) is its own: the next one runs.
        try {
            job();
        } catch (...) {
        }
        job = nullptr;  // what it holds goes before the lock is taken again
        lock.lock();
        running_.reset();
        wake_.notify_all();
    }
}

}  // namespace quorvane::remote_link
