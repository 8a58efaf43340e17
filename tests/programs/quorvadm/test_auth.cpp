// quorvadm auth: its text forms in-process, and login, status and logout as
// the real binary against a sign-in provider on loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "cmd_auth.hpp"
#include "fake_oidc_provider.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/config/config.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

namespace quorvane::quorvadm {
namespace {

TEST(AuthText, ExpiryFigures) {
    // Hours begin just above 3600 seconds: 3600 is still 60m, 3601 is 1.0h. Exact halves round to
    // the even digit, so 4500 s (1.25 h) gives 1.2h, and 90 s and 150 s (1.5 and 2.5 min) both
    // give 2m. Time already past keeps its sign.
    const std::vector<std::pair<double, std::string>> cases{
        {3600, "60m"},   {3601, "1.0h"}, {4500, "1.2h"}, {5400, "1.5h"}, {7200, "2.0h"}, {86400, "24.0h"},
        {90, "2m"},      {150, "2m"},    {30, "0m"},     {0, "0m"},      {-120, "-2m"}, {3599.5, "60m"},
    };
    for (const auto& [seconds, figure] : cases) EXPECT_EQ(_auth_expiry_figure(seconds), figure) << seconds;
}

TEST(AuthText, StatusLinesFollowTheMap) {
    // Absent keys have fixed readings: without "expired" the session counts as EXPIRED, without
    // "remaining_seconds" it has 0m left, and missing names print N/A. The Roles line is left out
    // when the list is absent or empty, and an unauthenticated map shows a provider only if its
    // name is not empty.
    const std::vector<std::pair<Json, std::string>> cases{
        {Json::object(), "SSO: Not authenticated\n"},
        {Json{{"authenticated", false}, {"provider", ""}}, "SSO: Not authenticated\n"},
        {Json{{"authenticated", false}, {"provider", "corp"}}, "SSO: Not authenticated\n  Provider: corp\n"},
        {Json{{"authenticated", true}},
         "SSO: Authenticated\n"
         "  Provider:    N/A\n"
         "  Subject:     N/A\n"
         "  Email:       N/A\n"
         "  Status:      EXPIRED\n"
         "  Refresh:     no\n"},
        {Json{{"authenticated", true}, {"expired", false}},
         "SSO: Authenticated\n"
         "  Provider:    N/A\n"
         "  Subject:     N/A\n"
         "  Email:       N/A\n"
         "  Expires in:  0m\n"
         "  Refresh:     no\n"},
        {Json{{"authenticated", true},
              {"provider", "corp"},
              {"claims_subject", "u1"},
              {"claims_email", "u1@example.com"},
              {"expired", false},
              {"remaining_seconds", 5400},
              {"roles", {"ops", "dev"}},
              {"has_refresh_token", true}},
         "SSO: Authenticated\n"
         "  Provider:    corp\n"
         "  Subject:     u1\n"
         "  Email:       u1@example.com\n"
         "  Expires in:  1.5h\n"
         "  Roles:       ops, dev\n"
         "  Refresh:     yes\n"},
        {Json{{"authenticated", true}, {"expired", false}, {"remaining_seconds", -120}, {"roles", Json::array()}},
         "SSO: Authenticated\n"
         "  Provider:    N/A\n"
         "  Subject:     N/A\n"
         "  Email:       N/A\n"
         "  Expires in:  -2m\n"
         "  Refresh:     no\n"},
    };
    for (const auto& [map, text] : cases) {
        EXPECT_EQ(_auth_status_text(map), text) << map.dump();
    }
}

TEST(AuthText, TheSsoSettingIsReducedToAMap) {
    const Json object{{"enabled", true}};
    EXPECT_EQ(_auth_sso_section(object), object);
    // Json built from a string literal is a JSON string value, not parsed text, so this case makes
    // the function parse the string's content itself.
    EXPECT_EQ(_auth_sso_section(Json(R"({"enabled": true})")), object);
    // Values that are no object, whether given directly or as parsed text such as "3", count as an
    // empty setting. Only text that fails to parse throws, as the last check shows.
    for (const Json& empty : {Json(nullptr), Json(""), Json("[1, 2]"), Json("3"), Json(4), Json::array()})
        EXPECT_EQ(_auth_sso_section(empty), Json::object()) << empty.dump();
    EXPECT_THROW(_auth_sso_section(Json("{not json")), ParseError);
}

using quorvane::testing::mode_of;

// Runs the auth actions as child processes against a provider object that lives for one test. The
// test writes the configuration, the child reads it and stores its token under the same
// configuration directory, and TearDown deletes that directory so that neither carries over to the
// next test.
class Auth : public ::testing::Test {
protected:
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(config::CONFIG_DIR(), ec);
    }
    static ProcessResult run(std::vector<std::string> args) {
        // The group word is added here, so callers pass only the action and its options; an empty
        // list runs the bare group.
        args.insert(args.begin(), {QUORVADM_PATH, "auth"});
        return run_process(args, {.timeout = std::chrono::seconds(30), .cwd = testing::test_home().string()});
    }
    static void write_sso(const Json& sso) {
        config::ensure_config_dir();
        // The whole configuration file is replaced by one holding just the sso key, so a later
        // call in the same test leaves nothing of the earlier setting.
        atomic_replace(config::CONFIG_FILE(), to_pretty_json(Json{{"sso", sso}}));
    }
    // The sso setting as JSON text, the way all three actions read it.
    void write_provider_config() {
        write_sso(Json{{"enabled", true},
                       {"providers", {{"corp", {{"issuer", fake.issuer()}, {"client_id", fake.client_id()}}}}}}
                      .dump());
    }
    void expect_no_secret(const ProcessResult& r) {
        for (const auto& secret : fake.secrets()) {
            EXPECT_EQ(r.out.find(secret), std::string::npos) << "a token reached standard output";
            EXPECT_EQ(r.err.find(secret), std::string::npos) << "a token reached standard error";
        }
    }

    testing::FakeOidcProvider fake;
};

TEST_F(Auth, LoginStatusLogoutRoundTrip) {
    testing::FakeOidcProvider::Script script;
    // The groups claim comes back as the Roles line of status; the login output does not show it.
    script.id_token.extra_claims = {{"groups", {"ops", "dev"}}};
    fake.set_script(script);
    write_provider_config();

    ProcessResult r = run({"login"});
    expect_no_secret(r);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // By the rounding pinned in ExpiryFigures, 60m covers 3570 to 3600 seconds left, so a token
    // good for one hour still prints the same a few seconds after it was issued.
    EXPECT_EQ(r.out,
              "To sign in, open this address in a browser:\n"
              "  " + fake.issuer() + "/activate?user_code=WDJB-MJHT\n"
              "and confirm the code: WDJB-MJHT\n"
              "Waiting for approval (the code is valid for 10 min)...\n"
              "\n"
              "Authenticated successfully via SSO.\n"
              "  Provider:  corp\n"
              "  Subject:   user-1234\n"
              "  Email:     ada@example.com\n"
              "  Expires:   60m\n");
    // The token file is named after the provider's key in the configuration. It and its directory
    // must be accessible to the owner alone.
    const fs::path stored = config::CONFIG_DIR() / "sso" / "corp.json";
    EXPECT_EQ(mode_of(stored), 0600u);
    EXPECT_EQ(mode_of(stored.parent_path()), 0700u);

    r = run({"status"});
    expect_no_secret(r);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "SSO: Authenticated\n"
              "  Provider:    corp\n"
              "  Subject:     user-1234\n"
              "  Email:       ada@example.com\n"
              "  Expires in:  60m\n"
              "  Roles:       ops, dev\n"
              "  Refresh:     yes\n");

    r = run({"logout"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "SSO token removed.\n");
    EXPECT_FALSE(fs::exists(stored));
    r = run({"status"});
    // The provider name still appears although the token file is gone, because it comes from the
    // configuration. A second logout then finds nothing to remove and still succeeds.
    EXPECT_EQ(r.out, "SSO: Not authenticated\n  Provider: corp\n");
    r = run({"logout"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "No SSO token found.\n");
}

// Claims are the provider's words: what reaches the terminal is escaped.
TEST_F(Auth, ClaimsReachTheTerminalEscaped) {
    testing::FakeOidcProvider::Script script;
    // The email carries a sequence that sets the terminal's title, the group one that clears the
    // screen. Login prints only the email, while status prints both.
    script.id_token.extra_claims = {{"email", "ada@example.com\x1b]0;owned\x07"}, {"groups", {"ops\x1b[2J"}}};
    fake.set_script(script);
    write_provider_config();
    // The order matters: status reads the token that the login before it stored.
    for (const auto& action : {"login", "status"}) {
        SCOPED_TRACE(action);
        const ProcessResult r = run({action});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << r.out;
        // The readable part of the address has to survive, so dropping the whole claim would not
        // pass either.
        EXPECT_NE(r.out.find("ada@example.com"), std::string::npos) << r.out;
    }
}

TEST_F(Auth, RefusedLoginsEndWithAnErrorLine) {
    write_provider_config();
    struct Case {
        std::vector<std::string> poll_errors;
        testing::FakeOidcProvider::IdToken id_token;
        std::vector<std::string> args;
        std::string err;
    };
    // The first two refusals come from the provider's answers while the login polls. In the third
    // the poll succeeds but the ID token is signed with a key that does not verify, and in the
    // fourth the requested name is not among the configured providers.
    const std::vector<Case> cases{
        {{"access_denied"}, {}, {"login"}, "Error: The sign-in was denied at the provider.\n"},
        {{"expired_token"}, {}, {"login"},
         "Error: The sign-in code expired before it was approved. Run the login again.\n"},
        {{}, {.stranger_key = true}, {"login"}, "Error: ID token rejected: its signature does not verify\n"},
        {{}, {}, {"login", "--provider", "other"}, "Error: Unknown SSO provider 'other'. Configured: corp.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        fake.set_script({.poll_errors = c.poll_errors, .id_token = c.id_token});
        ProcessResult r = run(c.args);
        expect_no_secret(r);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.err);
        // Standard output is not compared whole, since a login refused during polling may already
        // have printed its sign-in instructions.
        EXPECT_EQ(r.out.find("Authenticated"), std::string::npos);
        // A refused login must leave no token behind, which also means that each case starts
        // without one.
        EXPECT_FALSE(fs::exists(config::CONFIG_DIR() / "sso" / "corp.json"));
    }
}

TEST_F(Auth, TheSsoSettingDecidesBeforeAnyNetwork) {
    // No configuration has been written yet, so the missing action is reported without needing
    // one.
    ProcessResult r = run({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: auth subcommand required (login, logout, status).\n");

    // Missing, disabled, or a text holding no object: login refuses, the others report nothing stored.
    for (const Json& sso : {Json(nullptr), Json{{"enabled", false}}, Json(""), Json("[true]"),
                            Json(R"({"enabled": false})")}) {
        write_sso(sso);
        r = run({"login"});
        EXPECT_EQ(r.exit_code, 1) << sso.dump();
        // Empty output shows that login stops before it prints any sign-in instructions.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: SSO is not enabled. Set sso.enabled=true in config.json.\n");
        r = run({"status"});
        EXPECT_EQ(r.out, "SSO: Not authenticated\n");
        r = run({"logout"});
        EXPECT_EQ(r.out, "No SSO token found.\n");
    }

    // Text that is not JSON is a fault of the configuration: one line names
    // the setting and the place, without the JSON reader's own wording.
    write_sso("{enabled");
    for (const char* action : {"login", "status", "logout"}) {
        r = run({action});
        EXPECT_EQ(r.exit_code, 1) << action;
        EXPECT_EQ(r.out, "");
        // The file itself is valid JSON and only the text inside the setting is broken, so the
        // position counts within that text: in "{enabled" the brace is column 1 and the unquoted
        // e, where a key should open with a quote, is column 2.
        EXPECT_EQ(r.err, "Error: The sso setting in " + config::CONFIG_FILE().string() +
                             " is not valid JSON at line 1, column 2.\n")
            << action;
    }

    // A faulty provider entry is named.
    write_sso(Json{{"enabled", true}, {"providers", {{"corp", {{"issuer", "http://idp.example.com"}, {"client_id", "c"}}}}}});
    // The setting is an object here rather than JSON text, and login accepts that form too. The
    // host is not a loopback address, so its plain http issuer is refused by the rule quoted in
    // the message.
    r = run({"login"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "Error: The issuer of provider 'corp' must use https (plain http only to a loopback address): "
              "'http://idp.example.com'\n");
}

}  // namespace
}  // namespace quorvane::quorvadm
