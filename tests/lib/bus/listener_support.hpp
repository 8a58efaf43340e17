#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "quorvane/bus/listener.hpp"
#include "quorvane/bus/socket.hpp"
#include "quorvane/protocol/protocol.hpp"

namespace quorvane::testing {

// A daemon's handler in miniature: pong to ping, every other request echoed
// back under "echo", until the client closes.
inline void echo_handler(int sock, const bus::PeerAddress&) {
    while (auto request = protocol::recv_message(sock)) {
        if (request->value("type", "") == "ping")
            protocol::send_message(sock, protocol::Json{{"type", "pong"}});
        else
            protocol::send_message(sock, protocol::Json{{"type", "echo"}, {"request", *request}});
    }
}

// A plain client connection, outside the code under test.
inline bus::Socket dial_unix(const std::string& path) {
    bus::Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) s.close();
    return s;
}

inline bus::Socket dial_tcp(int port) {
    bus::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) s.close();
    return s;
}

}  // namespace quorvane::testing
