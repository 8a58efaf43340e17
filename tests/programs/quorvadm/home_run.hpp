/*
 * Gives each test a fresh directory under the shared test home, runs the program with HOME and the
 * working directory set to it, and compares exit status and both output streams exactly. The file
 * helpers resolve their relative paths against the same directory, so a test can prepare state
 * before a run and inspect it afterwards. The directory is removed when the test ends.
 */
#pragma once

// Runs the real quorvadm binary on a HOME of its own per test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/base/files.hpp"
#include "quorvane/base/process.hpp"
#include "test_home.hpp"

extern char** environ;

namespace quorvane::quorvadm {

class HomeRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (testing::test_home() / "home-XXXXXX").string();
        // mkdtemp fills in the XXXXXX within tmpl itself, so home_ may be taken only after this
        // call has succeeded.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        home_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

    // extra_env entries replace variables of the same name; input is the
    // program's standard input.
    ProcessResult run(std::vector<std::string> args, const std::vector<std::string>& extra_env = {},
                      std::string input = {}) {
        std::vector<std::string> env;
        auto replaced = [&](std::string_view entry) {
            if (entry.starts_with("HOME=")) return true;
            // An extra such as FOO=bar becomes the prefix "FOO=", which drops an inherited FOO=old
            // but keeps FOOBAR=1. Each extra must contain '=': without it the prefix is empty and
            // matches every inherited entry.
            for (const auto& extra : extra_env)
                if (entry.starts_with(extra.substr(0, extra.find('=') + 1))) return true;
            return false;
        };
        for (char** e = environ; *e != nullptr; ++e)
            if (!replaced(*e)) env.emplace_back(*e);
        env.push_back("HOME=" + home_.string());
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        args.insert(args.begin(), QUORVADM_PATH);
        return run_process(args, {.input = std::move(input), .timeout = std::chrono::seconds(30), .env = env,
                                  .cwd = home_.string()});
    }
    void expect(const ProcessResult& r, int code, const std::string& out, const std::string& err = "") {
        EXPECT_EQ(r.exit_code, code);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, err);
    }
    std::filesystem::path state() const { return home_ / ".quorvane"; }
    void write(const std::filesystem::path& relative, const std::string& text) {
        std::filesystem::create_directories((home_ / relative).parent_path());
        atomic_replace(home_ / relative, text, 0600);
    }
    std::string read(const std::filesystem::path& relative) { return read_file(home_ / relative); }

    std::filesystem::path home_;
};

}  // namespace quorvane::quorvadm
