#include "quorvane/remote_link/channel_reader.hpp"

#include <array>
#include <cmath>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/remote_link/errors.hpp"

namespace quorvane::remote_link {

namespace {

using Clock = CommandChannel::Clock;
using Seconds = std::chrono::duration<double>;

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
};

Generator<SessionEvent> reader(std::shared_ptr<CommandChannel> channel, bool realtime, std::optional<long long> timeout,
                               bool is_sudo, std::optional<SecretString> sudo_password, ReaderContext ctx) {
    ChannelCloser closer{*channel};
    StreamBuffer out{Stream::out, {}, {}};
    StreamBuffer err{Stream::err, {}, {}};
    bool sudo_sent = false;
    std::string prompt_scan;
    const std::array<StreamBuffer*, 2> streams{&out, &err};  // standard output first
    const auto start = Clock::now();

    // Text decoded so far from one read, after the prompt check for stdout.
    auto take = [&](StreamBuffer& buffer, bool check_prompt) -> std::optional<std::string> {
        const std::string bytes = channel->read(buffer.stream, READ_CHUNK);
        if (bytes.empty()) return std::nullopt;
        std::string text = buffer.decoder.feed(bytes);
        if (check_prompt && is_sudo && !sudo_sent && sudo_password) {
            prompt_scan += text;
            keep_tail(prompt_scan, PROMPT_SCAN_LIMIT);
            const auto pattern = ctx.prompt();
            if (pattern->matches_at_end(prompt_scan)) {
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
                ctx.learn(pattern->source());
            }
        }
        return text;
    };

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
        if (!ctx.transport_alive())
            throw SSHError("NOT_CONNECTED", "SSH transport died during command execution.");
        if (ctx.abandoned && ctx.abandoned()) throw CommandAbandoned("The command's caller has gone.");

        const ChannelState state =
            channel->wait(WaitFor::output_or_exit, Clock::now() + std::chrono::duration_cast<Clock::duration>(wait));
        if (state.broken) {
            if (!ctx.transport_alive())
                throw SSHError("NOT_CONNECTED", "SSH transport died during command execution.");
            throw RuntimeFailure("The command channel failed.");
        }
        for (StreamBuffer* buffer : streams) {
            if (!(buffer == &out ? state.stdout_ready : state.stderr_ready)) continue;
            auto text = take(*buffer, buffer == &out);
            if (!text || text->empty()) continue;
            if (realtime)
                co_yield output_event(buffer->stream, std::move(*text));
            else
                buffer->collected += *text;
        }
        if (state.exited || state.closed) break;
    }

    // Output may still follow the exit status: read on until EOF or close,
    // standard output before standard error, for a bounded time.
    const auto drain_deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(EXIT_DRAIN_LIMIT));
    for (;;) {
        for (StreamBuffer* buffer : streams) {
            while (auto text = take(*buffer, false)) {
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
    for (StreamBuffer* buffer : streams) {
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
