#pragma once

// What the channel opens of a transport (its commands' and its spare's) share
// about a server's refusal.

#include <chrono>
#include <string>

namespace quorvane::remote_link {

// Waits between two asks for a refused channel.
constexpr std::chrono::milliseconds FIRST_CHANNEL_RETRY{10};
constexpr std::chrono::milliseconds LONGEST_CHANNEL_RETRY{250};

// libssh reports a refused channel as "Channel opening failure: channel N
// error (CODE) TEXT". Connect-failed (2) is what OpenSSH answers when all its
// sessions are taken, and resource-shortage (4) says the same in general;
// prohibited (1) and unknown-type (3) never change by waiting.
bool refusal_may_pass(const std::string& error);

}  // namespace quorvane::remote_link
