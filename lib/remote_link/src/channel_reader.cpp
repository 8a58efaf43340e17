// The command reader: output events, end of input, sudo prompts and time-outs.

#include "quorvane/remote_link/channel_reader.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/remote_link/errors.hpp"
#include "input_pacing.hpp"
#include "sudo_answer.hpp"

namespace quorvane::remote_link {

namespace {

using Clock = CommandChannel::Clock;
using Seconds = std::chrono::duration<double>;

// The terminal's end-of-file character (VEOF, ^D), and the quit key of the
// pagers that stop at the end of their text.
constexpr std::string_view kEndOfInput = "\x04";
constexpr std::string_view kPagerQuit = "q";

constexpr const char* kNoSudoPassword = "sudo asked for a password and none could be given";
constexpr const char* kLateSudoPrompt =
    "sudo asked for a password after the command had printed other text (a shell start-up file that prints?), "
    "and the password goes only to a prompt that comes first";
constexpr const char* kSudoPasswordRefused = "the sudo password was refused";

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

// One stream of the command and its decoder.
struct StreamBuffer {
    Stream stream;
    Utf8Decoder decoder;
    InvalidUtf8Counter invalid;
};

// Ends the command when sudo refused the answer or gave up for want of one.
void check_sudo(CommandChannel& channel, const SudoAnswer& sudo) {
    const auto verdict = sudo.verdict();
    if (verdict != SudoAnswer::Verdict::refused && verdict != SudoAnswer::Verdict::no_password) return;
    // Closing the channel hangs up its terminal, which ends the waiting sudo
    // and everything else the command started.
    channel.close();
    if (verdict == SudoAnswer::Verdict::refused) throw SSHError("EXEC_FAILED", kSudoPasswordRefused);
    throw SSHError("EXEC_FAILED", sudo.prompt_came_late() ? kLateSudoPrompt : kNoSudoPassword);
}

Generator<SessionEvent> reader(std::shared_ptr<CommandChannel> channel, ReadOptions options, ReaderContext ctx) {
    ChannelCloser closer{*channel};
    StreamBuffer out{Stream::out, {}, {}};
    StreamBuffer err{Stream::err, {}, {}};
    const std::array<StreamBuffer*, 2> streams{&out, &err};  // standard output first
    const auto start = options.started.value_or(Clock::now());
    // sudo's phase and the silence count from the exec on, not from the
    // channel's opening.
    const auto begun = Clock::now();
    // Without a terminal sudo cannot ask: it says so in its own words.
    SudoAnswer sudo(options.is_sudo && options.terminal, std::move(options.sudo_password), begun);
    InputPacing input(options.terminal, begun);

    auto send_key = [&](InputPacing::Key key) {
        try {
            if (key == InputPacing::Key::channel_eof)
                channel->send_eof();
            else
                channel->send_all(key == InputPacing::Key::pager_quit ? kPagerQuit : kEndOfInput);
        } catch (const SystemFailure& e) {
            ctx.log->debug("Input not sent: %s", e.what());
        }
    };
    auto send_answer = [&](const PromptPattern& pattern) {
        ctx.log->debug("Sudo prompt detected — sending password.");
        try {
            const SecretString answer = sudo.answer();
            channel->send_all(answer.view());
        } catch (const SystemFailure& e) {
            ctx.log->warning("Failed to send sudo password: %s", e.what());
        }
        ctx.learn(pattern.source());
    };

    // Text decoded so far from one read; standard output goes to the sudo
    // phase, whose prompt is answered only while the command runs.
    auto take = [&](StreamBuffer& buffer, bool running, std::size_t max) -> std::optional<std::string> {
        const std::string bytes = channel->read(buffer.stream, max);
        if (bytes.empty()) return std::nullopt;
        buffer.invalid.feed(bytes);
        std::string text = buffer.decoder.feed(bytes);
        if (buffer.stream != Stream::out) return text;
        const auto now = Clock::now();
        input.output(text, now);
        const auto pattern = ctx.prompt();
        if (sudo.feed(text, *pattern, running, now)) send_answer(*pattern);
        return text;
    };

    // All that a stream has to give right now, read by the chunk, up to
    // OUTPUT_PIECE_LIMIT bytes (and the few of a character held back
    // before): one event for a burst of output, while an interactive
    // command's line still goes at once.
    auto gather = [&](StreamBuffer& buffer, bool running) -> std::optional<std::string> {
        std::optional<std::string> all;
        while (!all || all->size() < OUTPUT_PIECE_LIMIT) {
            const std::size_t have = all ? all->size() : 0;
            auto text = take(buffer, running, std::min(READ_CHUNK, OUTPUT_PIECE_LIMIT - have));
            if (!text) break;
            if (!all)
                all = std::move(text);
            else
                *all += *text;
        }
        return all;
    };

    Clock::time_point next_look;  // of the transport and the caller
    for (;;) {
        Seconds wait{SELECT_TIMEOUT};
        if (options.timeout) {
            const Seconds elapsed = Clock::now() - start;
            if (elapsed.count() >= static_cast<double>(*options.timeout)) {
                channel->close();
                throw SSHError("TIMEOUT",
                               "Command timed out after " + std::to_string(*options.timeout) + " second(s).");
            }
            wait = std::min(wait, Seconds(static_cast<double>(*options.timeout)) - elapsed);
        }
        // A system call each: once per pass while the command is quiet (a
        // pass then lasts SELECT_TIMEOUT), no more often while output flows.
        if (Clock::now() >= next_look) {
            if (!ctx.transport_alive())
                throw SSHError("NOT_CONNECTED", "SSH transport died during command execution.");
            if (options.abandoned && options.abandoned()) throw CommandAbandoned("The command's caller has gone.");
            next_look = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(SELECT_TIMEOUT));
        }
        sudo.tick(*ctx.prompt(), Clock::now());
        check_sudo(*channel, sudo);
        if (const auto key = input.next(Clock::now(), sudo.holds_input()); key != InputPacing::Key::none)
            send_key(key);

        const ChannelState state =
            channel->wait(WaitFor::output_or_exit, Clock::now() + std::chrono::duration_cast<Clock::duration>(wait));
        if (state.broken) {
            if (!ctx.transport_alive())
                throw SSHError("NOT_CONNECTED", "SSH transport died during command execution.");
            throw RuntimeFailure("The command channel failed.");
        }
        for (StreamBuffer* buffer : streams) {
            if (!(buffer == &out ? state.stdout_ready : state.stderr_ready)) continue;
            auto text = gather(*buffer, true);
            if (!text || text->empty()) continue;
            co_yield output_event(buffer->stream, std::move(*text));
        }
        check_sudo(*channel, sudo);
        if (state.exited || state.closed) break;
    }

    // Output may still follow the exit status: read on until EOF or close,
    // standard output before standard error, for a bounded time.
    const auto drain_deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(EXIT_DRAIN_LIMIT));
    for (;;) {
        for (StreamBuffer* buffer : streams) {
            while (auto text = gather(*buffer, false)) {
                if (text->empty()) continue;
                co_yield output_event(buffer->stream, std::move(*text));
            }
        }
        if (Clock::now() >= drain_deadline) break;
        const ChannelState state = channel->wait(WaitFor::output_or_eof, drain_deadline);
        if ((state.eof || state.closed || state.broken) && !state.stdout_ready && !state.stderr_ready) break;
    }
    sudo.output_ended(*ctx.prompt());
    check_sudo(*channel, sudo);
    std::uint64_t replaced = 0;
    for (StreamBuffer* buffer : streams) {
        replaced += buffer->invalid.finish();
        std::string rest = buffer->decoder.finish();
        if (!rest.empty()) co_yield output_event(buffer->stream, std::move(rest));
    }

    // A channel closed without an exit status reports -1.
    const int exit_code = channel->exit_status().value_or(-1);
    channel->close();
    ctx.log->debug("Command finished with exit_code=%d", exit_code);
    Json last = done_event(exit_code);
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

Generator<SessionEvent> read_channel(std::shared_ptr<CommandChannel> channel, ReadOptions options,
                                     ReaderContext context) {
    if (!channel) throw InvalidArgument("read_channel needs a channel");
    if (options.timeout && *options.timeout < 0)
        throw InvalidArgument("timeout must be a non-negative number of seconds");
    if (!context.transport_alive || !context.prompt || !context.learn || !context.log)
        throw InvalidArgument("read_channel needs a complete reader context");
    return reader(std::move(channel), std::move(options), std::move(context));
}

}  // namespace quorvane::remote_link
