#pragma once

// The set-up the client programs' end-to-end suites share: one real sshd and
// one real daemon for every case of a test binary, and server profiles that
// log in to that sshd, directly or through a relay of the suite's.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "daemon_harness.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/inventory/servers.hpp"
#include "sshd_fixture.hpp"

namespace quorvane::testing {

// The JSON record a client program ends its standard output with: its last
// line (a connect line may come first); null when there is none.
inline Json record_of(const std::string& out) {
    const auto end = out.find_last_not_of('\n');
    if (end == std::string::npos) return Json();
    const auto newline = out.rfind('\n', end);
    const auto start = newline == std::string::npos ? 0 : newline + 1;
    return parse_json(out.substr(start, end + 1 - start));
}

class ClientEndToEnd : public ::testing::Test {
protected:
    // Starts the daemon on the default socket; false (and nothing started)
    // when this machine has no sshd for tests. Call from SetUpTestSuite.
    // binary: another daemon program than the default one.
    static bool start_daemon(const std::string& binary = {}) {
        if (!SshdFixture::unavailable_reason().empty()) return false;
        sshd_ = &SshdFixture::shared();
        daemon_ = binary.empty() ? daemon::testing::DaemonProcess::start_ready(bus::DEFAULT_SOCKET_PATH())
                                 : daemon::testing::DaemonProcess::start_ready(bus::DEFAULT_SOCKET_PATH(), binary);
        return true;
    }
    // Call from TearDownTestSuite.
    static void stop_daemon() {
        if (daemon_) daemon_->stop_and_report();
        daemon_.reset();
    }

    // A profile that logs in to the sshd as its test user, pinned to its
    // ed25519 key, at host:port: the sshd's own unless given (a relay's, or
    // a port where nobody listens).
    static void add_profile(const std::string& name, const std::string& host = {}, int port = 0) {
        inventory::add_server({.name = name,
                               .host = host.empty() ? sshd_->host() : host,
                               .port = port == 0 ? sshd_->port() : port,
                               .username = sshd_->user(),
                               .password = sshd_->password(),
                               .hostkey_fingerprint = sshd_->host_key_fingerprint(HostKeyKind::ed25519)});
    }

    void SetUp() override { QUORVANE_REQUIRE_SSHD(); }

    // An empty folder of this test's own under the system's temporary
    // folder, named by prefix, the process and the test.
    static std::filesystem::path fresh_test_dir(const std::string& prefix) {
        const auto dir = std::filesystem::temp_directory_path() /
                         (prefix + "-" + std::to_string(::getpid()) + "-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        return dir;
    }

    static inline SshdFixture* sshd_ = nullptr;
    static inline std::unique_ptr<daemon::testing::DaemonProcess> daemon_;
};

}  // namespace quorvane::testing
