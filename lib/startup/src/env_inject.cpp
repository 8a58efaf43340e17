// Environment injection from --env arguments and env.json, with exact integers and bounded nesting.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "quorvane/base/console.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/json_reason.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/startup/startup.hpp"

namespace quorvane::startup {

namespace {

Logger& logger() {
    static Logger log("quorvane.startup");
    return log;
}

// A JSON value as read from an environment file. Integers keep their exact
// digits, however long, which a double could not.
// Nesting is bounded before a tree is built, so the recursive walks below and
// the tree's own destruction stay within MAX_JSON_DEPTH levels.
struct Member;
struct Node {
    enum Kind { null, boolean, integer, number, text, array, object } kind = null;
    bool flag = false;
    double value = 0;
    std::string chars;  // integer digits, or the text
    std::vector<Node> items;
    // Named members; a vector of pairs would need Node complete here.
    std::vector<Member> members;
};
struct Member {
    std::string name;
    Node value;
};

// Builds a Node tree from nlohmann's parse events. Not parse_json's builder:
// an integer too long for 64 bits must keep its digits, not become a double.
class NodeBuilder : public nlohmann::json_sax<Json> {
public:
    Node root;
    std::string error;

    bool null() override { return put(Node{}); }
    bool boolean(bool b) override { return put(Node{.kind = Node::boolean, .flag = b}); }
    bool number_integer(number_integer_t v) override {
        return put(Node{.kind = Node::integer, .chars = std::to_string(v)});
    }
    bool number_unsigned(number_unsigned_t v) override {
        return put(Node{.kind = Node::integer, .chars = std::to_string(v)});
    }
    bool number_float(number_float_t v, const string_t& raw) override {
        // An integer literal too long for 64 bits arrives here; keep its digits.
        if (raw.find_first_of(".eE") == std::string::npos)
            return put(Node{.kind = Node::integer, .chars = raw});
        return put(Node{.kind = Node::number, .value = v});
    }
    bool string(string_t& s) override { return put(Node{.kind = Node::text, .chars = s}); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Node{.kind = Node::object}); }
    bool key(string_t& k) override {
        key_ = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Node{.kind = Node::array}); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // The place in plain words; the reader's own text quotes the file.
        error = plain_json_error(e.what());
        return false;
    }

private:
    std::vector<Node*> open_;
    std::string key_;

    // Places a value where the parse stands and returns where it went.
    Node* place(Node node) {
        if (open_.empty()) {
            root = std::move(node);
            return &root;
        }
        Node& parent = *open_.back();
        if (parent.kind == Node::array) {
            parent.items.push_back(std::move(node));
            return &parent.items.back();
        }
        // A repeated name keeps its first place and takes the last value.
        for (auto& [name, value] : parent.members) {
            if (name == key_) {
                value = std::move(node);
                return &value;
            }
        }
        parent.members.push_back(Member{key_, std::move(node)});
        return &parent.members.back().value;
    }
    bool put(Node node) {
        place(std::move(node));
        return true;
    }
    bool open(Node node) {
        open_.push_back(place(std::move(node)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }
};

// The value's form inside a list or map: texts quoted, None/True/False.
std::string nested_form(const Node& node) {
    switch (node.kind) {
        case Node::null: return "None";
        case Node::boolean: return node.flag ? "True" : "False";
        case Node::integer: return node.chars;
        case Node::number: return format_float(node.value);
        case Node::text: return quoted_form(node.chars);
        case Node::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < node.items.size(); ++i)
                out += (i ? ", " : "") + nested_form(node.items[i]);
            return out + "]";
        }
        case Node::object: {
            std::string out = "{";
            for (std::size_t i = 0; i < node.members.size(); ++i)
                out += (i ? ", " : "") + quoted_form(node.members[i].name) + ": " +
                       nested_form(node.members[i].value);
            return out + "}";
        }
    }
    return {};
}

std::string value_text(const Node& node) {
    return node.kind == Node::text ? node.chars : nested_form(node);
}

const char* kind_name(Node::Kind kind) {
    switch (kind) {
        case Node::null: return "NoneType";
        case Node::boolean: return "bool";
        case Node::integer: return "int";
        case Node::number: return "float";
        case Node::text: return "str";
        case Node::array: return "list";
        case Node::object: return "dict";
    }
    return "?";
}

const char* kind_name(const Json& value) {
    if (value.is_null()) return "NoneType";
    if (value.is_boolean()) return "bool";
    if (value.is_number_integer()) return "int";
    if (value.is_number_float()) return "float";
    if (value.is_string()) return "str";
    if (value.is_array()) return "list";
    if (value.is_object()) return "dict";
    return "bytes";
}

// Drops "." components and repeated or trailing slashes: ./vars.json shows as
// vars.json. ".." stays, as it may cross a symbolic link.
std::string normal_path(const fs::path& path) {
    const std::string raw = path.string();
    std::string out = raw.rfind('/', 0) == 0 ? "/" : "";
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t end = raw.find('/', start);
        if (end == std::string::npos) end = raw.size();
        const std::string part = raw.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty() && out.back() != '/') out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out.empty() ? "." : out;
}

bool names_regular_file(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The document in text, or a description of why it is not one.
std::variant<Node, std::string> parse_document(const std::string& text) {
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) return std::string("unexpected UTF-8 byte-order mark");
    if (!is_valid_utf8(text)) return std::string("not valid UTF-8");
    try {
        check_json_shape(text);
    } catch (const ParseError& e) {
        return plain_json_error(e.message());
    }
    NodeBuilder builder;
    if (!Json::sax_parse(text, &builder)) return builder.error;
    return std::move(builder.root);
}

// The operating system refuses these names and values; a NUL would cut the
// value short.
bool set_variable(const std::string& name, const std::string& value) {
    const bool valid = !name.empty() && name.find_first_of(std::string("=\0", 2)) == std::string::npos &&
                       value.find('\0') == std::string::npos;
    if (!valid || ::setenv(name.c_str(), value.c_str(), 1) != 0) {
        logger().warning("Cannot set env var %r: the name or value is not allowed", name);
        return false;
    }
    return true;
}

void set_all(const EnvMap& vars) {
    for (const auto& [name, value] : vars) set_variable(name, value);
}

// After whatever standard output still holds, so the warning keeps its place.
void warn(const std::string& line) {
    std::fflush(stdout);
    write_console(stderr, "Warning: " + replace_undecodable(line) + "\n");
}

// One --env entry as (key, value), or none after its warning.
std::optional<KeyValue> entry_pair(const EnvEntry& entry) {
    if (const auto* pair = std::get_if<KeyValue>(&entry)) return *pair;
    const std::string* text = std::get_if<std::string>(&entry);
    if (const auto* json = std::get_if<Json>(&entry)) {
        if (json->is_array() && json->size() == 2) return KeyValue(plain_form((*json)[0]), plain_form((*json)[1]));
        if (!json->is_string()) {
            warn(std::string("ignoring --env of unexpected type: ") + kind_name(*json));
            return std::nullopt;
        }
        text = json->get_ptr<const std::string*>();
    }
    const auto eq = text->find('=');
    if (eq == std::string::npos) {
        warn("ignoring malformed --env value (expected KEY=VALUE): " + quoted_form(*text));
        return std::nullopt;
    }
    if (eq == 0) {
        warn("ignoring --env with empty key: " + quoted_form(*text));
        return std::nullopt;
    }
    return KeyValue(text->substr(0, eq), text->substr(eq + 1));
}

}  // namespace

fs::path ENV_FILE() { return config::CONFIG_DIR() / "env.json"; }

EnvMap load_env_file(const fs::path& path) {
    if (!names_regular_file(path)) return {};
    std::variant<Node, std::string> parsed;
    try {
        parsed = parse_document(read_file(path));
    } catch (const SystemFailure& e) {
        parsed = e.message();
    }
    if (const auto* problem = std::get_if<std::string>(&parsed)) {
        logger().warning("Failed to read env file %s: %s", normal_path(path), *problem);
        return {};
    }
    const Node& doc = std::get<Node>(parsed);
    if (doc.kind != Node::object) {
        logger().warning("env file %s: expected JSON object, got %s", normal_path(path), kind_name(doc.kind));
        return {};
    }
    EnvMap vars;
    for (const auto& [name, value] : doc.members) vars.emplace_back(name, value_text(value));
    return vars;
}

void inject_env(const std::vector<EnvEntry>& env_args, const std::optional<std::string>& env_file) {
    const fs::path state_file = ENV_FILE();
    if (auto vars = load_env_file(state_file); !vars.empty()) {
        logger().debug("Auto-loaded %d env vars from %s", vars.size(), state_file.string());
        set_all(vars);
    }
    if (env_file && !env_file->empty()) {
        auto vars = load_env_file(*env_file);
        if (!vars.empty()) {
            logger().debug("Loaded %d env vars from --env-file %s", vars.size(), *env_file);
            set_all(vars);
        } else if (!names_regular_file(*env_file)) {
            warn("env file not found: " + *env_file);
        }
    }
    for (const EnvEntry& entry : env_args) {
        auto pair = entry_pair(entry);
        if (pair && set_variable(pair->first, pair->second))
            logger().debug("Set env var from --env: %s", pair->first);
    }
}

void inject_env(const std::vector<KeyValue>& env_args, const std::optional<std::string>& env_file) {
    inject_env(std::vector<EnvEntry>(env_args.begin(), env_args.end()), env_file);
}

}  // namespace quorvane::startup
