// The backup file's validation records, its nesting check, the key
// fingerprint and the atomic text writer.
#include <utility>

#include "model.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/regex.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/base/utf8.hpp"
#include "quorvane/bundle_porter/bundle_porter.hpp"
#include "quorvane/digest/sha256.hpp"

namespace quorvane::bundle_porter {

using record::Field;
using record::Schema;

namespace {

// The header may come under either key; the "__" form wins.
struct Alias {
    // Key as it appears in the file.
    std::string_view key;
    // Field of state_file_model that the key fills.
    std::string_view field;
    // Whether this form replaces a value already taken from the other one.
    bool preferred;
};
constexpr Alias HEADER_KEYS[] = {
    {"__format", "format", true},   {"format", "format", false},
    {"__version", "version", true}, {"version", "version", false},
    {"__exported_at", "exported_at", true}, {"exported_at", "exported_at", false},
};

// Null for a key that is not a header key; validate_state_file then passes it on under its own
// name.
const Alias* alias_of(std::string_view key) {
    for (const Alias& a : HEADER_KEYS)
        if (a.key == key) return &a;
    return nullptr;
}

// Both patterns are fixed: compiled on first use and kept. The key types are
// those ssh-keygen makes and sshd takes for a CA (no DSA), the security-key
// forms included; "ssh-ecdsa..." stays for backups that passed before.
const Regex& ca_key_pattern() {
    // The option makes $ match at the very end only, so a key with a trailing newline fails;
    // callers strip it first. The comment part may hold up to 256 characters, none of them below
    // 0x20.
    static const auto re = Regex::compile(
        R"(^(ssh-(rsa|ed25519|ecdsa(-[a-z0-9]+)?)|ecdsa-sha2-nistp(256|384|521)|)"
        R"(sk-ssh-ed25519@openssh\.com|sk-ecdsa-sha2-nistp256@openssh\.com))"
        R"(\s+[A-Za-z0-9+/=]+(\s+[^\x00-\x1f]{0,256})?$)",
        RegexOptions{.dollar_endonly = true});
    return *re;
}

const Regex& policy_name_pattern() {
    // With no slash in the set, a name cannot carry a directory part. At least one character must
    // precede ".json", and the end-only $ refuses "a.json" followed by a newline. Names with a
    // leading dot do match and are left to plan_policies.
    static const auto re = Regex::compile(R"(^[A-Za-z0-9._-]+\.json$)", RegexOptions{.dollar_endonly = true});
    return *re;
}

// Finds control characters in UTF-8 text, with tab as the one exception. It covers what the key
// pattern lets through in a comment, such as 0x7F.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
        // U+0080 to U+009F, the second set of control characters.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    }
    return false;
}

}  // namespace

// The fields have defaults, so a missing section counts as empty and a missing header gets as far
// as check_header, which words the refusal. A section of the wrong type, such as a list under
// "servers", fails the whole file.
const Schema& state_file_model() {
    static const Schema s("StateFileModel", {
                                                Field::text("format").default_to(""),
                                                Field::integer("version").default_to(0),
                                                Field::text("exported_at").or_null().default_to(nullptr),
                                                Field::object("servers").default_to(Json::object()),
                                                Field::object("groups").default_to(Json::object()),
                                                Field::object("policies").default_to(Json::object()),
                                                Field::object("config").default_to(Json::object()),
                                                Field::text("ca_public_key").or_null().default_to(nullptr),
                                            });
    return s;
}

// Applied to one server at a time, so a failure costs that entry alone. A missing port becomes 22;
// 0 or 65536 is refused.
const Schema& state_server_entry() {
    static const Schema s("StateServerEntry",
                          {
                              Field::text("name").default_to("").length(std::nullopt, MAX_STRING_FIELD_LEN),
                              Field::text("host").default_to("").length(std::nullopt, MAX_STRING_FIELD_LEN),
                              Field::integer("port").default_to(22).at_least(1).at_most(65535),
                              Field::text("username").default_to("").length(std::nullopt, MAX_STRING_FIELD_LEN),
                              Field::text("hostkey_fingerprint").default_to("").length(std::nullopt, MAX_STRING_FIELD_LEN),
                              Field::text("identity_file").default_to("").length(std::nullopt, MAX_STRING_FIELD_LEN),
                              Field::boolean("agent_forwarding").default_to(false),
                          });
    return s;
}

const Schema& state_group_entry() {
    static const Schema s("StateGroupEntry", {Field::text_list("members").default_to(Json::array())});
    return s;
}

// Renames the header keys to their field names, then validates. Values are moved out of the
// document, which is why it is taken by value.
record::Record validate_state_file(Json document) {
    if (!document.is_object()) throw ValidationError({"Input should be a valid dictionary"});
    Json input = Json::object();
    auto& members = input.get_ref<Json::object_t&>();
    members.reserve(document.size());
    for (auto& [key, value] : document.get_ref<Json::object_t&>()) {
        const Alias* a = alias_of(key);
        if (!a) {
            // Keys of a parsed object are unique: no search needed.
            members.emplace_back(key, std::move(value));
            continue;
        }
        // At most six header keys: these searches stay linear in all.
        bool taken = false;
        for (auto& m : members)
            if (m.first == a->field) {
                // Makes the order in the file irrelevant: "version": 1 followed by "__version": 2
                // is overwritten to 2, and in the reverse order the later plain 1 is dropped.
                if (a->preferred) m.second = std::move(value);
                taken = true;
            }
        if (!taken) members.emplace_back(std::string(a->field), std::move(value));
    }
    return state_file_model().validate(input);
}

// Lenient about the items, strict about the container: an item that is not a string is turned into
// text and an overlong one is shortened, but a value that is not a list throws, and plan_groups
// makes a warning of it.
std::vector<std::string> validate_group_members(const Json& value) {
    if (!value.is_array()) throw ValidationError({"group members must be a list"});
    Json list = Json::array();
    for (const auto& item : value) {
        const std::string text = item.is_string() ? item.get<std::string>() : plain_form(item);
        // The cut is placed by utf8_head and not at a plain byte count, which could split a
        // character.
        list.push_back(text.substr(0, utf8_head(text, MAX_STRING_FIELD_LEN)));
    }
    return state_group_entry().validate(Json{{"members", std::move(list)}}).text_list("members");
}

// The root is level 0 and scalars count as a level too: in {"servers": {"a": {"port": 22}}} the 22
// is at level 3. A value exactly at the limit passes. The walk uses its own stack, so its depth
// does not depend on the call stack.
void check_depth(const Json& document) {
    std::vector<std::pair<const Json*, std::size_t>> stack{{&document, 0}};
    while (!stack.empty()) {
        auto [current, level] = stack.back();
        stack.pop_back();
        if (level > MAX_STATE_DEPTH)
            throw InvalidArgument("State file JSON nesting exceeds maximum depth (" + std::to_string(MAX_STATE_DEPTH) +
                                  ")");
        if (current->is_structured())
            for (const auto& child : *current) stack.emplace_back(&child, level + 1);
    }
}

// The first 16 hex digits, that is 64 bits of the digest: enough to tell keys apart in a message,
// and what the "[0:16]" in the import's messages refers to.
std::string sha256_of_text(std::string_view text) { return digest::sha256_hex(text).substr(0, 16); }

void atomic_write_text(const fs::path& dest, std::string_view text) {
    const fs::path name = dest.filename();
    // Catches paths such as "dir/" or "dir/..", for which adding ".tmp" would name something
    // unrelated to a file.
    if (name.empty() || name == "." || name == "..")
        throw InvalidArgument("Cannot write " + quoted_form(dest.string()) + ": the path names no file");
    fs::path temp = dest;
    // Appended and not swapped for the extension: a.json gives a.json.tmp in the same directory, a
    // name that the policy name pattern does not accept.
    temp += ".tmp";
    atomic_replace_via(dest, temp, text, 0600, Sync::full);
}

namespace detail {

bool safe_policy_name(const std::string& name) { return policy_name_pattern().search(name); }

bool valid_ca_key(std::string_view trimmed) {
    // The control character test is needed beside the pattern, whose comment part excludes just
    // the range below 0x20. The text must be stripped beforehand, as leading blanks fail the
    // match.
    return !has_control_character(trimmed) && ca_key_pattern().search(trimmed);
}

std::string first_message(const ValidationError& e) {
    // One message per entry keeps a warning to a single reason; the exception's own text stands in
    // when it carries no list.
    return e.messages().empty() ? e.message() : e.messages().front();
}

}  // namespace detail

}  // namespace quorvane::bundle_porter
