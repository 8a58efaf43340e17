#pragma once

// The kernel's tables of TCP sockets: who owns the far end of a connection,
// for the daemon's batches of clients and the caller's check of its daemon.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace quorvane::bus {

// Linux: the kernel's text tables of TCP sockets read once and indexed by
// the two ends of each connection, so that the owners of any number of
// sockets cost one reading. Half-open and closed connections are left out:
// they are listed with uid 0, whoever made them. Elsewhere empty.
class SocketTable {
public:
    static SocketTable read();
    // The uid of the far end of the connected TCP socket fd, when listed.
    std::optional<uid_t> peer_owner(int fd) const;
    std::size_t size() const { return owners_.size(); }

    // A connection's two ends: addresses (IPv4 as v4-mapped IPv6) and ports.
    struct Key {
        std::array<unsigned char, 32> bytes{};  // one end's address, then the other's
        std::uint32_t ports = 0;                // one end's port, then the other's
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };

private:
    std::unordered_map<Key, uid_t, KeyHash> owners_;
};

// Linux: whether the far end of this connected TCP socket is a socket of our
// own uid, as the kernel's socket tables list it (false when it is not listed,
// as for another machine's). Elsewhere true.
bool peer_is_own(int fd);

}  // namespace quorvane::bus
