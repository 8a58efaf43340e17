// The store lock between holders, and a store file's replace.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/store/store_file.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

using namespace quorvane;
using namespace quorvane::store;

namespace {

fs::path state_dir() { return quorvane::testing::test_home() / "store-state"; }
fs::path store_path() { return state_dir() / "things.json"; }

using quorvane::testing::read_text;
using quorvane::testing::mode_of;

class StoreFileTest : public ::testing::Test {
protected:
    void SetUp() override { fs::remove_all(state_dir()); }
    void TearDown() override { fs::remove_all(state_dir()); }
};

// Runs attempt on another thread and hands back what it threw, if anything.
std::exception_ptr on_other_thread(const std::function<void()>& attempt) {
    std::exception_ptr thrown;
    std::thread t([&] {
        try {
            attempt();
        } catch (...) {
            thrown = std::current_exception();
        }
    });
    t.join();
    return thrown;
}

std::string lock_timeout_text(const std::exception_ptr& thrown) {
    try {
        if (thrown) std::rethrow_exception(thrown);
    } catch (const LockTimeout& e) {
        return e.what();
    }
    return "(no LockTimeout)";
}

TEST_F(StoreFileTest, ASecondHolderWaitsUntilTheFirstReleasesThenHolds) {
    // Two StoreFile objects of one path stand for two processes: each has its
    // own mutex, and flock on two open files of one path excludes as between
    // processes.
    StoreFile mine("quorvane.test", store_path);
    StoreFile theirs("quorvane.test", store_path);
    std::optional<StoreLock> held;
    held.emplace(mine, true);
    ASSERT_TRUE(held->file_locked());

    std::atomic<bool> trying{false};
    std::atomic<bool> acquired{false};
    std::exception_ptr thrown;
    std::thread waiter([&] {
        try {
            trying = true;
            StoreLock lock(theirs, true);  // the default wait: far longer than this test takes
            acquired = true;
        } catch (...) {
            thrown = std::current_exception();
        }
    });
    while (!trying) std::this_thread::yield();
    EXPECT_FALSE(acquired);  // never while the first holder has it
    held.reset();
    waiter.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(thrown, nullptr);
}

TEST_F(StoreFileTest, AHolderThatWaitsTooLongGetsLockTimeoutNamingTheLockFile) {
    const std::string expected = "Timed out waiting for the lock on " + store_path().string() + ".lock";
    // The store's own wait and a wait given at the call; another thread of
    // this process (the mutex) and another holder of the file (the flock).
    struct Case {
        const char* what;
        bool same_store;
        std::function<void(StoreFile&)> attempt;
    };
    const Case cases[] = {
        {"other thread, store's wait", true, [](StoreFile& s) { StoreLock lock(s, true); }},
        {"other thread, given wait", true, [](StoreFile& s) { StoreLock lock(s, true, 0.05); }},
        {"other holder, store's wait", false, [](StoreFile& s) { StoreLock lock(s, true); }},
        {"other holder, given wait", false, [](StoreFile& s) { StoreLock lock(s, true, 0.05); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StoreFile mine("quorvane.test", store_path, 0.05);
        StoreFile theirs("quorvane.test", store_path, 0.05);
        StoreLock held(mine, true);
        StoreFile& contender = c.same_store ? mine : theirs;
        EXPECT_EQ(lock_timeout_text(on_other_thread([&] { c.attempt(contender); })), expected);
    }
}

TEST_F(StoreFileTest, ReentrantLockKeepsTheFileUntilTheOutermostRelease) {
    StoreFile mine("quorvane.test", store_path);
    StoreFile theirs("quorvane.test", store_path, 0.05);
    auto try_theirs = [&] { return on_other_thread([&] { StoreLock lock(theirs, true); }); };
    {
        StoreLock outer(mine, true);
        {
            StoreLock inner(mine, true);  // the same thread again: no wait, no dead-lock
            EXPECT_TRUE(inner.file_locked());
        }
        EXPECT_TRUE(outer.file_locked());
        EXPECT_NE(try_theirs(), nullptr);  // still held after the inner release
    }
    EXPECT_EQ(try_theirs(), nullptr);
}

TEST_F(StoreFileTest, WithoutCreateDirAMissingFolderIsNotMadeAndOnlyTheMutexIsTaken) {
    StoreFile mine("quorvane.test", store_path);
    {
        StoreLock lock(mine, false);
        EXPECT_FALSE(lock.file_locked());
    }
    EXPECT_FALSE(fs::exists(state_dir()));
    StoreLock lock(mine, true);
    EXPECT_TRUE(lock.file_locked());
    EXPECT_EQ(mode_of(state_dir()), 0700u);
}

TEST_F(StoreFileTest, ReplaceMovesAnUnusableStoreAsideWithAWarningThenWritesPrivately) {
    StoreFile file("quorvane.test", store_path);
    fs::create_directories(state_dir());
    std::ofstream(store_path()) << "{not json";
    const StoreRead prior = file.read(true);
    ASSERT_EQ(prior.state, StoreState::malformed);

    LogCapture cap;
    OrderedMap<std::string> members;
    members.set("b", "2");
    members.set("a", "1");
    file.replace(render_store(members), prior, Sync::none);

    EXPECT_EQ(read_text(store_path()), "{\n  \"b\": \"2\",\n  \"a\": \"1\"\n}\n");
    EXPECT_EQ(mode_of(store_path()), 0600u);
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(state_dir()))
        if (e.path().filename().string().rfind("things.json.corrupt-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), "{not json");
    EXPECT_EQ(cap.messages(LogLevel::warning, "quorvane.test"),
              std::vector<std::string>{store_path().string() + " was damaged (not valid JSON at line 1, column 3): " +
                                       "it is kept as " + aside[0].string() +
                                       ", and a new one is written in its place."});

    // A usable prior is simply replaced.
    cap.clear();
    file.replace(render_store(OrderedMap<std::string>{}), file.read(true), Sync::full);
    EXPECT_EQ(read_text(store_path()), "{}\n");
    EXPECT_TRUE(cap.messages(LogLevel::warning).empty());
}

// What a damaged store is said to be: the place in plain words, never the
// parser's codes or an excerpt of the file (which may hold a password).
TEST(StoreDamage, IsToldInPlainWordsWithTheFileAndTheWayOut) {
    struct Case {
        std::string text;
        StoreState state;
        std::string error;
    };
    const std::vector<Case> cases{
        {"{\"a\": {\"password\": \"s3cret\"", StoreState::malformed, "not valid JSON at line 1, column 28"},
        {"{\n  \"a\": tru\n}", StoreState::malformed, "not valid JSON at the end of line 2"},
        {"", StoreState::malformed, "not valid JSON at line 1, column 1"},
        {"\xEF\xBB\xBF{}", StoreState::malformed, "not valid JSON: it starts with a byte-order mark"},
        {std::string("{}\0", 3), StoreState::malformed, "not valid JSON: NUL byte at position 2"},
        {"[1, 2]", StoreState::not_object, "its top level is not a JSON object"},
        {"\"text\"", StoreState::not_object, "its top level is not a JSON object"},
        {"{\"a\": 1}", StoreState::ok, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const StoreRead read = parse_store(c.text);
        EXPECT_EQ(read.state, c.state);
        EXPECT_EQ(read.error, c.error);
        EXPECT_EQ(is_damaged(read), c.state != StoreState::ok);
    }
    EXPECT_STREQ(damaged_store("Thing store", "/s/things.json", "not valid JSON at line 1, column 2").what(),
                 "Thing store /s/things.json is damaged (not valid JSON at line 1, column 2). Mend it by hand; the "
                 "next change keeps it as things.json.corrupt-<UTC time> and starts a new one.");
}

}  // namespace
