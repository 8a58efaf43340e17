// The session's sudo prompt pattern (set, stored, learned) and the reader's
// hooks into the session.

#include "quorvane/inventory/servers.hpp"
#include "quorvane/remote_link/channel_reader.hpp"
#include "quorvane/remote_link/prompt_pattern.hpp"
#include "quorvane/remote_link/session_link.hpp"
#include "quorvane/remote_link/transport.hpp"

namespace quorvane::remote_link {

std::shared_ptr<const PromptPattern> RemoteLink::_compile_sudo_pattern(const std::string& pattern) {
    return PromptPattern::compile(pattern);
}

void RemoteLink::set_sudo_pattern(const std::string& pattern) {
    {
        std::lock_guard lock(_settings_mutex);
        _sudo_prompt_pattern = pattern;
    }
    auto compiled = _compile_sudo_pattern(pattern);
    std::lock_guard lock(_settings_mutex);
    _sudo_prompt_re = std::move(compiled);
}

// --- Reader hooks -----------------------------------------------------------------

Generator<SessionEvent> RemoteLink::_read_channel(std::shared_ptr<CommandChannel> channel, ReadOptions options) {
    auto self = shared_from_this();
    std::shared_ptr<Transport> own;
    if (auto* ssh = dynamic_cast<SshChannel*>(channel.get())) own = ssh->transport();
    ReaderContext context;
    // The session's current transport decides; a channel whose own transport
    // died under a newer connection counts as lost as well.
    context.transport_alive = [self, own] {
        auto current = self->current_transport();
        return current && current->is_active() && (!own || own->is_active());
    };
    context.prompt = [self] {
        std::lock_guard lock(self->_settings_mutex);
        return self->_sudo_prompt_re;
    };
    context.learn = [self](const std::string& pattern) { self->_learn_sudo_pattern(pattern); };
    context.log = &log;
    return read_channel(std::move(channel), std::move(options), std::move(context));
}

void RemoteLink::_reread_sudo_pattern() {
    std::string server_name;
    {
        std::lock_guard lock(_settings_mutex);
        server_name = _server_name;
    }
    if (server_name.empty()) return;
    std::string stored;
    try {
        const inventory::ProfileEntries entries = inventory::load_profile_entries();
        const Json* entry = entries.find(server_name);
        if (!entry || !entry->is_object()) return;
        const auto pattern = entry->find("sudo_prompt_pattern");
        if (pattern == entry->end() || !pattern->is_string()) return;
        stored = pattern->get<std::string>();
    } catch (const std::exception&) {
        return;
    }
    {
        std::lock_guard lock(_settings_mutex);
        if (stored == _sudo_prompt_pattern) return;
    }
    try {
        set_sudo_pattern(stored);
    } catch (const std::exception& e) {
        log.warning("The stored sudo_prompt_pattern of %r is not a valid regular expression: %s", server_name,
                    std::string(e.what()));
    }
}

void RemoteLink::_learn_sudo_pattern(const std::string& matched_pattern) {
    std::string server_name;
    {
        std::lock_guard lock(_settings_mutex);
        if (_server_name.empty() || matched_pattern == _sudo_prompt_pattern) return;
        server_name = _server_name;
    }
    try {
        inventory::save_sudo_pattern(server_name, matched_pattern);
        {
            std::lock_guard lock(_settings_mutex);
            _sudo_prompt_pattern = matched_pattern;
        }
        log.info("Learned sudo prompt pattern for server %r: %s", server_name, matched_pattern);
    } catch (const std::exception& e) {
        log.debug("Could not save learned sudo pattern: %s", e.what());
    }
}

}  // namespace quorvane::remote_link
