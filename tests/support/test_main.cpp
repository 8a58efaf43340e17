// Test entry: every test process runs with its own temporary HOME, so that no
// test ever touches the real state directory, and without the desktop's session
// bus, so that none reaches the user's keyring (tests that need a keyring start
// their own, tests/support/keyring_session.hpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "test_home.hpp"

namespace {
std::filesystem::path g_home;
}

namespace quorvane::testing {
const std::filesystem::path& test_home() { return g_home; }
}  // namespace quorvane::testing

int main(int argc, char** argv) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    g_home = tmpl;
    ::setenv("HOME", tmpl.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(g_home, ec);
    return rc;
}
