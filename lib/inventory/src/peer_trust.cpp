#include "quorvane/inventory/peer_trust.hpp"

#include "quorvane/base/errors.hpp"

namespace quorvane::inventory {

namespace {
[[noreturn]] void todo(const char* what) { throw RuntimeFailure(std::string(what) + " is not built yet"); }
}  // namespace

std::string host_key_entry(const std::string& host, int port) { return host + ":" + std::to_string(port); }
HostKeyMap load_peer_trust() { todo("load_peer_trust"); }
void save_peer_trust(const HostKeyMap&) { todo("save_peer_trust"); }
std::optional<std::string> lookup_host_key(const std::string&, int) { todo("lookup_host_key"); }
void store_host_key(const std::string&, int, const std::string&) { todo("store_host_key"); }
bool remove_host_key(const std::string&, int) { todo("remove_host_key"); }
HostKeyMap list_peer_trust() { todo("list_peer_trust"); }

}  // namespace quorvane::inventory
