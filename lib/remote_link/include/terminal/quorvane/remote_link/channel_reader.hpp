#pragma once

// Turning a running command's channel into a stream of session events, answering sudo's prompt.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/generator.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/secret_string.hpp"
#include "quorvane/remote_link/command_channel.hpp"
#include "quorvane/remote_link/errors.hpp"
#include "quorvane/remote_link/prompt_pattern.hpp"

namespace quorvane::remote_link {

// What the reader needs of its session.
struct ReaderContext {
    // False once the session's current transport is gone or dead.
    std::function<bool()> transport_alive;
    // The session's current prompt expression (read at every search).
    std::function<std::shared_ptr<const PromptPattern>()> prompt;
    // Called once with the source of the expression that answered a prompt.
    std::function<void(const std::string&)> learn;
    Logger* log = nullptr;
    // Optional: told when a hold of the output begins (true) and ends.
    std::function<void(bool)> output_held;
};

// Whether the pager that the server named still holds the terminal, by
// the server's answers to the beats about it.
enum class ForegroundWatchWord {
    same,     // it still did after the output seen so far
    changed,  // it no longer does, or did not for a moment
    unknown,  // no word (no watch, or none in time): ask
};

// How one command is read.
struct ReadOptions {
    std::optional<long long> timeout;           // whole seconds for the whole command; none: no limit
    std::string command;                        // as the user gave it: whether it begins with the word sudo
    std::optional<SecretString> sudo_password;  // none or empty: no answer to give
    std::string login_user;                     // whose password sudo's prompt must ask for; empty: anyone's
    // The token of the prompt that sudo was asked to show (see SudoPrompt);
    // empty: the command was sent as given. It never reaches the output.
    std::string sudo_prompt_token;
    bool terminal = true;                       // the command runs on a pseudo-terminal
    // sudo fetches the password from its askpass helper: nothing is typed,
    // and askpass_report (the keeper's answer to "end") is sudo's evidence
    // where its last words need judging.
    bool askpass = false;
    // The command runs a script whose first word is sudo (ExecuteOptions).
    bool script_sudo = false;
    // Optional: true once whoever asked for the command has gone; the command
    // then ends at the next pass (its channel closed) with CommandAbandoned.
    std::function<bool()> abandoned;
    // Optional: whether the consumer takes more output now, and a descriptor
    // that turns writable when it may (ExecuteOptions::output_room). Held,
    // the reader reads none of the channel and judges no silence.
    std::function<bool()> output_room;
    int room_fd = -1;
    // Optional: when the command's time began (its channel open counts too);
    // none: when the reader starts.
    std::optional<CommandChannel::Clock::time_point> started;
    // Optional: the clock that every wait and time of the reader reads; none:
    // the steady clock. The channel's waits take deadlines on it.
    std::function<CommandChannel::Clock::time_point()> clock;
    std::function<std::string()> askpass_report;
    // Optional: asks the server a question about the programs that hold
    // the command's terminal and gives its answer (see foreground_pager.hpp),
    // or none when it cannot be asked; asked only when the screen shows what
    // looks like a pager's prompt. None: the command line decides which
    // prompts are a pager's.
    std::function<std::optional<std::string>(const std::string& question)> foreground_programs;
    // Optional, beside it: why the last question got no answer, for the
    // user (none: no reason is known).
    std::function<std::string()> foreground_why_not;
    // Optional, beside it: once the server has named a pager, a key to it
    // goes with foreground_watch(the check question of that pager); while
    // its next page is awaited, foreground_beat is called at each pass
    // (it gives when it wants the next call, none: no more), and
    // foreground_still gives the watch's word at the next prompt, so that a
    // page costs no question while the pager stands. None: each prompt asks.
    std::function<void(const std::string& check_question)> foreground_watch;
    std::function<std::optional<CommandChannel::Clock::time_point>()> foreground_beat;
    std::function<ForegroundWatchWord()> foreground_still;
};

// Most output of one stream in one realtime event: what is ready is sent
// whole up to this, so a burst costs a few large messages, not one per read.
inline constexpr std::size_t OUTPUT_PIECE_LIMIT = 256 * 1024;

// Reads one command's channel to its end: "output" events as output comes
// and a final "done" (with "replaced_bytes" when bytes that are not UTF-8
// were replaced). Enforces the time-out, ends with NOT_CONNECTED when the
// transport dies, and judges sudo's end: where sudo fetches the password
// from its askpass helper (options.askpass) nothing is typed, and the
// helper's report is sudo's evidence; elsewhere it answers the prompt with
// this command's token once (see SudoPhase). A refused password, a password
// asked for another account, one that never reached the helper, and a sudo
// that asked where no password could be given and gave up, end the command
// with EXEC_FAILED.
// The output shows sudo's usual prompt where sudo showed the token's, and
// stars for the echo of the answer (sudo -S); nothing else of it is
// changed. The command's input ends as
// from /dev/null (see InputPacing), held back while sudo may still ask for
// a password that can be given. The channel is closed however the sequence
// ends. A pager gets the keys that take it through its whole text and out
// when the server names it as the program that holds the terminal (see
// ReadOptions::foreground_programs). Throws InvalidArgument at the call
// for a negative time-out.
Generator<SessionEvent> read_channel(std::shared_ptr<CommandChannel> channel, ReadOptions options,
                                     ReaderContext context);

}  // namespace quorvane::remote_link
