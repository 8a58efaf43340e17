#pragma once

// The trusted host-key store (peer_trust): fingerprints by host and port, trusted on first use.

#include <optional>
#include <string>

#include "quorvane/inventory/ordered_map.hpp"

namespace quorvane::inventory {

// "host:port" -> fingerprint text, in file order.
using HostKeyMap = OrderedMap<std::string>;

// The entry key: the host exactly as given, ":" and the port in decimal.
std::string host_key_entry(const std::string& host, int port);

// The store file peer_trust. Empty when missing (silently), unreadable
// ("Failed to read peer_trust: %s") or damaged (a warning that names the file
// and the cause); members whose value is not a text are left out.
HostKeyMap load_peer_trust();

// Replaces the store with data: synced temporary file (0600) and one rename.
// Raises SystemFailure; the previous file then stays intact. A file in the way
// that cannot be parsed is moved aside first, with a warning.
void save_peer_trust(const HostKeyMap& data);

// The fingerprint trusted for the endpoint, or none for a first contact. An
// operating-system error reading the store (SystemFailure) and a damaged store
// (DamagedFile) are raised, never taken as a first contact.
std::optional<std::string> lookup_host_key(const std::string& host, int port);

// Records the accepted fingerprint (a new endpoint is appended, a known one
// replaced in its place). Raises SystemFailure when the store cannot be read
// or written.
void store_host_key(const std::string& host, int port, const std::string& fingerprint);

// Forgets the endpoint; false (and nothing written) when it was not there.
bool remove_host_key(const std::string& host, int port);

// The whole map, as load_peer_trust gives it.
HostKeyMap list_peer_trust();

}  // namespace quorvane::inventory
