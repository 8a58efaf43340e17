// The dispatcher driven by a scripted in-process caller over fake sessions:
// the secret gate, the reply table and exactly one final reply per request.

#include <gtest/gtest.h>

#include <filesystem>

#include "dispatch.hpp"
#include "fake_link.hpp"
#include "handlers.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/servers.hpp"
#include "quorvane/remote_link/remote_link.hpp"

namespace quorvane::daemon {
namespace {

using testing::FakeFactory;
using testing::FakeScript;

// Feeds JSON requests straight into a Dispatcher and checks both the replies that come back and
// what the fake session side recorded. A request usually passes through authed, then call, which
// gathers the replies from a sink, and kinds, which reduces them to their type names. The fixture
// and the fake factory share one FakeScript: a test fills in its exec_events or server_key
// beforehand and reads its orders, downloads, syncs, params and connects afterwards. Tests that
// need a live session send a connect request first, because later requests are served by the
// session it leaves behind.
const std::string SECRET(64, 'a');

// GoogleTest builds a new fixture for each test, so the script, sessions and registry start empty
// every time. State outside the object, such as the config files and USERS_UMASK, survives from
// one test to the next and has to be reset by hand.
class DispatchTest : public ::testing::Test {
protected:
    // Profiles saved by an earlier test would otherwise still be found by name. The error_code
    // overload keeps a file that does not exist from throwing. The secret is set after the
    // dispatcher was constructed, so these tests depend on the dispatcher seeing this same
    // services object and not an earlier copy.
    void SetUp() override {
        std::error_code ec;
        std::filesystem::remove(config::SERVERS_FILE(), ec);
        std::filesystem::remove(config::CONFIG_FILE(), ec);
        services.secret = SECRET;
    }

    // Every reply the request gets, in order.
    std::vector<Json> call(Json request) {
        std::vector<Json> replies;
        const std::string type = request.value("type", "");
        // The sink is told the request type, which is an empty string when the request has none.
        // The lambda holds replies by reference, so the returned list is complete only because
        // every reply is sent before handle returns.
        ReplySink sink(type, [&](const Json& r) { replies.push_back(r); });
        dispatcher.handle(request, sink, ClientContext{.label = "test"});
        return replies;
    }
    // Takes the request by value, so the caller's object stays without the secret and can be
    // reused. An auth field already present is overwritten.
    Json authed(Json request) {
        request["auth"] = SECRET;
        return request;
    }
    // Expects a type field in each reply: the elements are const here, and a const JSON lookup of
    // a missing key does not insert one.
    static std::vector<std::string> kinds(const std::vector<Json>& replies) {
        std::vector<std::string> out;
        for (auto& r : replies) out.push_back(r["type"]);
        return out;
    }

    // Members are initialised in declaration order, and each of these three needs the one before
    // it: the factory takes the script, and the dispatcher takes the services. Reordering them
    // would pass on an object that is not yet constructed.
    std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
    Services services{std::make_shared<FakeFactory>(script)};
    Dispatcher dispatcher{services};
};

TEST_F(DispatchTest, EachRequestGetsItsRepliesAndOneFinalReplyAsOneTable) {
    struct Case {
        const char* what;
        Json request;
        std::vector<std::string> kinds;
        std::string message_part;  // in the last reply's message, when given
    };
    // The rows share one dispatcher and run in order. None of them opens a session, and the
    // "connect first" rows rely on that; a successful connect added above them would change their
    // outcome.
    const std::vector<Case> cases{
        {"ping needs no secret", {{"type", "ping"}}, {"pong"}, ""},
        {"status without secret", {{"type", "status"}}, {"error"}, "Authentication failed"},
        {"status with a wrong secret", {{"type", "status"}, {"auth", "not-the-secret"}}, {"error"}, "Authentication"},
        {"status with a secret of the wrong type", {{"type", "status"}, {"auth", 42}}, {"error"}, "Authentication"},
        {"status", authed({{"type", "status"}}), {"status"}, ""},
        {"unknown kind", authed({{"type", "frobnicate"}}), {"error"}, "Unknown request type: frobnicate"},
        {"no kind", authed({{"server", "x"}}), {"error"}, "no type"},
        {"exec without command", authed({{"type", "exec"}}), {"error"}, "command"},
        {"connect with a bad port", authed({{"type", "connect"}, {"host", "h"}, {"port", 0}}), {"error"}, "port"},
        {"sync", authed({{"type", "sync"}, {"local_dir", "a"}, {"remote_dir", "b"}, {"direction", "upload"}}),
         {"error"}, "connect first"},
        {"disconnect of no session", authed({{"type", "disconnect"}, {"server", "none"}}), {"disconnected"}, ""},
        {"invalidate_session", authed({{"type", "invalidate_session"}, {"host", "h"}, {"port", 22}}),
         {"invalidate_session_ok"}, ""},
        {"invalidate_session without port", authed({{"type", "invalidate_session"}, {"host", "h"}}), {"error"},
         "port"},
        {"exec for an unknown profile", authed({{"type", "exec"}, {"command", "true"}, {"server", "ghost"}}),
         {"error"}, "'ghost' not found"},
        {"exec with no session and no saved connection", authed({{"type", "exec"}, {"command", "true"}}), {"error"},
         "connect first"},
        {"connect without a host", authed({{"type", "connect"}, {"username", "u"}}), {"error"}, "No host"},
    };
    for (const Case& c : cases) {
        const auto replies = call(c.request);
        EXPECT_EQ(kinds(replies), c.kinds) << c.what;
        // EXPECT_EQ does not stop the test on a mismatch, so the list may still be empty here, and
        // back() on an empty vector is undefined.
        if (!c.message_part.empty() && !replies.empty()) {
            EXPECT_NE(replies.back().value("message", "").find(c.message_part), std::string::npos)
                << c.what << ": " << replies.back().dump();
        }
        // Whatever the outcome, neither the right secret nor the wrong one that was sent may be
        // echoed in a reply, error texts included.
        for (const auto& r : replies) {
            EXPECT_EQ(r.dump().find(SECRET), std::string::npos) << c.what;
            EXPECT_EQ(r.dump().find("not-the-secret"), std::string::npos) << c.what;
        }
    }
}

TEST_F(DispatchTest, ExecRelaysEventsInOrderAndEndsWithExactlyOneFinalReply) {
    // This session serves all the rows below. Its reply is not checked here, so a failed connect
    // would show up as errors in the rows.
    call(authed({{"type", "connect"}, {"host", "h"}, {"username", "u"}, {"password", "pw"}}));
    struct Case {
        const char* what;
        std::vector<Json> events;
        std::vector<std::string> kinds;
    };
    // Each row pairs the events the fake session plays with the reply types the caller should see.
    // In the row with done, output, done, only the first done gets through; in the row with a lone
    // output, the missing final reply is made up for by an error.
    const std::vector<Case> cases{
        {"realtime", {{{"type", "output"}, {"data", "a"}}, {{"type", "output"}, {"data", "b"}}, {{"type", "done"}, {"exit_code", 3}}},
         {"output", "output", "done"}},
        {"collected", {{{"type", "result"}, {"stdout", "x"}, {"exit_code", 0}}}, {"result"}},
        {"events after the final one are dropped",
         {{{"type", "done"}, {"exit_code", 0}}, {{"type", "output"}, {"data", "late"}}, {{"type", "done"}}},
         {"done"}},
        {"a sequence that ends without a final reply", {{{"type", "output"}, {"data", "a"}}}, {"output", "error"}},
        {"a handler that throws midway", {{{"type", "output"}, {"data", "a"}}, {{"type", "throw"}}},
         {"output", "error"}},
        {"warnings and reconnects pass through",
         {{{"type", "reconnected"}}, {{"type", "warning"}, {"message", "w"}}, {{"type", "done"}, {"exit_code", 0}}},
         {"reconnected", "warning", "done"}},
    };
    for (const Case& c : cases) {
        script->exec_events = c.events;
        const auto replies = call(authed({{"type", "exec"}, {"command", "true"}}));
        EXPECT_EQ(kinds(replies), c.kinds) << c.what;
        // Only the realtime row has these kinds. Its payloads differ, "a" then "b", so a swap that
        // the type names alone would hide is caught.
        if (c.kinds == std::vector<std::string>{"output", "output", "done"}) {
            EXPECT_EQ(replies[0]["data"], "a");
            EXPECT_EQ(replies[1]["data"], "b");
            EXPECT_EQ(replies[2]["exit_code"], 3);
        }
    }
}

TEST_F(DispatchTest, ExitCodeIsAlwaysAnIntegerAndMinusOneWhenThereIsNone) {
    call(authed({{"type", "connect"}, {"host", "h"}, {"username", "u"}}));
    // Two ways of having no exit code: the key is absent, or it is present but null. Both must
    // reach the caller as -1.
    for (const Json& final_event : {Json{{"type", "done"}}, Json{{"type", "result"}, {"exit_code", nullptr}}}) {
        script->exec_events = {final_event};
        const auto replies = call(authed({{"type", "exec"}, {"command", "true"}}));
        // ASSERT leaves the test at once, which protects the index on the next line.
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["exit_code"], -1) << final_event.dump();
    }
}

TEST_F(DispatchTest, ExecModesReachTheSession) {
    call(authed({{"type", "connect"}, {"host", "h"}, {"username", "u"}}));
    script->exec_events = {Json{{"type", "done"}, {"exit_code", 0}}};
    call(authed({{"type", "exec"}, {"command", "a"}}));
    call(authed({{"type", "exec"}, {"command", "b"}, {"realtime", false}, {"timeout", 7}}));
    call(authed({{"type", "exec"}, {"command", "c"}, {"stream", true}, {"sudo_password", "sp"}}));
    // The fake records one order per exec, in call order. Without flags the mode is realtime,
    // realtime set to false gives collected, and stream set to true gives stream.
    ASSERT_EQ(script->orders.size(), 3u);
    using remote_link::ExecMode;
    EXPECT_EQ(script->orders[0].options.mode, ExecMode::realtime);
    EXPECT_EQ(script->orders[1].options.mode, ExecMode::collected);
    EXPECT_EQ(script->orders[1].options.timeout, 7.0);
    EXPECT_EQ(script->orders[2].options.mode, ExecMode::stream);
    EXPECT_EQ(script->orders[2].options.sudo_password, "sp");
}

// The daemon keeps its own files private (umask 077): a download or sync
// lands under the mask its caller sent, else under the one the daemon's
// user had.
TEST_F(DispatchTest, DownloadAndSyncCarryTheCallersUmaskOrTheDaemonUsersOwn) {
    // Puts 027 in place as the fallback mask and keeps the previous value, since USERS_UMASK is
    // shared by the whole process.
    const int saved = USERS_UMASK.exchange(027);
    call(authed({{"type", "connect"}, {"host", "h"}, {"username", "u"}}));
    const Json download = authed({{"type", "download"}, {"remote_path", "/r"}, {"local_path", "/l"}, {"eol", "off"}});
    const Json sync = authed({{"type", "sync"}, {"local_dir", "/l"}, {"remote_dir", "/r"}, {"direction", "download"}});
    Json with_mask = download;
    // The literal is octal, so the JSON carries the number 63, which must arrive as 077.
    with_mask["umask"] = 077;
    EXPECT_EQ(kinds(call(with_mask)), std::vector<std::string>{"transfer_complete"});
    EXPECT_EQ(kinds(call(download)), std::vector<std::string>{"transfer_complete"});
    with_mask = sync;
    // Zero is a real mask and not a missing one: the sync has to receive 0 and not fall back to
    // 027.
    with_mask["umask"] = 0;
    EXPECT_EQ(kinds(call(with_mask)), std::vector<std::string>{"sync_complete"});
    EXPECT_EQ(kinds(call(sync)), std::vector<std::string>{"sync_complete"});
    // Restored before the ASSERT lines, because a failing ASSERT returns from the test and would
    // leave 027 in place for the tests that follow.
    USERS_UMASK = saved;

    ASSERT_EQ(script->downloads.size(), 2u);
    EXPECT_EQ(script->downloads[0].umask, 077u);
    EXPECT_EQ(script->downloads[1].umask, 027u);
    ASSERT_EQ(script->syncs.size(), 2u);
    EXPECT_EQ(script->syncs[0].umask, 0u);
    EXPECT_EQ(script->syncs[1].umask, 027u);
}

TEST_F(DispatchTest, SyncRequestReachesTheEngineAndContradictingChecksumFlagsAreRefused) {
    call(authed({{"type", "connect"}, {"host", "h"}, {"username", "u"}}));
    const auto refused = call(authed({{"type", "sync"}, {"local_dir", "/l"}, {"remote_dir", "/r"},
                                      {"checksum", true}, {"no_checksum", true}}));
    ASSERT_EQ(kinds(refused), std::vector<std::string>{"error"});
    EXPECT_EQ(refused[0]["message"],
              "Sync refused: --checksum and --no-checksum contradict each other; give one of them.");
    // The refusal comes before the engine is reached. It also means that index 0 further down is
    // the first accepted sync.
    EXPECT_TRUE(script->syncs.empty());

    const Json sync = authed({{"type", "sync"}, {"local_dir", "/l"}, {"remote_dir", "/r"}, {"direction", "download"},
                              {"delete", true}, {"force", true}, {"no_checksum", true}, {"excludes", {"*.o"}}});
    EXPECT_EQ(kinds(call(sync)), std::vector<std::string>{"sync_complete"});
    Json checksummed = sync;
    // The values decide, not the presence of the keys: no_checksum set to false beside checksum
    // set to true is no contradiction.
    checksummed["no_checksum"] = false;
    checksummed["checksum"] = true;
    EXPECT_EQ(kinds(call(checksummed)), std::vector<std::string>{"sync_complete"});
    ASSERT_EQ(script->syncs.size(), 2u);
    // A reference into the recorded list, valid because no further sync is sent after this point.
    const mirror_steward::SyncOptions& o = script->syncs[0];
    EXPECT_EQ(o.local_dir, "/l");
    EXPECT_EQ(o.remote_dir, "/r");
    EXPECT_EQ(o.direction, "download");
    EXPECT_TRUE(o.delete_extra && o.force && o.no_checksum);
    // dry_run was never sent, so it has to come out false.
    EXPECT_FALSE(o.dry_run || o.checksum);
    EXPECT_EQ(o.excludes, std::vector<std::string>{"*.o"});
    EXPECT_TRUE(script->syncs[1].checksum && !script->syncs[1].no_checksum);
    // The walk bounds are the engine's own.
    EXPECT_EQ(o.max_depth, mirror_steward::SyncOptions{}.max_depth);
    EXPECT_EQ(o.max_entries, mirror_steward::SyncOptions{}.max_entries);
}

TEST_F(DispatchTest, ConnectCompletesWhatTheRequestLacksFromTheProfile) {
    inventory::add_server({.name = "web", .host = "web.example", .port = 2200, .username = "deploy", .password = "pw",
                           .sudo_password = "sudo-pw", .hostkey_fingerprint = "SHA256:pin", .identity_file = "/keys/id",
                           .agent_forwarding = true});
    inventory::update_server_cert_info("web", "certificate", "/keys/cert_key", true);
    inventory::save_sudo_pattern("web", "Passwort:");
    // The fake server presents the same key the profile has pinned, so the connect is accepted.
    script->server_key = "SHA256:pin";
    const auto replies = call(authed({{"type", "connect"}, {"server", "web"}}));
    ASSERT_EQ(kinds(replies), std::vector<std::string>{"connected"});
    EXPECT_EQ(replies[0]["server"], "web");
    EXPECT_EQ(replies[0]["host"], "web.example");
    ASSERT_EQ(script->params.size(), 1u);
    const ConnectParams& p = script->params[0];
    EXPECT_EQ(p.port, 2200);
    EXPECT_EQ(p.username, "deploy");
    EXPECT_EQ(p.password, "pw");
    EXPECT_EQ(p.sudo_password, "sudo-pw");
    EXPECT_EQ(p.hostkey_fingerprint, "SHA256:pin");
    EXPECT_EQ(p.identity_file, "/keys/id");
    EXPECT_EQ(p.cert_key_path, "/keys/cert_key");
    EXPECT_TRUE(p.agent_forwarding);
    // The server name and the saved sudo prompt are checked in the record of the session made,
    // apart from the connect parameters above.
    EXPECT_EQ(script->made[0].server_name, "web");
    EXPECT_EQ(script->made[0].sudo_prompt_pattern, "Passwort:");

    // The same target again: the live session, whose key is the pinned one,
    // with no second handshake.
    call(authed({{"type", "connect"}, {"server", "web"}}));
    EXPECT_EQ(script->connects.load(), 1);
}

TEST_F(DispatchTest, ExecForAProfileWithoutASessionConnectsItFirst) {
    inventory::add_server({.name = "db", .host = "db.example", .port = 22, .username = "ops", .password = "pw"});
    script->exec_events = {Json{{"type", "done"}, {"exit_code", 0}}};
    EXPECT_EQ(kinds(call(authed({{"type", "exec"}, {"command", "true"}, {"server", "db"}}))),
              std::vector<std::string>{"done"});
    EXPECT_EQ(kinds(call(authed({{"type", "exec"}, {"command", "true"}, {"server", "db"}}))),
              std::vector<std::string>{"done"});
    // Two execs but one connect: the first opens the session and the second finds it live.
    EXPECT_EQ(script->connects.load(), 1);
    EXPECT_EQ(script->params.at(0).host, "db.example");
}

// A client that connected one profile and then names no server (as the
// manual's quick start does) is served by that profile's session, from every
// request family, and its disconnect closes it.
TEST_F(DispatchTest, RequestsWithoutAServerGoToTheOneSessionTheirClientConnected) {
    inventory::add_server({.name = "web", .host = "web.example", .username = "ops", .password = "pw"});
    script->exec_events = {Json{{"type", "done"}, {"exit_code", 0}}};
    // The client_id sent here is what ties later requests without a server to this session.
    ASSERT_EQ(kinds(call(authed({{"type", "connect"}, {"server", "web"}, {"client_id", "agent"}}))),
              std::vector<std::string>{"connected"});
    const struct {
        Json request;
        std::string kind;
    } cases[] = {
        {{{"type", "exec"}, {"command", "uname -a"}}, "done"},
        {{{"type", "upload"}, {"local_path", "/l"}, {"remote_path", "/r"}, {"eol", "off"}}, "transfer_complete"},
        {{{"type", "download"}, {"remote_path", "/r"}, {"local_path", "/l"}, {"eol", "off"}}, "transfer_complete"},
    };
    for (const auto& c : cases) {
        // Each request is sent twice, differing only in client_id: "agent" is served, "other" gets
        // an error.
        Json request = authed(c.request);
        request["client_id"] = "agent";
        EXPECT_EQ(kinds(call(request)), std::vector<std::string>{c.kind}) << request.dump();
        // Another client has no session of its own: the direct one, which is not there.
        request["client_id"] = "other";
        EXPECT_EQ(kinds(call(request)), std::vector<std::string>{"error"}) << request.dump();
    }
    // Still the single connect from the start, so the refused requests of "other" did not open a
    // session either.
    EXPECT_EQ(script->connects.load(), 1);
    ASSERT_EQ(kinds(call(authed({{"type", "disconnect"}, {"client_id", "agent"}}))),
              std::vector<std::string>{"disconnected"});
    EXPECT_EQ(services.registry.find("web"), nullptr);
}

TEST_F(DispatchTest, StatusListsSessionsInCreationOrderWithTheDirectOneNamed) {
    // No profile named zz is saved; the host in the request is enough, and zz becomes the
    // session's name.
    call(authed({{"type", "connect"}, {"server", "zz"}, {"host", "h1"}, {"username", "u"}}));
    call(authed({{"type", "connect"}, {"host", "h2"}, {"username", "u"}}));
    const auto replies = call(authed({{"type", "status"}}));
    ASSERT_EQ(replies.size(), 1u);
    std::vector<std::string> names;
    // The names are chosen so that sorting would show: "(direct)" sorts before "zz", so an object
    // ordered by key would list them the other way round.
    for (auto& [name, record] : replies[0]["sessions"].items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"zz", "(direct)"}));
}

}  // namespace
}  // namespace quorvane::daemon
