#pragma once

// What the transfer and link-fault tests share: a session on the fixture's
// sshd (directly or through a proxy), event collection, files in the test
// user's home, and the engine's timing constants set short for one test.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/base/files.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "sshd_fixture.hpp"
#include "test_files.hpp"

namespace quorvane::remote_link::test {

namespace fs = std::filesystem;
using quorvane::testing::SshdFixture;
using namespace std::chrono_literals;

// Sets a protocol constant for one scope.
template <typename T, typename V>
class Override {
public:
    Override(std::atomic<T>& target, V value) : target_(target), saved_(target.load()) { target_ = static_cast<T>(value); }
    ~Override() { target_ = saved_; }
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

private:
    std::atomic<T>& target_;
    T saved_;
};

inline std::vector<Json> drain(Generator<SessionEvent> events) {
    std::vector<Json> out;
    for (auto& e : events) out.push_back(e);
    return out;
}

// The SSHError the sequence ends with, after the events it produced.
inline SSHError failure_of(Generator<SessionEvent> events, std::vector<Json>* produced = nullptr) {
    try {
        for (auto& e : events)
            if (produced) produced->push_back(e);
    } catch (const SSHError& e) {
        return e;
    }
    ADD_FAILURE() << "the sequence ended without an error";
    return SSHError("", "");
}

inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(engine());
    return data;
}

inline void write_file(const fs::path& path, std::string_view data) {
    ASSERT_TRUE(quorvane::testing::write_text(path, data)) << path;
}

inline std::string file_text(const fs::path& path) { return read_file(path); }

// The question a transfer asks between pieces (whether its caller has gone),
// used to change its source mid-copy: once part holds at least after bytes,
// change runs, once; changed says whether it has. The caller never goes.
inline std::function<bool()> change_once(const fs::path& part, std::uintmax_t after, bool& changed,
                                         std::function<void()> change) {
    return [part, after, &changed, change = std::move(change)] {
        std::error_code ec;
        if (changed || fs::file_size(part, ec) < after || ec) return false;
        changed = true;
        change();
        return false;
    };
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUORVANE_REQUIRE_SSHD();
        sshd = &SshdFixture::shared();
        std::error_code ec;
        fs::remove(config::PEER_TRUST_FILE(), ec);
        // A folder of the test user's own for this case, seen by both sides.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        remote_dir = sshd->home() / (std::string("xfer-") + info->name());
        fs::remove_all(remote_dir, ec);
        fs::create_directories(remote_dir);
        ASSERT_EQ(::chown(remote_dir.c_str(), sshd->uid(), static_cast<gid_t>(-1)), 0);
        local_dir = fs::temp_directory_path() / ("quorvane-xfer-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(local_dir, ec);
        fs::create_directories(local_dir);
    }

    void TearDown() override {
        std::error_code ec;
        if (!remote_dir.empty()) fs::remove_all(remote_dir, ec);
        if (!local_dir.empty()) fs::remove_all(local_dir, ec);
    }

    std::shared_ptr<RemoteLink> connected(const std::string& host, int port) {
        auto link = RemoteLink::create();
        link->connect(host, port, sshd->user(), {.password = sshd->password()});
        return link;
    }
    std::shared_ptr<RemoteLink> connected() { return connected(sshd->host(), sshd->port()); }

    // A file in the test user's folder, created as the user would.
    fs::path remote_file(const std::string& name, std::string_view data) {
        const fs::path path = remote_dir / name;
        write_file(path, data);
        EXPECT_EQ(::chown(path.c_str(), sshd->uid(), static_cast<gid_t>(-1)), 0);
        return path;
    }

    SshdFixture* sshd = nullptr;
    fs::path remote_dir;
    fs::path local_dir;
};

}  // namespace quorvane::remote_link::test
