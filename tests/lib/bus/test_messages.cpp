/*
 * Checks how JSON requests become typed records. validate_request picks a model by the request's
 * type text and then returns the filled record, returns nothing when no model fits, or throws a
 * ValidationError that carries one text per problem. The tests pin the exact texts, the defaults,
 * the treatment of huge timeouts and a printed form that leaves out secrets. Some call a model's
 * own validate directly, which skips the choice by type.
 */
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "quorvane/base/errors.hpp"
#include "quorvane/bus/messages.hpp"

using namespace quorvane;
using namespace quorvane::bus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The messages a request fails with; empty when it passes.
std::vector<std::string> failures(const Json& request) {
    // An unexpected kind of exception is not caught and fails the calling test. A request without
    // a model also ends in the empty list, since validate_request then returns nothing, so a row
    // that expects acceptance depends on a correct type.
    try {
        validate_request(request);
    } catch (const ValidationError& e) {
        return e.messages();
    }
    return {};
}

// The base is taken by value, so the shared requests stay unchanged. Patch keys replace or add
// entries, and a null is stored as a null and does not delete the key, which the rows that test
// null rely on.
Json with(Json base, const Json& patch) {
    for (const auto& [k, v] : patch.items()) base[k] = v;
    return base;
}

// Exactly the longest command that is accepted; a row below adds one character to reach 65537 and
// be refused.
const std::string LONG_COMMAND(65536, 'x');

}  // namespace

// Types are strict throughout the table: the text "22", the number 22.0 and true are all refused
// as a port, and 1 or "true" as a boolean. Null is accepted for some fields, such as timeout and
// identity data, but refused for others, such as password, auth and wait.
TEST(RequestModels, BoundsTypesAndExtraKeysAsOneTable) {
    // These five requests hold just the required fields and are valid by themselves, so a row that
    // patches one of them fails for the patched reason alone.
    const Json exec{{"type", "exec"}, {"command", "ls"}};
    const Json upload{{"type", "upload"}, {"local_path", "a"}, {"remote_path", "b"}};
    const Json download{{"type", "download"}, {"remote_path", "b"}, {"local_path", "a"}};
    // The direction row with a trailing newline is there because a "$" in many pattern engines
    // also matches just before a final newline. The umask rows are octal: 0777 is 511, the highest
    // accepted value, and 01000 is 512.
    const Json sync{{"type", "sync"}, {"local_dir", "a"}, {"remote_dir", "b"}};
    const Json connect{{"type", "connect"}};
    struct Case {
        Json request;
        // The whole list is compared, so the order and the number of the texts count as much as
        // their wording.
        std::vector<std::string> messages;  // empty: accepted
    };
    // Unknown keys are quoted and reported in the order of the request, "zeta" before "alpha".
    // Known fields are unquoted and follow the order of the model: upload reports local_path
    // first, download remote_path first, whichever of the two was given.
    const Case cases[] = {
        // Base fields on every kind; anything else refused.
        {Json{{"type", "ping"}, {"auth", "a"}, {"server", "s"}, {"client_id", "c"}}, {}},
        {Json{{"type", "status"}, {"host", "h"}}, {"'host': Extra inputs are not permitted"}},
        {Json{{"type", "disconnect"}, {"zeta", 1}, {"alpha", 2}},
         {"'zeta': Extra inputs are not permitted", "'alpha': Extra inputs are not permitted"}},
        {Json{{"type", "ping"}, {"server", 5}}, {"server: Input should be a valid string"}},
        {Json{{"type", "ping"}, {"auth", nullptr}}, {"auth: Input should be a valid string"}},
        // connect: port 1..65535, integers only.
        {with(connect, {{"port", 1}}), {}},
        {with(connect, {{"port", 65535}}), {}},
        {with(connect, {{"port", 0}}), {"port: Input should be greater than or equal to 1"}},
        {with(connect, {{"port", -22}}), {"port: Input should be greater than or equal to 1"}},
        {with(connect, {{"port", 65536}}), {"port: Input should be less than or equal to 65535"}},
        {with(connect, {{"port", "22"}}), {"port: Input should be a valid integer"}},
        {with(connect, {{"port", 22.0}}), {"port: Input should be a valid integer"}},
        {with(connect, {{"port", true}}), {"port: Input should be a valid integer"}},
        {with(connect, {{"hostkey_fingerprint", nullptr}, {"identity_file", "k"}, {"sudo_password", nullptr}}), {}},
        {with(connect, {{"password", nullptr}}), {"password: Input should be a valid string"}},
        {with(connect, {{"command", "ls"}}), {"'command': Extra inputs are not permitted"}},
        // connect: the call's bound of its wait, and how long a reconnect is waited for.
        {with(connect, {{"timeout", 2.5}, {"reconnect_wait", "attempt"}}), {}},
        {with(connect, {{"timeout", nullptr}, {"reconnect_wait", "outcome"}}), {}},
        {with(connect, {{"timeout", -1}}), {"timeout: Input should be greater than or equal to 0"}},
        {with(connect, {{"reconnect_wait", "never"}}),
         {"reconnect_wait: String should match pattern '^(outcome|attempt)$'"}},
        // exec: command 1..65536 characters, timeouts at least 0 or null.
        {Json{{"type", "exec"}}, {"command: Field required"}},
        {with(exec, {{"command", ""}}), {"command: String should have at least 1 characters"}},
        {with(exec, {{"command", LONG_COMMAND}}), {}},
        {with(exec, {{"command", LONG_COMMAND + "x"}}), {"command: String should have at most 65536 characters"}},
        {with(exec, {{"timeout", 0}, {"wait_timeout", 0.0}}), {}},
        {with(exec, {{"timeout", 2.5}, {"wait_timeout", nullptr}}), {}},
        {with(exec, {{"timeout", -1}, {"wait_timeout", -0.5}}),
         {"timeout: Input should be greater than or equal to 0",
          "wait_timeout: Input should be greater than or equal to 0"}},
        {with(exec, {{"timeout", "10"}}), {"timeout: Input should be a valid number"}},
        {with(exec, {{"realtime", 1}, {"stream", "true"}, {"wait", nullptr}}),
         {"realtime: Input should be a valid boolean", "stream: Input should be a valid boolean",
          "wait: Input should be a valid boolean"}},
        // upload / download: both paths required and non-empty; eol free.
        {with(upload, {{"eol", "crlf-please"}}), {}},
        {Json{{"type", "upload"}, {"remote_path", ""}},
         {"local_path: Field required", "remote_path: String should have at least 1 characters"}},
        {Json{{"type", "download"}, {"local_path", ""}},
         {"remote_path: Field required", "local_path: String should have at least 1 characters"}},
        {with(download, {{"resume", "yes"}}), {"resume: Input should be a valid boolean"}},
        // download and sync: the caller's umask, permission bits only; upload has none.
        {with(download, {{"umask", 0}}), {}},
        {with(download, {{"umask", 0777}}), {}},
        {with(sync, {{"umask", nullptr}}), {}},
        {with(download, {{"umask", 01000}}), {"umask: Input should be less than or equal to 511"}},
        {with(sync, {{"umask", -1}}), {"umask: Input should be greater than or equal to 0"}},
        {with(download, {{"umask", "022"}}), {"umask: Input should be a valid integer"}},
        {with(sync, {{"umask", 18.0}}), {"umask: Input should be a valid integer"}},
        {with(upload, {{"umask", 18}}), {"'umask': Extra inputs are not permitted"}},
        // sync: direction is exactly upload or download; excludes a list of texts.
        {with(sync, {{"direction", "download"}, {"excludes", {"*.o", ".git"}}}), {}},
        {with(sync, {{"direction", "both"}}), {"direction: String should match pattern '^(upload|download)$'"}},
        {with(sync, {{"direction", "upload\n"}}), {"direction: String should match pattern '^(upload|download)$'"}},
        {with(sync, {{"direction", "UPLOAD"}}), {"direction: String should match pattern '^(upload|download)$'"}},
        {with(sync, {{"excludes", "*.o"}}), {"excludes: Input should be a valid list"}},
        {with(sync, {{"delete", 0}}), {"delete: Input should be a valid boolean"}},
    };
    // A failed row does not stop the loop, and the dumped request tells which row it was.
    for (const auto& c : cases) EXPECT_EQ(failures(c.request), c.messages) << c.request.dump();
}

TEST(RequestModels, ALimitBeyondAnyClockIsNoLimit) {
    const Json base{{"type", "exec"}, {"command", "ls"}};
    // Sets both timeouts to the same value, so one call checks both fields. std::get throws if the
    // record is of another kind.
    auto exec = [&](const Json& timeout) {
        Json m = base;
        m["timeout"] = timeout;
        m["wait_timeout"] = timeout;
        return std::get<ExecRequest>(*validate_request(m));
    };
    // Each value lies above the bound and must arrive as an absent timeout and not as a huge
    // number that clock arithmetic could not hold.
    for (double huge : {1e308, 1e10, TIMEOUT_NO_LIMIT_ABOVE * 2}) {
        const auto r = exec(huge);
        EXPECT_FALSE(r.timeout) << huge;
        EXPECT_FALSE(r.wait_timeout) << huge;
    }
    // The bound itself still counts as a limit; only larger values are dropped.
    EXPECT_EQ(exec(TIMEOUT_NO_LIMIT_ABOVE).timeout, TIMEOUT_NO_LIMIT_ABOVE);
    EXPECT_EQ(exec(2.5).wait_timeout, 2.5);
}

// std::get throws when the variant holds another alternative, so each line also checks that the
// type text leads to the right record.
TEST(RequestModels, DefaultsOfEachKind) {
    auto ping = std::get<PingRequest>(*validate_request(Json{{"type", "ping"}}));
    EXPECT_EQ(ping.server, "");
    EXPECT_EQ(ping.client_id, "");
    EXPECT_EQ(ping.auth, "");

    auto connect = std::get<ConnectRequest>(*validate_request(Json{{"type", "connect"}}));
    EXPECT_EQ(connect.host, "");
    EXPECT_EQ(connect.port, 22);
    EXPECT_EQ(connect.password, "");
    // Joined with ||, one check shows that none of the optional fields holds a value.
    EXPECT_FALSE(connect.hostkey_fingerprint || connect.identity_file || connect.sudo_password);
    EXPECT_FALSE(connect.timeout || connect.one_reconnect_attempt);
    // The text is turned into a flag: "attempt" sets it, while the default "outcome" leaves it
    // false. No type key is needed when the model is called directly.
    EXPECT_TRUE(ConnectRequest::validate(Json{{"reconnect_wait", "attempt"}}).one_reconnect_attempt);
    // The cut-off for huge timeouts applies to connect as well as to exec.
    EXPECT_EQ(ConnectRequest::validate(Json{{"timeout", 1e10}}).timeout, std::nullopt);

    auto exec = std::get<ExecRequest>(*validate_request(Json{{"type", "exec"}, {"command", "ls"}}));
    EXPECT_EQ(exec.mode, ExecMode::realtime);
    EXPECT_FALSE(exec.wait || exec.timeout || exec.wait_timeout || exec.sudo_password);

    auto up = std::get<UploadRequest>(*validate_request(Json{{"type", "upload"}, {"local_path", "a"}, {"remote_path", "b"}}));
    EXPECT_EQ(up.eol, "auto");
    EXPECT_FALSE(up.resume);

    const Json down_map{{"type", "download"}, {"local_path", "a"}, {"remote_path", "b"}};
    // A missing umask stays absent and is not turned into 0, which is a valid umask of its own.
    EXPECT_EQ(std::get<DownloadRequest>(*validate_request(down_map)).umask, std::nullopt);
    EXPECT_EQ(std::get<DownloadRequest>(*validate_request(with(down_map, {{"umask", 077}}))).umask, 077u);

    const Json sync_map{{"type", "sync"}, {"local_dir", "a"}, {"remote_dir", "b"}};
    auto s1 = std::get<SyncRequest>(*validate_request(sync_map));
    // Validates the same map a second time, so that the change made to the first record's list
    // below would show here if the two shared storage.
    auto s2 = SyncRequest::validate(sync_map);
    EXPECT_EQ(s1.direction, SyncDirection::upload);
    EXPECT_TRUE(s1.excludes.empty());
    s1.excludes.push_back("changed");
    EXPECT_TRUE(s2.excludes.empty());  // records never share a list
    EXPECT_FALSE(s1.delete_extra || s1.force || s1.dry_run);
    EXPECT_EQ(s1.checksum, ChecksumChoice::automatic);
    EXPECT_EQ(s1.umask, std::nullopt);
    EXPECT_EQ(SyncRequest::validate(with(sync_map, {{"umask", 022}})).umask, 022u);
}

TEST(RequestModels, KindsWithoutModelGiveNoneAndNonMapsAreRefused) {
    // A missing, empty, non-text, unknown or differently cased type is not an error but an empty
    // result, so callers have to test the optional before they dereference it.
    for (const Json& r : {Json::object(), Json{{"type", ""}}, Json{{"type", 5}}, Json{{"type", "PING"}},
                          Json{{"type", "invalidate_session"}, {"host", "h"}, {"port", 22}}})
        EXPECT_FALSE(validate_request(r)) << r.dump();
    // Anything that is not a map throws InvalidArgument, which is kept apart from the
    // ValidationError for bad fields.
    for (const Json& r : {Json(nullptr), Json::array({"ping"}), Json("ping"), Json(5)})
        EXPECT_THROW(validate_request(r), InvalidArgument) << r.dump();
    // One model each for ping, status, disconnect, connect, exec, upload, download and sync.
    EXPECT_EQ(REQUEST_MODELS().size(), 8u);
    EXPECT_FALSE(REQUEST_MODELS().count("invalidate_session"));
}

TEST(RequestModels, ValidatedDirectlyAModelTakesAnyTypeTextOrItsOwn) {
    // Without a type key the record gets the model's own name; a given text is kept as it is, even
    // one that names no kind, because the model does not compare it.
    EXPECT_EQ(StatusRequest::validate(Json::object()).type, "status");
    EXPECT_EQ(DisconnectRequest::validate(Json{{"type", "other"}}).type, "other");
}

TEST(RequestModels, PrintedFormLeavesOutSecrets) {
    // Each secret has its own marker text, so a failed check tells which field leaked.
    const Json connect{{"type", "connect"}, {"auth", "AUTHSECRET"}, {"host", "h"},
                       {"password", "PASSWORD1"}, {"sudo_password", "SUDOPASS"}};
    const Json exec{{"type", "exec"}, {"auth", "AUTHSECRET"}, {"command", "ls"}, {"sudo_password", "SUDOPASS"}};
    const Json sync{{"type", "sync"}, {"auth", "AUTHSECRET"}, {"local_dir", "a"}, {"remote_dir", "b"}};
    for (const Json& r : {connect, exec, sync, Json{{"type", "ping"}, {"auth", "AUTHSECRET"}}}) {
        const std::string shown = repr(*validate_request(r));
        EXPECT_THAT(shown, Not(HasSubstr("AUTHSECRET")));
        EXPECT_THAT(shown, Not(HasSubstr("PASSWORD1")));
        EXPECT_THAT(shown, Not(HasSubstr("SUDOPASS")));
        // Not even the field's name may be printed, so a masked value such as "auth=***" would
        // fail too.
        EXPECT_THAT(shown, Not(HasSubstr("auth=")));
    }
    // Pins the full text: fields in a fixed order, absent ones as None, and auth, password and
    // sudo_password missing although they were given. The reconnect flag is printed as the
    // request's text, 'outcome'.
    EXPECT_EQ(repr(*validate_request(connect)),
              "ConnectRequest(type='connect', server='', client_id='', host='h', port=22, username='', "
              "hostkey_fingerprint=None, identity_file=None, timeout=None, reconnect_wait='outcome')");
    // Hidden fields are still there to read.
    auto c = ConnectRequest::validate(connect);
    EXPECT_EQ(c.password, "PASSWORD1");
    EXPECT_EQ(c.auth, "AUTHSECRET");
}
