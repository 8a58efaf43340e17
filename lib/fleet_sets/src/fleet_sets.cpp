// Reading and writing groups.json, refusing a file it cannot read whole rather than dropping entries.

#include "quorvane/fleet_sets/fleet_sets.hpp"

#include <unordered_set>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/profile_name.hpp"
#include "quorvane/store/store_file.hpp"

namespace quorvane::fleet_sets {

namespace {

fs::path groups_path() { return config::CONFIG_DIR() / "groups.json"; }

store::StoreFile& groups_file() {
    static store::StoreFile file("quorvane.fleet_sets", groups_path);
    return file;
}

Logger& logger() { return groups_file().log(); }

// A group name is shown in lists and named on command lines: it follows the
// profile-name rule, checked before anything is locked or written.
void require_valid_name(const std::string& name) {
    if (!inventory::is_valid_name(name))
        throw InvalidArgument("Invalid group name " + quoted_form(name) + ": must match " +
                              std::string(inventory::NAME_RULE));
}

struct Loaded {
    store::StoreRead read;  // the file as read, kept to move a bad one aside
    GroupMap groups;
};

// A group is a list of names; any other value makes the whole file unusable,
// so that a write never drops what it does not understand.
bool to_groups(const inventory::OrderedMap<Json>& members, GroupMap& out) {
    out.reserve(members.size());
    for (const auto& [name, value] : members) {
        if (!value.is_array()) return false;
        Members list;
        list.reserve(value.size());
        for (const auto& item : value) {
            if (!item.is_string()) return false;
            list.push_back(item.get<std::string>());
        }
        out.set(name, std::move(list));
    }
    return true;
}

Loaded load() {
    Loaded l;
    l.read = groups_file().read(/*raise_os_errors=*/true);
    if (l.read.state == store::StoreState::ok && !to_groups(l.read.members, l.groups)) {
        l.read.state = store::StoreState::malformed;
        l.read.error = "a group is not a list of names";
        l.groups.clear();
    }
    if (store::is_damaged(l.read))
        logger().warning("Server group store %s is damaged (%s): no group is read from it.",
                         groups_file().path().string(), l.read.error);
    l.read.members.clear();
    return l;
}

void save(const Loaded& before, const GroupMap& groups) {
    inventory::OrderedMap<Json> members;
    members.reserve(groups.size());
    for (const auto& [name, list] : groups) members.set(name, Json(list));
    groups_file().replace(store::render_store(members), before.read, Sync::full);
}

// One read-modify-write of the store under its lock. change returns whether
// the store is to be written. A change that only removes does not create the
// state directory just to hold the lock.
template <class F>
void modify(bool creates, F&& change) {
    store::StoreLock lock(groups_file(), creates);
    Loaded l = load();
    GroupMap groups = l.groups;
    if (change(groups)) save(l, groups);
}

}  // namespace

GroupMap FileGroupStore::list_groups() { return load().groups; }

std::optional<Members> FileGroupStore::get_group(const std::string& name) {
    Loaded l = load();
    if (const Members* m = l.groups.find(name)) return *m;
    return std::nullopt;
}

void FileGroupStore::add_group(const std::string& name, const Members& members) { add_groups({{name, members}}); }

void FileGroupStore::add_groups(const std::vector<std::pair<std::string, Members>>& groups) {
    if (groups.empty()) return;
    for (const auto& group : groups) require_valid_name(group.first);
    modify(true, [&](GroupMap& store) {
        for (const auto& [name, members] : groups) store.set(name, members);
        return true;
    });
    logger().info("Saved %d server group(s)", static_cast<long long>(groups.size()));
}

Members FileGroupStore::add_to_group(const std::string& name, const Members& servers) {
    require_valid_name(name);
    Members result;
    modify(true, [&](GroupMap& store) {
        Members members;
        if (const Members* existing = store.find(name)) members = *existing;
        std::unordered_set<std::string> held(members.begin(), members.end());
        for (const auto& s : servers)
            if (held.insert(s).second) members.push_back(s);
        result = members;
        store.set(name, std::move(members));
        return true;
    });
    return result;
}

std::optional<Members> FileGroupStore::remove_from_group(const std::string& name, const Members& servers) {
    std::optional<Members> result;
    modify(false, [&](GroupMap& store) {
        Members* members = store.find(name);
        if (!members) return false;
        const std::unordered_set<std::string> gone(servers.begin(), servers.end());
        std::erase_if(*members, [&](const std::string& s) { return gone.count(s) != 0; });
        result = *members;
        return true;
    });
    return result;
}

bool FileGroupStore::remove_group(const std::string& name) {
    bool removed = false;
    modify(false, [&](GroupMap& store) { return removed = store.erase(name); });
    return removed;
}

GroupStore& default_store() {
    static FileGroupStore store;
    return store;
}

GroupMap list_groups() { return default_store().list_groups(); }
std::optional<Members> get_group(const std::string& name) { return default_store().get_group(name); }
void add_group(const std::string& name, const Members& members) { default_store().add_group(name, members); }
Members add_to_group(const std::string& name, const Members& servers) {
    return default_store().add_to_group(name, servers);
}
std::optional<Members> remove_from_group(const std::string& name, const Members& servers) {
    return default_store().remove_from_group(name, servers);
}
bool remove_group(const std::string& name) { return default_store().remove_group(name); }

}  // namespace quorvane::fleet_sets
