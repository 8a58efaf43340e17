// Sign-in against a provider on loopback: the device flow with its polling,
// the ID token checks, the stored tokens, logout and status.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <functional>

#include "fake_oidc_provider.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/idp_login/idp_login.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

namespace quorvane::idp_login {
namespace {

using Fake = testing::FakeOidcProvider;
using namespace std::chrono_literals;

using quorvane::testing::mode_of;

// Each test gets its own provider on loopback, with poll timing cut to milliseconds so that waits
// stay short. The timing and the state directory outlive a single test object, so TearDown has to
// put both back. Otherwise a test that changes a step or leaves a token behind would alter the
// next one.
class SignIn : public ::testing::Test {
protected:
    void SetUp() override {
        // poll_timing() hands out a reference to shared settings, so the copy must be taken before
        // the first change. Tests may change the settings again in their bodies, and the one
        // assignment in TearDown undoes those changes too.
        saved_ = poll_timing();
        poll_timing().slow_down_step = 150ms;
        poll_timing().min_interval = 10ms;
    }
    void TearDown() override {
        poll_timing() = saved_;
        // With the error_code overload a failed removal does not throw out of TearDown, and a
        // directory that was never created is no error.
        std::error_code ec;
        fs::remove_all(config::CONFIG_DIR(), ec);
    }
    // Goes through the real parser, so each sign-in also depends on sso_config_from_dict accepting
    // this shape. Keys in provider_extra are written last and so replace the issuer or client id
    // of the same name.
    SSOConfig config(const Json& provider_extra = Json::object()) {
        Json spec{{"issuer", fake.issuer()}, {"client_id", fake.client_id()}};
        for (const auto& [k, v] : provider_extra.items()) spec[k] = v;
        return sso_config_from_dict(Json{{"enabled", true}, {"providers", {{"corp", spec}}}});
    }
    // Passes no provider name, so login has to settle on the only configured one, "corp". The
    // callback gets the code a user would have to enter; it is recorded only when the caller hands
    // in a vector.
    SSOToken run_login(const SSOConfig& c, std::vector<DeviceAuthorization>* shown = nullptr) {
        return login(c, std::nullopt, [&](const DeviceAuthorization& a) {
            if (shown) shown->push_back(a);
        });
    }
    // Has to match where login writes: the default token directory "sso" under the state
    // directory, with a file named after the provider. If either changes, the checks that nothing
    // was stored would pass without testing anything.
    fs::path stored() const { return config::CONFIG_DIR() / "sso" / "corp.json"; }

    Fake fake;
    PollTiming saved_;
};

TEST_F(SignIn, PendingThenSlowDownThenSuccessStoresTheTokensPrivately) {
    // The scripted errors are answered in order before the grant. An interval of 0 leaves the wait
    // to min_interval, which SetUp made 10ms.
    fake.set_script({.poll_errors = {"authorization_pending", "slow_down"}, .interval = 0});
    // A step a hundred times the first wait, which a starved process cannot
    // stretch past it.
    poll_timing().slow_down_step = 1000ms;
    std::vector<DeviceAuthorization> shown;
    SSOToken token = run_login(config(), &shown);

    // Repeated polling must not show the code again, so the callback runs once for the whole
    // sign-in. This is an ASSERT because the next lines index the vector.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].user_code, "WDJB-MJHT");
    EXPECT_EQ(shown[0].verification_uri, fake.issuer() + "/activate");
    EXPECT_EQ(token.provider, "corp");
    EXPECT_EQ(token.claims.value("sub", ""), "user-1234");
    EXPECT_EQ(token.claims.value("email", ""), "ada@example.com");
    // The five seconds of slack cover the time that passes between the provider issuing the token
    // and this check.
    EXPECT_NEAR(token.remaining_seconds, 3600, 5);
    EXPECT_TRUE(token.has_refresh_token);

    // Three polls; the one after slow_down waited the longer interval.
    auto polls = fake.token_polls();
    // Two scripted errors and the success make three polls; the gaps below need all three time
    // stamps.
    ASSERT_EQ(polls.size(), 3u);
    // The step is added to the 10ms wait, so the gap after slow_down comes to about 1010ms. The
    // gap after authorization_pending must stay below the step, which shows that only slow_down
    // lengthens the wait.
    EXPECT_GE(polls[2] - polls[1], 1000ms);
    EXPECT_LT(polls[1] - polls[0], 1000ms);

    // The file holds the tokens as readable text, as the search below shows, so access is limited
    // to the owner for both the file and its directory.
    EXPECT_EQ(mode_of(stored()), 0600u);
    EXPECT_EQ(mode_of(stored().parent_path()), 0700u);
    const std::string file = read_file(stored());
    for (const auto& secret : fake.secrets()) {
        if (secret == fake.secrets().front()) continue;  // the device code is not kept
        EXPECT_NE(file.find(secret), std::string::npos) << "each token is stored";
    }

    // A fresh configuration object is passed, so the answer has to come from what login stored and
    // not from the returned token.
    Json s = status(config(), std::nullopt);
    EXPECT_EQ(s["authenticated"], true);
    EXPECT_EQ(s["provider"], "corp");
    EXPECT_EQ(s["claims_subject"], "user-1234");
    EXPECT_EQ(s["claims_email"], "ada@example.com");
    EXPECT_EQ(s["expired"], false);
    EXPECT_EQ(s["has_refresh_token"], true);
    // The status map carries no token text.
    for (const auto& secret : fake.secrets()) EXPECT_EQ(s.dump().find(secret), std::string::npos);

    // The result tells whether there was something to remove: true while the file exists, false on
    // the second call, which is no error.
    EXPECT_TRUE(logout(config(), std::nullopt));
    EXPECT_FALSE(fs::exists(stored()));
    EXPECT_FALSE(logout(config(), std::nullopt));
    // Comparing the whole map shows that no claim or expiry entry lingers after logout.
    EXPECT_EQ(status(config(), std::nullopt), (Json{{"authenticated", false}, {"provider", "corp"}}));
}

TEST_F(SignIn, Es256TokensAndRolesAreAccepted) {
    Fake::Script script;
    script.id_token.alg = "ES256";
    // The provider's "groups" claim is what status reports as "roles", in the same order.
    script.id_token.extra_claims = {{"groups", {"ops", "dev"}}};
    // Without a refresh token sign-in still succeeds, and both the returned token and the status
    // must say that it is absent.
    script.refresh_token = false;
    fake.set_script(script);
    SSOToken token = run_login(config());
    EXPECT_FALSE(token.has_refresh_token);
    Json s = status(config(), "corp");
    EXPECT_EQ(s["roles"], (Json{"ops", "dev"}));
    EXPECT_EQ(s["has_refresh_token"], false);
}

TEST_F(SignIn, RefusedSignInsRaiseTheirKindAndStoreNothing) {
    // One way to spoil a default script, with the exception kind and a piece of the message it
    // must lead to. The message part matters because many cases share RuntimeFailure and could
    // otherwise pass for the wrong reason.
    struct Case {
        const char* name;
        std::function<void(Fake::Script&)> shape;
        bool timeout;  // else a runtime failure
        const char* message_part;
    };
    // Names for the two values of Case::timeout, so that the table rows read without counting
    // arguments.
    const bool runtime = false, timeout = true;
    const std::vector<Case> cases{
        {"denied", [](auto& s) { s.poll_errors = {"authorization_pending", "access_denied"}; }, runtime, "denied"},
        {"expired code", [](auto& s) { s.poll_errors = {"expired_token"}; }, timeout, "expired"},
        {"code lifetime over",
         [](auto& s) {
             // No grant ever follows, so the one-second code lifetime is what ends the polling.
             // That must surface as a timeout, just like the provider's own expired_token answer
             // in the row above.
             s.poll_errors = {"authorization_pending"};
             s.grant = false;
             s.code_lifetime = 1;
         },
         timeout, "expired"},
        {"unknown error", [](auto& s) { s.poll_errors = {"server_error"}; }, runtime, "server_error"},
        {"bad signature", [](auto& s) { s.id_token.stranger_key = true; }, runtime, "signature"},
        {"bad ES256 signature",
         [](auto& s) {
             // Both settings are needed: the first picks the elliptic curve check, the second
             // signs with a key that the provider does not publish. The RSA row above does not
             // reach that check.
             s.id_token.alg = "ES256";
             s.id_token.stranger_key = true;
         },
         runtime, "signature"},
        {"changed payload", [](auto& s) { s.id_token.tamper_payload = true; }, runtime, "signature"},
        {"unsigned", [](auto& s) { s.id_token.alg = "none"; }, runtime, "'none' is not accepted"},
        {"HMAC", [](auto& s) { s.id_token.alg = "HS256"; }, runtime, "'HS256' is not accepted"},
        {"wrong audience", [](auto& s) { s.id_token.audience = "another-app"; }, runtime, "not meant for"},
        {"audience list without us", [](auto& s) { s.id_token.audience = Json{"a", "b"}; }, runtime, "not meant for"},
        {"wrong issuer", [](auto& s) { s.id_token.issuer = "http://127.0.0.1:1"; }, runtime, "issuer"},
        {"expired ID token", [](auto& s) { s.id_token.exp_offset = -3600; }, runtime, "expired"},
        {"expiry out of range", [](auto& s) { s.id_token.extra_claims = {{"exp", 1e300}}; }, runtime, "not a time"},
        {"expiry as text", [](auto& s) { s.id_token.extra_claims = {{"exp", "soon"}}; }, runtime, "not a time"},
        {"ID token not valid yet",
         [](auto& s) { s.id_token.extra_claims = {{"nbf", 4102444800LL}}; }, runtime, "not valid yet"},
        {"other authorized party",
         [](auto& s) { s.id_token.extra_claims = {{"azp", "another-app"}}; }, runtime, "another client"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new script for each row keeps one row's fault from leaking into the next.
        Fake::Script script;
        c.shape(script);
        fake.set_script(script);
        try {
            // Reaching the line after this call means the bad answer was accepted. ADD_FAILURE
            // records that and lets the remaining rows run.
            run_login(config());
            ADD_FAILURE() << "signed in";
        } catch (const Error& e) {
            // The catch takes the common base class, so an error of the wrong kind is reported
            // with its message instead of ending the whole table.
            if (c.timeout)
                EXPECT_NE(dynamic_cast<const TimeoutError*>(&e), nullptr) << e.message();
            else
                EXPECT_NE(dynamic_cast<const RuntimeFailure*>(&e), nullptr) << e.message();
            EXPECT_NE(e.message().find(c.message_part), std::string::npos) << e.message();
            // Error messages may end up in logs or on a terminal, so none of the provider's
            // secrets may appear in them, whichever step failed.
            for (const auto& secret : fake.secrets())
                EXPECT_EQ(e.message().find(secret), std::string::npos) << "a token reached the message";
        }
        // Holds for each row only because no earlier row stored anything; a sign-in that got
        // through would make the later rows fail here too.
        EXPECT_FALSE(fs::exists(stored()));
    }
}

TEST_F(SignIn, AnAudienceListNamingUsIsAccepted) {
    Fake::Script script;
    // An audience may be a text or a list. One matching entry is enough, in contrast to the list
    // {"a", "b"} that is refused above.
    script.id_token.audience = Json{"other", fake.client_id()};
    fake.set_script(script);
    EXPECT_EQ(run_login(config()).provider, "corp");
}

TEST_F(SignIn, PlainHttpIsRefusedAwayFromLoopback) {
    // Refused before any request goes out.
    auto c = sso_config_from_dict(
        Json{{"enabled", true}, {"providers", {{"corp", {{"issuer", "http://idp.example.com"}, {"client_id", "x"}}}}}});
    // A bad issuer is the caller's mistake in the configuration, hence InvalidArgument and not a
    // runtime failure.
    EXPECT_THROW(run_login(c), InvalidArgument);

    // Endpoints named by the discovery document are held to the same rule.
    for (const char* key : {"device_authorization_endpoint", "token_endpoint", "jwks_uri"}) {
        SCOPED_TRACE(key);
        Fake::Script script;
        // The issuer itself stays on loopback and is acceptable; only the one named endpoint
        // points elsewhere over plain HTTP.
        script.discovery_overrides = {{key, "http://idp.example.com/x"}};
        fake.set_script(script);
        // The fake keeps counting across iterations, so the check compares against the count taken
        // just before this login.
        const std::size_t before = fake.request_lines().size();
        EXPECT_THROW(run_login(config()), InvalidArgument);
        // Holds for jwks_uri as well, although the keys are not needed until an ID token arrives.
        // All three endpoints therefore have to be checked before the device code is requested.
        EXPECT_EQ(fake.request_lines().size(), before + 1) << "only the discovery document was fetched";
    }

    Fake::Script script;
    // The foreign issuer uses https, so the plain HTTP rule cannot be what refuses it. The
    // document disagrees with the configured issuer, which is a fault in the answer and so a
    // RuntimeFailure.
    script.discovery_overrides = {{"issuer", "https://elsewhere.example.com"}};
    fake.set_script(script);
    EXPECT_THROW(run_login(config()), RuntimeFailure);
}

TEST_F(SignIn, TheProvidersIntervalIsHonouredWithAFloor) {
    fake.set_script({.poll_errors = {"authorization_pending"}, .interval = 0});
    // The provider asks for an interval of 0, which would mean polling without a pause. The floor
    // is raised from the fixture's 10ms so that the gap can be measured clearly.
    poll_timing().min_interval = 120ms;
    run_login(config());
    auto polls = fake.token_polls();
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_GE(polls[1] - polls[0], 120ms);
}

TEST(SsoConfig, SectionsAreCheckedKeyByKey) {
    const Json good_provider{{"issuer", "https://idp.example.com"}, {"client_id", "cli"}};
    // The unknown "future_key" must be ignored, so that a configuration written for a later
    // release still loads.
    SSOConfig c = sso_config_from_dict(Json{{"enabled", true},
                                            {"default_provider", "corp"},
                                            {"providers", {{"corp", good_provider}}},
                                            {"future_key", 1}});
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.default_provider, "corp");
    ASSERT_EQ(c.providers.size(), 1u);
    EXPECT_EQ(c.providers[0].scope, "openid email profile");
    EXPECT_EQ(c.token_dir, config::CONFIG_DIR() / "sso");
    // An empty section is valid and leaves sign-in switched off.
    EXPECT_FALSE(sso_config_from_dict(Json::object()).enabled);

    Json with_scope = good_provider;
    // A scope may be given as a list. It is joined with spaces, and "openid" goes in front when
    // absent, so {"email", "groups"} becomes "openid email groups".
    with_scope["scope"] = Json{"email", "groups"};
    EXPECT_EQ(sso_config_from_dict(Json{{"providers", {{"p", with_scope}}}}).providers[0].scope,
              "openid email groups");

    // Each section is paired with the text its error must contain, mostly the dotted path of the
    // offending key. Provider names are checked as well, because a name becomes part of the token
    // file's path and "../evil" would lead out of the directory.
    const std::vector<std::pair<Json, std::string>> bad{
        {Json{{"enabled", "yes"}}, "sso.enabled"},
        {Json{{"default_provider", 3}}, "sso.default_provider"},
        {Json{{"default_provider", "../x"}}, "Invalid SSO provider name"},
        {Json{{"providers", Json::array()}}, "sso.providers"},
        {Json{{"providers", {{"p", "text"}}}}, "sso.providers.p"},
        {Json{{"providers", {{"p", {{"client_id", "c"}}}}}}, "sso.providers.p.issuer"},
        {Json{{"providers", {{"p", {{"issuer", "https://i"}}}}}}, "sso.providers.p.client_id"},
        {Json{{"providers", {{"../evil", good_provider}}}}, "Invalid SSO provider name"},
        {Json{{"providers", {{"p", {{"issuer", "https://i"}, {"client_id", "c"}, {"scope", 1}}}}}}, ".scope"},
    };
    // Only InvalidArgument is caught; any other exception escapes and fails the test.
    for (const auto& [section, part] : bad) {
        try {
            sso_config_from_dict(section);
            ADD_FAILURE() << section.dump();
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
        }
    }
}

TEST_F(SignIn, ProviderChoiceForLoginLogoutAndStatus) {
    // Login needs a configured provider.
    EXPECT_THROW(login(sso_config_from_dict(Json{{"enabled", true}}), std::nullopt, {}), InvalidArgument);
    // The callback can be empty because the refusal comes before there is a code to show.
    EXPECT_THROW(login(config(), "other", {}), InvalidArgument);

    // Without configuration, logout and status look at what is stored.
    const SSOConfig empty = sso_config_from_dict(Json::object());
    // Nothing stored means false, not an error, even with no provider configured.
    EXPECT_FALSE(logout(empty, std::nullopt));
    // There is no "provider" entry, since neither the configuration nor the disk offers a name.
    EXPECT_EQ(status(empty, std::nullopt), (Json{{"authenticated", false}}));
    // The name check applies without configuration too, since logout would build the path of a
    // file to delete from it.
    EXPECT_THROW(logout(empty, "../../etc/passwd"), InvalidArgument);

    fake.set_script({});
    run_login(config());
    // With no name given and none configured, the stored "corp" token is found by looking at the
    // disk.
    EXPECT_EQ(status(empty, std::nullopt)["authenticated"], true);
    EXPECT_EQ(status(empty, "other"), (Json{{"authenticated", false}, {"provider", "other"}}));
    EXPECT_TRUE(logout(empty, std::nullopt));
}

TEST(IdToken, ShapeFaultsAreRejected) {
    Fake fake;
    // The clock is an argument of verify_id_token, so expiry can be tested by passing a later time
    // instead of waiting.
    const auto now = std::chrono::system_clock::now();
    const std::string good = fake.make_id_token({});
    // The untouched token has to pass first. That shows the keys, issuer and client id are right,
    // so each rejection below comes from the one thing changed.
    EXPECT_EQ(verify_id_token(good, fake.jwks(), fake.issuer(), fake.client_id(), now).value("sub", ""), "user-1234");

    Json no_keys{{"keys", Json::array()}};
    // Keeps just the first published key, so the ES256 token below meets a set without a key that
    // fits it.
    Json rsa_only{{"keys", Json::array({fake.jwks()["keys"][0]})}};
    // Covers too few and too many parts, a signature that is not base64url, and key sets without a
    // usable key. Each must end in RuntimeFailure; a JSON type error escaping from the parser
    // would fail the test.
    const std::vector<std::pair<std::string, Json>> cases{
        {"a.b", fake.jwks()},
        {"a.b.c.d", fake.jwks()},
        {good.substr(0, good.rfind('.')) + ".!!!", fake.jwks()},
        {good, no_keys},
        {fake.make_id_token({.alg = "ES256"}), rsa_only},
        // Members of the wrong type: {"alg": ["operator"]}, and a key set whose
        // key type and curve are not texts.
        {"eyJhbGciOiAgWyJvcGVyYXRvciJdfQ" + good.substr(good.find('.')), fake.jwks()},
        {good, Json{{"keys", Json::array({Json{{"kty", Json::array({"RSA"})}}})}}},
        {fake.make_id_token({.alg = "ES256"}), Json{{"keys", Json::array({Json{{"kty", "EC"}, {"crv", 256}}})}}},
    };
    for (const auto& [jwt, keys] : cases)
        EXPECT_THROW(verify_id_token(jwt, keys, fake.issuer(), fake.client_id(), now), RuntimeFailure) << jwt;
    // An hour later the token has expired.
    EXPECT_THROW(verify_id_token(good, fake.jwks(), fake.issuer(), fake.client_id(), now + 2h), RuntimeFailure);
}

// A real TLS server on loopback whose certificate no authority vouches for:
// sign-in must refuse to talk to it.
TEST(Tls, AnUntrustedCertificateIsRefused) {
    const fs::path dir = testing::test_home() / "tls";
    fs::create_directories(dir);
    ProcessResult made = run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                      "-nodes", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                      "-days", "1", "-keyout", (dir / "key.pem").string(), "-out",
                                      (dir / "cert.pem").string()},
                                     {.timeout = std::chrono::seconds(20)});
    ASSERT_EQ(made.exit_code, 0) << made.err;

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, (dir / "cert.pem").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (dir / "key.pem").c_str(), SSL_FILETYPE_PEM), 1);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so bind picks a free one; getsockname then writes it back into addr,
    // from where the issuer URL takes it.
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the thread does, so a connection made early waits in the queue
    // instead of being refused.
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::atomic<bool> handshake_done{false};
    // Serves a single connection and then ends.
    std::thread server([&] {
        pollfd p{listener, POLLIN, 0};
        // The limit of ten seconds lets the thread finish if login never connects; without it the
        // join below would hang.
        if (::poll(&p, 1, 10000) != 1) return;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // SSL_accept gives 1 only for a completed handshake. A client that rejects the certificate
        // breaks off before that, leaving the flag false.
        handshake_done = SSL_accept(ssl) == 1;
        SSL_free(ssl);
        ::close(fd);
    });

    const std::string issuer = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    auto config = sso_config_from_dict(
        Json{{"enabled", true}, {"providers", {{"corp", {{"issuer", issuer}, {"client_id", "c"}}}}}});
    try {
        login(config, std::nullopt, {});
        ADD_FAILURE() << "signed in over an untrusted connection";
    } catch (const RuntimeFailure& e) {
        // The word is required in the message so that a refused connection or a timeout does not
        // pass for a certificate failure.
        EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
    // The join comes first because the thread writes the flag and still uses the listener and the
    // context, which are released below.
    server.join();
    EXPECT_FALSE(handshake_done);
    ::close(listener);
    SSL_CTX_free(ctx);
}

TEST(Availability, TheHttpClientSpeaksHttps) { EXPECT_TRUE(is_sso_available()); }

}  // namespace
}  // namespace quorvane::idp_login
