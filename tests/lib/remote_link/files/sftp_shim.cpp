// A hostile or frugal SFTP server for the transfer tests: runs the system's
// sftp-server behind a relay that can cap every read request (servers may
// answer a read with fewer bytes than asked) and slip a reply to a request
// never made in after the version reply. At the end it writes the bytes that
// the client's reads asked for (after the cap) to a count file. With --swap
// it plays the other account of a shared folder: FOLDER is moved aside
// (FOLDER.aside) and a link to TARGET put in its place when a file is
// created, put back once the creation is answered, and the link put there
// again when a rename comes. With --swap-after-look the link is put there
// once the server has answered a look (lstat) at FOLDER, and stays; with
// --link-at-create it is put there when a file is created, and stays; with
// --link-after-stat, once the server has answered a stat (the look at a
// file before it is opened to read), and stays.
//
//   sftp_shim [--cap BYTES] [--count FILE] [--unsolicited] [--swap FOLDER TARGET]
//             [--swap-after-look FOLDER TARGET] [--link-at-create FOLDER TARGET]
//             [--link-after-stat FOLDER TARGET] SFTP_SERVER

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "sftp_relay.hpp"

using namespace quorvane::testing;

int main(int argc, char** argv) {
    std::uint32_t cap = 0;
    const char* count_file = nullptr;
    bool unsolicited = false;
    std::string swapped, target;
    bool after_look = false;
    bool stays = false;  // the link put at the creation stays
    bool after_stat = false;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--cap") == 0 && i + 1 < argc) cap = static_cast<std::uint32_t>(std::atol(argv[++i]));
        else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) count_file = argv[++i];
        else if (std::strcmp(argv[i], "--unsolicited") == 0) unsolicited = true;
        else if (std::strcmp(argv[i], "--swap") == 0 && i + 2 < argc) swapped = argv[++i], target = argv[++i];
        else if (std::strcmp(argv[i], "--swap-after-look") == 0 && i + 2 < argc)
            swapped = argv[++i], target = argv[++i], after_look = true;
        else if (std::strcmp(argv[i], "--link-at-create") == 0 && i + 2 < argc)
            swapped = argv[++i], target = argv[++i], stays = true;
        else if (std::strcmp(argv[i], "--link-after-stat") == 0 && i + 2 < argc)
            swapped = argv[++i], target = argv[++i], after_stat = true;
        else return 2;
    }
    if (i >= argc) return 2;

    std::uint64_t asked = 0;
    bool version_seen = false;
    bool linked = false;
    const auto swap = [&](bool to_link) {
        if (swapped.empty() || linked == to_link) return;
        linked = to_link;
        const std::string aside = swapped + ".aside";
        if (to_link) {
            if (::rename(swapped.c_str(), aside.c_str()) != 0 || ::symlink(target.c_str(), swapped.c_str()) != 0)
                std::abort();
        } else if (::unlink(swapped.c_str()) != 0 || ::rename(aside.c_str(), swapped.c_str()) != 0) {
            std::abort();
        }
    };
    std::optional<std::uint32_t> creating;  // the id of the open that creates a file
    std::optional<std::uint32_t> looking;   // the id of a look at the folder
    std::optional<std::uint32_t> stating;   // the id of a stat
    char cwd[4096] = "";
    if (!::getcwd(cwd, sizeof cwd)) return 2;
    SftpRelayHooks hooks;
    hooks.request = [&](std::string& packet) {
        if (after_stat) {
            if (packet[0] == SFTP_STAT && packet.size() >= 1 + 4) stating = get_u32(packet, 1);
            return true;
        }
        if (after_look) {
            if (packet[0] == SFTP_LSTAT && packet.size() >= 1 + 4 + 4) {
                const std::string path = packet.substr(9, get_u32(packet, 5));
                if (path == swapped || std::string(cwd) + "/" + path == swapped) looking = get_u32(packet, 1);
            }
            return true;
        }
        if (packet[0] == SFTP_OPEN && packet.size() >= 1 + 4 + 4) {
            const std::uint32_t name = get_u32(packet, 5);
            if (packet.size() >= 9 + name + 4 && (get_u32(packet, 9 + name) & SFTP_FLAG_CREAT)) {
                creating = get_u32(packet, 1);
                swap(true);
            }
        }
        if (packet[0] == SFTP_RENAME ||
            (packet[0] == SFTP_EXTENDED && packet.find("posix-rename@openssh.com") != std::string::npos))
            swap(true);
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
        if (stating && packet.size() >= 5 && get_u32(packet, 1) == *stating) {
            stating.reset();
            swap(true);
        }
        if (looking && packet.size() >= 5 && get_u32(packet, 1) == *looking) {
            looking.reset();
            swap(true);
        }
        if (creating && packet.size() >= 5 && get_u32(packet, 1) == *creating) {
            creating.reset();
            if (!stays) swap(false);
        }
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
