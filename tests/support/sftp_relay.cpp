/*
 * Sits between an SFTP client on this process's standard input and output and a server child on
 * two pipes. The calling thread reads client packets, runs the request hook and forwards what it
 * lets through, while a second thread reads the child's packets and hands them to the reply hook.
 * The two directions run concurrently, so state that both hooks touch needs its own locking.
 */
#include "sftp_relay.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace quorvane::testing {
namespace {

bool read_exactly(int fd, char* data, std::size_t size) {
    // A pipe may hand over fewer bytes than asked for, so the loop goes on until the count is met;
    // a stream that ends midway fails like one that ends at once.
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::uint32_t get_u32(std::string_view s, std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data() + at);
    // Big-endian: bytes 00 00 01 02 give 258. Reading through unsigned char keeps bytes from 0x80
    // up from being sign-extended. The caller makes sure four bytes exist at this offset.
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void put_string(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
}

bool read_packet(int fd, std::string& packet) {
    char length[4];
    if (!read_exactly(fd, length, 4)) return false;
    const std::uint32_t n = get_u32(std::string_view(length, 4), 0);
    // Checked before the resize, so a garbled length cannot ask for gigabytes.
    if (n == 0 || n > (1u << 24)) return false;
    packet.resize(n);
    return read_exactly(fd, packet.data(), n);
}

bool write_packet(int fd, std::string_view packet) {
    std::string framed;
    put_u32(framed, static_cast<std::uint32_t>(packet.size()));
    framed += packet;
    return write_all(fd, framed);
}

bool relay_sftp_server(char** server, const SftpRelayHooks& hooks) {
    int to_server[2], from_server[2];
    if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::dup2(to_server[0], 0);
        ::dup2(from_server[1], 1);
        ::close(to_server[0]), ::close(to_server[1]), ::close(from_server[0]), ::close(from_server[1]);
        ::signal(SIGPIPE, SIG_DFL);  // the relay's own choice is not the server's
        ::execv(server[0], server);
        ::_exit(127);
    }
    ::close(to_server[0]);
    ::close(from_server[1]);

    std::thread replies([&] {
        std::string packet;
        while (read_packet(from_server[0], packet))
            if (!hooks.reply(packet)) break;
        hooks.replies_ended();
    });
    std::string packet;
    while (read_packet(0, packet))
        if (hooks.request(packet) && !write_packet(to_server[1], packet)) break;
    ::close(to_server[1]);
    // Joined before the wait, so the server's remaining output is drained while it finishes.
    replies.join();
    ::waitpid(child, nullptr, 0);
    return true;
}

void write_whole(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    if (FILE* out = std::fopen(temporary.c_str(), "w")) {
        std::fputs(text.c_str(), out);
        std::fclose(out);
        std::rename(temporary.c_str(), path.c_str());
    }
}

}  // namespace quorvane::testing
