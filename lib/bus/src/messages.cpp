// The request schemas, one row per kind, and validation of an incoming map into its model.

#include "quorvane/bus/messages.hpp"

#include "quorvane/base/errors.hpp"

namespace quorvane::bus {

namespace {

using record::Field;
using record::Schema;

// Turns a JSON map into a typed request in two steps: a kind's schema checks the map and yields a
// record, then the model's constructor copies the record's fields into members. validate_request
// reads type, finds that kind's row in REQUEST_MODELS and calls its validate function, whose
// result comes back as the Request variant. Each schema is a function-local static built on first
// use from the base schema here, so references and pointers to it stay valid. The constructors
// rely on the ranges and patterns the schemas set, so a schema and its constructor have to change
// together.
const Schema& base_schema() {
    static const Schema schema("_BaseRequest", {
                                                   Field::text("type"),
                                                   Field::text("server").default_to(""),
                                                   Field::text("client_id").default_to(""),
                                                   Field::text("auth").default_to("").hide(),
                                               });
    return schema;
}

// A kind declares type again with its own name as default; its own fields
// follow the four base fields.
Schema kind(const char* model, const char* type, std::vector<Field> own = {}) {
    // The base declares type without a default; this entry supplies one, so each kind's schema
    // differs from the base in type even when own is empty, as for ping and status.
    std::vector<Field> fields{Field::text("type").default_to(type)};
    for (auto& f : own) fields.push_back(std::move(f));
    return base_schema().extend(model, std::move(fields));
}

// A limit too large for any clock is no limit.
std::optional<double> time_limit(std::optional<double> seconds) {
    // The comparison is strict: a value equal to TIMEOUT_NO_LIMIT_ABOVE is kept and only a greater
    // one becomes nullopt, which is also what a null timeout gives. Zero passes through as a real
    // limit of zero.
    if (seconds && *seconds > TIMEOUT_NO_LIMIT_ABOVE) return std::nullopt;
    return seconds;
}

// The caller's file-creation mask: the permission bits, nothing else.
Field umask_field() { return Field::integer("umask").or_null().default_to(nullptr).at_least(0).at_most(0777); }

// Needs a record whose schema includes umask_field. Null means the caller sent no mask, which
// differs from a mask of 0. The number travels as a plain integer, so octal 022 arrives as 18.
std::optional<std::uint32_t> optional_umask(const record::Record& r) {
    const Json& value = r["umask"];
    if (value.is_null()) return std::nullopt;
    // The schema has already held the value to 0..0777 (511 decimal), so narrowing to 32 unsigned
    // bits loses nothing.
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
}

// Wraps a model's own validate so that its result converts to the Request variant. This gives all
// the kinds one function signature, which lets REQUEST_MODELS store them side by side.
template <typename Model>
Request as_request(const Json& map) {
    return Model::validate(map);
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// record_ has to be declared after the four text members, because moving r into it any earlier
// would leave them reading a moved-from record.
BaseRequest::BaseRequest(record::Record r)
    : type(r.text("type")),
      server(r.text("server")),
      client_id(r.text("client_id")),
      auth(r.text("auth")),
      record_(std::move(r)) {}

const Schema& PingRequest::schema() {
    static const Schema s = kind("PingRequest", "ping");
    return s;
}
PingRequest PingRequest::validate(const Json& map) { return PingRequest(schema().validate(map)); }

const Schema& StatusRequest::schema() {
    static const Schema s = kind("StatusRequest", "status");
    return s;
}
StatusRequest StatusRequest::validate(const Json& map) { return StatusRequest(schema().validate(map)); }

const Schema& DisconnectRequest::schema() {
    static const Schema s = kind("DisconnectRequest", "disconnect", {Field::boolean("every_session").default_to(false)});
    return s;
}
// The base constructor has consumed r by the time the members are initialised, so they read
// record_ instead. The other derived constructors follow the same rule.
DisconnectRequest::DisconnectRequest(record::Record r)
    : BaseRequest(std::move(r)), every_session(record_.boolean("every_session")) {}
DisconnectRequest DisconnectRequest::validate(const Json& map) {
    return DisconnectRequest(schema().validate(map));
}

const Schema& ConnectRequest::schema() {
    // Limits on port and reconnect_wait are enforced here, and the constructor then converts
    // without checking again. Fields marked or_null keep "not given" apart from an empty text,
    // while host, username and password fall back to an empty text.
    static const Schema s = kind("ConnectRequest", "connect",
                                 {
                                     Field::text("host").default_to(""),
                                     Field::integer("port").default_to(22).at_least(1).at_most(65535),
                                     Field::text("username").default_to(""),
                                     Field::text("password").default_to("").hide(),
                                     Field::text("hostkey_fingerprint").or_null().default_to(nullptr),
                                     Field::text("identity_file").or_null().default_to(nullptr),
                                     Field::text("sudo_password").or_null().default_to(nullptr).hide(),
                                     Field::number("timeout").or_null().default_to(nullptr).at_least(0),
                                     Field::text("reconnect_wait")
                                         .default_to("outcome")
                                         .matching("^(outcome|attempt)$"),
                                 });
    return s;
}
// port fits an int because the schema bounds it to 1..65535. reconnect_wait can only be "outcome"
// or "attempt", so comparing with "attempt" settles the flag: the default "outcome" gives false.
ConnectRequest::ConnectRequest(record::Record r)
    : BaseRequest(std::move(r)),
      host(record_.text("host")),
      port(static_cast<int>(record_.integer("port"))),
      username(record_.text("username")),
      password(record_.text("password")),
      hostkey_fingerprint(record_.optional_text("hostkey_fingerprint")),
      identity_file(record_.optional_text("identity_file")),
      sudo_password(record_.optional_text("sudo_password")),
      timeout(time_limit(record_.optional_number("timeout"))),
      one_reconnect_attempt(record_.text("reconnect_wait") == "attempt") {}
ConnectRequest ConnectRequest::validate(const Json& map) { return ConnectRequest(schema().validate(map)); }

const Schema& ExecRequest::schema() {
    // command has no default and must hold between 1 and 65536 units of length. With realtime and
    // stream both left out, the defaults true and false select ExecMode::realtime.
    static const Schema s = kind("ExecRequest", "exec",
                                 {
                                     Field::text("command").length(1, 65536),
                                     Field::boolean("realtime").default_to(true),
                                     Field::boolean("stream").default_to(false),
                                     Field::number("timeout").or_null().default_to(nullptr).at_least(0),
                                     Field::text("sudo_password").or_null().default_to(nullptr).hide(),
                                     Field::boolean("wait").default_to(false),
                                     Field::number("wait_timeout").or_null().default_to(nullptr).at_least(0),
                                     Field::boolean("script_sudo").default_to(false),
                                 });
    return s;
}
// The two wire booleans collapse into one mode through exec_mode_from_wire, so later code never
// sees the pair. timeout and wait_timeout each pass through time_limit separately, so one can be
// unlimited while the other still applies.
ExecRequest::ExecRequest(record::Record r)
    : BaseRequest(std::move(r)),
      command(record_.text("command")),
      mode(exec_mode_from_wire(record_.boolean("realtime"), record_.boolean("stream"))),
      timeout(time_limit(record_.optional_number("timeout"))),
      sudo_password(record_.optional_text("sudo_password")),
      wait(record_.boolean("wait")),
      wait_timeout(time_limit(record_.optional_number("wait_timeout"))),
      script_sudo(record_.boolean("script_sudo")) {}
ExecRequest ExecRequest::validate(const Json& map) { return ExecRequest(schema().validate(map)); }

// Shared by upload and download. It reads four fields by name, so the schema of any kind built on
// it must declare local_path, remote_path, resume and eol.
TransferRequest::TransferRequest(record::Record r)
    : BaseRequest(std::move(r)),
      local_path(record_.text("local_path")),
      remote_path(record_.text("remote_path")),
      resume(record_.boolean("resume")),
      eol(record_.text("eol")) {}

const Schema& UploadRequest::schema() {
    static const Schema s = kind("UploadRequest", "upload",
                                 {
                                     Field::text("local_path").length(1),
                                     Field::text("remote_path").length(1),
                                     Field::boolean("resume").default_to(false),
                                     Field::text("eol").default_to("auto"),
                                 });
    return s;
}
UploadRequest UploadRequest::validate(const Json& map) { return UploadRequest(schema().validate(map)); }

const Schema& DownloadRequest::schema() {
    // Same transfer fields as upload, with the remote path declared first, plus a umask, which
    // upload does not take.
    static const Schema s = kind("DownloadRequest", "download",
                                 {
                                     Field::text("remote_path").length(1),
                                     Field::text("local_path").length(1),
                                     Field::boolean("resume").default_to(false),
                                     Field::text("eol").default_to("auto"),
                                     umask_field(),
                                 });
    return s;
}
// umask reads the inherited record_, which the base constructors have filled by then; r itself has
// already been moved away.
DownloadRequest::DownloadRequest(record::Record r) : TransferRequest(std::move(r)), umask(optional_umask(record_)) {}
DownloadRequest DownloadRequest::validate(const Json& map) {
    return DownloadRequest(schema().validate(map));
}

const Schema& SyncRequest::schema() {
    // checksum and no_checksum are separate booleans on the wire and may both be true; that pair
    // has its own meaning, decoded by checksum_from_wire. Left out, both are false, which gives
    // ChecksumChoice::automatic.
    static const Schema s = kind("SyncRequest", "sync",
                                 {
                                     Field::text("local_dir").length(1),
                                     Field::text("remote_dir").length(1),
                                     Field::text("direction").default_to("upload").matching("^(upload|download)$"),
                                     Field::text_list("excludes").default_to(Json::array()),
                                     Field::boolean("delete").default_to(false),
                                     Field::boolean("force").default_to(false),
                                     Field::boolean("dry_run").default_to(false),
                                     Field::boolean("checksum").default_to(false),
                                     Field::boolean("no_checksum").default_to(false),
                                     umask_field(),
                                 });
    return s;
}
// The pattern on direction admits only the two texts that sync_direction_from_text knows, so the
// fallback to upload just unwraps the optional. The wire name delete is a C++ keyword, hence the
// member delete_extra.
SyncRequest::SyncRequest(record::Record r)
    : BaseRequest(std::move(r)),
      local_dir(record_.text("local_dir")),
      remote_dir(record_.text("remote_dir")),
      direction(sync_direction_from_text(record_.text("direction")).value_or(SyncDirection::upload)),
      delete_extra(record_.boolean("delete")),
      force(record_.boolean("force")),
      dry_run(record_.boolean("dry_run")),
      checksum(checksum_from_wire(record_.boolean("checksum"), record_.boolean("no_checksum"))),
      excludes(record_.text_list("excludes")),
      umask(optional_umask(record_)) {}
SyncRequest SyncRequest::validate(const Json& map) { return SyncRequest(schema().validate(map)); }

// The one table that ties a kind's name to its schema, its validate function and the reply types
// that end its exchange. A new kind needs a row here, or validate_request will answer nullopt for
// it. The transparent std::less<> lets final_replies look up a string_view without building a
// string.
const std::map<std::string, RequestModel, std::less<>>& REQUEST_MODELS() {
    // Taking the schema addresses calls each schema function, so the first use of the table builds
    // all the schemas. They are complete before the table is, and so are destroyed after it at
    // exit.
    static const std::map<std::string, RequestModel, std::less<>> models{
        {"ping", {&PingRequest::schema(), &as_request<PingRequest>, {"pong"}}},
        {"status", {&StatusRequest::schema(), &as_request<StatusRequest>, {"status"}}},
        {"connect", {&ConnectRequest::schema(), &as_request<ConnectRequest>, {"connected"}}},
        {"exec", {&ExecRequest::schema(), &as_request<ExecRequest>, {"done", "result"}}},
        {"upload", {&UploadRequest::schema(), &as_request<UploadRequest>, {"transfer_complete"}}},
        {"download", {&DownloadRequest::schema(), &as_request<DownloadRequest>, {"transfer_complete"}}},
        {"disconnect", {&DisconnectRequest::schema(), &as_request<DisconnectRequest>, {"disconnected"}}},
        {"sync", {&SyncRequest::schema(), &as_request<SyncRequest>, {"sync_complete"}}},
    };
    return models;
}

// Three outcomes: a request that is not a map throws, a map whose type is missing, not text or
// unknown returns nullopt, and a known kind is validated. Exceptions from that validation are not
// caught here, so a caller can tell an unknown kind from a bad field.
std::optional<Request> validate_request(const Json& request) {
    if (!request.is_object()) throw InvalidArgument("an IPC request must be a map");
    auto type = request.find("type");
    // A type that is not text can never name a kind.
    if (type == request.end() || !type->is_string()) return std::nullopt;
    const auto& models = REQUEST_MODELS();
    // get_ref throws when the value is not a string, so the is_string check above has to come
    // first.
    auto model = models.find(type->get_ref<const std::string&>());
    if (model == models.end()) return std::nullopt;
    return model->second.validate(request);
}

// Reply types that end an exchange of the given type. For exec that is either "done" or "result";
// an unknown type yields an empty list, not an error.
const std::vector<std::string_view>& final_replies(std::string_view type) {
    static const std::vector<std::string_view> none;
    static const std::vector<std::string_view> invalidate_session{"invalidate_session_ok"};
    // This type has no row in REQUEST_MODELS, so its reply is answered before the table is
    // consulted.
    if (type == "invalidate_session") return invalidate_session;
    const auto& models = REQUEST_MODELS();
    auto model = models.find(type);
    return model == models.end() ? none : model->second.final_replies;
}

// One lambda serves all the alternatives because each converts to BaseRequest; a variant member
// that did not derive from it would fail to compile.
std::string repr(const Request& request) {
    return std::visit([](const BaseRequest& r) { return r.repr(); }, request);
}

}  // namespace quorvane::bus
