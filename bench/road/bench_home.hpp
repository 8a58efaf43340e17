#pragma once

// The set-up the end-to-end benches share: a state folder of their own, the
// test sshd as the default profile "box", and a daemon that answers.

#include <spawn.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_spawn.hpp"
#include "free_port.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/servers.hpp"
#include "sshd_fixture.hpp"

extern char** environ;

namespace quorvane::bench {

// A new temporary folder as HOME; empty when it could not be made.
inline std::string use_throwaway_home() {
    std::string home = (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (!::mkdtemp(home.data())) return {};
    ::setenv("HOME", home.c_str(), 1);
    return home;
}

// Profile "box" for the fixture's sshd, made the default server.
inline void add_default_box(testing::SshdFixture& sshd, const std::string& fingerprint) {
    inventory::add_server({.name = "box",
                           .host = sshd.host(),
                           .port = sshd.port(),
                           .username = sshd.user(),
                           .password = sshd.password(),
                           .hostkey_fingerprint = fingerprint});
    config::AppConfig config = config::load_config();
    config.default_server = "box";
    config::save_config(config);
}

// Returns once the daemon answers a ping, or after about ten seconds.
inline void wait_until_daemon_answers() {
    for (int i = 0; i < 500; ++i) {
        if (auto sock = bus::connect_to_daemon({.timeout = 1.0}); sock && bus::ping_daemon(sock->get(), 2.0)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Starts the daemon on a free TCP port and returns once it answers.
inline pid_t start_daemon(const char* daemon_path) {
    std::vector<std::string> words{daemon_path, "--port", std::to_string(testing::free_tcp_port())};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t daemon = -1;
    ::posix_spawn(&daemon, argv[0], nullptr, nullptr, argv.data(), environ);
    wait_until_daemon_answers();
    return daemon;
}

}  // namespace quorvane::bench
