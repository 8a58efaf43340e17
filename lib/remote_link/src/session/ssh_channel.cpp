// SshChannel: one command's session channel on a transport, read without blocking under its I/O mutex.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "quorvane/remote_link/transport.hpp"

namespace quorvane::remote_link {

SshChannel::SshChannel(std::shared_ptr<Transport> transport, ssh_channel channel, bool terminal)
    : transport_(std::move(transport)),
      channel_(channel),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      terminal_(terminal) {
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    // libssh 0.10 has no non-blocking test for the exit status: catch it as it comes.
    callbacks_.channel_exit_status_function = &SshChannel::on_exit_status;
    callbacks_.channel_exit_signal_function = &SshChannel::on_exit_signal;
    callbacks_.channel_close_function = &SshChannel::on_close;
    callbacks_.channel_data_function = &SshChannel::on_data;
    ssh_set_channel_callbacks(channel_, &callbacks_);  // the caller holds the I/O mutex
}

SshChannel::~SshChannel() {
    auto io = transport_->io();
    ssh_remove_channel_callbacks(channel_, &callbacks_);
    if (!closed_) ssh_channel_close(channel_);
    ssh_channel_free(channel_);
    transport_->session_channel_freed();
}

void SshChannel::on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
    static_cast<SshChannel*>(userdata)->exit_status_ = status;
}

namespace {

// The status a shell gives a command that a signal ended: 128 + its number.
// The protocol names signals without "SIG"; one it does not list stays
// unknown (-1).
int signal_status(const char* name) {
    static constexpr std::pair<std::string_view, int> NUMBERS[] = {
        {"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"FPE", SIGFPE}, {"HUP", SIGHUP}, {"ILL", SIGILL}, {"INT", SIGINT}, {"KILL", SIGKILL}, {"PIPE", SIGPIPE}, {"QUIT", SIGQUIT}, {"SEGV", SIGSEGV}, {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}};
    if (name == nullptr) return -1;
    for (const auto& [word, number] : NUMBERS)
        if (word == name) return 128 + number;
    return -1;
}

}  // namespace

void SshChannel::on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                                void* userdata) {
    // Killed by a signal: no exit status, but the command has ended.
    static_cast<SshChannel*>(userdata)->exit_status_ = signal_status(signal);
}

void SshChannel::on_close(ssh_session, ssh_channel, void* userdata) {
    static_cast<SshChannel*>(userdata)->remote_closed_ = true;
}

int SshChannel::on_data(ssh_session, ssh_channel, void*, uint32_t len, int is_stderr, void* userdata) {
    // Offered all the stream holds whenever more arrives; taking none leaves
    // it, and the window, to the reads.
    auto* self = static_cast<SshChannel*>(userdata);
    if (is_stderr) self->stderr_buffered_ = len;
    // Closed at the next look (not from inside the library's handler).
    if (len > HELD_OUTPUT_LIMIT) self->overfilled_ = true;
    return 0;
}

void SshChannel::request_pty(const std::string& term, int width, int height,
                             std::optional<Clock::time_point> deadline) {
    auto io = transport_->io();
    const Transport::CallDeadline bounded(io, deadline);
    if (ssh_channel_request_pty_size(channel_, term.c_str(), width, height) != SSH_OK) {
        if (ssh_get_error_code(io.session()) != SSH_REQUEST_DENIED) throw LibsshError(io.error());
        transport_->note_terminals_refused();
        throw RequestRefused(io.error());
    }
    terminal_ = true;
}

void SshChannel::request_exec(const std::string& command, std::optional<Clock::time_point> deadline) {
    const auto limit =
        deadline ? *deadline : Clock::now() + std::chrono::seconds(std::max(transport_->call_timeout_seconds(), 1L));
    // Once the request has gone out, only the server's refusal says that
    // the command did not start: a late or lost reply leaves it unknown.
    bool sent = false;
    for (;;) {
        std::optional<Transport::Watcher> watcher;
        {
            auto io = transport_->io_for_check();
            if (transport_->closed()) {
                if (!sent) throw RequestRefused("The SSH transport is closed.");
                throw LibsshError("The SSH transport is closed.");
            }
            // Asked again while pending, the library only looks for the reply.
            ssh_set_blocking(io.session(), 0);
            const int rc = ssh_channel_request_exec(channel_, command.c_str());
            ssh_set_blocking(io.session(), 1);
            sent = true;
            if (rc == SSH_OK) return;
            if (rc == SSH_ERROR) {
                if (ssh_get_error_code(io.session()) == SSH_REQUEST_DENIED) throw RequestRefused(io.error());
                throw LibsshError(io.error());
            }
            watcher.emplace(*transport_);
        }
        if (Clock::now() >= limit) throw LibsshError("Timeout waiting for the reply to the exec request");
        if (!transport_->is_active()) throw LibsshError("The SSH transport is closed.");
        transport_->wait_for_activity(*watcher, limit, wake_fd_.get());
    }
}

void SshChannel::send_exec(const std::string& command) {
    auto io = transport_->io();
    if (transport_->closed()) throw RequestRefused("The SSH transport is closed.");
    ssh_set_blocking(io.session(), 0);
    const int rc = ssh_channel_request_exec(channel_, command.c_str());
    ssh_set_blocking(io.session(), 1);
    if (rc == SSH_ERROR) throw LibsshError(io.error());
}

ChannelState SshChannel::inspect(const Transport::Io& io) {
    ChannelState state;
    // Before the end of output, an empty standard output buffer has the
    // library take what the socket holds, so a pump of our own would only
    // cost one more look at it for every piece of output. After it, only the
    // pump brings the exit status and the close.
    close_if_overfilled(io);
    const int out = ssh_channel_poll(channel_, 0);
    state.stderr_ready = stderr_buffered_ > 0;
    if (out == SSH_EOF && !state.stderr_ready) transport_->pump(io);
    state.broken = out == SSH_ERROR || overfilled_;
    state.stdout_ready = out > 0 || !kept_[0].empty();
    state.stderr_ready = state.stderr_ready || !kept_[1].empty();
    state.exited = exit_status_.has_value();
    state.closed = remote_closed_;
    state.eof = ssh_channel_is_eof(channel_) != 0 && kept_[0].empty() && kept_[1].empty();
    return state;
}

ChannelState SshChannel::wait(WaitFor what, Clock::time_point deadline) {
    for (;;) {
        ChannelState state;
        std::optional<Transport::Watcher> watcher;
        {
            auto io = transport_->io_for_check();
            watcher.emplace(*transport_);
            state = inspect(io);
        }
        const bool ended = what == WaitFor::output_or_exit ? state.exited : state.eof;
        if (state.stdout_ready || state.stderr_ready || ended || state.closed || state.broken) return state;
        // The wait below sees a hang-up: no look of its own at the socket.
        if (Clock::now() >= deadline || transport_->seen_ending()) return state;
        transport_->wait_for_activity(*watcher, deadline, wake_fd_.get());
    }
}

void SshChannel::close_if_overfilled(const Transport::Io&) {
    if (!overfilled_ || closed_) return;
    closed_ = true;
    ssh_channel_close(channel_);
}

void SshChannel::serve_while_held(Clock::time_point deadline, int room_fd) {
    // Only where nobody else has read the socket since the last look: a
    // transfer beside reads it itself, and is not made to share its lock.
    transport_->take_unread(held_seen_);
    {
        auto io = transport_->io_for_check();
        close_if_overfilled(io);
        if (overfilled_) return;
    }
    if (transport_->seen_ending()) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{room_fd, POLLOUT, 0};
    ::poll(&p, room_fd >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(left, 60'000)));
}

std::string SshChannel::read(Stream stream, std::size_t max) {
    const bool err = stream == Stream::err;
    std::string& kept = kept_[err ? 1 : 0];
    if (!kept.empty()) return take_kept(kept, max);
    auto io = transport_->io_for_check();
    // libssh grants the server a whole window at a read that leaves less
    // than half of one granted, however much it holds unread: a reader that
    // takes a little at a time (a client paging slowly) would let the
    // server send a window more at each read. All it holds is taken at
    // once, so a window is granted once a drain and what waits here and in
    // the library stays within about two windows.
    std::size_t want = max;
    if (const int held = err ? static_cast<int>(stderr_buffered_) : ssh_channel_poll(channel_, 0); held > 0)
        want = std::max(want, static_cast<std::size_t>(held));
    if (read_space_.size() < want) read_space_.resize(want);
    const int n = ssh_channel_read_nonblocking(channel_, read_space_.data(), static_cast<uint32_t>(want), err ? 1 : 0);
    if (err) stderr_buffered_ = n > 0 ? stderr_buffered_ - std::min(stderr_buffered_, static_cast<std::size_t>(n)) : 0;
    // An error here shows as a broken channel at the next wait.
    if (n <= 0) return {};
    kept.assign(read_space_.data(), static_cast<std::size_t>(n));
    return take_kept(kept, max);
}

std::string SshChannel::take_kept(std::string& kept, std::size_t max) {
    if (kept.size() <= max) return std::exchange(kept, {});
    std::string piece = kept.substr(0, max);
    kept.erase(0, max);
    return piece;
}

std::optional<int> SshChannel::exit_status() {
    auto io = transport_->io_for_check();
    return exit_status_;
}

void SshChannel::send_all(std::string_view data) { send_all(data, std::nullopt); }

void SshChannel::send_all(std::string_view data, std::optional<Clock::time_point> deadline) {
    // Only what the server's window takes is written, so the library never
    // waits for a window under the I/O mutex: sshd opens a command's window
    // once the command has started, and a link that goes silent before that
    // must not hold the keepalive and the other commands with it.
    const auto quiet_limit = std::chrono::seconds(std::max(transport_->call_timeout_seconds(), 1L));
    const auto give_up_from = [&](Clock::time_point now) {
        return deadline ? std::min(*deadline, now + quiet_limit) : now + quiet_limit;
    };
    auto give_up = give_up_from(Clock::now());
    while (!data.empty()) {
        std::optional<Transport::Watcher> watcher;
        {
            auto io = transport_->io();
            if (transport_->closed()) throw SystemFailure("Channel write failed (the SSH transport is closed)", EIO);
            watcher.emplace(*transport_);
            transport_->pump(io);
            const std::uint32_t window = ssh_channel_window_size(channel_);
            if (window > 0) {
                const auto part = static_cast<uint32_t>(std::min<std::size_t>(data.size(), window));
                const int n = ssh_channel_write(channel_, data.data(), part);
                if (n == SSH_ERROR) throw SystemFailure("Channel write failed (" + io.error() + ")", EIO);
                if (n > 0) {
                    data.remove_prefix(static_cast<std::size_t>(n));
                    give_up = give_up_from(Clock::now());
                    continue;
                }
            } else if (ssh_channel_is_closed(channel_)) {
                // The library shows every channel closed once the link has
                // gone, by our close or the socket's end: no doing of the server's.
                const ssh_session session = io.session();
                if (transport_->closed() || !ssh_is_connected(session) ||
                    (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0)
                    throw SystemFailure("Channel write failed (the SSH transport is closed)", EIO);
                throw SystemFailure("Channel write failed (the server closed the channel)", EPIPE);
            }
        }
        if (!transport_->is_active()) throw SystemFailure("Channel write failed (the SSH transport is closed)", EIO);
        if (Clock::now() >= give_up)
            throw SystemFailure("Channel write failed (the server took no input in time)", ETIMEDOUT);
        transport_->wait_for_activity(*watcher, give_up, wake_fd_.get());
    }
}

void SshChannel::send_eof() {
    auto io = transport_->io();
    if (ssh_channel_send_eof(channel_) == SSH_ERROR) throw SystemFailure("Channel EOF failed (" + io.error() + ")", EIO);
}

void SshChannel::close() noexcept {
    auto io = transport_->io();
    if (closed_) return;
    closed_ = true;
    ssh_channel_close(channel_);
}

}  // namespace quorvane::remote_link
