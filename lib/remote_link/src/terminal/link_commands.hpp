#pragma once

// A link's commands, as the terminal runs them: what the face's
// RemoteLink::execute hands on, and the reader that the files' checksum
// commands read their channels with.

#include <memory>
#include <string>

#include "quorvane/base/generator.hpp"
#include "quorvane/remote_link/command_channel.hpp"
#include "quorvane/remote_link/exec_options.hpp"

namespace quorvane::remote_link {

class SessionLink;
struct ReadOptions;

// One command on link, one at a time under its exec lock (a followed
// stream beside the others). Throws InvalidArgument at the call for a bad
// time-out; nothing else happens before the first pull.
Generator<SessionEvent> run_command(std::shared_ptr<SessionLink> link, std::string command, ExecuteOptions options);
// The reader of one command's channel on link, with the link's sudo
// prompt pattern and its transport's life.
Generator<SessionEvent> read_link_channel(std::shared_ptr<SessionLink> link, std::shared_ptr<CommandChannel> channel,
                                          ReadOptions options);

}  // namespace quorvane::remote_link
