// RemoteLink's creation: the face, which alone knows every room, hands the
// session the terminal's sudo helper, which follows its connections.

#include "quorvane/remote_link/remote_link.hpp"

#include "terminal/sudo_helper.hpp"

namespace quorvane::remote_link {

std::shared_ptr<RemoteLink> RemoteLink::create(RemoteLinkOptions options) {
    auto sudo_prompt = _compile_sudo_pattern(options.sudo_prompt_pattern);
    std::shared_ptr<RemoteLink> link(new RemoteLink(std::move(options), std::move(sudo_prompt)));
    auto helper = std::make_shared<SudoHelper>(*link->_errands);
    link->_sudo_helper = helper.get();
    link->_follower = std::move(helper);
    return link;
}

}  // namespace quorvane::remote_link
