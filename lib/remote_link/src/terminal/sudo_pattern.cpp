// The link's sudo prompt pattern: set, stored, learned.

#include "terminal/sudo_pattern_setting.hpp"

#include "quorvane/inventory/servers.hpp"
#include "quorvane/remote_link/prompt_pattern.hpp"
#include "quorvane/remote_link/session_link.hpp"
#include "terminal/terminal_parts.hpp"

namespace quorvane::remote_link {

SudoPatternSetting::SudoPatternSetting(const std::string& pattern, std::string server_name)
    : server_name_(std::move(server_name)),
      pattern_(pattern),
      compiled_(PromptPattern::compile(pattern)),
      log_(LOGGER_NAME) {}

// The text is recorded even if compiling throws, so a later reread() that finds the same bad text
// stored returns early instead of warning again.
void SudoPatternSetting::set(const std::string& pattern) {
    {
        std::lock_guard lock(mutex_);
        pattern_ = pattern;
    }
    // Compiled outside the mutex, so that current() is not held up meanwhile.
    auto compiled = PromptPattern::compile(pattern);
    std::lock_guard lock(mutex_);
    compiled_ = std::move(compiled);
}

std::shared_ptr<const PromptPattern> SudoPatternSetting::current() const {
    std::lock_guard lock(mutex_);
    return compiled_;
}

// Reads the profile without holding the mutex. A missing name, entry or key, or a value of another
// type, leaves the pattern in use as it is.
void SudoPatternSetting::reread() {
    std::string server_name;
    {
        std::lock_guard lock(mutex_);
        server_name = server_name_;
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
        // Profiles that cannot be read change nothing, and the command goes on with the present
        // expression.
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // The same text needs no second compile.
        if (stored == pattern_) return;
    }
    try {
        set(stored);
    } catch (const std::exception& e) {
        log_.warning("The stored sudo_prompt_pattern of %r is not a valid regular expression: %s", server_name,
                     std::string(e.what()));
    }
}

void SudoPatternSetting::learn(const std::string& matched_pattern) {
    std::string server_name;
    {
        std::lock_guard lock(mutex_);
        // Nothing is written without a profile, or when the pattern is the one already held.
        if (server_name_.empty() || matched_pattern == pattern_) return;
        server_name = server_name_;
    }
    try {
        inventory::save_sudo_pattern(server_name, matched_pattern);
        {
            std::lock_guard lock(mutex_);
            // Set only after the save succeeded: a failed one leaves the old text, so the next
            // learn() of this pattern tries again.
            pattern_ = matched_pattern;
        }
        log_.info("Learned sudo prompt pattern for server %r: %s", server_name, matched_pattern);
    } catch (const std::exception& e) {
        log_.debug("Could not save learned sudo pattern: %s", e.what());
    }
}

}  // namespace quorvane::remote_link
