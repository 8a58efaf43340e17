// RemoteLink's creation: the face, which alone knows every room, hands the
// session the terminal's parts (sudo's helper, which follows its
// connections, and the sudo prompt pattern), and the operations of theirs
// that users call on the link.

#include "quorvane/remote_link/remote_link.hpp"

#include "terminal/sudo_helper.hpp"
#include "terminal/sudo_pattern_setting.hpp"

namespace quorvane::remote_link {

std::shared_ptr<RemoteLink> RemoteLink::create(RemoteLinkOptions options) {
    auto sudo_pattern = std::make_shared<SudoPatternSetting>(options.sudo_prompt_pattern, options.server_name);
    std::shared_ptr<RemoteLink> link(new RemoteLink(options));
    link->_sudo_pattern = std::move(sudo_pattern);
    auto helper = std::make_shared<SudoHelper>(*link->_errands);
    link->_sudo_helper = helper.get();
    link->_follower = std::move(helper);
    return link;
}

// The sudo prompt pattern's operations are the terminal's.

std::shared_ptr<const PromptPattern> RemoteLink::_compile_sudo_pattern(const std::string& pattern) {
    return PromptPattern::compile(pattern);
}

void RemoteLink::set_sudo_pattern(const std::string& pattern) { _sudo_pattern->set(pattern); }

void RemoteLink::set_server_name(const std::string& name) { _sudo_pattern->set_server_name(name); }

void RemoteLink::_learn_sudo_pattern(const std::string& matched_pattern) { _sudo_pattern->learn(matched_pattern); }

void RemoteLink::_reread_sudo_pattern() { _sudo_pattern->reread(); }

}  // namespace quorvane::remote_link
