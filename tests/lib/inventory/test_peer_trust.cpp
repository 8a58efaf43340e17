/*
 * Exercises the store of known host keys from the outside: keys are stored, looked up and removed
 * through the library, and the JSON file, its mode and its neighbours are then inspected on disk.
 * Entries are keyed by host and port joined with a colon. The tests keep apart three states a
 * caller must not confuse: a missing store, where a removal simply finds nothing; a damaged one,
 * where a lookup throws DamagedFile; and an unreadable one, where a lookup throws SystemFailure.
 * The last tests cover failed and concurrent writes.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "inventory_fixture.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/inventory/peer_trust.hpp"
#include "unprivileged.hpp"

using namespace quorvane;
using namespace quorvane::inventory;
using namespace quorvane::testing;

namespace {

fs::path store_file() { return config::PEER_TRUST_FILE(); }

using PeerTrust = StateDirTest;

TEST_F(PeerTrust, FileLayoutOrderAndKeys) {
    store_host_key("web", 22, "SHA256:aaa");
    store_host_key("::1", 2222, "SHA256:bbb");
    store_host_key("Web", 22, "SHA256:ccc");  // another case, another entry
    store_host_key("hôte", -1, "SHA256:ddd");
    store_host_key("web", 22, "SHA256:eee");  // replaced in its place
    EXPECT_EQ(read_text(store_file()),
              "{\n"
              "  \"web:22\": \"SHA256:eee\",\n"
              "  \"::1:2222\": \"SHA256:bbb\",\n"
              "  \"Web:22\": \"SHA256:ccc\",\n"
              "  \"hôte:-1\": \"SHA256:ddd\"\n"
              "}\n");
    EXPECT_EQ(lookup_host_key("::1", 2222), "SHA256:bbb");
    // Port 0 is not a wildcard: it forms the key "web:0", which does not match the stored
    // "web:22".
    EXPECT_EQ(lookup_host_key("web", 0), std::nullopt);
    EXPECT_EQ(list_peer_trust().size(), 4u);
    EXPECT_EQ(mode_of(store_file()), 0600u);
    EXPECT_EQ(mode_of(config::CONFIG_DIR()), 0700u);
    EXPECT_EQ(state_files(), (std::vector<std::string>{"peer_trust", "peer_trust.lock"}));

    for (const auto& key : {"web:22", "::1:2222", "Web:22", "hôte:-1"}) {
        const std::string k = key;
        // The split is at the last colon because an IPv6 host contains colons itself: "::1:2222"
        // has its last one at index 3, giving host "::1" and port 2222.
        const auto colon = k.rfind(':');
        EXPECT_TRUE(remove_host_key(k.substr(0, colon), std::stoi(k.substr(colon + 1))));
    }
    EXPECT_EQ(read_text(store_file()), "{}\n");
}

TEST_F(PeerTrust, RemovingAnAbsentKeyWritesNothing) {
    EXPECT_FALSE(remove_host_key("web", 22));
    // A miss must not even create the state directory, so a removal cannot leave an empty store
    // behind.
    EXPECT_FALSE(fs::exists(config::CONFIG_DIR()));
    store_host_key("web", 22, "SHA256:a");
    // The looser mode serves as a marker. A rewrite would bring it back to 0600, so finding 0640
    // after the miss shows that the file was left alone even if the clock is too coarse for the
    // time check.
    fs::permissions(store_file(), fs::perms(0640));
    const auto mtime = fs::last_write_time(store_file());
    EXPECT_FALSE(remove_host_key("web", 23));
    EXPECT_EQ(fs::last_write_time(store_file()), mtime);
    EXPECT_EQ(mode_of(store_file()), 0640u);
    store_host_key("db", 22, "SHA256:b");
    EXPECT_EQ(mode_of(store_file()), 0600u);
}

// A damaged store is said to be one, with its place and cause; it is never
// taken as a store without keys, which would trust any key on first use.
TEST_F(PeerTrust, ADamagedStoreIsSaidToBeOneAndNeverTakenAsAFirstContact) {
    struct Case {
        std::string text;
        std::string damage;
    };
    // Columns count bytes from 1: the second text has 8 bytes, so its missing value is reported at
    // column 9. Positions count from 0: the 22 bytes before the NUL are 0 to 21. In the nesting
    // case the object is level 1 and its brackets start at position 11, so the 512th bracket, at
    // position 522, opens level 513, one past the limit.
    const std::vector<Case> cases = {
        {"", "not valid JSON at line 1, column 1"},
        {"{\"a:1\": ", "not valid JSON at line 1, column 9"},
        {"{\"a:1\": \"\xC3\x28\"}", "not valid JSON at line 1, column 11"},
        {"[\"web:22\"]", "its top level is not a JSON object"},
        // Once loaded as good: a NUL ended the text early.
        {std::string("{\"web:22\": \"SHA256:x\"}\0junk", 27), "not valid JSON: NUL byte at position 22"},
        {"{\"web:22\": \"SHA256:x\", \"n\": 1e400}", "not valid JSON"},
        {"{\"web:22\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
         "not valid JSON: nesting deeper than 512 levels at position 522"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from an empty directory keeps files set aside by earlier cases out of the count
        // below.
        fs::remove_all(config::CONFIG_DIR());
        write_text(store_file(), c.text);
        LogCapture logs;
        EXPECT_TRUE(list_peer_trust().empty());
        try {
            lookup_host_key("web", 22);
            ADD_FAILURE() << "a damaged store answered a lookup";
        } catch (const DamagedFile& e) {
            EXPECT_EQ(e.what(), "Host key store " + store_file().string() + " is damaged (" + c.damage +
                                    "). Mend it by hand; the next change keeps it as peer_trust.corrupt-<UTC time> "
                                    "and starts a new one.");
        }
        // Nothing can be removed from a damaged store, so the call reports a miss and leaves the
        // bytes for mending by hand.
        EXPECT_FALSE(remove_host_key("web", 22));
        EXPECT_EQ(read_text(store_file()), c.text);
        const auto warnings = logs.messages(LogLevel::warning, "quorvane.peer_trust");
        const std::string said =
            "Host key store " + store_file().string() + " is damaged (" + c.damage + "): no host key is read from it.";
        // The listing, the lookup and the removal above leave the same warning three times,
        // whether the call threw or returned.
        EXPECT_EQ(warnings, (std::vector<std::string>{said, said, said}));

        // The next store keeps the unusable file aside instead of losing it.
        store_host_key("web", 22, "SHA256:new");
        EXPECT_EQ(read_text(store_file()), "{\n  \"web:22\": \"SHA256:new\"\n}\n");
        int aside = 0;
        for (const auto& e : fs::directory_iterator(config::CONFIG_DIR()))
            if (e.path().filename().string().rfind("peer_trust.corrupt-", 0) == 0) {
                ++aside;
                EXPECT_EQ(read_text(e.path()), c.text);
            }
        EXPECT_EQ(aside, 1);
    }
}

TEST_F(PeerTrust, MembersThatAreNotTextsAreLeftOutAndDropped) {
    write_text(store_file(), R"({"num:22": 5, "web:22": "SHA256:a", "db:22": "SHA256:b"})");
    LogCapture logs;
    // A number in place of a fingerprint reads as no entry. The removal below rewrites the file
    // from the usable entries, so "num:22" disappears along with "db:22".
    EXPECT_EQ(lookup_host_key("num", 22), std::nullopt);
    EXPECT_EQ(list_peer_trust().size(), 2u);
    EXPECT_TRUE(remove_host_key("db", 22));
    EXPECT_EQ(read_text(store_file()), "{\n  \"web:22\": \"SHA256:a\"\n}\n");
    EXPECT_TRUE(logs.messages(LogLevel::warning).empty());
}

TEST_F(PeerTrust, HostNamesThatAreNotUtf8AreRefused) {
    store_host_key("web", 22, "SHA256:a");
    const std::string before = read_text(store_file());
    try {
        // The literal is split because a hex escape takes every hex digit that follows: "\xffb"
        // would be read as one escape instead of the byte 0xff and the letter b.
        store_host_key("we\xff" "b", 22, "SHA256:b");
        ADD_FAILURE() << "stored";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Host name 'we\\xffb' is not valid UTF-8");
    }
    EXPECT_THROW(store_host_key("db", 22, "SHA256:\xc3"), InvalidArgument);
    EXPECT_EQ(read_text(store_file()), before);
}

TEST_F(PeerTrust, ReadErrorIsNeverAFirstContact) {
    store_host_key("web", 22, "SHA256:a");
    // The other user needs search permission on the home directory to reach the store, and the
    // state directory is opened wide, so that the directories are not what refuses access.
    fs::permissions(test_home(), fs::perms(0711));
    fs::permissions(config::CONFIG_DIR(), fs::perms(0777));
    // Each step returns its own number, so a failing run tells which expectation broke. The
    // listing may come back empty with a warning, but the lookup must throw: "no key" would be
    // taken as a first contact.
    const int rc = run_unprivileged([] {
        LogCapture logs;
        if (!list_peer_trust().empty()) return 10;
        if (logs.messages(LogLevel::warning).size() != 1) return 11;
        try {
            lookup_host_key("web", 22);
            return 12;
        } catch (const SystemFailure& e) {
            if (e.error_code() != EACCES) return 13;
        }
        try {
            store_host_key("db", 22, "SHA256:b");
            return 14;
        } catch (const SystemFailure&) {
        }
        try {
            remove_host_key("web", 22);
            return 15;
        } catch (const SystemFailure&) {
        }
        return 0;
    });
    if (rc == -1) GTEST_SKIP() << "needs root to switch to an unprivileged uid";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(lookup_host_key("web", 22), "SHA256:a");
    EXPECT_EQ(list_peer_trust().size(), 1u);
}

TEST_F(PeerTrust, FailedStoreLeavesNoTemporaryFile) {
    store_host_key("web", 22, "SHA256:a");
    // A directory in the store's place cannot be read or replaced.
    fs::remove(store_file());
    fs::create_directories(store_file() / "sub");
    // The failed store may leave its lock file, but no temporary file, as the directory listing
    // below shows.
    EXPECT_THROW(store_host_key("db", 22, "SHA256:b"), SystemFailure);
    fs::remove_all(store_file());
    EXPECT_EQ(state_files(), (std::vector<std::string>{"peer_trust.lock"}));
}

TEST_F(PeerTrust, ConcurrentStoresLoseNothing) {
    store_host_key("seed", 22, "SHA256:s");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 10; ++i) store_host_key("t" + std::to_string(t), i, "SHA256:x");
        });
    for (auto& th : threads) th.join();
    // One seed plus 4 threads with 10 ports each makes 41; a lost update would make it fewer.
    EXPECT_EQ(list_peer_trust().size(), 41u);

    // Separate processes share no mutex, so this part needs a lock that holds between processes.
    // Two children with 25 keys each bring 41 to 91.
    run_in_children(2, [](int c) {
        for (int i = 0; i < 25; ++i) store_host_key("p" + std::to_string(c), i, "SHA256:y");
    });
    EXPECT_EQ(list_peer_trust().size(), 91u);
}

}  // namespace
