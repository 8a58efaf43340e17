// Compiling the sudo prompt expression and matching it at the end of the output.

#include "quorvane/remote_link/prompt_pattern.hpp"

#include "quorvane/base/errors.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/protocol/protocol.hpp"

namespace quorvane::remote_link {

namespace {

// Bounds the work of one search: a pathological stored pattern must not stall
// the reader of a command.
constexpr std::uint32_t MATCH_LIMIT = 100000;

bool only_blanks(std::string_view rest) { return rest.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

std::shared_ptr<const PromptPattern> PromptPattern::compile(const std::string& source) {
    // The default's text, as sessions learn it into profiles, is no choice of the user's.
    const bool is_default = source.empty() || source == protocol::DEFAULT_SUDO_PROMPT_PATTERN ||
                            source == protocol::EARLIER_DEFAULT_SUDO_PROMPT_PATTERN;
    const std::string text = is_default ? std::string(protocol::DEFAULT_SUDO_PROMPT_PATTERN) : source;
    try {
        auto regex = Regex::compile(text, RegexOptions{.caseless = true, .match_limit = MATCH_LIMIT});
        return std::shared_ptr<const PromptPattern>(new PromptPattern(std::move(regex), is_default));
    } catch (const InvalidArgument& e) {
        throw InvalidArgument("Invalid sudo prompt pattern " + quoted_form(text) + ": " + e.message());
    }
}

std::optional<std::size_t> PromptPattern::match_at_end(std::string_view text) const {
    std::size_t start = 0;
    try {
        while (auto match = regex_->find(text, start)) {
            if (only_blanks(text.substr(match->second))) return match->first;
            // Try the matches that start further on; step over a whole character.
            start = utf8_next(text, match->first);
        }
    } catch (const RuntimeFailure&) {
        // The match limit was reached: not a prompt.
    }
    return std::nullopt;
}

std::optional<PromptPattern::LinePrompt> PromptPattern::whole_line(std::string_view line) const {
    std::optional<Regex::Span> match;
    try {
        match = regex_->find(line, 0);
    } catch (const RuntimeFailure&) {
        return std::nullopt;  // the match limit: not a prompt
    }
    // The leftmost match: when it does not start the line, none does.
    if (!match || match->first != 0 || !only_blanks(line.substr(match->second))) return std::nullopt;
    LinePrompt prompt;
    if (is_default_) {
        // "[sudo] password for " NAME ":"
        constexpr std::size_t LEAD = 20;
        std::string_view name = line.substr(0, match->second);
        name = name.size() > LEAD ? name.substr(LEAD, name.size() - LEAD - 1) : std::string_view{};
        const auto first = name.find_first_not_of(" \t");
        name = first == std::string_view::npos ? std::string_view{} : name.substr(first, name.find_last_not_of(" \t") - first + 1);
        prompt.account = std::string(name);
    }
    return prompt;
}

}  // namespace quorvane::remote_link
