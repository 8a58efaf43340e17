#pragma once

// The shell scripts of sudo's askpass helper, as they stand in
// src/terminal/scripts (embedded by the build). Their placeholders are
// %%QV:NAME%%, filled by sudo_askpass.cpp.

#include <string_view>

namespace quorvane::remote_link::scripts {

// The helper, run on the server by sudo -A and by our own commands.
extern const std::string_view ASKPASS_HELPER;
// Its set-up, fed to "sh -s"; it writes the helper (%%QV:HELPER%%).
extern const std::string_view ASKPASS_INSTALL;

}  // namespace quorvane::remote_link::scripts
