// RemoteLink's creation: the face, which alone knows every room, hands the
// session what the terminal does for it.

#include "quorvane/remote_link/remote_link.hpp"

namespace quorvane::remote_link {

std::shared_ptr<RemoteLink> RemoteLink::create(RemoteLinkOptions options) {
    auto sudo_prompt = _compile_sudo_pattern(options.sudo_prompt_pattern);
    return std::shared_ptr<RemoteLink>(
        new RemoteLink(std::move(options), std::move(sudo_prompt), &RemoteLink::_install_sudo_helper));
}

}  // namespace quorvane::remote_link
