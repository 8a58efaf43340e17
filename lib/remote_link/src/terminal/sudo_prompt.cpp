// sudo's prompt of our own: the token, the command that asks for it, and what the user sees of it.

#include "terminal/sudo_prompt.hpp"

#include <algorithm>
#include <utility>

#include "quorvane/base/random.hpp"
#include "quorvane/base/text.hpp"
#include "terminal/shell_words.hpp"

namespace quorvane::remote_link {

namespace {

// A name longer than this is no account sudo named.
constexpr std::size_t NAME_LIMIT = 64;
// sudo's usual words, shown where it showed ours.
constexpr std::string_view SHOWN_LEAD = "[sudo] password for ";
constexpr std::string_view SHOWN_BARE = "[sudo]";
// What follows the text in sudo-rs's prompt, and its usual word there.
constexpr std::string_view RS_END = " ]";
constexpr std::string_view RS_SHOWN = "authenticate]";

// What sudo can fill in for %p: no blank, no control character.
bool account_name(std::string_view name) {
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

}  // namespace

std::optional<std::size_t> sudo_word_at(std::string_view command) {
    const auto word = leading_sudo(command);
    if (!word) return std::nullopt;
    return word->begin;
}

std::optional<AskingSudo> asking_sudo(std::string_view command) {
    auto sudo = leading_sudo(command);
    if (!sudo) return std::nullopt;
    for (;;) {
        SudoOptions options = read_sudo_options(command, *sudo);
        // One that only forgets its ticket (sudo -k; sudo id, or fish's
        // sudo -k; and sudo id) asks nothing: the sudo right after it may.
        if (options.only_forgets && options.stop.kind == ShellToken::Kind::op &&
            (options.stop.value == "&&" || options.stop.value == ";" || options.stop.value == "\n")) {
            ShellLexer lexer(command, options.stop.end);
            ShellToken next = lexer.next();
            if (options.stop.value != "&&" && next.kind == ShellToken::Kind::word && !next.quoted && next.value == "and")
                next = lexer.next();
            if (next.kind == ShellToken::Kind::word && !next.quoted && (next.value == "sudo" || next.value == "sudoedit")) {
                sudo = std::move(next);
                continue;
            }
        }
        return AskingSudo{std::move(*sudo), std::move(options)};
    }
}

bool AskingSudo::takes_options_here(std::string_view command) const {
    // A space of another kind than the shell's keeps the word whole: no sudo runs.
    return word.end == command.size() || command[word.end] == ' ' || command[word.end] == '\t' ||
           command[word.end] == '\n';
}

SudoPrompt SudoPrompt::make() { return SudoPrompt(random_hex(16)); }

std::optional<std::string> SudoPrompt::sent_command(std::string_view command) const {
    const auto sudo = asking_sudo(command);
    if (!sudo || !sudo->takes_options_here(command) || sudo->options.prompt_fixed) return std::nullopt;
    const auto after = sudo->word.end;
    std::string sent;
    sent.reserve(command.size() + token_.size() + 16);
    sent.append(command.substr(0, after)).append(" -p '").append(text()).append("'");
    std::size_t from = after;
    for (const auto& edit : sudo->options.prompt_edits) {
        sent.append(command.substr(from, edit.begin - from)).append(edit.with);
        from = edit.end;
    }
    sent.append(command.substr(from));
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
