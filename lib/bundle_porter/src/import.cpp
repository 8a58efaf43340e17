// State import: the file-level checks, the per-entry validation and, unless a
// dry run, the writing under the state lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "ca_key_pair.hpp"
#include "porter_common.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/base/unique_fd.hpp"
#include "quorvane/fleet_sets/fleet_sets.hpp"
#include "quorvane/inventory/profile_name.hpp"
#include "quorvane/inventory/servers.hpp"

namespace quorvane::bundle_porter {

namespace {

constexpr const char* DAEMON_RUNNING =
    "Stop the daemon before importing state: quorvadm stop-daemon. Use --force-while-daemon-running to override "
    "(not recommended).";
// Worded for the reader only; the test itself is ca_key_pattern, so a key type added there has to
// be added to this text by hand.
constexpr const char* CA_FORMAT =
    "CA public key has invalid format — skipped (expected: ssh-ed25519/ssh-rsa/ecdsa-sha2-nistp256/384/521 or their "
    "sk- forms <base64> [comment])";

// The warning for a profile or group name that `server add` or `server group
// add` would refuse: such a name cannot be told apart in a listing. Like every
// warning it names the entry as the file does; the display escapes it.
std::string invalid_name(const char* kind, const std::string& key, const char* what, const std::string& name) {
    // The suffix appears when the stored name differs from the entry's key: key 'a' holding the
    // name 'b' ends in "(name 'b')". Groups pass the same string for both, so they get no suffix.
    return std::string(kind) + " '" + key + "' skipped: invalid name — " + what + " name must match " +
           std::string(inventory::NAME_RULE) + (name == key ? "" : " (name '" + name + "')");
}

// The error number comes in by value, so errno is taken before the string building here can change
// it.
std::string os_error(int err, const fs::path& path) { return std::string(std::strerror(err)) + ": " + quoted_form(path.string()); }

// The whole file, refused when larger than the limit. The limit holds on the
// bytes actually read, so a FIFO, a device or a file growing after the size
// test cannot get past it.
std::string read_state_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw InvalidArgument("Cannot access state file: " + os_error(errno, path));
    // A first refusal that can give the exact size. A FIFO normally reports size 0 and passes
    // here, which leaves the limit to the read loop.
    if (st.st_size > static_cast<off_t>(MAX_STATE_FILE_BYTES))
        throw InvalidArgument("State file too large: " + std::to_string(st.st_size) + " bytes (max " +
                              std::to_string(MAX_STATE_FILE_BYTES) + ")");
    // Not open_regular_file: a FIFO (a shell's process substitution) or a
    // device is read too, under the same limit. Non-blocking only for the
    // open, so that a FIFO without a writer cannot hang it.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) throw InvalidArgument("Cannot read state file: " + os_error(errno, path));
    // Blocking mode comes back before the first read; otherwise a FIFO whose writer has not sent
    // anything yet would fail with EAGAIN, and the loop below treats that as a read error.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    std::string data;
    // The size is meaningful for a regular file and was held to the limit above, so the
    // reservation is bounded; it merely saves regrowth and does not decide how much is read.
    if (S_ISREG(st.st_mode)) data.reserve(static_cast<std::size_t>(st.st_size) + 1);
    // One byte more than allowed is enough to prove the input too large. With a limit of 10 the
    // cap is 11: ten bytes end at n == 0 and pass, while a 500-byte stream stops at 11 and is
    // refused after the loop.
    const std::size_t cap = MAX_STATE_FILE_BYTES + 1;
    char buf[65536];
    while (data.size() < cap) {
        const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, cap - data.size()));
        if (n < 0) {
            // A signal interrupted the read before it took any data, so trying again loses
            // nothing.
            if (errno == EINTR) continue;
            throw InvalidArgument("Cannot read state file: " + os_error(errno, path));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    if (data.size() > MAX_STATE_FILE_BYTES)
        throw InvalidArgument("State file too large: more than " + std::to_string(MAX_STATE_FILE_BYTES) +
                              " bytes (max " + std::to_string(MAX_STATE_FILE_BYTES) + ")");
    return data;
}

// Counts the raw keys before validation copies or checks the entries. Exactly `limit` entries
// pass. A missing section, or one that is not an object, passes too: validate_state_file supplies
// the default or refuses the type.
void check_raw_count(const Json& document, const char* key, std::size_t limit) {
    auto it = document.find(key);
    if (it != document.end() && it->is_object() && it->size() > limit)
        throw InvalidArgument(std::string("Too many ") + key + " in state file: " + std::to_string(it->size()) +
                              " (max " + std::to_string(limit) + ")");
}

// False as soon as one float at any depth is NaN or infinite, since neither has a JSON form.
// Integers, strings and the other scalars pass. The explicit stack keeps nested content from using
// up the call stack.
bool all_finite(const Json& value) {
    std::vector<const Json*> stack{&value};
    while (!stack.empty()) {
        const Json* v = stack.back();
        stack.pop_back();
        if (v->is_number_float() && !std::isfinite(v->get<double>())) return false;
        if (v->is_structured())
            for (const auto& child : *v) stack.push_back(&child);
    }
    return true;
}

// The path made absolute with every link followed, also a link whose target
// does not exist (a part that does not exist is taken as written).
fs::path resolved(const fs::path& path) {
    // Bounds the links followed by hand: one still found after 40 of them ends in a "too many
    // symbolic link levels" error instead of looping on.
    constexpr int MAX_LINKS = 40;
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    for (int links = 0; !ec; ++links) {
        // This resolves the part of the path that exists. A link to a missing target is left
        // standing, so it is read by hand and the result goes round again: /p/a.json linking to
        // the missing /q/x becomes /q/x, and the next round finds nothing there and stops.
        p = fs::weakly_canonical(p, ec);
        if (ec) break;
        const fs::file_status st = fs::symlink_status(p, ec);
        // A path that does not exist is an accepted result, but the call may report it through ec
        // as well; without the clear a new file name would be thrown as a failure.
        if (ec && st.type() == fs::file_type::not_found) ec.clear();
        if (ec || !fs::is_symlink(st)) break;
        if (links == MAX_LINKS) ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        else {
            const fs::path target = fs::read_symlink(p, ec);
            // A relative target counts from the directory of the link, not from the working
            // directory. Parts such as ".." are folded by weakly_canonical in the next round.
            p = target.is_absolute() ? target : p.parent_path() / target;
        }
    }
    // Errors from the loop arrive here together: a failing call leaves ec set, and that ends the
    // loop.
    if (ec) throw SystemFailure("resolve " + path.string(), ec.value());
    return p;
}

// A comparison of text, so both paths must have been through resolved() first. The added slash
// matters: for /etc/p, /etc/p/a.json is inside while /etc/pq/a.json is not. The directory itself
// does not count as inside, and the root keeps its single slash.
bool lies_inside(const fs::path& p, const fs::path& dir) {
    const std::string d = dir.string();
    const std::string s = p.string();
    const std::string prefix = d.ends_with('/') ? d : d + "/";
    return s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// One accepted server: its key in the file and its validated record. The key stays along because
// write_servers falls back to it when the record's name is empty.
struct ServerEntry {
    std::string key;
    record::Record entry;
};

// What the import is going to write. The plan_* functions fill it without writing; a dry run
// counts it, and a real run hands it to the writers.
struct Plan {
    std::vector<ServerEntry> servers;
    std::vector<std::pair<std::string, fleet_sets::Members>> groups;
    std::vector<std::pair<std::string, std::string>> policies;  // name, content line
    std::optional<std::string> ca_key;
    // Plain entry warnings go through warn() and its cap. plan_ca and install_ca also push here
    // directly, so the list can end up longer than MAX_WARNINGS.
    std::vector<std::string> warnings;
    std::int64_t servers_skipped = 0;
    // Stays empty unless the policies travel; write_policies returns before using it when no
    // policy was planned.
    fs::path policy_dir;

    // A warning of an entry: kept while fewer than MAX_WARNINGS are held.
    void warn(std::string text) {
        if (warnings.size() < MAX_WARNINGS) warnings.push_back(std::move(text));
    }
};

// Runs the whole-file tests from cheap to costly: size, UTF-8, syntax, nesting, entry counts, then
// structure. A parse or validation error is turned into InvalidArgument, so the caller sees one
// kind of refusal for a bad file.
record::Record validate_document(const fs::path& input_path) {
    std::string text = read_state_file(input_path);
    detail::require_utf8(text, "State file");
    Json document;
    bool too_deep = false;
    try {
        // Values nested past the limit are checked for syntax but never built.
        document = parse_backup_json(text, MAX_STATE_DEPTH, &too_deep);
    } catch (const ParseError& e) {
        throw InvalidArgument("Cannot read state file: " + e.message());
    }
    // Swapping with an empty string gives the text's memory back, where clear() could keep it; the
    // parsed document no longer needs the text while validation builds its own copy.
    std::string().swap(text);
    if (too_deep)
        throw InvalidArgument("State file JSON nesting exceeds maximum depth (" + std::to_string(MAX_STATE_DEPTH) +
                              ")");
    check_depth(document);
    // A root that is not an object has no sections to count; validate_state_file refuses it below.
    if (document.is_object()) {
        check_raw_count(document, "servers", MAX_SERVERS);
        check_raw_count(document, "groups", MAX_GROUPS);
        check_raw_count(document, "policies", MAX_POLICIES);
    }
    try {
        return validate_state_file(std::move(document));
    } catch (const ValidationError& e) {
        throw InvalidArgument("State file has invalid structure: " + detail::first_message(e));
    }
}

// Accepts exactly one version. The tag is tested first, so an unrelated JSON object is reported as
// no backup file and not as an old version: a missing tag defaults to "" and a missing version to
// 0.
void check_header(const record::Record& model) {
    if (model.text("format") != detail::STATE_FORMAT_TAG) throw InvalidArgument("Not a valid Quorvane state backup file");
    const std::int64_t version = model.integer("version");
    const std::string v = std::to_string(version);
    const std::string current = std::to_string(STATE_FORMAT_VERSION);
    if (version < STATE_FORMAT_VERSION)
        throw InvalidArgument("State file version " + v +
                              " is not supported. Re-export with the current version of quorvadm to produce a v" +
                              current + "-format file.");
    if (version > STATE_FORMAT_VERSION)
        throw InvalidArgument("State file version " + v + " is newer than supported (" + current + ")");
}

// Sorts the entries into planned ones and warnings. Existence is tested before the name rule, so
// an entry for an existing profile gets the "already exists" warning whatever its name looks like.
void plan_servers(const Json& servers, bool overwrite, Plan& plan) {
    if (servers.empty()) return;
    const inventory::ProfileEntries existing = inventory::load_profile_entries();
    for (const auto& [key, entry] : servers.items()) {
        // The name the profile will be stored under decides whether it exists.
        std::string stored = key;
        // A non-empty string "name" wins over the key: {"web": {"name": "db"}} is looked up and
        // stored as "db". With an empty name or none, it stays "web".
        if (entry.is_object()) {
            auto it = entry.find("name");
            if (it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                stored = it->get<std::string>();
        }
        if (!overwrite && existing.contains(stored)) {
            plan.warn("Server '" + stored + "' already exists (use --overwrite to replace)");
            continue;
        }
        if (!inventory::is_valid_name(stored)) {
            plan.warn(invalid_name("Server", key, "profile", stored));
            continue;
        }
        Json input = Json::object();
        // The key goes in first as the default name, so an entry without a name still validates
        // under one.
        detail::append_member(input, "name", key);
        if (entry.is_object())
            for (const auto& [k, v] : entry.items()) {
                // Assigned and not appended, so it replaces the key put in above. A name that is
                // not a string also gets through to the schema, whose refusal becomes the warning.
                if (k == "name")
                    input["name"] = v;
                else
                    detail::append_member(input, k, v);
            }
        try {
            plan.servers.push_back({key, state_server_entry().validate(input)});
        } catch (const ValidationError& e) {
            plan.warn("Server '" + key + "' skipped: invalid data — " + detail::first_message(e));
        }
    }
    // Taken as a difference, so it covers skips for whatever reason, also those whose warning was
    // dropped at the cap: 5 entries with 3 planned give 2.
    plan.servers_skipped = static_cast<std::int64_t>(servers.size() - plan.servers.size());
}

// Same order of tests as for servers, but the key is the name and no skip count is kept: a skipped
// group shows up in the warnings alone. The existing groups come from the same store that
// import_state later adds to.
void plan_groups(const Json& groups, bool overwrite, fleet_sets::GroupStore& store, Plan& plan) {
    if (groups.empty()) return;
    const fleet_sets::GroupMap existing = store.list_groups();
    for (const auto& [name, value] : groups.items()) {
        if (!overwrite && existing.contains(name)) {
            plan.warn("Group '" + name + "' already exists (use --overwrite to replace)");
            continue;
        }
        if (!inventory::is_valid_name(name)) {
            plan.warn(invalid_name("Group", name, "group", name));
            continue;
        }
        try {
            plan.groups.emplace_back(name, validate_group_members(value));
        } catch (const ValidationError& e) {
            plan.warn("Group '" + name + "' skipped: invalid data — " + detail::first_message(e));
        }
    }
}

// Tests the name first, then the place it leads to, then the content, and stops at the first
// failure, so an entry gives at most one warning. What passes is kept as the finished line, ready
// to be written.
void plan_policies(const Json& policies, bool overwrite, Plan& plan) {
    if (policies.empty()) return;
    // Must be resolved like the destinations below. If the policy directory is a link to /srv/p, a
    // file in it resolves to /srv/p/a.json and would seem to lie outside the unresolved path.
    const fs::path base = resolved(plan.policy_dir);
    for (const auto& [name, content] : policies.items()) {
        const std::string shown = quoted_form(name);
        if (!detail::safe_policy_name(name)) {
            plan.warn("Policy filename rejected (unsafe): " + shown);
            continue;
        }
        // front() is defined here because the name pattern has already refused an empty name. That
        // pattern does allow a leading dot, as in ".x.json", so hidden names need this test of
        // their own.
        if (name.front() == '.') {
            plan.warn("Policy filename rejected (hidden file): " + shown);
            continue;
        }
        const fs::path dest = resolved(plan.policy_dir / name);
        if (!lies_inside(dest, base)) {
            plan.warn("Policy filename escapes policy directory: " + shown);
            continue;
        }
        std::error_code ec;
        if (fs::is_symlink(dest, ec)) {
            plan.warn("Policy destination is a symlink: " + shown);
            continue;
        }
        if (!overwrite && fs::exists(dest, ec)) {
            plan.warn("Policy '" + name + "' already exists (use --overwrite to replace)");
            continue;
        }
        if (!content.is_object()) {
            plan.warn("Policy '" + name + "' skipped: content must be a JSON object");
            continue;
        }
        // Has to come before the conversion to text, as such a value cannot be written as JSON.
        if (!all_finite(content)) {
            plan.warn("Policy '" + name + "' skipped: invalid content — Out of range float values are not JSON compliant");
            continue;
        }
        std::string line = to_line_json(content, /*ensure_ascii=*/false);
        if (line.size() > MAX_POLICY_CONTENT_BYTES) {
            plan.warn("Policy '" + name + "' skipped: content exceeds size limit");
            continue;
        }
        plan.policies.emplace_back(name, std::move(line));
    }
}

// Backups never hold the CA private key, so an imported public key is
// installed only where it cannot part company with the local private key.
void plan_ca(const std::optional<std::string>& key, bool import_ca, Plan& plan) {
    // No key, or an empty one, is normal for a backup and gives no warning.
    if (!key || key->empty()) return;
    // Size comes first so that an oversized key is neither stripped nor run through the pattern.
    const bool fits = key->size() <= MAX_CA_PUB_KEY_BYTES;
    std::string trimmed = fits ? strip_unicode(*key) : std::string();
    const bool valid = fits && detail::valid_ca_key(trimmed);
    if (!import_ca) {
        const std::string conflict = valid ? detail::ca_key_conflict(trimmed) : "";
        // Pushed past the cap of warn(), so that a file full of bad entries cannot crowd out the
        // notice about the CA. A conflict with the local key takes the place of the --import-ca
        // hint.
        plan.warnings.push_back(!conflict.empty() ? conflict
                                                  : "State file contains a CA public key; use --import-ca to install "
                                                    "it (overwrites current CA)");
        return;
    }
    if (!fits) {
        plan.warn("CA public key exceeds size limit — skipped");
        return;
    }
    if (!valid) {
        plan.warn(CA_FORMAT);
        return;
    }
    if (std::string conflict = detail::ca_key_conflict(trimmed); !conflict.empty()) {
        plan.warnings.push_back(std::move(conflict));
        return;
    }
    // The trimmed form is kept, the same one that was checked; install_ca writes it with a newline
    // and fingerprints it.
    plan.ca_key = std::move(trimmed);
}

// The 13 members of a stored profile; what the session engine learned and the
// certificate state stay with an existing profile.
Json profile_entry(const record::Record& e, const Json* old) {
    // Returns a copy of the existing profile's member, or the fallback for a new profile or a
    // missing member. Being a copy, it stays valid when the store is changed afterwards.
    auto kept = [&](const char* member, Json fallback) {
        if (old && old->is_object()) {
            auto it = old->find(member);
            if (it != old->end()) return *it;
        }
        return fallback;
    };
    Json m = Json::object();
    detail::append_member(m, "host", e["host"]);
    detail::append_member(m, "port", e["port"]);
    detail::append_member(m, "username", e["username"]);
    // StateServerEntry has no member for a secret, so both passwords are written empty and
    // credentials_in_keyring false, also when an existing profile is replaced.
    detail::append_member(m, "password", "");
    detail::append_member(m, "sudo_password", "");
    detail::append_member(m, "hostkey_fingerprint", e["hostkey_fingerprint"]);
    detail::append_member(m, "identity_file", e["identity_file"]);
    detail::append_member(m, "credentials_in_keyring", false);
    detail::append_member(m, "sudo_prompt_pattern", kept("sudo_prompt_pattern", ""));
    detail::append_member(m, "auth_mode", kept("auth_mode", ""));
    detail::append_member(m, "cert_key_path", kept("cert_key_path", ""));
    detail::append_member(m, "cert_deployed", kept("cert_deployed", false));
    detail::append_member(m, "agent_forwarding", e["agent_forwarding"]);
    return m;
}

// Merges the planned profiles into the stored ones. The store is loaded afresh under the lock and
// not taken from planning, so profiles saved under other names in the meantime are kept.
std::int64_t write_servers(const std::vector<ServerEntry>& servers) {
    if (servers.empty()) return 0;
    inventory::ServersLock lock;  // no other writer of servers.json between the read and the write
    inventory::ProfileEntries store = inventory::load_profile_entries();
    for (const auto& [key, entry] : servers) {
        std::string name = entry.text("name");
        if (name.empty()) name = key;
        // The new entry is built in full, with what it keeps from the old one, before set()
        // touches the store.
        store.set(name, profile_entry(entry, store.find(name)));
    }
    // Tested after the merge because a replaced profile adds nothing: 3 local and 2 imported with
    // one name in common make 4. Throwing ahead of the save leaves the stored profiles as they
    // were.
    if (store.size() > MAX_SERVERS)
        throw InvalidArgument("Import would exceed server cap: merged total " + std::to_string(store.size()) +
                              " > MAX_SERVERS (" + std::to_string(MAX_SERVERS) +
                              "). Pre-existing local profiles combined with the import file push the total over "
                              "the limit. Remove unused local profiles or reduce the import set.");
    inventory::save_profile_entries(store);
    return static_cast<std::int64_t>(servers.size());
}

std::int64_t write_policies(const Plan& plan) {
    // Besides saving work, this keeps an empty policy_dir from reaching the calls below when the
    // policies do not travel.
    if (plan.policies.empty()) return 0;
    std::error_code ec;
    fs::create_directories(plan.policy_dir, ec);
    if (ec) throw SystemFailure("create directory " + plan.policy_dir.string(), ec.value());
    ::chmod(plan.policy_dir.c_str(), 0700);  // best effort: the files are 0600 anyway
    std::int64_t written = 0;
    for (const auto& [name, line] : plan.policies) {
        // The name itself, not its resolution: a link in its place is replaced, never followed.
        atomic_write_text(plan.policy_dir / name, line + "\n");
        ++written;
    }
    return written;
}

// Installs the key after copying the current one to its backup; when the
// current key cannot be read or backed up, it is left in place and the
// install skipped with a warning.
bool install_ca(const std::string& key, std::vector<std::string>& warnings) {
    const fs::path pub = config::CA_PUB_FILE();
    std::error_code ec;
    fs::create_directories(config::CA_DIR(), ec);
    if (ec) throw SystemFailure("create directory " + config::CA_DIR().string(), ec.value());
    ::chmod(config::CA_DIR().c_str(), 0700);  // best effort

    // Logs the reason and adds it to the warnings; the false it returns becomes ca_imported, so a
    // key that could not be installed does not fail the rest of the import.
    auto skip = [&](const std::string& why) {
        const std::string text = "CA public key not installed: " + why;
        detail::logger().warning("%s", text);
        warnings.push_back(text);
        return false;
    };
    // Stays empty when there is no key file yet; then no backup is made and the key is reported as
    // installed, not replaced.
    std::optional<std::string> current;
    try {
        current = read_file_if_exists(pub);
    } catch (const SystemFailure& e) {
        return skip("cannot read the current key (" + e.message() + ")");
    }
    std::optional<std::string> old_print;
    if (current) {
        detail::require_utf8(*current, pub.string());
        // Stripped like the new key, so the same key gives the same print whether or not its file
        // ends in a newline.
        old_print = sha256_of_text(strip_unicode(*current));
        fs::path backup = pub;
        // Turns x.pub into x.pub.bak. The name is fixed, so a later import replaces the earlier
        // backup.
        backup.replace_extension(".pub.bak");
        try {
            // Saves the exact bytes, not the stripped text, and must succeed before the write
            // below replaces the file.
            atomic_replace(backup, *current, 0600, Sync::full);
        } catch (const SystemFailure& e) {
            return skip("cannot back up the current key (" + e.message() + ")");
        }
    }
    atomic_write_text(pub, key + "\n");
    const std::string new_print = sha256_of_text(key);
    if (old_print) {
        detail::logger().warning("CA public key replaced. Old SHA256 prefix: %s  New: %s", *old_print, new_print);
        // The outcome is reported through the warnings even on success, so a caller cannot take a
        // non-empty list as a sign of failure.
        warnings.push_back("CA public key replaced. Old SHA256[0:16]: " + *old_print + "  New SHA256[0:16]: " +
                           new_print);
    } else {
        detail::logger().info("CA public key installed. SHA256[0:16]: %s", new_print);
        warnings.push_back("CA public key installed. SHA256[0:16]: " + new_print);
    }
    return true;
}

// Logs the bare file name, not the path. Skipped entries are not mentioned; they are in the
// result.
void log_summary(const char* verb, const fs::path& input, const ImportResult& r) {
    detail::logger().info("%s from %s: %d servers, %d groups, %d policies, CA=%s", verb, input.filename().string(),
                          r.servers_imported, r.groups_imported, r.policies_imported,
                          r.ca_imported ? "True" : "False");
}

}  // namespace

// Throws for a file that is refused as a whole, while a bad entry costs just that entry and a
// warning. Without a group store in `components` the default one serves for both planning and
// writing.
ImportResult import_state(const fs::path& input_path, const ImportOptions& options, const Components& components) {
    fleet_sets::GroupStore& group_store = components.groups ? *components.groups : fleet_sets::default_store();

    // File-level checks: each refuses the whole file before anything is written.
    if (!options.force_while_daemon_running && config::is_daemon_running()) throw InvalidArgument(DAEMON_RUNNING);
    const record::Record model = validate_document(input_path);
    check_header(model);

    // Entry by entry: a bad or existing entry is skipped with a warning.
    Plan plan;
    plan_servers(model["servers"], options.overwrite, plan);
    plan_groups(model["groups"], options.overwrite, group_store, plan);
    // Otherwise the policies section is passed over without a warning and policies_imported stays
    // 0.
    if (components.policies_travel) {
        plan.policy_dir = detail::policy_dir(config::load_config());
        plan_policies(model["policies"], options.overwrite, plan);
    }
    plan_ca(model.optional_text("ca_public_key"), options.import_ca, plan);

    // Returns before the first write, with the counts taken from the plan. The cap on the merged
    // server total belongs to write_servers and so is not tested on this path.
    if (options.dry_run) {
        ImportResult result{
            .servers_imported = static_cast<std::int64_t>(plan.servers.size()),
            .servers_skipped = plan.servers_skipped,
            .groups_imported = static_cast<std::int64_t>(plan.groups.size()),
            .policies_imported = static_cast<std::int64_t>(plan.policies.size()),
            .ca_imported = plan.ca_key.has_value(),
            .warnings = std::move(plan.warnings),
        };
        log_summary("Would import", input_path, result);
        return result;
    }

    ensure_directory(config::CONFIG_DIR(), 0700);
    ImportResult result{0, plan.servers_skipped, 0, 0, false, {}};
    {
        // The lock is held for the block that writes. Servers go first: a refusal at the server
        // cap then comes before any group, policy or key is written.
        const auto lock = detail::state_lock();
        result.servers_imported = write_servers(plan.servers);
        if (!plan.groups.empty()) {
            group_store.add_groups(plan.groups);
            result.groups_imported = static_cast<std::int64_t>(plan.groups.size());
        }
        result.policies_imported = write_policies(plan);
        if (plan.ca_key) result.ca_imported = install_ca(*plan.ca_key, plan.warnings);
    }
    // Must wait until install_ca has run, since it adds its own messages to the plan's list.
    result.warnings = std::move(plan.warnings);
    log_summary("Imported", input_path, result);
    return result;
}

}  // namespace quorvane::bundle_porter
