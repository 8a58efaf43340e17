#pragma once

// The test user's ~/.ssh/environment, which the fixture's sshd reads at each
// login (PermitUserEnvironment): a PATH of the test's own for the commands
// the server runs, removed again when this goes.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "sshd_fixture.hpp"

namespace quorvane::testing {

// A stat that prints its times in whole seconds, as on a file system that
// keeps no fractions.
inline constexpr std::string_view WHOLE_SECOND_STAT =
    "#!/bin/sh\nout=$(/usr/bin/stat \"$@\") || exit\n"
    "printf '%s\\n' \"$out\" | /bin/sed 's/\\.[0-9]\\{9\\} / /g'\n";

class LoginEnvironment {
public:
    explicit LoginEnvironment(const SshdFixture& sshd) : path_(sshd.home() / ".ssh" / "environment") {
        std::filesystem::create_directories(path_.parent_path());
    }
    ~LoginEnvironment() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    LoginEnvironment(const LoginEnvironment&) = delete;
    LoginEnvironment& operator=(const LoginEnvironment&) = delete;

    // The PATH of the next login's commands.
    void set_path(const std::string& path) const { std::ofstream(path_, std::ios::trunc) << "PATH=" << path << "\n"; }

private:
    std::filesystem::path path_;
};

}  // namespace quorvane::testing
