#pragma once

// The server group store: named groups of server profile names, kept in
// groups.json in the state directory.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/inventory/ordered_map.hpp"

namespace quorvane::fleet_sets {

using Members = std::vector<std::string>;
// Group name -> members, in the store's order.
using GroupMap = inventory::OrderedMap<Members>;

// What callers (quorvrun's fleet mode, quorvadm's group commands, the state
// backup) use of the store, so that tests can hand in another one.
class GroupStore {
public:
    virtual ~GroupStore() = default;

    // Every group; an empty map when there is none.
    virtual GroupMap list_groups() = 0;
    // The members of the group, or none when there is no such group.
    virtual std::optional<Members> get_group(const std::string& name) = 0;
    // Creates the group or replaces its members with exactly these.
    virtual void add_group(const std::string& name, const Members& members) = 0;
    // add_group for each pair, in order, as one write of the store.
    virtual void add_groups(const std::vector<std::pair<std::string, Members>>& groups) = 0;
    // Appends the servers the group does not hold yet (creating the group);
    // returns the members afterwards.
    virtual Members add_to_group(const std::string& name, const Members& servers) = 0;
    // Removes every occurrence of the servers; returns the remaining members
    // (a group left empty stays), or none when there is no such group.
    virtual std::optional<Members> remove_from_group(const std::string& name, const Members& servers) = 0;
    // Removes the group; false when there was none.
    virtual bool remove_group(const std::string& name) = 0;
};

// The real store: groups.json in the state directory (followed at each call),
// written atomically (mode 0600) under an advisory lock on groups.json.lock
// with a bounded wait, so concurrent changes from several processes are never
// lost. A missing file is an empty store; a file that cannot be parsed reads
// as empty with a warning and is moved aside before the next write; a read
// error is raised as SystemFailure; a lock not obtained in time as
// LockTimeout. Adding to a group whose name breaks the profile-name rule
// (quorvane/inventory/profile_name.hpp) raises InvalidArgument, nothing
// written; such a group already stored can still be read and removed.
class FileGroupStore : public GroupStore {
public:
    GroupMap list_groups() override;
    std::optional<Members> get_group(const std::string& name) override;
    void add_group(const std::string& name, const Members& members) override;
    void add_groups(const std::vector<std::pair<std::string, Members>>& groups) override;
    Members add_to_group(const std::string& name, const Members& servers) override;
    std::optional<Members> remove_from_group(const std::string& name, const Members& servers) override;
    bool remove_group(const std::string& name) override;
};

// The process's real store.
GroupStore& default_store();

// The same operations on default_store().
GroupMap list_groups();
std::optional<Members> get_group(const std::string& name);
void add_group(const std::string& name, const Members& members);
Members add_to_group(const std::string& name, const Members& servers);
std::optional<Members> remove_from_group(const std::string& name, const Members& servers);
bool remove_group(const std::string& name);

}  // namespace quorvane::fleet_sets
