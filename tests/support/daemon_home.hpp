#pragma once

// A state directory of its own for each test that runs the real quorvadm and
// daemon: HOME and TMPDIR point into a fresh folder, so daemons, their files
// and start-up capture files never meet those of another test. Every daemon
// started under it is stopped when the test ends. The test target defines
// QUORVADM_PATH, the quorvadm binary under test.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "quorvane/base/files.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/runmark/runmark.hpp"
#include "eventually.hpp"
#include "free_port.hpp"
#include "test_home.hpp"

namespace quorvane::testing {

namespace fs = std::filesystem;

class DaemonHome : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        root_ = test_home() / ("case" + std::to_string(++counter));
        fs::create_directories(root_ / "tmp");
        saved_home_ = ::getenv("HOME");
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        port_ = free_tcp_port();
    }

    void TearDown() override {
        if (auto pid = current_pid()) started_.insert(*pid);
        for (pid_t pid : started_) stop(pid);
        ::setenv("HOME", saved_home_.c_str(), 1);
        ::unsetenv("TMPDIR");
    }

    ProcessResult quorvadm(const std::vector<std::string>& args, const std::string& program = QUORVADM_PATH) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult r = run_process(argv, {.timeout = std::chrono::seconds(90), .cwd = root_.string()});
        if (auto pid = current_pid()) started_.insert(*pid);
        return r;
    }

    // start-daemon on this test's port; the test fails unless it started.
    pid_t start_daemon(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"start-daemon", "--port", std::to_string(port_)};
        args.insert(args.end(), extra.begin(), extra.end());
        ProcessResult r = quorvadm(args);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        auto pid = current_pid();
        EXPECT_TRUE(pid.has_value()) << r.out << r.err;
        return pid.value_or(-1);
    }

    std::optional<pid_t> current_pid() {
        auto pid = runmark::read_pid(config::RUNMARK_FILE());
        if (!pid) return std::nullopt;
        return static_cast<pid_t>(*pid);
    }

    void remember(pid_t pid) { started_.insert(pid); }

    // Whether pid is a live (not zombie) quorvane-daemon.
    static bool is_daemon(pid_t pid) { return runmark::is_alive_program(pid, daemon_path()); }

    static fs::path daemon_path() { return fs::path(QUORVADM_PATH).parent_path() / "quorvane-daemon"; }

    std::vector<fs::path> capture_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(root_ / "tmp"))
            if (e.path().filename().string().rfind("quorvane-daemon-stderr-", 0) == 0) out.push_back(e.path());
        return out;
    }

    void write_state(const std::string& name, const std::string& text) {
        config::ensure_config_dir();
        std::ofstream(config::CONFIG_DIR() / name) << text;
    }

    fs::path root_;
    int port_ = 0;

private:
    static void stop(pid_t pid) {
        if (!is_daemon(pid)) return;
        ::kill(pid, SIGTERM);
        if (!eventually([&] { return !is_daemon(pid); })) ::kill(pid, SIGKILL);
    }

    std::string saved_home_;
    std::set<pid_t> started_;
};

}  // namespace quorvane::testing
