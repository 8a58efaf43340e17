/*
 * Checks that a generator runs only when pulled, hands its values over in order, and frees what
 * its coroutine holds whichever way it ends. Shared pointers and a mutex stand in for held
 * resources: the tests watch the use count or try the lock after a generator has finished, been
 * reset, been destroyed half way or been moved from.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/generator.hpp"

using namespace quorvane;

namespace {

// The pointer is taken by value, so a copy lives in the coroutine until it is reset or the
// generator goes; the counter tells how far the body has run.
Generator<int> count_to(int n, std::shared_ptr<int> resource, int* pulled) {
    for (int i = 1; i <= n; ++i) {
        ++*pulled;
        co_yield i;
    }
    resource.reset();
}

// Not a coroutine itself, since it has no co_yield. Its check therefore runs at the call, where
// the same line inside count_to would wait for the first pull.
Generator<int> counted(int n, std::shared_ptr<int> resource, int* pulled) {
    if (n < 0) throw InvalidArgument("n must not be negative");  // checked at the call
    return count_to(n, std::move(resource), pulled);
}

Generator<std::string> holding(std::mutex& m) {
    std::unique_lock lock(m);
    co_yield "locked";
    co_yield "still locked";
}

Generator<int> failing() {
    co_yield 1;
    throw RuntimeFailure("broken");
}

}  // namespace

TEST(Generator, LazyAndInOrder) {
    auto res = std::make_shared<int>(0);
    int pulled = 0;
    auto gen = counted(3, res, &pulled);
    EXPECT_EQ(pulled, 0);  // nothing runs before the first pull
    std::vector<int> got;
    for (int v : gen) got.push_back(v);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(gen.done());
    EXPECT_FALSE(gen.next());
    EXPECT_EQ(res.use_count(), 1);
}

TEST(Generator, ArgumentsCheckedBeforeStart) {
    int pulled = 0;
    EXPECT_THROW(counted(-1, nullptr, &pulled), InvalidArgument);
}

TEST(Generator, DestroyedWhileSuspendedReleasesWhatItHolds) {
    auto res = std::make_shared<int>(0);
    int pulled = 0;
    {
        auto gen = counted(100, res, &pulled);
        EXPECT_EQ(*gen.next(), 1);
        EXPECT_EQ(res.use_count(), 2);
    }
    EXPECT_EQ(res.use_count(), 1);
    EXPECT_EQ(pulled, 1);

    std::mutex m;
    {
        auto gen = holding(m);
        EXPECT_EQ(*gen.next(), "locked");
        EXPECT_FALSE(m.try_lock());
    }
    EXPECT_TRUE(m.try_lock());
    m.unlock();

    auto gen = holding(m);
    // Leaves the coroutine suspended at its first yield with the lock held, so reset has to
    // destroy its locals.
    gen.next();
    gen.reset();
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST(Generator, ErrorReachesTheCaller) {
    auto gen = failing();
    EXPECT_EQ(*gen.next(), 1);
    EXPECT_THROW(gen.next(), RuntimeFailure);
    EXPECT_TRUE(gen.done());
    // After an error, a further pull gives nothing and does not throw again.
    EXPECT_FALSE(gen.next());
}

TEST(Generator, MoveTransfersOwnership) {
    auto res = std::make_shared<int>(0);
    int pulled = 0;
    auto a = counted(2, res, &pulled);
    a.next();
    Generator<int> b = std::move(a);
    EXPECT_TRUE(a.done());
    EXPECT_EQ(*b.next(), 2);
    // Assigning over a suspended generator destroys the old coroutine, which gives back its copy
    // of the pointer.
    b = Generator<int>();
    EXPECT_EQ(res.use_count(), 1);
}
