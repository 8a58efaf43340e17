#pragma once

// sudo's prompt of our own: a command is sent with sudo asked to prompt in
// words that hold a random token made for it, and the user sees sudo's
// usual prompt in their place.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/shell_words.hpp"
#include "terminal/sudo_options.hpp"

namespace quorvane::remote_link {

// The prompt text given to sudo. Printed text can come from anything; only
// sudo shows a token that nothing else was told, so the password goes to
// that prompt alone. sudo writes %p as the account whose password it asks
// for; sudo-rs shows the text as "[sudo: TEXT] Password: ".
class SudoPrompt {
public:
    // A fresh token from the kernel's generator: 128 bits as lower-case
    // hex, so that it needs no quoting in any login shell.
    static SudoPrompt make();
    explicit SudoPrompt(std::string token) : token_(std::move(token)) {}

    const std::string& token() const { return token_; }
    // What sudo is asked to show: the token, a blank, %p and a colon.
    std::string text() const { return token_ + " %p: "; }

    // The command with "-p 'TEXT'" right after the sudo that may ask
    // (asking_sudo), the command's own -p taken out (sudo shows one prompt:
    // ours carries the token); none when there is no such sudo, when a
    // character other than a blank, a tab or a line end follows its word,
    // or when its own -p cannot be taken out (inside a quoted cluster).
    std::optional<std::string> sent_command(std::string_view command) const;

    // Where the prompt stands in line (the line being printed, no line end
    // in it): the account it names when the token is there, followed by
    // " NAME:", and the line ends in a colon and blanks, as a prompt that
    // waits does. The name is empty where sudo did not fill %p in.
    std::optional<std::string> account_in(std::string_view line) const;

private:
    std::string token_;
};

// Where the first word sudo (or sudoedit) of a command starts, or none when
// its first word is not sudo.
std::optional<std::size_t> sudo_word_at(std::string_view command);

// The sudo of a command that may ask for a password: its first word sudo,
// or, where that one only forgets its ticket (sudo -k; sudo id), the sudo
// right after it.
struct AskingSudo {
    ShellToken word;
    SudoOptions options;
    // Options may go in right after its word: it is followed by a blank, a
    // tab, a line end or nothing.
    bool takes_options_here(std::string_view command) const;
};
std::optional<AskingSudo> asking_sudo(std::string_view command);

// What one output stream shows of sudo's prompt: the token prompt becomes
// sudo's usual words "[sudo] password for NAME:" (sudo-rs's: "[sudo:
// authenticate] Password:"), also when it is split
// across reads (a tail that may begin the token is held back), and once an
// answer has gone, its echo (what the terminal shows of it up to the line
// end) becomes stars. Nothing else is changed.
class PromptDisplay {
public:
    static constexpr std::string_view STARS = "********";

    // token: empty, nothing to replace; login_user: the name shown where
    // sudo did not fill it in.
    PromptDisplay(std::string token, std::string login_user);

    // The text that may go out now.
    std::string feed(std::string_view text);
    // The answer has just gone: what comes up to the next line end is its echo.
    void answer_sent() { echo_ = Echo::masking; }
    // What is held back, to go out now (no more output came, or none will).
    std::string release();
    bool holding() const { return !held_.empty() || echoed_ > 0; }

private:
    enum class Echo { off, masking };
    // How the prompt at text[at] (where the token starts) is shown, or none
    // when more text is needed to tell.
    std::optional<std::string> shown_prompt(std::string_view text, std::size_t at, std::size_t& end, bool final) const;
    std::string replace_tokens(std::string all, bool final);

    std::string token_;
    std::string login_user_;
    std::string held_;
    Echo echo_ = Echo::off;
    std::size_t echoed_ = 0;  // bytes of the echo seen so far; never kept
};

}  // namespace quorvane::remote_link
