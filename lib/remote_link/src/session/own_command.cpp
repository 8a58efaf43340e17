// Short commands of ours on a channel without a terminal.

#include "session/own_command.hpp"

#include "quorvane/remote_link/transport.hpp"

namespace quorvane::remote_link {

namespace {

using Clock = std::chrono::steady_clock;

// Output of a command of ours kept, in bytes (start-up files may print).
constexpr std::size_t OWN_OUTPUT_LIMIT = 16 * 1024;

}  // namespace

std::optional<std::string> finish_own_command(SshChannel& channel, Clock::time_point deadline) {
    std::string out;
    for (;;) {
        const ChannelState state = channel.wait(WaitFor::output_or_eof, deadline);
        if (state.broken) return std::nullopt;
        if (state.stdout_ready || state.stderr_ready) {
            std::string piece = channel.read(state.stdout_ready ? Stream::out : Stream::err, READ_CHUNK);
            if (state.stdout_ready && out.size() < OWN_OUTPUT_LIMIT) out += piece;
            // A read that gives nothing goes on to the end and deadline
            // checks, so a channel that stays "ready" cannot spin for ever.
            if (!piece.empty()) continue;
        }
        if (state.eof || state.closed) return out;
        if (Clock::now() >= deadline) return std::nullopt;
    }
}

std::optional<std::string> run_own_command(Transport& transport, const std::string& command,
                                              std::optional<std::string_view> input, Clock::time_point deadline) {
    try {
        auto channel = transport.open_session_channel(Transport::CHANNEL_RETRY_BUDGET, deadline);
        const Transport::OwnCommandUse use(transport);
        channel->send_exec(command);
        if (input) channel->send_all(*input, deadline);
        channel->send_eof();
        auto out = finish_own_command(*channel, deadline);
        channel->close();
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> run_own_command(Transport& transport, const std::string& command,
                                              std::optional<std::string_view> input) {
    return run_own_command(transport, command, input, Clock::now() + OWN_COMMAND_LIMIT);
}

}  // namespace quorvane::remote_link
