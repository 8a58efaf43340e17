#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "free_port.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/bus/platform.hpp"
#include "quorvane/protocol/protocol.hpp"

namespace quorvane::testing {

// Windows cannot run here: this stands in for it (or for any platform) while
// it lives, recording the programs it is asked to run.
class FakePlatform : public bus::Platform {
public:
    bool windows = true;
    bool uds = false;
    std::map<std::string, std::string> vars;
    std::vector<std::vector<std::string>> runs;
    std::map<std::string, int> exit_codes;  // by the argument after the path
    std::string error_text;

    FakePlatform() { bus::set_platform(this); }
    ~FakePlatform() override { bus::set_platform(nullptr); }

    bool is_windows() const override { return windows; }
    bool supports_uds() const override { return uds; }
    std::string env(const char* name) const override {
        auto it = vars.find(name);
        return it == vars.end() ? "" : it->second;
    }
    ProcessResult run(const std::vector<std::string>& argv) override {
        runs.push_back(argv);
        ProcessResult r;
        auto it = exit_codes.find(argv.size() > 2 ? argv[2] : "");
        r.exit_code = it == exit_codes.end() ? 0 : it->second;
        if (r.exit_code != 0) r.err = error_text;
        return r;
    }
};

// What a call that may end the process did: its exit status (none when it
// returned) and what it wrote.
struct Outcome {
    std::optional<int> exit_code;
    std::string out;
    std::string err;
};

inline Outcome run_capturing(const std::function<void()>& body) {
    Outcome o;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    try {
        body();
    } catch (const ProcessExit& e) {
        o.exit_code = e.code;
    }
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
}

// The daemon's side of one socket pair, scripted: it reads one request, keeps
// it, sends the given replies and then closes (or stays open until the test
// ends when hold_open).
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::vector<protocol::Json> replies, bool hold_open = false) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client_ = fds[0];
        server_ = fds[1];
        thread_ = std::thread([this, replies = std::move(replies), hold_open] {
            request_ = protocol::recv_message(server_);
            for (const auto& r : replies) protocol::send_message(server_, r);
            if (!hold_open) {
                ::close(server_);
                server_ = -1;
            }
        });
    }
    ~ScriptedPeer() {
        if (thread_.joinable()) thread_.join();
        if (server_ >= 0) ::close(server_);
        ::close(client_);
    }
    int client() const { return client_; }
    // The request as it arrived (after the peer has read it).
    const std::optional<protocol::Json>& request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    int client_ = -1, server_ = -1;
    std::thread thread_;
    std::optional<protocol::Json> request_;
};

}  // namespace quorvane::testing
