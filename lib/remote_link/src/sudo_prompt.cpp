// sudo's prompt of our own: the token, the command that asks for it, and what the user sees of it.

#include "sudo_prompt.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "quorvane/base/random.hpp"
#include "quorvane/base/text.hpp"

namespace quorvane::remote_link {

namespace {

constexpr std::string_view SUDO = "sudo";
// What a shell reads as blanks before the first word.
constexpr std::string_view LEADING_BLANKS = " \t\r\n\v\f";
// A name longer than this is no account sudo named.
constexpr std::size_t NAME_LIMIT = 64;
// sudo's usual words, shown where it showed ours.
constexpr std::string_view SHOWN_LEAD = "[sudo] password for ";
constexpr std::string_view SHOWN_BARE = "[sudo]";
// What follows the text in sudo-rs's prompt, and its usual word there.
constexpr std::string_view RS_END = " ]";
constexpr std::string_view RS_SHOWN = "authenticate]";

// sudo's long options (getopt_long takes any unambiguous beginning of one),
// and whether each takes an argument.
struct LongOption {
    std::string_view name;
    bool argument;
};
constexpr std::array<LongOption, 30> LONG_OPTIONS = {{
    {"askpass", false},        {"auth-type", true},     {"background", false},      {"bell", false},
    {"chdir", true},           {"chroot", true},        {"close-from", true},       {"command-timeout", true},
    {"edit", false},           {"group", true},         {"help", false},            {"host", true},
    {"list", false},           {"login", false},        {"login-class", true},      {"non-interactive", false},
    {"other-user", true},      {"preserve-env", false}, {"preserve-groups", false}, {"prompt", true},
    {"remove-timestamp", false}, {"reset-timestamp", false}, {"role", true},        {"set-home", false},
    {"shell", false},          {"stdin", false},        {"type", true},             {"user", true},
    {"validate", false},       {"version", false},
}};
// Short options that take an argument, attached or as the next word.
constexpr std::string_view SHORT_WITH_ARGUMENT = "aCcDgpRrTtUu";

const LongOption* long_option(std::string_view name) {
    const LongOption* found = nullptr;
    for (const auto& option : LONG_OPTIONS) {
        if (option.name == name) return &option;
        if (option.name.starts_with(name)) {
            if (found) return nullptr;  // ambiguous: sudo refuses it
            found = &option;
        }
    }
    return found;
}

// What sudo can fill in for %p: no blank, no control character.
bool account_name(std::string_view name) {
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

bool ends_word(char c) { return c == ' ' || c == '\t' || std::string_view("\n;&|<>()").find(c) != std::string_view::npos; }

// The next shell word from at, its quotes taken out; none where the simple
// command ends.
std::optional<std::string> next_word(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at >= text.size() || ends_word(text[at]) || text[at] == '#') return std::nullopt;
    std::string word;
    while (at < text.size() && !ends_word(text[at])) {
        const char c = text[at];
        if (c == '\'') {
            const auto end = text.find('\'', at + 1);
            const auto stop = end == std::string_view::npos ? text.size() : end;
            word.append(text.substr(at + 1, stop - at - 1));
            at = std::min(stop + 1, text.size());
        } else if (c == '"') {
            for (++at; at < text.size() && text[at] != '"'; ++at) {
                if (text[at] == '\\' && at + 1 < text.size()) ++at;
                word.push_back(text[at]);
            }
            at = std::min(at + 1, text.size());
        } else if (c == '\\' && at + 1 < text.size()) {
            word.push_back(text[at + 1]);
            at += 2;
        } else {
            word.push_back(c);
            ++at;
        }
    }
    return word;
}

}  // namespace

std::optional<std::size_t> sudo_word_at(std::string_view command) {
    const auto at = command.find_first_not_of(LEADING_BLANKS);
    if (at == std::string_view::npos || command.substr(at, SUDO.size()) != SUDO) return std::nullopt;
    const auto after = at + SUDO.size();
    if (after == command.size()) return at;
    // The first code point of the rest; U+FFFD when it is not text.
    return is_unicode_space(code_points(command.substr(after, 4)).front()) ? std::optional(at) : std::nullopt;
}

bool gives_own_prompt(std::string_view options) {
    std::size_t at = 0;
    while (auto word = next_word(options, at)) {
        if (*word == "--" || word->size() < 2 || (*word)[0] != '-') return false;
        bool takes_next = false;
        if ((*word)[1] == '-') {
            const auto eq = word->find('=');
            const LongOption* option = long_option(std::string_view(*word).substr(2, eq == std::string::npos ? eq : eq - 2));
            if (!option) continue;
            if (option->name == "prompt") return true;
            takes_next = option->argument && eq == std::string::npos;
        } else {
            for (std::size_t i = 1; i < word->size(); ++i) {
                const char c = (*word)[i];
                if (c == 'p') return true;
                if (c == 'h') break;  // its host, if any, is attached
                if (SHORT_WITH_ARGUMENT.find(c) != std::string_view::npos) {
                    takes_next = i + 1 == word->size();
                    break;
                }
            }
        }
        if (takes_next && !next_word(options, at)) return false;
    }
    return false;
}

SudoPrompt SudoPrompt::make() { return SudoPrompt(random_hex(16)); }

// Where -p goes: after the first sudo that may ask. One that only forgets
// its ticket (sudo -k; sudo id) asks nothing: the sudo right after it may.
std::optional<std::size_t> prompt_place(std::string_view command) {
    const auto first = sudo_word_at(command);
    if (!first) return std::nullopt;
    std::size_t after = *first + SUDO.size();
    for (;;) {
        std::size_t pos = after;
        const auto option = next_word(command, pos);
        if (!option || (*option != "-k" && *option != "-K") || next_word(command, pos)) break;
        if (command.substr(pos, 2) == "&&")
            pos += 2;
        else if (pos < command.size() && (command[pos] == ';' || command[pos] == '\n'))
            pos += 1;
        else
            break;
        const auto next = sudo_word_at(command.substr(pos));
        if (!next) break;
        after = pos + *next + SUDO.size();
    }
    return after;
}

std::optional<std::string> SudoPrompt::sent_command(std::string_view command) const {
    const auto place = prompt_place(command);
    if (!place) return std::nullopt;
    const auto after = *place;
    // A space of another kind than the shell's keeps the word whole: no sudo runs.
    if (after < command.size() && LEADING_BLANKS.find(command[after]) == std::string_view::npos) return std::nullopt;
    if (gives_own_prompt(command.substr(after))) return std::nullopt;
    std::string sent;
    sent.reserve(command.size() + token_.size() + 16);
    sent.append(command.substr(0, after)).append(" -p '").append(text()).append("'").append(command.substr(after));
    return sent;
}

std::optional<std::string> SudoPrompt::account_in(std::string_view line) const {
    const auto at = line.rfind(token_);
    if (token_.empty() || at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + token_.size());
    if (rest.empty() || rest[0] != ' ') return std::nullopt;
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon > NAME_LIMIT + 1) return std::nullopt;
    // A prompt waits at the end of what was printed.
    const auto last = line.find_last_not_of(" \t");
    if (last == std::string_view::npos || line[last] != ':') return std::nullopt;
    const std::string_view name = rest.substr(1, colon - 1);
    if (!account_name(name)) return std::nullopt;
    return name == "%p" ? std::string() : std::string(name);
}

PromptDisplay::PromptDisplay(std::string token, std::string login_user)
    : token_(std::move(token)), login_user_(std::move(login_user)) {}

std::optional<std::string> PromptDisplay::shown_prompt(std::string_view text, std::size_t at, std::size_t& end,
                                                       bool final) const {
    const std::size_t after = at + token_.size();
    end = after;
    const std::string_view rest = text.substr(after);
    if (rest.empty()) return final ? std::optional<std::string>(SHOWN_BARE) : std::nullopt;
    if (rest[0] != ' ') return std::string(SHOWN_BARE);
    const auto stop = rest.find_first_of(":\r\n", 1);
    if (stop == std::string_view::npos) {
        if (!final && rest.size() <= NAME_LIMIT + 1 && account_name(rest.substr(1))) return std::nullopt;
        return std::string(SHOWN_BARE);
    }
    if (rest[stop] != ':' || stop > NAME_LIMIT + 1 || !account_name(rest.substr(1, stop - 1)) ||
        rest.substr(1, stop - 1).find(token_) != std::string_view::npos)
        return std::string(SHOWN_BARE);
    std::string_view name = rest.substr(1, stop - 1);
    if (name == "%p") name = login_user_;
    end = after + stop + 1;
    // sudo-rs shows the text as "[sudo: TEXT] Password: "; its own word there is "authenticate".
    const std::string_view tail = text.substr(end);
    if (!final && tail.size() < RS_END.size() && RS_END.starts_with(tail)) return std::nullopt;
    if (tail.starts_with(RS_END)) {
        end += RS_END.size();
        return std::string(RS_SHOWN);
    }
    return std::string(SHOWN_LEAD).append(name).append(":");
}

std::string PromptDisplay::replace_tokens(std::string all, bool final) {
    std::string out;
    std::size_t pos = 0;
    if (!token_.empty()) {
        for (auto at = all.find(token_, pos); at != std::string::npos; at = all.find(token_, pos)) {
            std::size_t end = 0;
            auto shown = shown_prompt(all, at, end, final);
            out.append(all, pos, at - pos);
            if (!shown) {
                held_ = all.substr(at);
                return out;
            }
            out += *shown;
            pos = end;
        }
        // A tail that may begin the token waits for what follows.
        if (!final) {
            const std::string_view tail = std::string_view(all).substr(pos);
            for (std::size_t k = std::min(token_.size() - 1, tail.size()); k > 0; --k) {
                if (tail.ends_with(std::string_view(token_).substr(0, k))) {
                    held_ = std::string(tail.substr(tail.size() - k));
                    all.resize(all.size() - k);
                    break;
                }
            }
        }
    }
    out.append(all, pos);
    return out;
}

std::string PromptDisplay::feed(std::string_view text) {
    std::string out;
    std::string_view rest = text;
    if (echo_ == Echo::masking) {
        // Whatever was held came before the answer.
        if (!held_.empty()) out = replace_tokens(std::exchange(held_, {}), true);
        const auto end = rest.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            echoed_ += rest.size();
            return out;
        }
        if (echoed_ + end > 0) out += STARS;
        echoed_ = 0;
        echo_ = Echo::off;
        rest.remove_prefix(end);
    }
    std::string all = std::exchange(held_, {});
    all.append(rest);
    out += replace_tokens(std::move(all), false);
    return out;
}

std::string PromptDisplay::release() {
    std::string out;
    if (echoed_ > 0) out += STARS;
    echoed_ = 0;
    out += replace_tokens(std::exchange(held_, {}), true);
    return out;
}

}  // namespace quorvane::remote_link
