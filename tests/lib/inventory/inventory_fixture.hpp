#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quorvane/config/config.hpp"
#include "test_files.hpp"
#include "test_home.hpp"

namespace quorvane::testing {

namespace fs = std::filesystem;

// Runs body(child) in `count` forked processes at once and expects each to
// finish without an exception.
inline void run_in_children(int count, const std::function<void(int)>& body) {
    std::vector<pid_t> children;
    for (int c = 0; c < count; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = 0;
            try {
                body(c);
            } catch (...) {
                rc = 1;
            }
            ::_exit(rc);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// Names in the state directory, sorted.
inline std::vector<std::string> state_files() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(config::CONFIG_DIR(), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Every case starts without a state directory.
class StateDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(test_home(), fs::perms(0700));
        fs::remove_all(config::CONFIG_DIR());
    }
};

}  // namespace quorvane::testing
