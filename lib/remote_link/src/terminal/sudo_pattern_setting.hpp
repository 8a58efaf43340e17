#pragma once

// A link's sudo prompt pattern: as given, as stored in the server's
// profile, and as learned from a prompt that a server showed.

#include <memory>
#include <mutex>
#include <string>

#include "quorvane/base/log.hpp"

namespace quorvane::remote_link {

class PromptPattern;

class SudoPatternSetting {
public:
    // pattern empty: the default. server_name: the profile that a learned
    // pattern is saved in (empty: none). Throws InvalidArgument for an
    // invalid pattern.
    SudoPatternSetting(const std::string& pattern, std::string server_name);

    // The text is taken first; an invalid expression then throws and the
    // previous expression stays in use.
    void set(const std::string& pattern);
    // The expression in use; a running reader keeps the one it took.
    std::shared_ptr<const PromptPattern> current() const;
    // Takes up the pattern stored in the profile now, when it differs (a
    // pattern stored while connected holds from the next command on).
    void reread();
    // Saves matched_pattern, which answered a prompt, in the profile.
    void learn(const std::string& matched_pattern);

private:
    mutable std::mutex mutex_;  // a leaf
    std::string server_name_;
    std::string pattern_;
    std::shared_ptr<const PromptPattern> compiled_;
    Logger log_;
};

}  // namespace quorvane::remote_link
