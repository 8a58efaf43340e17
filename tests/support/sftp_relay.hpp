#pragma once

// What the SFTP test shims share: the system's sftp-server as a child on two
// pipes, every packet between it and the client (this process's standard
// input and output) passed through the shim's own hooks, the packet framing,
// and result files that a reader never sees half written.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quorvane::testing {

// The packet types the shims look at.
inline constexpr char SFTP_OPEN = 3;
inline constexpr char SFTP_READ = 5;
inline constexpr char SFTP_LSTAT = 7;
inline constexpr char SFTP_OPENDIR = 11;
inline constexpr char SFTP_STAT = 17;
inline constexpr char SFTP_RENAME = 18;
inline constexpr char SFTP_EXTENDED = static_cast<char>(200);
inline constexpr char SFTP_VERSION = 2;
inline constexpr char SFTP_STATUS = 101;
inline constexpr char SFTP_HANDLE = 102;
inline constexpr char SFTP_DATA = 103;
inline constexpr char SFTP_NAME = 104;
// An open's flag that creates the file.
inline constexpr std::uint32_t SFTP_FLAG_CREAT = 0x08;

std::uint32_t get_u32(std::string_view s, std::size_t at);
void put_u32(std::string& out, std::uint32_t v);
void put_string(std::string& out, std::string_view s);

// One packet without its length (type first); false at the end of the
// stream, and for a length of 0 or past 16 MiB.
bool read_packet(int fd, std::string& packet);
// The packet with its length in front; false when the write failed.
bool write_packet(int fd, std::string_view packet);

struct SftpRelayHooks {
    // Each request of the client, which it may change; false: the request
    // does not go on to the server.
    std::function<bool(std::string& packet)> request;
    // Each reply of the server: the hook sends it to the client itself.
    // false: no more replies are read.
    std::function<bool(std::string& packet)> reply;
    // After the last reply has been read.
    std::function<void()> replies_ended;
};

// Starts server (argv[0] a path) on pipes and relays packets until the
// client's input ends or a request cannot be passed on; then closes the
// server's input and waits for its last reply and its end. False when it
// could not be started.
bool relay_sftp_server(char** server, const SftpRelayHooks& hooks);

// Writes text to a file of another name beside path, then renames it into place.
void write_whole(const std::string& path, const std::string& text);

}  // namespace quorvane::testing
