// A hostile SFTP server for the sync tests: runs the system's sftp-server
// behind a relay that lies in directory listings and is slow or endless in
// reads. It can list a real name as another one (names a real server never
// sends, such as "../x" or ""), make a folder hold itself for ever, and slow
// every folder opening down. It creates a start file when the client opens
// its first folder, and at the end writes how many folders the client opened
// to a count file.
//
// In reads it can hold back the reply to the first read of the file NAME
// while later replies pass (for MS ms, or for ever), answer every read of
// NAME itself with as much data as asked (up to 64 MiB, then the end), and
// hold every data reply back by MS ms. It creates a copying file when the
// first data reply goes out, and at the end writes the number of data
// replies sent and the bytes in them to a served file.
//
//   listing_shim [--rename HEXFROM=HEXTO]... [--endless NAME] [--delay-ms N]
//                [--started FILE] [--count FILE]
//                [--hold-read NAME=MS|never] [--endless-read NAME] [--slow-data MS]
//                [--copying FILE] [--served FILE] SFTP_SERVER

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "sftp_relay.hpp"

using namespace quorvane::testing;

namespace {

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

constexpr std::uint64_t ENDLESS_MOST = std::uint64_t{64} << 20;

// A string field of a packet (type and id first) at the given place; empty
// when the packet is too short for it.
std::string string_field(const std::string& packet, std::size_t at) {
    if (packet.size() < at + 4) return {};
    const std::uint32_t n = get_u32(packet, at);
    return packet.size() < at + 4 + n ? std::string() : packet.substr(at + 4, n);
}

bool names_file(const std::string& path, const std::string& name) {
    return !name.empty() && path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0 &&
           path[path.size() - name.size() - 1] == '/';
}

// What the relay knows of the files the client has open, and the replies
// it sends, from either side of it.
class Reads {
public:
    std::string hold_name, endless_name;
    std::optional<int> hold_ms;  // none: for ever
    int slow_data_ms = 0;
    const char* copying_file = nullptr;

    // The client's requests; false when the relay answers it itself.
    bool on_request(const std::string& packet) {
        if (packet.size() < 5) return true;
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint32_t id = get_u32(packet, 1);
        if (packet[0] == SFTP_OPEN) {
            const std::string path = string_field(packet, 5);
            if (names_file(path, hold_name)) hold_opens_.insert(id);
            if (names_file(path, endless_name)) endless_opens_.insert(id);
        }
        if (packet[0] != SFTP_READ) return true;
        const std::string handle = string_field(packet, 5);
        if (hold_handles_.count(handle) && !held_id_) held_id_ = id;
        if (!endless_handles_.count(handle)) return true;
        const std::size_t at = 5 + 4 + handle.size();
        const std::uint32_t length = packet.size() >= at + 12 ? get_u32(packet, at + 8) : 0;
        std::string reply;
        reply.push_back(endless_served_ < ENDLESS_MOST ? SFTP_DATA : SFTP_STATUS);
        put_u32(reply, id);
        if (endless_served_ < ENDLESS_MOST) {
            put_string(reply, std::string(length, 'e'));
            endless_served_ += length;
        } else {
            put_u32(reply, 1);  // the end of the file
            put_string(reply, "");
            put_string(reply, "");
        }
        send_locked(reply);
        return false;
    }

    // The server's replies, on their way to the client.
    void on_reply(const std::string& packet) {
        if (packet.size() < 5) {
            send(packet);
            return;
        }
        const std::uint32_t id = get_u32(packet, 1);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (packet[0] == SFTP_HANDLE) {
                if (hold_opens_.count(id)) hold_handles_.insert(string_field(packet, 5));
                if (endless_opens_.count(id)) endless_handles_.insert(string_field(packet, 5));
            }
            if (held_id_ == id) {
                if (!hold_ms) return;
                std::thread([this, packet, ms = *hold_ms] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    send(packet);
                }).detach();
                return;
            }
        }
        if (packet[0] == SFTP_DATA && slow_data_ms > 0 && !closed_)
            std::this_thread::sleep_for(std::chrono::milliseconds(slow_data_ms));
        send(packet);
    }

    void send(const std::string& packet) {
        std::lock_guard<std::mutex> lock(mutex_);
        send_locked(packet);
    }

    // The server has ended: nothing more goes to the client.
    void close_output() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        ::close(1);
    }

    void write_served(const char* file) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (file) write_whole(file, std::to_string(data_replies_) + " " + std::to_string(data_bytes_) + "\n");
    }

private:
    // Only what reaches the client counts; once a write fails, nothing more goes.
    void send_locked(const std::string& packet) {
        if (closed_) return;
        if (!write_packet(1, packet)) {
            closed_ = true;
            return;
        }
        if (packet[0] == SFTP_DATA) {
            if (data_replies_++ == 0 && copying_file)
                if (FILE* f = std::fopen(copying_file, "w")) std::fclose(f);
            data_bytes_ += string_field(packet, 5).size();
        }
    }

    std::mutex mutex_;
    std::set<std::uint32_t> hold_opens_, endless_opens_;
    std::set<std::string> hold_handles_, endless_handles_;
    std::optional<std::uint32_t> held_id_;
    std::uint64_t endless_served_ = 0, data_replies_ = 0, data_bytes_ = 0;
    std::atomic<bool> closed_{false};
};

// A name reply with every renamed entry listed under its new name. The
// attributes are copied as they are.
std::string renamed(const std::string& packet, const std::map<std::string, std::string>& renames) {
    std::string out = packet.substr(0, 9);  // type, id, count
    std::size_t at = 9;
    auto string_at = [&](std::string& s) {
        const std::uint32_t n = get_u32(packet, at);
        s = packet.substr(at + 4, n);
        at += 4 + n;
    };
    for (std::uint32_t count = get_u32(packet, 5); count > 0; --count) {
        std::string name, long_name;
        string_at(name);
        string_at(long_name);
        const std::size_t attrs = at;
        const std::uint32_t flags = get_u32(packet, at);
        at += 4;
        if (flags & 0x1) at += 8;
        if (flags & 0x2) at += 8;
        if (flags & 0x4) at += 4;
        if (flags & 0x8) at += 8;
        if (flags & 0x80000000u) {
            const std::uint32_t pairs = get_u32(packet, at);
            at += 4;
            std::string ignored;
            for (std::uint32_t x = 0; x < pairs; ++x) {
                string_at(ignored);
                string_at(ignored);
            }
        }
        auto it = renames.find(name);
        put_string(out, it == renames.end() ? name : it->second);
        put_string(out, long_name);
        out += packet.substr(attrs, at - attrs);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> renames;
    std::string endless;
    int delay_ms = 0;
    const char* count_file = nullptr;
    const char* started_file = nullptr;
    const char* served_file = nullptr;
    // Never destroyed: a held reply's timer may still run when main returns.
    static Reads& reads = *new Reads;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--rename") == 0 && i + 1 < argc) {
            const std::string pair = argv[++i];
            const auto eq = pair.find('=');
            if (eq == std::string::npos) return 2;
            renames[from_hex(pair.substr(0, eq))] = from_hex(pair.substr(eq + 1));
        } else if (std::strcmp(argv[i], "--endless") == 0 && i + 1 < argc) {
            endless = argv[++i];
        } else if (std::strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) {
            delay_ms = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--started") == 0 && i + 1 < argc) {
            started_file = argv[++i];
        } else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count_file = argv[++i];
        } else if (std::strcmp(argv[i], "--hold-read") == 0 && i + 1 < argc) {
            const std::string rule = argv[++i];
            const auto eq = rule.find('=');
            if (eq == std::string::npos) return 2;
            reads.hold_name = rule.substr(0, eq);
            if (rule.substr(eq + 1) != "never") reads.hold_ms = std::atoi(rule.c_str() + eq + 1);
        } else if (std::strcmp(argv[i], "--endless-read") == 0 && i + 1 < argc) {
            reads.endless_name = argv[++i];
        } else if (std::strcmp(argv[i], "--slow-data") == 0 && i + 1 < argc) {
            reads.slow_data_ms = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--copying") == 0 && i + 1 < argc) {
            reads.copying_file = argv[++i];
        } else if (std::strcmp(argv[i], "--served") == 0 && i + 1 < argc) {
            served_file = argv[++i];
        } else {
            return 2;
        }
    }
    if (i >= argc) return 2;
    ::signal(SIGPIPE, SIG_IGN);  // a client gone is a failed write

    std::uint64_t opened = 0;
    SftpRelayHooks hooks;
    hooks.request = [&](std::string& packet) {
        if (packet[0] == SFTP_OPENDIR && packet.size() >= 9) {
            if (++opened == 1 && started_file)
                if (FILE* f = std::fopen(started_file, "w")) std::fclose(f);
            if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            if (!endless.empty()) {
                // ".../NAME/NAME/NAME" is ".../NAME", whose folder NAME is real:
                // every level lists one more.
                std::string path = packet.substr(9, get_u32(packet, 5));
                const std::string twice = "/" + endless + "/" + endless;
                for (std::size_t at; (at = path.find(twice)) != std::string::npos;) path.erase(at, endless.size() + 1);
                std::string rebuilt = packet.substr(0, 5);
                put_string(rebuilt, path);
                packet = rebuilt;
            }
        }
        return reads.on_request(packet);
    };
    hooks.reply = [&](std::string& packet) {
        if (packet[0] == SFTP_NAME && packet.size() >= 9 && !renames.empty()) packet = renamed(packet, renames);
        reads.on_reply(packet);
        return true;
    };
    hooks.replies_ended = [] { reads.close_output(); };
    if (!relay_sftp_server(argv + i, hooks)) return 1;
    reads.write_served(served_file);
    if (count_file) write_whole(count_file, std::to_string(opened) + "\n");
    return 0;
}
