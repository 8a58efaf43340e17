// The two readers of one servers.json entry, which must agree: from a parsed
// tree, and straight from the store text so that a lookup builds no tree.

#include "servers_scan.hpp"

#include <charconv>
#include <map>
#include <unordered_map>

#include "json_scan.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/text.hpp"
#include "servers_detail.hpp"

namespace quorvane::inventory::detail {

namespace {

enum class Kind { text, integer, flag };

struct Field {
    std::string_view name;
    Kind kind;
    std::string ServerProfile::*text = nullptr;
    bool ServerProfile::*flag = nullptr;
};

// The 13 members of an entry, in file order.
const Field FIELDS[] = {
    {"host", Kind::text, &ServerProfile::host},
    {"port", Kind::integer},
    {"username", Kind::text, &ServerProfile::username},
    {"password", Kind::text, &ServerProfile::password},
    {"sudo_password", Kind::text, &ServerProfile::sudo_password},
    {"hostkey_fingerprint", Kind::text, &ServerProfile::hostkey_fingerprint},
    {"identity_file", Kind::text, &ServerProfile::identity_file},
    {"credentials_in_keyring", Kind::flag, nullptr, &ServerProfile::credentials_in_keyring},
    {"sudo_prompt_pattern", Kind::text, &ServerProfile::sudo_prompt_pattern},
    {"auth_mode", Kind::text, &ServerProfile::auth_mode},
    {"cert_key_path", Kind::text, &ServerProfile::cert_key_path},
    {"cert_deployed", Kind::flag, nullptr, &ServerProfile::cert_deployed},
    {"agent_forwarding", Kind::flag, nullptr, &ServerProfile::agent_forwarding},
};

const Field* field_named(std::string_view key) {
    for (const Field& f : FIELDS)
        if (f.name == key) return &f;
    return nullptr;
}

int port_value(const std::string& name, const Json& v) {
    std::optional<std::int64_t> n;
    if (v.is_number_integer()) {
        n = v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX ? std::nullopt
                                                                          : std::optional(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d >= INT32_MIN && d <= INT32_MAX && d == static_cast<double>(static_cast<std::int64_t>(d)))
            n = static_cast<std::int64_t>(d);
    } else if (v.is_string()) {
        n = parse_int(v.get_ref<const std::string&>());
    }
    if (!n || *n < INT32_MIN || *n > INT32_MAX) bad_value(name, "port", v, "an integer");
    return static_cast<int>(*n);
}

// Reads one entry straight from the store text with the checks of
// read_entry, so that a lookup in a large store builds no tree. Returns false
// on a JSON syntax error; a bad entry in good JSON is recorded in problem (the
// first bad member, once repeated members have their last value) and the walk
// goes on, since a later syntax error still makes the whole store read as
// empty.
bool scan_entry(const std::string& name, JsonScanner& s, std::string_view text, ServerProfile* out,
                std::optional<InvalidArgument>& problem) {
    problem.reset();
    auto slow = [&](std::size_t begin) { return parse_json(text.substr(begin, s.pos() - begin)); };
    // Known members in the order they first appear, each with the failure of
    // its latest value: a repeated member counts with its last value only.
    std::vector<std::pair<std::string, std::optional<InvalidArgument>>> seen;
    std::optional<InvalidArgument>* slot = nullptr;
    auto check = [&](const std::function<void()>& f) {
        try {
            f();
        } catch (const InvalidArgument& e) {
            *slot = e;
        }
    };
    if (s.peek() != '{') {
        const std::size_t begin = s.pos();
        if (!s.value()) return false;
        slot = &problem;
        check([&] { read_entry(name, slow(begin), nullptr); });
        return true;
    }
    s.consume('{');
    if (s.consume('}')) return true;
    std::string key;
    std::string buf;
    do {
        key.clear();
        if (!s.string(&key) || !s.consume(':')) return false;
        const char c = s.peek();
        const std::size_t begin = s.pos();
        const Field* f = field_named(key);
        if (!f) {
            if (!s.value()) return false;
            continue;
        }
        slot = nullptr;
        for (auto& [k, p] : seen)
            if (k == key) slot = &p;
        if (!slot) slot = &seen.emplace_back(key, std::nullopt).second;
        slot->reset();
        switch (f->kind) {
            case Kind::integer: {
                if (!s.value()) return false;
                const std::string_view v = text.substr(begin, s.pos() - begin);
                int port = 0;
                auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
                if (ec != std::errc() || end != v.data() + v.size())
                    check([&] { port = port_value(name, slow(begin)); });
                if (out) out->port = port;
                break;
            }
            case Kind::text:
                if (c == '"') {
                    buf.clear();
                    if (!s.string(out ? &buf : nullptr)) return false;
                    if (out) out->*(f->text) = buf;
                } else {
                    if (!s.value()) return false;
                    if (c != 'n') check([&] { bad_value(name, key, slow(begin), "a text"); });
                    if (out) (out->*(f->text)).clear();
                }
                break;
            case Kind::flag:
                if (!s.value()) return false;
                if (c != 't' && c != 'f' && c != 'n')
                    check([&] { bad_value(name, key, slow(begin), "true or false"); });
                if (out) out->*(f->flag) = c == 't';
                break;
        }
    } while (s.consume(','));
    if (!s.consume('}')) return s.fail("expected ',' or '}'");
    for (auto& [k, p] : seen)
        if (p) {
            problem = std::move(p);
            break;
        }
    return true;
}

}  // namespace

[[noreturn]] void bad_value(const std::string& name, std::string_view field, const Json& value,
                            const char* wanted) {
    throw InvalidArgument(format_template("Server profile %r: %s must be %s, not %s",
                                          {name, std::string(field), wanted, repr_form(value)}));
}

// Fills out (when given) from a stored entry; checks every known member either
// way, so a listing fails as a whole on one bad entry.
void read_entry(const std::string& name, const Json& entry, ServerProfile* out) {
    if (!entry.is_object())
        throw InvalidArgument(format_template("Server profile %r is not a JSON object", {name}));
    for (const auto& [key, value] : entry.items()) {
        const Field* f = field_named(key);
        if (!f) continue;
        switch (f->kind) {
            case Kind::integer: {
                const int port = port_value(name, value);
                if (out) out->port = port;
                break;
            }
            case Kind::text:
                // null is how other writers say "not set"
                if (value.is_null()) {
                    if (out) out->*(f->text) = "";
                } else if (value.is_string()) {
                    if (out) out->*(f->text) = value.get<std::string>();
                } else {
                    bad_value(name, key, value, "a text");
                }
                break;
            case Kind::flag:
                if (value.is_null()) {
                    if (out) out->*(f->flag) = false;
                } else if (value.is_boolean()) {
                    if (out) out->*(f->flag) = value.get<bool>();
                } else {
                    bad_value(name, key, value, "true or false");
                }
                break;
        }
    }
}

bool walk_store(const std::string& text, const std::function<ServerProfile*(const std::string& name)>& target) {
    if (text.empty()) return false;
    std::unordered_map<std::string, std::size_t> first_place;
    std::map<std::size_t, InvalidArgument> problems;  // by first place
    std::optional<InvalidArgument> problem;
    std::string error;
    const auto result = scan_top_members(
        text,
        [&](const std::string& name, JsonScanner& s) {
            if (!scan_entry(name, s, text, target(name), problem)) return false;
            const std::size_t place = first_place.try_emplace(name, first_place.size()).first->second;
            if (problem)
                problems.insert_or_assign(place, std::move(*problem));
            else
                problems.erase(place);
            return true;
        },
        error);
    if (result != ScanResult::object) return false;
    if (!problems.empty()) throw problems.begin()->second;
    return true;
}

}  // namespace quorvane::inventory::detail
