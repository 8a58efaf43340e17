// State export: the portable state read under the state lock and written to
// one backup file.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "porter_common.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/fleet_sets/fleet_sets.hpp"
#include "quorvane/inventory/servers.hpp"

namespace quorvane::bundle_porter {

namespace {

std::string time_text(const char* format, bool utc) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (utc)
        ::gmtime_r(&now, &tm);
    else
        ::localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Policy values sit two levels down in the document; one nested deeper would
// make the whole backup fail the reader's depth check.
constexpr std::size_t POLICY_DEPTH = MAX_STATE_DEPTH - 2;

Json read_policies(const fs::path& dir, std::vector<std::string>& warnings) {
    Json policies = Json::object();
    std::error_code ec;
    if (!fs::exists(dir, ec) || !fs::is_directory(dir, ec)) return policies;
    std::vector<std::string> names;
    std::size_t encrypted = 0;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        warnings.push_back("Could not read policy directory " + dir.string() + ": " + ec.message());
        return policies;
    }
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (ends_with(name, ".json")) names.push_back(name);
        if (ends_with(name, ".policy.enc")) ++encrypted;
    }
    if (ec) warnings.push_back("Could not read policy directory " + dir.string() + ": " + ec.message());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string text;
        try {
            text = read_file(dir / name);
        } catch (const SystemFailure& e) {
            warnings.push_back("Could not read policy " + name + ": " + e.message());
            continue;
        }
        detail::require_utf8(text, (dir / name).string());
        Json value;
        try {
            bool too_deep = false;
            value = parse_backup_json(text, POLICY_DEPTH, &too_deep);
            if (too_deep)
                throw ParseError("nesting exceeds maximum depth (" + std::to_string(POLICY_DEPTH) + ")");
        } catch (const ParseError& e) {
            warnings.push_back("Could not read policy " + name + ": " + e.message());
            continue;
        }
        if (to_line_json(value).size() > MAX_POLICY_CONTENT_BYTES) {
            warnings.push_back("Policy " + name + " exceeds size limit, skipped");
            continue;
        }
        detail::append_member(policies, name, std::move(value));
    }
    if (encrypted > 0)
        warnings.push_back(std::to_string(encrypted) + " encrypted policy file(s) (*.policy.enc) not exported");
    return policies;
}

Json read_ca_key(std::vector<std::string>& warnings) {
    std::optional<std::string> text;
    try {
        text = read_file_if_exists(config::CA_PUB_FILE());
    } catch (const SystemFailure& e) {
        warnings.push_back("Could not read CA public key: " + e.message());
        return nullptr;
    }
    if (!text) return nullptr;
    detail::require_utf8(*text, config::CA_PUB_FILE().string());
    std::string key = strip_unicode(*text);
    if (key.empty()) return nullptr;
    return key;
}

void check_count(std::size_t count, std::size_t limit, const char* what) {
    if (count > limit)
        throw InvalidArgument(std::string("Too many ") + what + " to export: " + std::to_string(count) + " (max " +
                              std::to_string(limit) + ")");
}

// The backup file: the path given, else a time-stamped one in the state directory.
fs::path backup_path(const std::optional<fs::path>& output_path) {
    if (output_path) return *output_path;
    return config::CONFIG_DIR() / ("state_backup_" + time_text("%Y%m%d_%H%M%S", false) + ".json");
}

// Every profile without its credentials.
Json servers_section() {
    Json servers = Json::object();
    const inventory::ServerMap profiles = inventory::list_servers();
    servers.get_ref<Json::object_t&>().reserve(profiles.size());
    for (const auto& [name, p] : profiles) {
        Json entry = Json::object();
        auto& m = entry.get_ref<Json::object_t&>();
        m.emplace_back("name", name);
        m.emplace_back("host", p.host);
        m.emplace_back("port", p.port);
        m.emplace_back("username", p.username);
        m.emplace_back("hostkey_fingerprint", p.hostkey_fingerprint);
        m.emplace_back("identity_file", p.identity_file);
        m.emplace_back("agent_forwarding", p.agent_forwarding);
        detail::append_member(servers, name, std::move(entry));
    }
    return servers;
}

Json groups_section(fleet_sets::GroupStore& group_store) {
    Json groups = Json::object();
    const fleet_sets::GroupMap group_map = group_store.list_groups();
    groups.get_ref<Json::object_t&>().reserve(group_map.size());
    for (const auto& [name, members] : group_map) detail::append_member(groups, name, Json(members));
    return groups;
}

// The settings that travel to another machine.
Json config_section(const config::AppConfig& cfg) {
    Json config_subset = Json::object();
    config_subset["default_server"] = cfg.default_server;
    config_subset["session_inactivity_timeout"] = cfg.session_inactivity_timeout;
    config_subset["max_sessions"] = cfg.max_sessions;
    config_subset["pty"] = Json{{"width", cfg.pty.width}, {"height", cfg.pty.height}, {"term", cfg.pty.term}};
    config_subset["daemon"] = Json{{"tcp_port", cfg.daemon.tcp_port}};
    return config_subset;
}

void write_backup(const fs::path& out, const Json& state) {
    std::error_code ec;
    if (out.has_parent_path()) fs::create_directories(out.parent_path(), ec);
    if (ec) throw SystemFailure("create directory " + out.parent_path().string(), ec.value());
    atomic_write_text(out, to_pretty_json(state));
    ::chmod(out.c_str(), 0600);  // already so; a failure here changes nothing
}

}  // namespace

StateExportResult export_state(const std::optional<fs::path>& output_path, const Components& components) {
    fleet_sets::GroupStore& group_store = components.groups ? *components.groups : fleet_sets::default_store();
    StateExportResult result{};
    const fs::path out = backup_path(output_path);
    ensure_directory(config::CONFIG_DIR(), 0700);
    {
        const auto lock = detail::state_lock();

        Json servers = servers_section();
        Json groups = groups_section(group_store);
        const config::AppConfig cfg = config::load_config();
        Json policies = Json::object();
        if (components.policies_travel) policies = read_policies(detail::policy_dir(cfg), result.warnings);
        Json ca_key = read_ca_key(result.warnings);

        check_count(servers.size(), MAX_SERVERS, "servers");
        check_count(groups.size(), MAX_GROUPS, "groups");
        check_count(policies.size(), MAX_POLICIES, "policies");
        result.server_count = static_cast<std::int64_t>(servers.size());
        result.group_count = static_cast<std::int64_t>(groups.size());
        result.policy_count = static_cast<std::int64_t>(policies.size());
        result.has_ca = !ca_key.is_null();

        Json state = Json::object();
        state["__format"] = detail::STATE_FORMAT_TAG;
        state["__version"] = STATE_FORMAT_VERSION;
        state["__exported_at"] = time_text("%Y-%m-%dT%H:%M:%SZ", true);
        state["servers"] = std::move(servers);
        state["groups"] = std::move(groups);
        state["config"] = config_section(cfg);
        state["policies"] = std::move(policies);
        state["ca_public_key"] = std::move(ca_key);
        write_backup(out, state);
    }
    result.file_path = out.string();
    detail::logger().info("State exported to %s: %d servers, %d groups, %d policies", out.filename().string(),
                          result.server_count, result.group_count, result.policy_count);
    return result;
}

}  // namespace quorvane::bundle_porter
