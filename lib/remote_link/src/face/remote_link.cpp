// RemoteLink: the face, which alone knows every room, makes the link with
// the terminal's parts (sudo's helper, which follows its connections, and
// the sudo prompt pattern) and hands each operation of the rooms above the
// session to its room.

#include "quorvane/remote_link/remote_link.hpp"

#include "files/link_transfers.hpp"
#include "terminal/link_commands.hpp"
#include "terminal/terminal_parts.hpp"

namespace quorvane::remote_link {

std::shared_ptr<RemoteLink> RemoteLink::create(RemoteLinkOptions options) {
    // An invalid pattern throws before there is a link.
    auto sudo_pattern = std::make_unique<SudoPatternSetting>(options.sudo_prompt_pattern, options.server_name);
    return std::shared_ptr<RemoteLink>(new RemoteLink(options, [&sudo_pattern](Errands& errands) {
        return std::make_shared<TerminalParts>(std::move(sudo_pattern), errands);
    }));
}

// The sudo prompt pattern's operations are the terminal's.

void RemoteLink::set_sudo_pattern(const std::string& pattern) { sudo_pattern(*this).set(pattern); }

// The commands are the terminal's.

Generator<SessionEvent> RemoteLink::execute(std::string command, ExecuteOptions options) {
    return run_command(shared_from_this(), std::move(command), std::move(options));
}

// The transfers and the remote checksum are the files'. The checksum's name
// is qualified: unqualified, it would find the member of the same name.

Generator<SessionEvent> RemoteLink::upload(std::string local_path, std::string remote_path, bool resume,
                                           std::function<bool()> abandoned) {
    check_remote_path(remote_path);
    return run_upload(shared_from_this(), std::move(local_path), std::move(remote_path), resume,
                      std::move(abandoned));
}

Generator<SessionEvent> RemoteLink::download(std::string remote_path, std::string local_path, bool resume,
                                             std::optional<std::uint32_t> umask, std::function<bool()> abandoned) {
    check_remote_path(remote_path);
    return run_download(shared_from_this(), std::move(remote_path), std::move(local_path), resume, umask,
                        std::move(abandoned));
}

std::string RemoteLink::remote_sha256(const std::string& remote_path) {
    return remote_link::remote_sha256(*this, remote_path);
}

}  // namespace quorvane::remote_link
