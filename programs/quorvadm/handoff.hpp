#pragma once

// The commands that need the large libraries (libssh, libcrypto, libzip) run
// in the companion program quorvadm-full, installed beside quorvadm; quorvadm
// itself links none of them, so every other command starts as fast as a plain
// program.

#include <filesystem>
#include <string_view>

namespace quorvane::quorvadm {

inline constexpr std::string_view COMPANION_PROGRAM_NAME = "quorvadm-full";

// When `command` is one that the companion runs, replaces this process with
// it, passing argv, the environment and the standard streams on unchanged, so
// that its status is this command's; returns otherwise. Called right after
// parsing, before anything has been printed or changed. Only quorvadm hands
// off: quorvadm-full and the in-process tests link a version that returns.
void hand_off_if_elsewhere(std::string_view command, char** argv);

// quorvadm-full in the folder of this very executable, found through
// /proc/self/exe, never through PATH.
std::filesystem::path companion_program();

}  // namespace quorvane::quorvadm
