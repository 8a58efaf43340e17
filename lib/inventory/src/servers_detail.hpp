#pragma once

// What the importer shares with the servers library, so that a whole import
// is one read-modify-write of the store instead of one per entry.

#include <functional>
#include <string>

#include "quorvane/inventory/servers.hpp"

namespace quorvane::inventory::detail {

// One read-modify-write cycle of servers.json under the store lock. change
// returns true when the store is to be written. With creates false the state
// directory is not created just to hold the lock.
bool modify_servers(bool creates, const std::function<bool(ProfileEntries&)>& change);

// Checks an entry as a listing does (InvalidArgument on a bad one) and, when
// out is given, fills it in.
void read_entry(const std::string& name, const Json& entry, ServerProfile* out);

// The entry add_server writes, put into entries; returns the in-store flag.
// May call the credential store.
bool put_server_entry(ProfileEntries& entries, const NewServer& server);

// add_server's message once the store is written.
void log_server_saved(const std::string& name, bool in_keyring);

}  // namespace quorvane::inventory::detail
