// The request builders against the daemon's request models: every built
// request passes its own kind's model and keeps each value as sent.

#include <gtest/gtest.h>

#include "quorvane/base/errors.hpp"
#include "quorvane/bus/messages.hpp"
#include "quorvane/bus/requests.hpp"

using namespace quorvane;
using namespace quorvane::bus;

namespace {

// Names come out in iteration order, so comparing two lists checks order as well as membership.
// This depends on Json keeping the order of insertion: the messages below start with "type", which
// sorted keys would not.
std::vector<std::string> keys_of(const Json& map) {
    std::vector<std::string> keys;
    for (const auto& item : map.items()) keys.push_back(item.key());
    return keys;
}

// The lambda takes the common base, so one body serves each alternative the variant can hold. The
// name is read from the record inside the request, so it tells which model the message was matched
// with.
std::string kind_of(const Request& request) {
    return std::visit([](const BaseRequest& r) { return r.record().schema_name(); }, request);
}

}  // namespace

// Each case is checked in three steps: the keys and their order in the built message, the model
// that validate_request picks for it, and each sent value against the record that the model
// produced.
TEST(RequestBuilders, EachBuiltRequestPassesItsOwnModelWithEveryValueKept) {
    // `keys` is the complete list for the message, so a member that is sent without need fails a
    // case just as a missing one does. `what` only labels failures.
    struct Case {
        const char* what;
        Json built;
        const char* model;
        std::vector<std::string> keys;  // wire order
    };
    // A connect request sends its optional members even when they have no value, so the full case
    // and the sparse one share this list. Only omit_missing_sudo_password shortens it, from eleven
    // keys to ten.
    const std::vector<std::string> connect_keys{"type",     "auth",     "client_id",           "server",
                                                "host",     "port",     "username",            "password",
                                                "hostkey_fingerprint", "identity_file", "sudo_password"};
    // There is no "stream" here: realtime and collected requests differ only in the value of
    // "realtime". Streaming adds the key, between "realtime" and "timeout".
    const std::vector<std::string> exec_keys{"type",     "auth",    "command", "client_id",
                                             "server",   "realtime", "timeout", "sudo_password"};
    // The checksum choice is a single field in SyncFields but travels as two flags, "checksum" and
    // "no_checksum". "umask" is missing because it is sent only when the caller gave one.
    const std::vector<std::string> sync_keys{"type",  "auth",    "local_dir", "remote_dir",  "direction",
                                             "delete", "force",  "dry_run",   "checksum",    "no_checksum",
                                             "excludes", "client_id", "server"};
    // Members a case does not name keep their defaults, so each row states just what it varies.
    // Several rows separate "empty" from "missing": a sudo password of "" is still sent although
    // omit_missing_sudo_password is set, and a umask of 0 still gets its key. New initializers
    // must follow the declaration order of the fields, or the row does not compile.
    const std::vector<Case> cases{
        {"ping", build_request(PingFields{}), "PingRequest", {"type"}},
        {"status", build_request(StatusFields{.auth = "k"}), "StatusRequest", {"type", "auth"}},
        {"connect, every optional member given",
         build_request(ConnectFields{.auth = "k", .client_id = "c", .server = "web", .host = "h", .port = 2222,
                                     .username = "u", .password = "pw", .hostkey_fingerprint = "SHA256:x",
                                     .identity_file = "/k", .sudo_password = "sp"}),
         "ConnectRequest", connect_keys},
        {"connect, optional members none",
         build_request(ConnectFields{.auth = "k", .client_id = "c", .server = "", .host = "h", .username = "u"}),
         "ConnectRequest", connect_keys},
        {"connect leaving out a missing sudo password",
         build_request(ConnectFields{.host = "h", .username = "u", .omit_missing_sudo_password = true}),
         "ConnectRequest",
         {"type", "auth", "client_id", "server", "host", "port", "username", "password", "hostkey_fingerprint",
          "identity_file"}},
        {"connect leaving out only a missing sudo password",
         build_request(
             ConnectFields{.host = "h", .username = "u", .sudo_password = "", .omit_missing_sudo_password = true}),
         "ConnectRequest", connect_keys},
        {"connect bounded by a call's time-out, a reconnect waited for one attempt",
         build_request(ConnectFields{.host = "h", .username = "u", .timeout = 2.5, .one_reconnect_attempt = true}),
         "ConnectRequest",
         {"type", "auth", "client_id", "server", "host", "port", "username", "password", "hostkey_fingerprint",
          "identity_file", "sudo_password", "timeout", "reconnect_wait"}},
        {"exec, defaults", build_request(ExecFields{.auth = "k", .command = "ls"}), "ExecRequest", exec_keys},
        {"exec, collected with a limit",
         build_request(ExecFields{.command = "ls", .mode = ExecMode::collected, .timeout = 60, .sudo_password = "sp"}),
         "ExecRequest", exec_keys},
        {"exec, streamed",
         build_request(ExecFields{.command = "ls", .mode = ExecMode::stream, .timeout = 0}),
         "ExecRequest",
         {"type", "auth", "command", "client_id", "server", "realtime", "stream", "timeout", "sudo_password"}},
        {"upload with a line-ending choice",
         build_request(UploadFields{.local_path = "/l", .remote_path = "/r", .resume = true, .eol = "lf",
                                    .client_id = "c", .server = "s", .auth = "k"}),
         "UploadRequest",
         {"type", "local_path", "remote_path", "resume", "eol", "client_id", "server", "auth"}},
        {"upload without one", build_request(UploadFields{.local_path = "/l", .remote_path = "/r"}), "UploadRequest",
         {"type", "local_path", "remote_path", "resume", "client_id", "server", "auth"}},
        {"upload with the secret first",
         build_request(UploadFields{.local_path = "/l", .remote_path = "/r", .auth = "k", .auth_first = true}),
         "UploadRequest", {"type", "auth", "local_path", "remote_path", "resume", "client_id", "server"}},
        {"download with a line-ending choice",
         build_request(DownloadFields{.remote_path = "/r", .local_path = "/l", .eol = "auto", .auth = "k"}),
         "DownloadRequest",
         {"type", "remote_path", "local_path", "resume", "eol", "client_id", "server", "auth"}},
        {"download without one", build_request(DownloadFields{.remote_path = "/r", .local_path = "/l"}),
         "DownloadRequest", {"type", "remote_path", "local_path", "resume", "client_id", "server", "auth"}},
        {"download with the caller's umask",
         build_request(DownloadFields{.remote_path = "/r", .local_path = "/l", .umask = 077}), "DownloadRequest",
         {"type", "remote_path", "local_path", "resume", "client_id", "server", "auth", "umask"}},
        {"disconnect", build_request(DisconnectFields{.auth = "k", .client_id = "c", .server = "web"}),
         "DisconnectRequest", {"type", "auth", "client_id", "server"}},
        {"disconnect of every session",
         build_request(DisconnectFields{.auth = "k", .client_id = "c", .server = "", .every_session = true}),
         "DisconnectRequest", {"type", "auth", "client_id", "server", "every_session"}},
        {"sync, defaults", build_request(SyncFields{.local_dir = "/l", .remote_dir = "/r"}), "SyncRequest", sync_keys},
        {"sync, every option",
         build_request(SyncFields{.auth = "k", .local_dir = "/l", .remote_dir = "/r",
                                  .direction = SyncDirection::download, .delete_extra = true, .force = true,
                                  .dry_run = true, .checksum = std::nullopt, .excludes = {"*.o", ".git"},
                                  .client_id = "c", .server = "s"}),
         "SyncRequest", sync_keys},
        {"sync with the caller's umask", build_request(SyncFields{.local_dir = "/l", .remote_dir = "/r", .umask = 0}),
         "SyncRequest",
         {"type", "auth", "local_dir", "remote_dir", "direction", "delete", "force", "dry_run", "checksum",
          "no_checksum", "excludes", "client_id", "server", "umask"}},
    };
    for (const Case& c : cases) {
        // Compared before validation, so a wrong key list is reported even for a message that the
        // model then refuses.
        EXPECT_EQ(keys_of(c.built), c.keys) << c.what;
        std::optional<Request> validated;
        try {
            // An exception that left the loop would end the test without naming the case. Caught
            // here, it is recorded with the message text and the remaining cases still run.
            validated = validate_request(c.built);
        } catch (const ValidationError& e) {
            ADD_FAILURE() << c.what << ": " << e.what() << " in " << c.built.dump();
            continue;
        }
        // validate_request gives an empty result for a type that has no model. The assertion has
        // to come before the dereferences below, which would be undefined on an empty optional.
        ASSERT_TRUE(validated) << c.what;
        EXPECT_EQ(kind_of(*validated), c.model) << c.what;
        // The return type is written out because a lambda would otherwise return the record by
        // value. The reference points into `validated`, which lives until the end of this
        // iteration.
        const record::Record& record =
            std::visit([](const BaseRequest& r) -> const record::Record& { return r.record(); }, *validated);
        // Runs over the sent keys, not over those of the record, so members that a model might add
        // by itself are not compared.
        for (const auto& [key, value] : c.built.items()) EXPECT_EQ(record[key], value) << c.what << ": " << key;
    }
}

// Complements the test above, which compares JSON values: here the typed members of the parsed
// request are held against the fields that went into the builder.
TEST(RequestBuilders, SyncFieldsReachTheRequestUnchanged) {
    // force is false between two true flags, so mixing it up with either neighbour shows. The
    // checksum choice `never` crosses the wire as checksum=false, no_checksum=true and has to be
    // put together again.
    const SyncFields fields{.local_dir = "/l", .remote_dir = "/r", .direction = SyncDirection::download,
                            .delete_extra = true, .force = false, .dry_run = true, .checksum = ChecksumChoice::never,
                            .excludes = {"a", "b/*"}, .umask = 027};
    // Taken by value because the optional is a temporary that is gone after this statement; a
    // reference into it would dangle. std::get throws if the message was read as another kind of
    // request.
    const auto request = std::get<SyncRequest>(*validate_request(build_request(fields)));
    EXPECT_EQ(request.local_dir, fields.local_dir);
    EXPECT_EQ(request.remote_dir, fields.remote_dir);
    EXPECT_EQ(request.direction, fields.direction);
    EXPECT_EQ(request.delete_extra, fields.delete_extra);
    EXPECT_EQ(request.force, fields.force);
    EXPECT_EQ(request.dry_run, fields.dry_run);
    EXPECT_EQ(request.checksum, fields.checksum);
    EXPECT_EQ(request.excludes, fields.excludes);
    // The literal is octal, 23 in decimal, as in the fields above.
    EXPECT_EQ(request.umask, 027u);
}

// Every pair of wire booleans: the mode it reads as (stream wins over
// realtime=false), and the pair that mode is sent as again.
TEST(WireChoices, ExecModeBothWays) {
    // The sent pair has its own columns because it need not equal the pair that was read.
    struct Case {
        bool realtime, stream;
        ExecMode mode;
        bool sent_realtime, sent_stream;
    };
    // The last row is the one that changes on the way: realtime=false with stream=true reads as
    // stream, and stream is sent as true for both.
    const Case cases[]{
        {true, false, ExecMode::realtime, true, false},
        {false, false, ExecMode::collected, false, false},
        {true, true, ExecMode::stream, true, true},
        {false, true, ExecMode::stream, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "realtime=" << c.realtime << " stream=" << c.stream);
        EXPECT_EQ(exec_mode_from_wire(c.realtime, c.stream), c.mode);
        // Written by hand, since the builder takes a mode and so cannot produce the pair
        // realtime=false, stream=true. The model must reach the same mode as the direct call
        // above.
        Json wire{{"type", "exec"}, {"command", "ls"}, {"realtime", c.realtime}, {"stream", c.stream}};
        EXPECT_EQ(std::get<ExecRequest>(*validate_request(wire)).mode, c.mode);
        const Json sent = build_request(ExecFields{.command = "ls", .mode = c.mode});
        EXPECT_EQ(sent["realtime"], c.sent_realtime);
        // The key is left out unless the mode is stream, so its absence has to count as false.
        // "realtime" is present in each mode and can be read directly.
        EXPECT_EQ(sent.value("stream", false), c.sent_stream);
    }
}

// Both checksum flags contradict each other: that pair reads as none and is
// sent again as both, for the daemon to refuse.
TEST(WireChoices, SyncChecksumAndDirectionBothWays) {
    // One pair of flags serves both directions here, because each pair is sent again exactly as it
    // was read. An empty `choice` stands for the contradiction.
    struct Case {
        bool checksum, no_checksum;
        std::optional<ChecksumChoice> choice;
    };
    const Case cases[]{
        {false, false, ChecksumChoice::automatic},
        {true, false, ChecksumChoice::always},
        {false, true, ChecksumChoice::never},
        {true, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "checksum=" << c.checksum << " no_checksum=" << c.no_checksum);
        EXPECT_EQ(checksum_from_wire(c.checksum, c.no_checksum), c.choice);
        // "direction" is left out, so this also relies on the model accepting a sync request
        // without it.
        const Json wire{{"type", "sync"}, {"local_dir", "/l"}, {"remote_dir", "/r"}, {"checksum", c.checksum},
                        {"no_checksum", c.no_checksum}};
        // The contradictory pair passes the model and yields an empty choice instead of a
        // ValidationError, so the code that handles the request has to deal with it.
        EXPECT_EQ(std::get<SyncRequest>(*validate_request(wire)).checksum, c.choice);
        const Json sent = build_request(SyncFields{.local_dir = "/l", .remote_dir = "/r", .checksum = c.choice});
        EXPECT_EQ(sent["checksum"], c.checksum);
        EXPECT_EQ(sent["no_checksum"], c.no_checksum);
    }
    // Each direction goes through the builder and the model, then through the two text functions
    // alone.
    for (const auto direction : {SyncDirection::upload, SyncDirection::download}) {
        const Json sent = build_request(SyncFields{.local_dir = "/l", .remote_dir = "/r", .direction = direction});
        EXPECT_EQ(sent["direction"], direction == SyncDirection::upload ? "upload" : "download");
        EXPECT_EQ(std::get<SyncRequest>(*validate_request(sent)).direction, direction);
        EXPECT_EQ(sync_direction_from_text(sync_direction_text(direction)), direction);
    }
    // The match is exact: other case, a trailing newline and an empty text all give no value
    // rather than a default direction or an exception.
    for (const char* odd : {"", "UPLOAD", "both", "upload\n"}) EXPECT_EQ(sync_direction_from_text(odd), std::nullopt);
}

// Host and user name that were not given are sent as null instead of being dropped, so the builder
// itself raises no error and the refusal comes from the model.
TEST(RequestBuilders, ConnectWithoutHostOrUserSendsNullWhichTheModelRefuses) {
    // The command line's connect with neither a profile nor a host: the
    // daemon's refusal is what the user sees.
    const Json built = build_request(ConnectFields{.auth = "k", .client_id = "c"});
    EXPECT_TRUE(built["host"].is_null());
    EXPECT_TRUE(built["username"].is_null());
    EXPECT_THROW(validate_request(built), ValidationError);
}

// Covers a type known to final_replies although it has no row in REQUEST_MODELS, so the two must
// not be assumed to hold the same types.
TEST(RequestBuilders, InvalidateSessionIsANoticeWithoutModelButWithItsFinalReply) {
    const Json built = build_request(InvalidateSessionFields{.auth = "k", .host = "h", .port = 2222});
    // Comparing the whole text pins key order, compact form and the port as a number at once.
    EXPECT_EQ(built.dump(), R"({"type":"invalidate_session","auth":"k","host":"h","port":2222})");
    // An empty result means "no model for this type" and is distinct from ValidationError, which
    // means that a model refused the message.
    EXPECT_FALSE(validate_request(built));
    EXPECT_EQ(final_replies("invalidate_session"), (std::vector<std::string_view>{"invalidate_session_ok"}));
}

// Equal sizes plus a lookup of each row show that the table and the expected map hold the same
// types. A new request model therefore needs a row here too.
TEST(RequestModels, EveryModelRowNamesTheRepliesThatEndItsExchange) {
    using Finals = std::vector<std::string_view>;
    // The order within a list counts as well: "done" has to come before "result" for exec.
    const std::map<std::string, Finals> expected{
        {"ping", {"pong"}},
        {"status", {"status"}},
        {"connect", {"connected"}},
        {"disconnect", {"disconnected"}},
        {"exec", {"done", "result"}},
        {"upload", {"transfer_complete"}},
        {"download", {"transfer_complete"}},
        {"sync", {"sync_complete"}},
    };
    ASSERT_EQ(REQUEST_MODELS().size(), expected.size());
    for (const auto& [type, model] : REQUEST_MODELS()) {
        // Must stop the test on a type that is not expected, as at() below would throw for it.
        ASSERT_TRUE(expected.count(type)) << type;
        EXPECT_EQ(model.final_replies, expected.at(type)) << type;
        EXPECT_EQ(final_replies(type), expected.at(type)) << type;
    }
    // Lookup is case-sensitive, and an unknown type yields an empty list, not an error.
    for (std::string_view unknown : {"", "frobnicate", "PING"}) EXPECT_TRUE(final_replies(unknown).empty()) << unknown;
}
