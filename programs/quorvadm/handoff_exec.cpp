// quorvadm's side of the hand-off: the command words that quorvadm-full runs,
// and stand-ins for their handlers, which quorvadm never reaches.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "handlers.hpp"
#include "handoff.hpp"
#include "output.hpp"
#include "quorvane/base/console.hpp"
#include "quorvane/base/text.hpp"

namespace quorvane::quorvadm {

namespace {

// Each word's handler reaches libssh, libcrypto or libzip. A handler listed
// here is replaced below by a stand-in; one missing from both lists is a link
// error, never a silent change of program.
constexpr std::array<std::string_view, 8> COMPANION_COMMANDS{
    "ca", "export", "export-state", "import-state", "policy", "auth", "rbac", "recording"};

[[noreturn]] void not_here(const char* handler) {
    throw std::logic_error(std::string(handler) + " runs in quorvadm-full, not in quorvadm");
}

}  // namespace

void cmd_ca(const ParsedArgs&, const std::string&, int) { not_here("ca"); }
void cmd_export(const ParsedArgs&, const std::string&, int) { not_here("export"); }
void cmd_export_state(const ParsedArgs&, const std::string&, int) { not_here("export-state"); }
void cmd_import_state(const ParsedArgs&, const std::string&, int) { not_here("import-state"); }
void cmd_policy(const ParsedArgs&, const std::string&, int) { not_here("policy"); }
void cmd_auth(const ParsedArgs&, const std::string&, int) { not_here("auth"); }
void cmd_rbac(const ParsedArgs&, const std::string&, int) { not_here("rbac"); }
void cmd_recording(const ParsedArgs&, const std::string&, int) { not_here("recording"); }

std::filesystem::path companion_program() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) fail("Error: Cannot find the folder of quorvadm's own executable: " + ec.message());
    return self.parent_path() / COMPANION_PROGRAM_NAME;
}

void hand_off_if_elsewhere(std::string_view command, char** argv) {
    if (std::find(COMPANION_COMMANDS.begin(), COMPANION_COMMANDS.end(), command) == COMPANION_COMMANDS.end()) return;
    const std::filesystem::path program = companion_program();
    std::fflush(stdout);
    std::fflush(stderr);
    // quorvadm-full finds closed what quorvadm found closed, and says so alike.
    for (int fd = 0; fd <= 2; ++fd)
        if (standard_descriptor_closed(fd)) ::close(fd);
    ::execv(program.c_str(), argv);
    const int err = errno;
    hold_standard_descriptors();
    fail("Error: The program that runs '" + std::string(command) + "' could not be started: " +
         quoted_form(program.string()) + " (" + std::strerror(err) + ")");
}

}  // namespace quorvane::quorvadm
