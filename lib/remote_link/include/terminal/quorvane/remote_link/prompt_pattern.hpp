#pragma once

// The compiled sudo password prompt expression, matched only at the end of the output.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/base/regex.hpp"

namespace quorvane::remote_link {

// A compiled sudo password prompt expression: PCRE2, case-insensitive, UTF
// and Unicode properties, with a match limit. Immutable once made, so one
// instance can be shared between the session and a running reader.
class PromptPattern {
public:
    // Compiles source, or protocol::DEFAULT_SUDO_PROMPT_PATTERN when source is
    // empty, the default's own text or the earlier default. Throws InvalidArgument with the
    // compiler's message.
    static std::shared_ptr<const PromptPattern> compile(const std::string& source);

    PromptPattern(const PromptPattern&) = delete;
    PromptPattern& operator=(const PromptPattern&) = delete;

    // The expression text that was compiled (the default's text for an empty source).
    const std::string& source() const { return source_; }

    // Whether some match ends the text, blanks (spaces and tabs) after it
    // allowed: a prompt waits for input at the end of what was printed, so a
    // command that merely prints the prompt's words somewhere is not answered.
    bool matches_at_end(std::string_view text) const { return match_at_end(text).has_value(); }
    // Where such a match starts, or none.
    std::optional<std::size_t> match_at_end(std::string_view text) const;

    // A prompt alone on its line: a match that begins the line (nothing
    // before it, no escape sequence either) and ends it, blanks allowed.
    // line holds no line end. The account is the name the default prompt
    // asks for ("[sudo] password for NAME:"); a stored pattern names none.
    struct LinePrompt {
        std::string account;
    };
    std::optional<LinePrompt> whole_line(std::string_view line) const;
    // The default expression, not one the user stored in a profile (the
    // default's text learned into a profile is the default).
    bool is_default() const { return is_default_; }

private:
    PromptPattern(std::shared_ptr<const Regex> regex, bool is_default)
        : regex_(std::move(regex)), source_(regex_->source()), is_default_(is_default) {}
    std::shared_ptr<const Regex> regex_;
    std::string source_;
    bool is_default_;
};

}  // namespace quorvane::remote_link
