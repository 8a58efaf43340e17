#pragma once

// Short commands of ours on a channel without a terminal (sudo's helper set-up,
// a password's retirement): the session runs them, whoever asks.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::remote_link {

class SshChannel;
class Transport;

// The longest a command of ours may take.
inline constexpr std::chrono::seconds OWN_COMMAND_LIMIT{15};

// A command of ours on a channel without a terminal: input (if any) on its
// standard input, then end of input; its standard output (at most a few
// KiB), or none when the channel fails or the deadline passes.
std::optional<std::string> run_own_command(Transport& transport, const std::string& command,
                                              std::optional<std::string_view> input,
                                              std::chrono::steady_clock::time_point deadline);
// The same with OWN_COMMAND_LIMIT.
std::optional<std::string> run_own_command(Transport& transport, const std::string& command,
                                              std::optional<std::string_view> input);
// Reads such a command's channel to its end: its standard output, or none
// when the channel fails or the deadline passes.
std::optional<std::string> finish_own_command(SshChannel& channel, std::chrono::steady_clock::time_point deadline);

}  // namespace quorvane::remote_link
