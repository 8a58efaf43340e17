// The link's background jobs: their order, the tidy jobs a close runs itself, and the stop.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/errands.hpp"

namespace quorvane::remote_link {
namespace {

using Rank = Errands::Rank;

// What ran, in order.
struct Journal {
    // Jobs add entries on the errands' thread while the test reads on its own.
    std::mutex mutex;
    std::vector<std::string> entries;

    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> read() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

// A job that holds the thread until released.
struct Gate {
    // Can be set only once, so each gate serves a single run of its job; a second run would throw.
    std::promise<void> entered;
    std::promise<void> release;
    // Must stay declared after release, from which its initializer takes the future.
    std::shared_future<void> released = release.get_future().share();

    Errands::Job job() {
        return [this] {
            entered.set_value();
            released.wait();
        };
    }
};

TEST(Errands, UrgentThenReadyThenTidyAndOnlyTheLatestReadyJob) {
    Journal journal;
    Gate gate;
    std::promise<void> last;
    {
        Errands errands;
        errands.hand(Rank::ready, gate.job());
        // The gate's job has to be running, not queued, before the rest is handed over: a queued
        // one could itself be replaced by the ready jobs below, or overtaken by the urgent one.
        gate.entered.get_future().wait();
        errands.hand(Rank::tidy, [&] { journal.add("tidy 1"); });
        errands.replace(Rank::ready, [&] { journal.add("spare for the old link"); });
        errands.replace(Rank::ready, [&] { journal.add("spare"); });
        errands.hand(Rank::tidy, [&] { journal.add("tidy 2"); });
        errands.replace(Rank::urgent, [&] { journal.add("helper"); });
        // Tidy jobs run in the order they were handed, so once this last one runs, all the
        // journal's entries are in.
        errands.hand(Rank::tidy, [&] { last.set_value(); });
        gate.release.set_value();
        last.get_future().wait();
    }
    EXPECT_EQ(journal.read(), (std::vector<std::string>{"helper", "spare", "tidy 1", "tidy 2"}));
}

TEST(Errands, AClosingConnectionRunsItsTidyJobsItselfAndWaitsForTheOneRunning) {
    Errands errands;
    // Queued behind a busy thread: they run on the caller's.
    Gate busy;
    errands.hand(Rank::urgent, busy.job());
    busy.entered.get_future().wait();
    // Needs no lock: the errands' thread is held in busy, so both jobs run on this one.
    std::vector<std::thread::id> ran_on;
    errands.hand(Rank::tidy, [&] { ran_on.push_back(std::this_thread::get_id()); });
    errands.hand(Rank::tidy, [&] { ran_on.push_back(std::this_thread::get_id()); });
    errands.finish_tidying();
    // Checked before busy is released, which also shows that the call did not wait for the running
    // urgent job.
    EXPECT_EQ(ran_on, (std::vector<std::thread::id>(2, std::this_thread::get_id())));
    busy.release.set_value();

    // One that runs now is waited for.
    Gate tidying;
    bool finished = false;
    errands.hand(Rank::tidy, [&] {
        tidying.job()();
        finished = true;
    });
    // From here the job belongs to the errands' thread; while still queued, finish_tidying could
    // run it itself and there would be no wait to test.
    tidying.entered.get_future().wait();
    // On a thread of its own, since the call blocks until the gate opens below.
    auto closing = std::async(std::launch::async, [&] { errands.finish_tidying(); });
    tidying.release.set_value();
    closing.get();
    EXPECT_TRUE(finished);
}

TEST(Errands, AStopWaitsForTheRunningJobAndRunsNothingHandedLater) {
    Journal journal;
    Gate gate;
    Errands errands;
    errands.hand(Rank::urgent, [&] {
        gate.job()();
        journal.add("running");
    });
    gate.entered.get_future().wait();
    auto stopping = std::async(std::launch::async, [&] { errands.stop(); });
    gate.release.set_value();
    stopping.get();
    // The entry is written after the gate opens, so finding it once stop has returned shows that
    // stop waited.
    EXPECT_EQ(journal.read(), std::vector<std::string>{"running"});
    errands.hand(Rank::urgent, [&] { journal.add("late"); });
    errands.hand(Rank::tidy, [&] { journal.add("late tidy"); });
    // Not even the caller's thread runs a tidy job that was handed over after the stop.
    errands.finish_tidying();
    EXPECT_EQ(journal.read(), std::vector<std::string>{"running"});
}

}  // namespace
}  // namespace quorvane::remote_link
