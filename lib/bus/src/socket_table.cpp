// The kernel's text tables of TCP sockets: who owns the far end of a
// connection. The daemon reads them for a batch of clients at once; a client
// looks up the one listener it reached.

#include "quorvane/bus/socket_table.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "quorvane/base/text.hpp"

namespace quorvane::bus {

namespace {

constexpr int PEER_LOOKUP_ATTEMPTS = 20;
constexpr auto PEER_LOOKUP_PAUSE = std::chrono::milliseconds(5);

#ifdef __linux__
using Address = std::array<unsigned char, 16>;  // IPv6, IPv4 as v4-mapped

bool address_of(const sockaddr_storage& ss, Address& addr, int& port) {
    addr.fill(0);
    if (ss.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
        addr[10] = addr[11] = 0xff;
        std::memcpy(addr.data() + 12, &in.sin_addr, 4);
        port = ntohs(in.sin_port);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
        std::memcpy(addr.data(), &in6.sin6_addr, 16);
        port = ntohs(in6.sin6_port);
        return true;
    }
    return false;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "0100007F:4AFE" or 32 hex digits and a port, as the kernel prints them:
// each 32-bit word of the address in the machine's own order.
bool parse_table_address(std::string_view text, Address& addr, int& port) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view hex = text.substr(0, colon);
    if (hex.size() != 8 && hex.size() != 32) return false;
    addr.fill(0);
    unsigned char* out = addr.data();
    if (hex.size() == 8) {
        addr[10] = addr[11] = 0xff;
        out += 12;
    }
    for (std::size_t i = 0; i < hex.size(); i += 8) {
        std::uint32_t word = 0;
        for (char c : hex.substr(i, 8)) {
            const int v = hex_digit(c);
            if (v < 0) return false;
            word = word << 4 | static_cast<std::uint32_t>(v);
        }
        std::memcpy(out + i / 2, &word, 4);
    }
    port = 0;
    for (char c : text.substr(colon + 1)) {
        const int v = hex_digit(c);
        if (v < 0 || port > 0xFFF) return false;
        port = port << 4 | v;
    }
    return true;
}

// One connection as the kernel's text tables list it.
struct TableLine {
    Address local, remote;
    int local_port = 0, remote_port = 0;
    int state = 0;
    uid_t uid = 0;
};

// Hands visit each line of /proc/net/tcp and tcp6 that parses, until it
// returns true.
template <typename Visit>
void scan_tables(Visit&& visit) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        // Read with C stdio: the C++ streams would build the whole locale on first use.
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(table, "re"), &std::fclose);
        if (!in) continue;
        char* raw = nullptr;
        std::size_t capacity = 0;
        const std::unique_ptr<char*, void (*)(char**)> release(&raw, [](char** p) { std::free(*p); });
        bool heading = true;
        for (ssize_t n; (n = ::getline(&raw, &capacity, in.get())) >= 0;) {
            if (std::exchange(heading, false)) continue;
            // sl local rem st tx:rx tr:when retr uid ...
            const auto fields = split_words(std::string_view(raw, static_cast<std::size_t>(n)));
            if (fields.size() < 8) continue;
            long long uid = -1;
            const std::string_view uid_text = fields[7];
            if (std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid).ec != std::errc{} || uid < 0)
                continue;
            TableLine line;
            line.uid = static_cast<uid_t>(uid);
            const std::string_view state = fields[3];
            if (std::from_chars(state.data(), state.data() + state.size(), line.state, 16).ec != std::errc{}) continue;
            if (!parse_table_address(fields[1], line.local, line.local_port) ||
                !parse_table_address(fields[2], line.remote, line.remote_port))
                continue;
            if (visit(line)) return;
        }
    }
}

// The uid of the socket whose local end is `local` and far end `remote`, from
// the kernel's tables; none when no such socket is listed.
std::optional<uid_t> socket_owner(const Address& local, int local_port, const Address& remote, int remote_port) {
    std::optional<uid_t> owner;
    scan_tables([&](const TableLine& line) {
        if (line.local_port != local_port || line.remote_port != remote_port || line.local != local ||
            line.remote != remote)
            return false;
        owner = line.uid;
        return true;
    });
    return owner;
}

// The two ends of fd as the tables key them: the far end first.
bool ends_of(int fd, SocketTable::Key& key) {
    sockaddr_storage mine{}, theirs{};
    socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0)
        return false;
    Address my_addr, their_addr;
    int my_port = 0, their_port = 0;
    if (!address_of(mine, my_addr, my_port) || !address_of(theirs, their_addr, their_port)) return false;
    std::memcpy(key.bytes.data(), their_addr.data(), 16);
    std::memcpy(key.bytes.data() + 16, my_addr.data(), 16);
    key.ports = static_cast<std::uint32_t>(their_port) << 16 | static_cast<std::uint32_t>(my_port);
    return true;
}
#endif

// The uid of the far end of the connected TCP socket fd as the tables list
// it now (one look; none when it is not listed). The reading costs time in
// the tables' size, every socket of the machine.
std::optional<uid_t> listed_peer_uid(int fd) {
#ifdef __linux__
    SocketTable::Key key;
    if (!ends_of(fd, key)) return std::nullopt;
    Address local, remote;
    std::memcpy(local.data(), key.bytes.data(), 16);
    std::memcpy(remote.data(), key.bytes.data() + 16, 16);
    return socket_owner(local, static_cast<int>(key.ports >> 16), remote, static_cast<int>(key.ports & 0xFFFF));
#else
    (void)fd;
    return std::nullopt;
#endif
}

}  // namespace

std::size_t SocketTable::KeyHash::operator()(const Key& key) const noexcept {
    // FNV-1a: the ports and the low address bytes vary, the rest hardly.
    std::uint64_t h = 1469598103934665603ull ^ key.ports;
    for (unsigned char b : key.bytes) h = (h ^ b) * 1099511628211ull;
    return static_cast<std::size_t>(h);
}

SocketTable SocketTable::read() {
    SocketTable table;
#ifdef __linux__
    scan_tables([&](const TableLine& line) {
        // A half-open or closed connection is listed with uid 0, whoever made it.
        if (line.state == TCP_SYN_RECV || line.state == TCP_TIME_WAIT) return false;
        Key key;
        std::memcpy(key.bytes.data(), line.local.data(), 16);
        std::memcpy(key.bytes.data() + 16, line.remote.data(), 16);
        key.ports = static_cast<std::uint32_t>(line.local_port) << 16 | static_cast<std::uint32_t>(line.remote_port);
        table.owners_.emplace(key, line.uid);
        return false;
    });
#endif
    return table;
}

std::optional<uid_t> SocketTable::peer_owner(int fd) const {
#ifdef __linux__
    Key key;
    if (!ends_of(fd, key)) return std::nullopt;
    const auto found = owners_.find(key);
    if (found == owners_.end()) return std::nullopt;
    return found->second;
#else
    (void)fd;
    return std::nullopt;
#endif
}

bool peer_is_own(int fd) {
#ifdef __linux__
    // The far end's socket is listed from the handshake on; on a busy machine
    // its line may lag our connect for a moment.
    for (int attempt = 0; attempt < PEER_LOOKUP_ATTEMPTS; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(PEER_LOOKUP_PAUSE);
        if (auto owner = listed_peer_uid(fd)) return *owner == ::geteuid();
    }
    return false;
#else
    (void)fd;
    return true;
#endif
}

}  // namespace quorvane::bus
