// The command reader: output events, end of input on a pseudo-terminal, sudo prompts and time-outs.

#include "quorvane/remote_link/channel_reader.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/remote_link/errors.hpp"

namespace quorvane::remote_link {

namespace {

using Clock = CommandChannel::Clock;
using Seconds = std::chrono::duration<double>;

// The terminal's end-of-file character (VEOF, ^D): on a pseudo-terminal a
// channel EOF ends nothing, this does, for one read each.
constexpr std::string_view kEndOfInput = "\x04";
// A command that waits for input has usually gone quiet: end of input goes
// again after this much silence, then after twice as much each time it
// changed nothing, up to the longest pause (seconds).
constexpr double kEndOfInputQuiet = 0.25;
constexpr double kEndOfInputLongestPause = 4.0;
// Each one left unread waits for the next read, so a command that stays
// silent for hours needs no more than these in a row.
constexpr int kEndOfInputWithoutOutput = 16;
// After an answered prompt, end of input waits until what sudo runs shows
// output, or this long (seconds): sudo authenticates and sets up the
// terminal first.
constexpr double kSilentAfterAnswer = 1.5;
// An unanswerable prompt must still end the output this long before the
// command is ended: a prompt-like text that more output follows is none.
constexpr double kPromptSettle = 0.2;
// sudo's words for a refused password (printed before it asks again, or
// as it gives up when it allows one try) and for a prompt that read end of
// input.
constexpr std::string_view kSudoRetry = "Sorry, try again.";
constexpr std::string_view kSudoWrongPassword = "incorrect password attempt";
constexpr std::string_view kSudoNoPassword = "sudo: no password was provided";

constexpr const char* kNoSudoPassword = "sudo asked for a password and none could be given";
constexpr const char* kSudoPasswordRefused = "the sudo password was refused";

// Keeps the last limit code points of text.
void keep_tail(std::string& text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t pos = text.size();
    while (pos > 0) {
        std::size_t start = pos - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (++count > limit) {
            text.erase(0, pos);
            return;
        }
        pos = start;
    }
}

// Closes the channel when the reader's frame goes, whatever ended it.
struct ChannelCloser {
    CommandChannel& channel;
    ~ChannelCloser() { channel.close(); }
};

Json output_event(Stream stream, std::string text) {
    return Json{{"type", "output"}, {"stream", stream == Stream::out ? "stdout" : "stderr"}, {"data", std::move(text)}};
}

// Built outside the coroutine: g++ 12 cannot keep an initializer list's
// array alive across a co_yield.
Json done_event(int exit_code) { return Json{{"type", "done"}, {"exit_code", exit_code}}; }

Json result_event(const std::string& out, const std::string& err, int exit_code) {
    return Json{{"type", "result"}, {"stdout", out}, {"stderr", err}, {"exit_code", exit_code}};
}

// One stream of the command: its decoder and, without realtime, its text.
struct StreamBuffer {
    Stream stream;
    Utf8Decoder decoder;
    std::string collected;
    InvalidUtf8Counter invalid;
};

// Why a prompt the reader does not answer ends the command.
enum class Unanswered { none, no_password, refused };

// sudo's own word that a prompt ended without an answer or with a wrong one
// (it asks again only for a wrong one): the command fails for that reason,
// whatever sudo does next.
Unanswered sudo_gave_up(std::string_view text, bool answered, const PromptPattern& prompt) {
    // A wrong password first: sudo may read end of input at the prompt it
    // asks again with.
    if (answered && (text.find(kSudoRetry) != std::string_view::npos ||
                     text.find(kSudoWrongPassword) != std::string_view::npos))
        return Unanswered::refused;
    // Only right after a prompt: the same words in a log being shown are none.
    const auto at = text.find(kSudoNoPassword);
    if (at == std::string_view::npos) return Unanswered::none;
    std::string_view before = text.substr(0, at);
    while (!before.empty() && (before.back() == '\n' || before.back() == '\r')) before.remove_suffix(1);
    return prompt.matches_at_end(before) ? Unanswered::no_password : Unanswered::none;
}

[[noreturn]] void fail_unanswered(CommandChannel& channel, Unanswered why) {
    // Closing the channel hangs up its terminal, which ends the waiting sudo
    // and everything else the command started.
    channel.close();
    throw SSHError("EXEC_FAILED", why == Unanswered::refused ? kSudoPasswordRefused : kNoSudoPassword);
}

Generator<SessionEvent> reader(std::shared_ptr<CommandChannel> channel, bool realtime, std::optional<long long> timeout,
                               bool is_sudo, std::optional<SecretString> sudo_password, ReaderContext ctx) {
    ChannelCloser closer{*channel};
    StreamBuffer out{Stream::out, {}, {}, {}};
    StreamBuffer err{Stream::err, {}, {}, {}};
    bool sudo_sent = false;
    std::string prompt_scan;
    const std::array<StreamBuffer*, 2> streams{&out, &err};  // standard output first
    const auto start = ctx.started.value_or(Clock::now());

    // Input never comes from the caller, so it ends as it would from
    // /dev/null: at once, and again whenever the command goes quiet (one
    // end-of-file character serves one read). sudo reads a pending one as
    // an empty answer, so a sudo command that has a password to give gets
    // none before its prompt has been answered: a sudo that failed that way
    // would leave the password to whatever reads next.
    auto send_end_of_input = [&] {
        try {
            channel->send_all(kEndOfInput);
        } catch (const SystemFailure& e) {
            ctx.log->debug("End of input not sent: %s", e.what());
        }
    };
    bool eof_held = is_sudo && sudo_password.has_value();
    Clock::time_point answered_at;
    if (!eof_held) send_end_of_input();
    auto last_activity = Clock::now();
    double eof_pause = kEndOfInputQuiet;
    int eof_unread = eof_held ? 0 : 1;  // sent since the last output

    // A prompt that ends the output and will not be answered ends the
    // command once it has stood for kPromptSettle; sudo giving up does at once.
    Unanswered unanswered = Unanswered::none;
    Clock::time_point unanswered_since;
    Unanswered gave_up = Unanswered::none;

    // Text decoded so far from one read; stdout is searched for prompts,
    // which are answered only while the command runs.
    auto take = [&](StreamBuffer& buffer, bool check_prompt, bool may_answer,
                    std::size_t max = READ_CHUNK) -> std::optional<std::string> {
        const std::string bytes = channel->read(buffer.stream, max);
        if (bytes.empty()) return std::nullopt;
        buffer.invalid.feed(bytes);
        std::string text = buffer.decoder.feed(bytes);
        last_activity = Clock::now();
        eof_pause = kEndOfInputQuiet;
        eof_unread = 0;
        // What sudo runs has started once it shows more than the line end
        // that follows the password; before that, sudo may still be setting
        // the terminal up and would pass end of input on as a NUL.
        if (eof_held && sudo_sent && text.find_first_not_of(" \t\r\n") != std::string::npos) eof_held = false;
        if (!check_prompt) return text;
        prompt_scan += text;
        keep_tail(prompt_scan, PROMPT_SCAN_LIMIT);
        const auto pattern = ctx.prompt();
        if (gave_up == Unanswered::none) gave_up = sudo_gave_up(prompt_scan, sudo_sent, *pattern);
        if (!may_answer || gave_up != Unanswered::none) return text;
        if (!pattern->matches_at_end(prompt_scan)) {
            unanswered = Unanswered::none;
            return text;
        }
        if (is_sudo && !sudo_sent && sudo_password) {
            ctx.log->debug("Sudo prompt detected — sending password.");
            try {
                // Built in place (no reallocation leaves a copy behind) and wiped after.
                std::string line;
                line.reserve(sudo_password->size() + 1);
                line.append(sudo_password->view()).push_back('\n');
                const SecretString answer(std::move(line));
                channel->send_all(answer.view());
            } catch (const SystemFailure& e) {
                ctx.log->warning("Failed to send sudo password: %s", e.what());
            }
            sudo_sent = true;
            // The answered prompt must not count as the next one.
            prompt_scan.clear();
            ctx.learn(pattern->source());
            answered_at = Clock::now();
            return text;
        }
        if (unanswered == Unanswered::none) {
            unanswered = Unanswered::no_password;
            unanswered_since = Clock::now();
        }
        return text;
    };

    // All that a stream has to give right now, read by the chunk so that
    // prompts are searched as before, up to OUTPUT_PIECE_LIMIT bytes (and the
    // few of a character held back before): one event for a burst of output,
    // while an interactive command's line still goes at once.
    auto gather = [&](StreamBuffer& buffer, bool check_prompt, bool may_answer) -> std::optional<std::string> {
        std::optional<std::string> all;
        while (!all || all->size() < OUTPUT_PIECE_LIMIT) {
            const std::size_t have = all ? all->size() : 0;
            auto text = take(buffer, check_prompt, may_answer, std::min(READ_CHUNK, OUTPUT_PIECE_LIMIT - have));
            if (!text) break;
            if (!all) all = std::move(text);
            else *all += *text;
            if (gave_up != Unanswered::none) break;
        }
        return all;
    };

    Clock::time_point next_look;  // of the transport and the caller
    for (;;) {
        Seconds wait{SELECT_TIMEOUT};
        if (timeout) {
            const Seconds elapsed = Clock::now() - start;
            if (elapsed.count() >= static_cast<double>(*timeout)) {
                channel->close();
                throw SSHError("TIMEOUT", "Command timed out after " + std::to_string(*timeout) + " second(s).");
            }
            wait = std::min(wait, Seconds(static_cast<double>(*timeout)) - elapsed);
        }
        // A system call each: once per pass while the command is quiet (a
        // pass then lasts SELECT_TIMEOUT), no more often while output flows.
        if (Clock::now() >= next_look) {
            if (!ctx.transport_alive())
                throw SSHError("NOT_CONNECTED", "SSH transport died during command execution.");
            if (ctx.abandoned && ctx.abandoned()) throw CommandAbandoned("The command's caller has gone.");
            next_look = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(SELECT_TIMEOUT));
        }
        if (unanswered != Unanswered::none && Clock::now() - unanswered_since >= Seconds(kPromptSettle))
            fail_unanswered(*channel, unanswered);
        // A command that stays silent after the answer gets its end of input too.
        if (eof_held && sudo_sent && Clock::now() - answered_at >= Seconds(kSilentAfterAnswer)) {
            eof_held = false;
            last_activity = Clock::now() - std::chrono::duration_cast<Clock::duration>(Seconds(eof_pause));
        }
        if (!eof_held && unanswered == Unanswered::none && eof_unread < kEndOfInputWithoutOutput &&
            Clock::now() - last_activity >= Seconds(eof_pause)) {
            send_end_of_input();
            ++eof_unread;
            last_activity = Clock::now();
            eof_pause = std::min(eof_pause * 2, kEndOfInputLongestPause);
        }

        const ChannelState state =
            channel->wait(WaitFor::output_or_exit, Clock::now() + std::chrono::duration_cast<Clock::duration>(wait));
        if (state.broken) {
            if (!ctx.transport_alive())
                throw SSHError("NOT_CONNECTED", "SSH transport died during command execution.");
            throw RuntimeFailure("The command channel failed.");
        }
        for (StreamBuffer* buffer : streams) {
            if (!(buffer == &out ? state.stdout_ready : state.stderr_ready)) continue;
            auto text = gather(*buffer, buffer == &out, true);
            if (!text || text->empty()) continue;
            if (realtime)
                co_yield output_event(buffer->stream, std::move(*text));
            else
                buffer->collected += *text;
        }
        if (gave_up != Unanswered::none) fail_unanswered(*channel, gave_up);
        if (state.exited || state.closed) break;
    }

    // Output may still follow the exit status: read on until EOF or close,
    // standard output before standard error, for a bounded time.
    const auto drain_deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(EXIT_DRAIN_LIMIT));
    for (;;) {
        for (StreamBuffer* buffer : streams) {
            while (auto text = gather(*buffer, buffer == &out, false)) {
                if (text->empty()) continue;
                if (realtime)
                    co_yield output_event(buffer->stream, std::move(*text));
                else
                    buffer->collected += *text;
            }
        }
        if (Clock::now() >= drain_deadline) break;
        const ChannelState state = channel->wait(WaitFor::output_or_eof, drain_deadline);
        if ((state.eof || state.closed || state.broken) && !state.stdout_ready && !state.stderr_ready) break;
    }
    if (gave_up != Unanswered::none) fail_unanswered(*channel, gave_up);
    std::uint64_t replaced = 0;
    for (StreamBuffer* buffer : streams) {
        replaced += buffer->invalid.finish();
        std::string rest = buffer->decoder.finish();
        if (rest.empty()) continue;
        if (realtime)
            co_yield output_event(buffer->stream, std::move(rest));
        else
            buffer->collected += rest;
    }

    // A channel closed without an exit status reports -1.
    const int exit_code = channel->exit_status().value_or(-1);
    channel->close();
    ctx.log->debug("Command finished with exit_code=%d", exit_code);
    // Not a conditional expression in the co_yield: g++ 12 destroys its
    // temporary wrongly across the suspension.
    Json last = realtime ? done_event(exit_code) : result_event(out.collected, err.collected, exit_code);
    // Only present when something was replaced, so that every other final
    // event keeps its shape.
    if (replaced > 0) last["replaced_bytes"] = replaced;
    co_yield std::move(last);
}

}  // namespace

std::optional<long long> whole_seconds(std::optional<double> timeout) {
    if (!timeout) return std::nullopt;
    if (!std::isfinite(*timeout) || *timeout < 0)
        throw InvalidArgument("timeout must be a non-negative number of seconds");
    return static_cast<long long>(std::trunc(*timeout));
}

Generator<SessionEvent> read_channel(std::shared_ptr<CommandChannel> channel, bool realtime,
                                     std::optional<long long> timeout, bool is_sudo,
                                     std::optional<SecretString> sudo_password, ReaderContext context) {
    if (!channel) throw InvalidArgument("read_channel needs a channel");
    if (timeout && *timeout < 0) throw InvalidArgument("timeout must be a non-negative number of seconds");
    if (!context.transport_alive || !context.prompt || !context.learn || !context.log)
        throw InvalidArgument("read_channel needs a complete reader context");
    return reader(std::move(channel), realtime, timeout, is_sudo, std::move(sudo_password), std::move(context));
}

}  // namespace quorvane::remote_link
