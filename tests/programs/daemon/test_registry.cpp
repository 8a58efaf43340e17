// The session registry with fake sessions: one connect per key, shared
// outcomes, reuse, invalidation and order.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "eventually.hpp"
#include "fake_link.hpp"
#include "quorvane/base/errors.hpp"
#include "registry.hpp"

namespace quorvane::daemon {
namespace {

using testing::FakeFactory;
using testing::FakeScript;

ConnectParams target(const std::string& host, int port = 22, const std::string& user = "u") {
    return {.host = host, .port = port, .username = user, .password = "pw"};
}

class RegistryTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>(script);
    SessionRegistry registry{factory};
};

TEST_F(RegistryTest, ConcurrentConnectsToOneKeyConnectOnceAndShareTheSession) {
    script->hold_connects = true;
    std::vector<std::future<SessionRegistry::Connected>> callers;
    for (int i = 0; i < 8; ++i)
        callers.push_back(std::async(std::launch::async, [&] { return registry.connect("web", target("h"), {}); }));
    script->wait_for_waiting(1);
    while (registry.waiting_for("web") < 7) std::this_thread::yield();
    EXPECT_EQ(script->connects.load(), 1);
    script->release();
    std::vector<std::shared_ptr<Link>> links;
    int reused = 0;
    for (auto& c : callers) {
        auto got = c.get();
        links.push_back(got.link);
        reused += got.reused ? 1 : 0;
    }
    EXPECT_EQ(script->connects.load(), 1);
    EXPECT_EQ(reused, 7);
    for (auto& link : links) EXPECT_EQ(link, links.front());
}

TEST(RegistryBound, HandshakesBeyondTheBoundQueueWhileLiveSessionsAreServedAtOnce) {
    auto script = std::make_shared<FakeScript>();
    SessionRegistry registry{std::make_shared<FakeFactory>(script), [] { return 2; }};
    registry.connect("live", target("h0"), {});

    script->hold_connects = true;
    std::vector<std::future<SessionRegistry::Connected>> callers;
    for (int i = 0; i < 6; ++i)
        callers.push_back(std::async(std::launch::async, [&registry, i] {
            return registry.connect("k" + std::to_string(i), target("h" + std::to_string(i + 1)), {});
        }));
    script->wait_for_waiting(2);
    while (registry.queued_for_slot() < 4) std::this_thread::yield();
    EXPECT_EQ(registry.connecting(), 2);
    EXPECT_EQ(script->connects.load(), 3);  // "live" and the two that hold the slots

    // The live session is reused without a slot while every slot is taken.
    auto live = std::async(std::launch::async, [&] { return registry.connect("live", target("h0"), {}); });
    ASSERT_EQ(live.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(live.get().reused);

    script->release();
    for (auto& c : callers) EXPECT_TRUE(c.get().link);
    EXPECT_EQ(script->connects.load(), 7);
    EXPECT_EQ(registry.connecting(), 0);
    EXPECT_EQ(registry.queued_for_slot(), 0);
}

TEST(RegistryBound, ClosingWakesQueuedConnectsWithAnError) {
    auto script = std::make_shared<FakeScript>();
    SessionRegistry registry{std::make_shared<FakeFactory>(script), [] { return 1; }};
    script->hold_connects = true;
    auto first = std::async(std::launch::async, [&] { return registry.connect("a", target("a"), {}); });
    script->wait_for_waiting(1);
    auto queued = std::async(std::launch::async, [&] { return registry.connect("b", target("b"), {}); });
    while (registry.queued_for_slot() < 1) std::this_thread::yield();
    registry.close_all(std::chrono::seconds(5));
    EXPECT_THROW(queued.get(), RuntimeFailure);
    script->release();
    EXPECT_THROW(first.get(), RuntimeFailure);
    EXPECT_EQ(script->connects.load(), 1);
}

TEST_F(RegistryTest, AFailedConnectWakesEveryWaiterWithTheSameErrorAndLeavesNoSession) {
    script->hold_connects = true;
    script->connect_error = "refused by test";
    std::vector<std::future<std::string>> callers;
    for (int i = 0; i < 5; ++i)
        callers.push_back(std::async(std::launch::async, [&]() -> std::string {
            try {
                registry.connect("db", target("h"), {});
            } catch (const remote_link::SSHError& e) {
                return e.code() + ": " + e.what();
            }
            return "connected";
        }));
    script->wait_for_waiting(1);
    while (registry.waiting_for("db") < 4) std::this_thread::yield();
    script->release();
    for (auto& c : callers) EXPECT_EQ(c.get(), "CONN_FAILED: refused by test");
    EXPECT_EQ(script->connects.load(), 1);
    EXPECT_EQ(registry.find("db"), nullptr);
}

TEST_F(RegistryTest, ALiveSessionIsReusedOnlyForTheSameHostPortAndUser) {
    auto first = registry.connect("k", target("h"), {});
    EXPECT_FALSE(first.reused);
    EXPECT_TRUE(registry.connect("k", target("h"), {}).reused);
    struct Case {
        const char* what;
        ConnectParams params;
    };
    for (const Case& c : {Case{"other host", target("h2")}, Case{"other port", target("h2", 2222)},
                          Case{"other user", target("h2", 2222, "v")}}) {
        const int before = script->connects.load();
        auto next = registry.connect("k", c.params, {});
        EXPECT_FALSE(next.reused) << c.what;
        EXPECT_EQ(script->connects.load(), before + 1) << c.what;
        EXPECT_EQ(registry.find("k"), next.link) << c.what;
    }
    // Every replaced session was disconnected.
    EXPECT_EQ(script->disconnects.load(), 3);
}

TEST_F(RegistryTest, APinnedKeyReusesALiveSessionOnlyWhenItIsTheKeyThatSessionVerified) {
    struct Case {
        const char* what;
        std::string pin;
        std::string server_key_now;  // what a new handshake would see
        std::string outcome;         // "reused", "replaced" or the error code
    };
    const std::vector<Case> cases{
        {"the verified key", "SHA256:fake", "SHA256:fake", "reused"},
        {"another key", "SHA256:wrong", "SHA256:fake", "HOSTKEY_MISMATCH"},
        {"the key the server has now", "SHA256:new", "SHA256:new", "replaced"},
    };
    for (const Case& c : cases) {
        script->server_key = "SHA256:fake";
        auto live = registry.connect("k", target("h"), {});
        script->server_key = c.server_key_now;
        const int connects = script->connects.load();
        ConnectParams pinned = target("h");
        pinned.hostkey_fingerprint = c.pin;
        std::string outcome;
        try {
            auto got = registry.connect("k", pinned, {});
            outcome = got.reused ? "reused" : "replaced";
            EXPECT_EQ(got.result["server_hostkey"], c.pin) << c.what;
        } catch (const remote_link::SSHError& e) {
            outcome = e.code();
        }
        EXPECT_EQ(outcome, c.outcome) << c.what;
        // Anything but a reuse is decided by a handshake of its own.
        EXPECT_EQ(script->connects.load(), connects + (outcome == "reused" ? 0 : 1)) << c.what;
        // A refused pin costs the session's own clients nothing.
        if (outcome != "replaced") {
            EXPECT_EQ(registry.find("k"), live.link) << c.what;
            EXPECT_TRUE(live.link->is_connected()) << c.what;
        }
        registry.end_hold("k", "");
    }
}

TEST_F(RegistryTest, ACallerWithoutAPinIsNotGivenTheMismatchOfAPinnedAttemptItWaitedFor) {
    auto live = registry.connect("k", target("h"), {});
    script->hold_connects = true;
    ConnectParams pinned = target("h");
    pinned.hostkey_fingerprint = "SHA256:wrong";
    auto refused = std::async(std::launch::async, [&] { return registry.connect("k", pinned, {}); });
    // The pinned caller holds a handshake of its own (bounded: without one it
    // would already be done).
    ASSERT_TRUE(quorvane::testing::eventually([&] { return script->connects.load() == 2; }));
    auto plain = std::async(std::launch::async, [&] { return registry.connect("k", target("h"), {}); });
    while (registry.waiting_for("k") < 1) std::this_thread::yield();
    script->release();
    EXPECT_THROW(refused.get(), remote_link::SSHError);
    auto got = plain.get();
    EXPECT_TRUE(got.reused);
    EXPECT_EQ(got.link, live.link);
}

TEST_F(RegistryTest, ARequestWithoutAServerGoesToTheSessionItsClientConnectedAndNeverElsewhere) {
    using Resolution = SessionRegistry::Resolution;
    using Kind = Resolution::Kind;
    using Closer = Resolution::Closer;
    registry.connect("web", target("w"), {}, "agent");
    registry.connect("web", target("w"), {}, "reuser");  // reused: it counts as connected by reuser too
    registry.connect("", target("d"), {}, "direct");
    registry.connect("db", target("b"), {}, "twice");
    registry.connect("web", target("w"), {}, "twice");
    registry.connect("db", target("b"), {});  // no client id: nobody's
    registry.connect("mail", target("m"), {}, "closed-by-other");
    registry.connect("mail", target("m"), {}, "closer");
    registry.end_hold("mail", "closer");  // let go of; closed-by-other's hold keeps it
    registry.end_hold("mail", "closed-by-other");
    registry.connect("mail", target("m"), {});  // the name comes back, as another session
    registry.connect("files", target("f"), {}, "invalidated");
    registry.invalidate("f", 22);
    struct Case {
        std::string server;
        std::string client;
        Kind kind;
        std::string key;
        std::vector<std::string> keys = {};
        Closer closed_by = Closer::none;
    };
    const std::vector<Case> cases{
        {"", "agent", Kind::own, "web"},
        {"", "reuser", Kind::own, "web"},
        {"", "direct", Kind::own, ""},
        {"", "twice", Kind::several, "", {"db", "web"}},
        {"", "closed-by-other", Kind::direct, ""},  // it let go of its own session
        {"", "invalidated", Kind::gone, "files", {}, Closer::invalidation},
        {"", "closer", Kind::direct, ""},  // it let go of its own session
        {"", "stranger", Kind::direct, ""},
        {"", "", Kind::direct, ""},
        {"db", "agent", Kind::named, "db"},  // a named server wins
        {"mail", "closed-by-other", Kind::named, "mail"},
    };
    for (const Case& c : cases) {
        const Resolution r = registry.resolve(c.server, c.client);
        SCOPED_TRACE("server '" + c.server + "', client '" + c.client + "'");
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.key, c.key);
        EXPECT_EQ(r.keys, c.keys);
        EXPECT_EQ(r.closed_by, c.closed_by);
    }

    // Another client's end of its hold on one of several leaves several.
    registry.end_hold("db", "agent");
    EXPECT_EQ(registry.resolve("", "twice").kind, Kind::several);
    // Letting go of one leaves the other as its own.
    registry.end_hold("db", "twice");
    EXPECT_EQ(registry.resolve("", "twice").key, "web");
    EXPECT_EQ(registry.resolve("", "twice").kind, Kind::own);
    // Letting go of a closed session closes nothing, and the client starts afresh.
    registry.connect("files", target("f"), {});  // the name comes back, as another session
    registry.release("files", "invalidated");
    EXPECT_NE(registry.find("files"), nullptr);
    EXPECT_EQ(registry.resolve("", "invalidated").kind, Kind::direct);
    // Connecting again makes it the client's own once more.
    registry.connect("files", target("f"), {}, "invalidated");
    EXPECT_EQ(registry.resolve("", "invalidated").kind, Kind::own);
    // The direct session alike: invalidated and opened again, it is not the one the client connected.
    registry.invalidate("d", 22);
    registry.connect("", target("d2"), {});
    const Resolution direct = registry.resolve("", "direct");
    EXPECT_EQ(direct.kind, Kind::gone);
    EXPECT_EQ(direct.key, "");
}

// A session stays open while any client holds it: a client's end of its
// hold closes it only when no other client holds it. Connecting twice is one
// hold; a client that held nothing closes nothing; the empty id holds as any.
TEST_F(RegistryTest, ASessionClosesWhenTheLastClientThatHoldsItLetsGo) {
    using Ended = SessionRegistry::Ended;
    using Kept = std::vector<std::pair<std::string, std::size_t>>;
    auto same = [](const Ended& ended, std::vector<std::string> closed, Kept kept) {
        return ended.closed == closed && ended.kept == kept;
    };
    registry.connect("web", target("w"), {}, "a");
    registry.connect("web", target("w"), {}, "a");  // the same client again: still one hold
    registry.connect("web", target("w"), {}, "b");
    const auto web = registry.find("web");
    EXPECT_EQ(registry.holders("web"), (std::vector<std::string>{"a", "b"}));

    EXPECT_TRUE(same(registry.end_hold("web", "stranger"), {}, {}));
    EXPECT_TRUE(same(registry.end_hold("web", "a"), {}, {{"web", 1}}));
    EXPECT_EQ(registry.find("web"), web);
    EXPECT_TRUE(web->is_connected());
    EXPECT_TRUE(same(registry.end_hold("web", "a"), {}, {}));  // done twice
    EXPECT_EQ(registry.resolve("", "b").kind, SessionRegistry::Resolution::Kind::own);
    EXPECT_TRUE(same(registry.end_hold("web", "b"), {"web"}, {}));
    EXPECT_EQ(registry.find("web"), nullptr);
    EXPECT_EQ(script->disconnects.load(), 1);

    // A request that only opened a session on its way holds it, without
    // making it the one its client connected.
    registry.connect("db", target("b"), {}, std::string("user"), {}, false);
    EXPECT_EQ(registry.holders("db"), std::vector<std::string>{"user"});
    EXPECT_EQ(registry.resolve("", "user").kind, SessionRegistry::Resolution::Kind::direct);
    registry.connect("", target("d"), {}, std::string(""));
    EXPECT_EQ(registry.holders(""), std::vector<std::string>{""});
    EXPECT_TRUE(same(registry.end_hold("", ""), {""}, {}));
    EXPECT_TRUE(same(registry.end_hold("db", "user"), {"db"}, {}));
}

// A client ending all its work ends each of its holds: what only it held
// closes, what others hold stays, one closed under it and opened again
// by another is not its to end.
TEST_F(RegistryTest, EndEveryHoldEndsTheClientsHoldsAndClosesOnlyWhatNobodyElseHolds) {
    registry.connect("", target("d"), {}, "agent");
    registry.connect("web", target("w"), {}, "agent");
    registry.connect("web", target("w"), {}, "other");  // shared with another client
    registry.connect("mail", target("m"), {}, "agent");
    registry.invalidate("m", 22);
    registry.connect("mail", target("m"), {}, "other");  // the name comes back, as another session
    registry.connect("db", target("b"), {}, "other");
    const auto mail = registry.find("mail");

    const SessionRegistry::Ended ended = registry.end_every_hold("agent");
    EXPECT_EQ(ended.closed, (std::vector<std::string>{""}));
    EXPECT_EQ(ended.kept, (std::vector<std::pair<std::string, std::size_t>>{{"web", 1}}));
    EXPECT_EQ(registry.find(""), nullptr);
    EXPECT_NE(registry.find("web"), nullptr);
    EXPECT_EQ(registry.find("mail"), mail);
    EXPECT_NE(registry.find("db"), nullptr);
    // The client holds nothing now; the other's sessions are all still its own.
    EXPECT_EQ(registry.resolve("", "agent").kind, SessionRegistry::Resolution::Kind::direct);
    EXPECT_TRUE(registry.end_every_hold("agent").closed.empty());
    EXPECT_EQ(registry.resolve("", "other").kind, SessionRegistry::Resolution::Kind::several);
    EXPECT_EQ(registry.end_every_hold("other").closed, (std::vector<std::string>{"db", "mail", "web"}));
}

TEST_F(RegistryTest, ADeadSessionIsReplacedByAFreshConnect) {
    auto first = registry.connect("k", target("h"), {});
    factory->links.front()->connected_ = false;
    auto second = registry.connect("k", target("h"), {});
    EXPECT_FALSE(second.reused);
    EXPECT_NE(second.link, first.link);
}

// The code and message of the SSHError that call throws; empty when none.
std::pair<std::string, std::string> ssh_failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const remote_link::SSHError& e) {
        return {e.code(), e.what()};
    }
    return {};
}

TEST_F(RegistryTest, ASessionBeingReconnectedIsWaitedForAsTheRequestSaysAndStaysWhenTheWaitEndsFirst) {
    auto first = registry.connect("web", target("h"), {});
    factory->links.front()->connected_ = false;
    const std::string reconnecting = "The link to web stopped answering and is being reconnected (attempt 2 of 5)";
    script->revival = LinkWait{LinkWait::Kind::pending, reconnecting};
    const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const struct {
        SessionWait wait;
        std::pair<std::string, std::string> failure;
    } cases[] = {
        {{.deadline = soon}, {"TIMEOUT", reconnecting + "; nothing ran."}},
        {{.one_attempt = true},
         {"NOT_CONNECTED", reconnecting + "; nothing was transferred. Run the transfer again once the link answers "
                                          "(quorvadm status shows it connected)."}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ssh_failure([&] { registry.connect("web", target("h"), {}, "", c.wait); }), c.failure);
        EXPECT_EQ(script->waits.back().deadline, c.wait.deadline);
        EXPECT_EQ(script->waits.back().one_attempt, c.wait.one_attempt);
    }
    // A reconnect that failed passes its error on; one that succeeded is reused.
    script->revival_error = "Auto-reconnect failed after 5 attempts.";
    EXPECT_EQ(ssh_failure([&] { registry.connect("web", target("h"), {}); }),
              std::make_pair(std::string("NOT_CONNECTED"), *script->revival_error));
    script->revival_error.reset();
    script->revival = LinkWait{};
    EXPECT_TRUE(registry.connect("web", target("h"), {}).reused);
    // The session stayed throughout, and no handshake was made beside its reconnect.
    EXPECT_EQ(registry.find("web"), first.link);
    EXPECT_EQ(script->connects.load(), 1);
}

TEST_F(RegistryTest, AHandshakeOutlastingTheCallersDeadlineEndsTheCallAndItsSessionServesTheNextRequest) {
    script->hold_connects = true;
    const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50); };
    const std::pair<std::string, std::string> late{"TIMEOUT",
                                                   "The session 'web' was still being connected at the time-out; "
                                                   "nothing ran."};
    // The caller whose handshake it is, and one that waits for it.
    EXPECT_EQ(ssh_failure([&] { registry.connect("web", target("h"), {}, "", {.deadline = deadline()}); }), late);
    EXPECT_EQ(ssh_failure([&] { registry.connect("web", target("h"), {}, "", {.deadline = deadline()}); }), late);
    EXPECT_EQ(registry.find("web"), nullptr);
    script->release();
    ASSERT_TRUE(quorvane::testing::eventually([&] { return registry.find("web") != nullptr; }));
    EXPECT_TRUE(registry.connect("web", target("h"), {}).reused);
    EXPECT_EQ(script->connects.load(), 1);
}

TEST_F(RegistryTest, ALiveSessionIsReplacedOnlyOnceItsSuccessorHasConnected) {
    auto live = registry.connect("", target("h"), {});
    script->connect_error = "refused by test";
    EXPECT_THROW(registry.connect("", target("h", 1), {}), remote_link::SSHError);
    EXPECT_EQ(registry.find(""), live.link);
    EXPECT_TRUE(live.link->is_connected());
    EXPECT_TRUE(registry.connect("", target("h"), {}).reused);

    // A successor that connects takes the place, and only then is the old one closed.
    script->connect_error.reset();
    auto next = registry.connect("", target("h", 2), {});
    EXPECT_EQ(registry.find(""), next.link);
    EXPECT_FALSE(live.link->is_connected());
}

TEST_F(RegistryTest, InvalidateForgetsEverySessionToThatHostAndPortAndSessionsKeepCreationOrder) {
    registry.connect("zeta", target("a", 22), {});
    registry.connect("alpha", target("b", 22), {});
    registry.connect("", target("a", 22), {});
    registry.connect("mid", target("a", 2222), {});
    std::vector<std::string> order;
    for (auto& [key, link] : registry.sessions()) order.push_back(key);
    EXPECT_EQ(order, (std::vector<std::string>{"zeta", "alpha", "", "mid"}));

    auto gone = registry.invalidate("a", 22);
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<std::string>{"", "zeta"}));
    order.clear();
    for (auto& [key, link] : registry.sessions()) order.push_back(key);
    EXPECT_EQ(order, (std::vector<std::string>{"alpha", "mid"}));
    EXPECT_EQ(registry.end_hold("alpha", "").closed, std::vector<std::string>{"alpha"});
    EXPECT_EQ(registry.end_hold("alpha", "").closed, std::vector<std::string>{});
}

TEST_F(RegistryTest, CloseAllDisconnectsEverySessionAndRefusesNewConnects) {
    registry.connect("a", target("a"), {});
    registry.connect("b", target("b"), {});
    registry.close_all(std::chrono::seconds(5));
    EXPECT_EQ(script->disconnects.load(), 2);
    EXPECT_TRUE(registry.sessions().empty());
    EXPECT_THROW(registry.connect("c", target("c"), {}), RuntimeFailure);
}

}  // namespace
}  // namespace quorvane::daemon
