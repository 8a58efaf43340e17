#pragma once

// The version text and the exit-code reference that the programs print.

#include <string>
#include <string_view>

namespace quorvane::version {

inline constexpr std::string_view TOOL_NAME = "quorvane";
inline constexpr std::string_view VERSION = "0.1.0";

// "quorvane 0.1.0", what --version prints.
inline std::string version_text() { return std::string(TOOL_NAME) + " " + std::string(VERSION); }

}  // namespace quorvane::version

namespace quorvane::outcome_catalog {

// The exit-code reference that quorvadm, quorvrun and quorvxfer print for --exit-codes.
inline constexpr std::string_view OUTCOME_CATALOG =
    "Exit codes (quorvadm, quorvrun, quorvxfer)\n"
    "  0    success; also help texts, this reference, and a call without a command\n"
    "  1    handled failure: unknown profile, group or action, failed verification or\n"
    "       checksum, failed daemon start or stop\n"
    "  2    argument error, ping without answer, lost daemon connection, or an error\n"
    "       reply from the daemon\n"
    "  3    daemon unreachable, or the shared secret cannot be read\n"
    "  74   standard output or standard error could not be written (a full disk, an\n"
    "       I/O error, a closed descriptor), named on standard error where that\n"
    "       can be written\n"
    "  124  the remote command timed out (quorvrun)\n"
    "  141  the reader of standard output went away\n"
    "quorvrun otherwise exits with the remote command's own exit code (128 + the\n"
    "signal's number for a command a signal ended, as a shell gives it: 137 for\n"
    "KILL); in fleet mode, the highest exit code of all servers.";

}  // namespace quorvane::outcome_catalog
