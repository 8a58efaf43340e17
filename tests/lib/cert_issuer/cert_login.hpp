#pragma once

// A login with a certificate through lib/remote_link, for tests that check
// what a certificate opens.

#include <string>

#include "quorvane/remote_link/remote_link.hpp"

namespace quorvane::testing {

// Logs in as user with key and the "-cert.pub" beside it; returns the name
// the remote shell runs as, or the session error's code (AUTH_FAILED, ...).
inline std::string certificate_login(const std::string& host, int port, const std::string& user,
                                     const std::string& key) {
    auto link = remote_link::RemoteLink::create();
    try {
        link->connect(host, port, user, remote_link::ConnectOptions{.cert_key_path = key});
    } catch (const remote_link::SSHError& e) {
        return e.code();
    }
    std::string who;
    for (auto& event : link->execute("id -un", {.mode = remote_link::ExecMode::collected, .timeout = 20.0}))
        who = event.value("stdout", "");
    link->disconnect();
    while (!who.empty() && (who.back() == '\n' || who.back() == '\r')) who.pop_back();
    return who;
}

}  // namespace quorvane::testing
