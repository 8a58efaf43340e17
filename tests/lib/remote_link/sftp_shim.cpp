// A hostile or frugal SFTP server for the transfer tests: runs the system's
// sftp-server behind a relay that can cap every read request (servers may
// answer a read with fewer bytes than asked) and slip a reply to a request
// never made in after the version reply. At the end it writes the bytes that
// the client's reads asked for (after the cap) to a count file.
//
//   sftp_shim [--cap BYTES] [--count FILE] [--unsolicited] SFTP_SERVER

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool read_exactly(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::uint32_t get_u32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

void put_u32(char* p, std::uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

// One length-prefixed packet: its 4 length bytes and the body.
bool read_packet(int fd, std::string& packet) {
    char length[4];
    if (!read_exactly(fd, length, 4)) return false;
    const std::uint32_t n = get_u32(length);
    if (n == 0 || n > (1u << 24)) return false;
    packet.assign(length, 4);
    packet.resize(4 + n);
    return read_exactly(fd, packet.data() + 4, n);
}

constexpr char kRead = 5;
constexpr char kVersion = 2;
constexpr char kStatus = 101;

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t cap = 0;
    const char* count_file = nullptr;
    bool unsolicited = false;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--cap") == 0 && i + 1 < argc) cap = static_cast<std::uint32_t>(std::atol(argv[++i]));
        else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) count_file = argv[++i];
        else if (std::strcmp(argv[i], "--unsolicited") == 0) unsolicited = true;
        else return 2;
    }
    if (i >= argc) return 2;
    int to_server[2], from_server[2];
    if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::dup2(to_server[0], 0);
        ::dup2(from_server[1], 1);
        ::close(to_server[0]), ::close(to_server[1]), ::close(from_server[0]), ::close(from_server[1]);
        ::execv(argv[i], argv + i);
        ::_exit(127);
    }
    ::close(to_server[0]);
    ::close(from_server[1]);

    std::thread replies([&] {
        std::string packet;
        bool version_seen = false;
        while (read_packet(from_server[0], packet)) {
            if (!write_all(1, packet.data(), packet.size())) break;
            if (unsolicited && !version_seen && packet[4] == kVersion) {
                // A status for request id 0x7fffffff, which nobody asked.
                char status[4 + 1 + 4 + 4 + 4 + 4];
                put_u32(status, sizeof status - 4);
                status[4] = kStatus;
                put_u32(status + 5, 0x7fffffff);
                put_u32(status + 9, 0);
                put_u32(status + 13, 0);
                put_u32(status + 17, 0);
                write_all(1, status, sizeof status);
            }
            version_seen = version_seen || packet[4] == kVersion;
        }
        ::close(1);
    });

    std::uint64_t asked = 0;
    std::string packet;
    while (read_packet(0, packet)) {
        // A read ends with its 32-bit length.
        if (packet[4] == kRead && packet.size() >= 4 + 1 + 4 + 4 + 8 + 4) {
            char* length = packet.data() + packet.size() - 4;
            std::uint32_t n = get_u32(length);
            if (cap > 0 && n > cap) put_u32(length, n = cap);
            asked += n;
        }
        if (!write_all(to_server[1], packet.data(), packet.size())) break;
    }
    ::close(to_server[1]);
    replies.join();
    ::waitpid(child, nullptr, 0);
    if (count_file) {
        // Written whole under another name first, so that a reader never sees half.
        const std::string temporary = std::string(count_file) + ".tmp";
        if (FILE* out = std::fopen(temporary.c_str(), "w")) {
            std::fprintf(out, "%llu\n", static_cast<unsigned long long>(asked));
            std::fclose(out);
            std::rename(temporary.c_str(), count_file);
        }
    }
    return 0;
}
