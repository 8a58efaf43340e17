// The one poller every test waits with.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "eventually.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Eventually, SeesAConditionThatAnotherThreadMakesTrue) {
    std::atomic<int> found_false{0};
    std::atomic<bool> done{false};
    // Made true only once the poller has found it false a few times. The
    // count is of answers already given, so the thread never makes the
    // condition true between a poll's count and its answer.
    std::thread later([&] {
        while (found_false.load() < 3) std::this_thread::yield();
        done = true;
    });
    const bool seen = eventually(
        [&] {
            if (done.load()) return true;
            ++found_false;
            return false;
        },
        30s);
    later.join();
    EXPECT_TRUE(seen);
    EXPECT_GE(found_false.load(), 3);
}

TEST(Eventually, GivesUpOnlyAfterTheLimit) {
    const auto start = Clock::now();
    EXPECT_FALSE(eventually([] { return false; }, 100ms));
    EXPECT_GE(Clock::now() - start, 100ms);
}

TEST(Eventually, AsksOnceMoreAtTheDeadline) {
    int asked = 0;
    const auto count = [&](bool holds) {
        return [&asked, holds] {
            ++asked;
            return holds;
        };
    };
    EXPECT_TRUE(eventually(count(true), 0ms));
    EXPECT_EQ(asked, 1);
    asked = 0;
    EXPECT_FALSE(eventually(count(false), 0ms));
    EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace quorvane::testing
