#pragma once

// A link's transfers, as the files run them: what the face's
// RemoteLink::upload and RemoteLink::download hand on.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quorvane/base/generator.hpp"
#include "quorvane/remote_link/command_channel.hpp"
#include "quorvane/remote_link/exec_options.hpp"

namespace quorvane::remote_link {

class SessionLink;

Generator<SessionEvent> run_upload(std::shared_ptr<SessionLink> link, std::string local_path, std::string remote_path,
                                   bool resume, std::function<bool()> abandoned);
Generator<SessionEvent> run_download(std::shared_ptr<SessionLink> link, std::string remote_path,
                                     std::string local_path, bool resume, std::optional<std::uint32_t> umask,
                                     std::function<bool()> abandoned);
// Refuses (InvalidArgument, before anything is sent) a remote path that
// the transfer's commands on the server could not carry: a NUL byte.
void check_remote_path(const std::string& remote_path);
// The digest at the head of the server's sha256sum of a remote file
// through execute ("" when its output starts with no 64 hexadecimal digits
// as one word; a warning shows a short escaped excerpt).
std::string remote_sha256(SessionLink& link, const std::string& remote_path);

}  // namespace quorvane::remote_link
