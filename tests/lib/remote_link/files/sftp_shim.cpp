// A hostile or frugal SFTP server for the transfer tests: runs the system's
// sftp-server behind a relay that can cap every read request (servers may
// answer a read with fewer bytes than asked) and slip a reply to a request
// never made in after the version reply. At the end it writes the bytes that
// the client's reads asked for (after the cap) to a count file.
//
//   sftp_shim [--cap BYTES] [--count FILE] [--unsolicited] SFTP_SERVER

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sftp_relay.hpp"

using namespace quorvane::testing;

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

    std::uint64_t asked = 0;
    bool version_seen = false;
    SftpRelayHooks hooks;
    hooks.request = [&](std::string& packet) {
        // A read ends with its 32-bit length.
        if (packet[0] == SFTP_READ && packet.size() >= 1 + 4 + 4 + 8 + 4) {
            const std::size_t at = packet.size() - 4;
            std::uint32_t n = get_u32(packet, at);
            if (cap > 0 && n > cap) {
                packet.resize(at);
                put_u32(packet, n = cap);
            }
            asked += n;
        }
        return true;
    };
    hooks.reply = [&](std::string& packet) {
        if (!write_packet(1, packet)) return false;
        if (unsolicited && !version_seen && packet[0] == SFTP_VERSION) {
            // A status for request id 0x7fffffff, which nobody asked.
            std::string status(1, SFTP_STATUS);
            put_u32(status, 0x7fffffff);
            put_u32(status, 0);
            put_string(status, "");
            put_string(status, "");
            write_packet(1, status);
        }
        version_seen = version_seen || packet[0] == SFTP_VERSION;
        return true;
    };
    hooks.replies_ended = [] { ::close(1); };
    if (!relay_sftp_server(argv + i, hooks)) return 1;
    if (count_file) write_whole(count_file, std::to_string(asked) + "\n");
    return 0;
}
