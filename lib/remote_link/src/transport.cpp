// The libssh session of one connection: options, the I/O mutex, channels, the spare and agent forwarding.

#include "quorvane/remote_link/transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "agent_relay.hpp"
#include "quorvane/base/base64.hpp"

namespace quorvane::remote_link {

namespace {

std::once_flag g_libssh_init;

// Where known-hosts files are looked for: an empty file, so that the host-key
// type libssh asks for does not depend on what the user's known_hosts holds.
constexpr const char* kNoKnownHosts = "/dev/null";

// libssh's default ciphers with AES-GCM first: with the processor's AES
// instructions it moves file transfers well ahead of ChaCha20-Poly1305.
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";

// Waits between two asks for a refused channel.
constexpr std::chrono::milliseconds kFirstChannelRetry{10};
constexpr std::chrono::milliseconds kLongestChannelRetry{250};
// How long a refused spare is asked for again.
constexpr std::chrono::milliseconds kSpareRetryBudget{1000};

// libssh reports a refused channel as "Channel opening failure: channel N
// error (CODE) TEXT". Connect-failed (2) is what OpenSSH answers when all its
// sessions are taken, and resource-shortage (4) says the same in general;
// prohibited (1) and unknown-type (3) never change by waiting.
bool refusal_may_pass(const std::string& error) {
    constexpr std::string_view kMarker = "error (";
    const auto at = error.find(kMarker);
    if (at == std::string::npos || error.find("Channel opening failure") == std::string::npos) return false;
    const char* code = error.c_str() + at + kMarker.size();
    char* end = nullptr;
    const long value = std::strtol(code, &end, 10);
    return end != code && *end == ')' && (value == 2 || value == 4);
}

// The refusal of a server whose session limit this connection has reached:
// in words about that limit rather than the library's.
std::string session_limit_text(int open) {
    if (open == 1)
        return "the server allows one session at a time on a connection (sshd MaxSessions 1), and a transfer or "
               "command of this connection is using it";
    const std::string n = std::to_string(open);
    return "the server allows " + n + " sessions at a time on a connection (sshd MaxSessions " + n +
           "), and transfers or commands of this connection are using them all";
}

bool has_unread_bytes(int fd) {
    int pending = 0;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

void drain_eventfd(int fd) {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
}

template <typename T>
void set_option(ssh_session s, ssh_options_e option, const T* value) {
    if (ssh_options_set(s, option, value) < 0) throw LibsshError(ssh_get_error(s));
}

}  // namespace

// --- Io -------------------------------------------------------------------

Transport::Io::Io(Transport* transport, bool may_read_socket) : transport_(transport), wake_others_(may_read_socket) {
    transport_->io_mutex_.lock();
    if (!wake_others_ && transport_->watchers_.load() > 0) wake_others_ = has_unread_bytes(transport_->fd_);
}

Transport::Io::Io(Io&& other) noexcept : transport_(std::exchange(other.transport_, nullptr)), wake_others_(other.wake_others_) {}

Transport::Io::~Io() {
    if (!transport_) return;
    transport_->note_state(transport_->session_);
    transport_->io_mutex_.unlock();
    if (wake_others_) {
        ++transport_->activity_;
        transport_->wake_waiters();
    }
}

std::string Transport::Io::error() const {
    const char* text = ssh_get_error(transport_->session_);
    return text && *text ? text : "the SSH library gave no reason";
}

// --- Transport ------------------------------------------------------------

Transport::Transport() = default;

std::shared_ptr<Transport> Transport::open(const std::string& host, int port, const std::string& user,
                                           long timeout_seconds) {
    std::call_once(g_libssh_init, [] { ssh_init(); });
    std::shared_ptr<Transport> t(new Transport());
    t->session_ = ssh_new();
    if (!t->session_) throw LibsshError("Could not create an SSH session.");
    ssh_session s = t->session_;
    const bool no_config = false;
    const int on = 1;
    const unsigned int port_value = static_cast<unsigned int>(port);
    // No ~/.ssh/config (and so no ProxyCommand) before anything else is read.
    set_option(s, SSH_OPTIONS_PROCESS_CONFIG, &no_config);
    set_option(s, SSH_OPTIONS_HOST, host.c_str());
    set_option(s, SSH_OPTIONS_USER, user.c_str());  // after HOST, which may carry a "user@"
    set_option(s, SSH_OPTIONS_PORT, &port_value);
    set_option(s, SSH_OPTIONS_TIMEOUT, &timeout_seconds);
    t->call_timeout_seconds_ = timeout_seconds;
    set_option(s, SSH_OPTIONS_NODELAY, &on);
    set_option(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers);
    set_option(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers);
    set_option(s, SSH_OPTIONS_KNOWNHOSTS, kNoKnownHosts);
    set_option(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, kNoKnownHosts);
    if (ssh_connect(s) != SSH_OK) throw LibsshError(ssh_get_error(s));
    // Our own descriptor of the socket: shutting it down from another thread
    // stays safe even after libssh has closed (and the system reused) its own.
    t->fd_ = ::fcntl(ssh_get_fd(s), F_DUPFD_CLOEXEC, 0);
    if (t->fd_ < 0) throw_errno("dup");
    t->event_ = ssh_event_new();
    if (!t->event_ || ssh_event_add_session(t->event_, s) != SSH_OK)
        throw LibsshError("Could not set up the SSH event loop.");
    return t;
}

Transport::~Transport() {
    relay_.reset();
    {
        std::lock_guard lock(io_mutex_);
        if (spare_) ssh_channel_free(spare_);
        if (event_) {
            ssh_event_remove_session(event_, session_);
            ssh_event_free(event_);
        }
        if (session_) {
            // Nobody else holds us any more, so no channel can be freed under
            // someone's feet: say goodbye properly when the link still stands.
            if (!closed_ && ssh_is_connected(session_)) ssh_disconnect(session_);
            ssh_free(session_);
        }
    }
    if (fd_ >= 0) ::close(fd_);
}

bool Transport::is_active() const noexcept {
    if (closed_.load() || dead_.load()) return false;
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        dead_ = true;
        return false;
    }
    return true;
}

void Transport::close() noexcept {
    if (closed_.exchange(true)) return;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    wake_waiters();
}

void Transport::note_state(ssh_session s) noexcept {
    if (!s || dead_.load(std::memory_order_relaxed)) return;
    if (!ssh_is_connected(s) || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR))) dead_ = true;
}

void Transport::wake_waiters() {
    std::lock_guard lock(waiters_mutex_);
    const std::uint64_t one = 1;
    for (int fd : waiters_) {
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
}

Transport::Watcher::Watcher(Transport& transport) noexcept : transport_(transport) {
    ++transport_.watchers_;
    seen_ = transport_.activity_.load();
}

Transport::Watcher::~Watcher() { --transport_.watchers_; }

void Transport::wait_for_activity(const Watcher& watcher, Clock::time_point deadline, int wake_fd) {
    const std::uint64_t seen = watcher.seen();
    {
        std::lock_guard lock(waiters_mutex_);
        waiters_.push_back(wake_fd);
    }
    // Unless the wait shows it unwritten, the wake-up may have come.
    bool woken = true;
    if (activity_.load() == seen && !closed_.load()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fds[2] = {{fd_, POLLIN | POLLRDHUP, 0}, {wake_fd, POLLIN, 0}};
        if (left > 0 && ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000))) >= 0) {
            if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) dead_ = true;
            woken = (fds[1].revents & POLLIN) != 0;
        }
    }
    {
        std::lock_guard lock(waiters_mutex_);
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), wake_fd));
    }
    // One written after the wait ended only makes the next wait return early.
    if (woken) drain_eventfd(wake_fd);
}

void Transport::pump(const Io&) {
    if (event_ && !closed_) ssh_event_dopoll(event_, 0);
}

Transport::CallDeadline::CallDeadline(const Io& io, std::optional<Clock::time_point> deadline) {
    if (!deadline) return;
    Transport& t = io.transport();
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now()).count();
    // A wait of zero would not wait at all; a deadline already gone still
    // lets the library look once.
    const long long usual = static_cast<long long>(t.call_timeout_seconds_) * 1'000'000;
    const long long micros = std::clamp<long long>(left, 1000, std::max<long long>(usual > 0 ? usual : left, 1000));
    long seconds = static_cast<long>(micros / 1'000'000);
    long usec = static_cast<long>(micros % 1'000'000);
    if (ssh_options_set(t.session_, SSH_OPTIONS_TIMEOUT, &seconds) < 0 ||
        ssh_options_set(t.session_, SSH_OPTIONS_TIMEOUT_USEC, &usec) < 0)
        return;
    transport_ = &t;
}

Transport::CallDeadline::~CallDeadline() {
    if (!transport_) return;
    long seconds = transport_->call_timeout_seconds_;
    long usec = 0;
    ssh_options_set(transport_->session_, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_options_set(transport_->session_, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

ssh_channel Transport::open_raw_session_channel(std::chrono::milliseconds retry_budget,
                                                std::optional<Clock::time_point> deadline) {
    auto give_up = Clock::now() + retry_budget;
    if (deadline) give_up = std::min(give_up, *deadline);
    auto pause = kFirstChannelRetry;
    bool retried_at_once = false;
    for (;;) {
        std::string error;
        bool released_spare = false;
        {
            auto io = this->io();
            if (closed_) throw LibsshError("The SSH transport is closed.");
            const CallDeadline bounded(io, deadline);
            ssh_channel channel = ssh_channel_new(session_);
            if (!channel) throw LibsshError(io.error());
            if (ssh_channel_open_session(channel) == SSH_OK) {
                ++sessions_open_;
                return channel;
            }
            error = io.error();
            ssh_channel_free(channel);
            if (spare_) {
                // Our own spare may be what fills the server's last session
                // slot: it goes, and the open is asked again at once.
                free_spare(io);
                released_spare = true;
            }
        }
        if (released_spare && !retried_at_once) {
            retried_at_once = true;
            continue;
        }
        if (!refusal_may_pass(error) || !is_active()) throw LibsshError(error);
        if (Clock::now() + pause > give_up) {
            const int open = sessions_open_.load();
            throw LibsshError(open > 0 ? session_limit_text(open) : error);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestChannelRetry);
    }
}

std::shared_ptr<SshChannel> Transport::open_session_channel(std::chrono::milliseconds retry_budget,
                                                           std::optional<Clock::time_point> deadline) {
    ssh_channel channel = open_raw_session_channel(retry_budget, deadline);
    auto io = this->io();
    if (closed_) {
        ssh_channel_free(channel);
        session_channel_freed();
        throw LibsshError("The SSH transport is closed.");
    }
    return std::make_shared<SshChannel>(shared_from_this(), channel);
}

void Transport::free_spare(const Io&) noexcept {
    if (!spare_) return;
    ssh_channel_close(spare_);
    ssh_channel_free(spare_);
    spare_ = nullptr;
    session_channel_freed();
}

bool Transport::prepare_spare(const std::string& term, int width, int height) {
    // Nothing here blocks under the I/O mutex: on a link that has stopped
    // answering, the commands and the keepalive must not queue behind the
    // spare. The channel of the command that just ended may still count
    // against the server's session limit for a moment: a refusal is asked
    // again within a short budget.
    const auto give_up = Clock::now() + kSpareRetryBudget;
    const auto limit = Clock::now() + std::chrono::seconds(std::max(call_timeout_seconds_, 1L));
    const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) return false;
    struct WakeFd {
        int fd;
        ~WakeFd() { ::close(fd); }
    } wake_owner{wake_fd};
    auto pause = kFirstChannelRetry;
    ssh_channel channel = nullptr;
    bool opened = false;
    auto drop = [&](const Io&) {
        if (channel) ssh_channel_free(channel);
        if (opened) session_channel_freed();
        channel = nullptr;
        opened = false;
    };
    for (;;) {
        std::string error;
        std::optional<Watcher> watcher;
        {
            auto io = this->io_for_check();
            if (closed_ || (spare_ && !opened)) {
                drop(io);
                return false;
            }
            if (!channel) channel = ssh_channel_new(session_);
            if (!channel) return false;
            ssh_set_blocking(session_, 0);
            // A server that refuses terminals gets spares without one.
            const bool want_terminal = !terminals_refused_;
            const int rc = opened ? (want_terminal ? ssh_channel_request_pty_size(channel, term.c_str(), width, height)
                                                   : SSH_OK)
                                  : ssh_channel_open_session(channel);
            ssh_set_blocking(session_, 1);
            if (rc == SSH_OK && !opened) {
                opened = true;
                ++sessions_open_;
                continue;
            }
            if (rc == SSH_OK) {
                if (spare_) {
                    drop(io);
                    return false;
                }
                spare_ = std::exchange(channel, nullptr);
                spare_terminal_ = want_terminal;
                return true;
            }
            if (rc == SSH_ERROR) {
                error = io.error();
                const bool was_open = opened;
                if (was_open && ssh_get_error_code(session_) == SSH_REQUEST_DENIED) terminals_refused_ = true;
                drop(io);
                if (was_open) return false;  // the terminal was refused
            } else {
                watcher.emplace(*this);
            }
        }
        if (Clock::now() >= limit || !is_active()) {
            auto io = this->io();
            drop(io);
            return false;
        }
        if (watcher) {
            wait_for_activity(*watcher, limit, wake_fd);
            continue;
        }
        if (!refusal_may_pass(error) || Clock::now() + pause > give_up) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestChannelRetry);
    }
}

std::shared_ptr<SshChannel> Transport::take_spare() {
    auto io = this->io();
    if (!spare_) return nullptr;
    // Takes in what the server has said meanwhile: a close of the spare
    // (its idle time-out, a restart) shows here.
    pump(io);
    ssh_channel channel = std::exchange(spare_, nullptr);
    if (closed_ || !ssh_channel_is_open(channel) || ssh_channel_is_eof(channel)) {
        ssh_channel_free(channel);
        session_channel_freed();
        return nullptr;
    }
    return std::make_shared<SshChannel>(shared_from_this(), channel, spare_terminal_);
}

bool Transport::has_spare() {
    auto io = this->io_for_check();
    return spare_ != nullptr;
}

std::string Transport::cipher() {
    auto io = this->io();
    const char* name = ssh_get_cipher_out(session_);
    return name ? name : "";
}

std::string Transport::server_fingerprint() {
    auto io = this->io();
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) != SSH_OK) throw LibsshError(io.error());
    std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> owner(key, ssh_key_free);
    return key_fingerprint(key);
}

ssh_channel Transport::on_agent_open(ssh_session session, void* userdata) {
    auto* self = static_cast<Transport*>(userdata);
    return self->relay_ ? self->relay_->open_channel(session) : nullptr;
}

void Transport::enable_agent_forwarding() {
    const char* agent = std::getenv("SSH_AUTH_SOCK");
    if (!agent || !*agent) throw RuntimeFailure("SSH_AUTH_SOCK is not set");
    relay_ = std::make_unique<AgentRelay>(*this, agent);
    auto io = this->io();
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_open_request_auth_agent_function = &Transport::on_agent_open;
    ssh_set_callbacks(session_, &callbacks_);
    // The request goes on a session channel of its own that stays open; the
    // server then offers SSH_AUTH_SOCK to every later session of the link.
    ssh_channel channel = ssh_channel_new(session_);
    if (!channel) throw LibsshError(io.error());
    if (ssh_channel_open_session(channel) != SSH_OK || ssh_channel_request_auth_agent(channel) != SSH_OK) {
        std::string error = io.error();
        ssh_channel_free(channel);
        throw LibsshError(error);
    }
    ++sessions_open_;
    agent_request_channel_ = channel;
}

// --- SshChannel -----------------------------------------------------------

SshChannel::SshChannel(std::shared_ptr<Transport> transport, ssh_channel channel, bool terminal)
    : transport_(std::move(transport)), channel_(channel), terminal_(terminal) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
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
    {
        auto io = transport_->io();
        ssh_remove_channel_callbacks(channel_, &callbacks_);
        if (!closed_) ssh_channel_close(channel_);
        ssh_channel_free(channel_);
        transport_->session_channel_freed();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void SshChannel::on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
    static_cast<SshChannel*>(userdata)->exit_status_ = status;
}

void SshChannel::on_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*, void* userdata) {
    // Killed by a signal: there is no exit status, but the command has ended.
    static_cast<SshChannel*>(userdata)->exit_status_ = -1;
}

void SshChannel::on_close(ssh_session, ssh_channel, void* userdata) {
    static_cast<SshChannel*>(userdata)->remote_closed_ = true;
}

int SshChannel::on_data(ssh_session, ssh_channel, void*, uint32_t len, int is_stderr, void* userdata) {
    // Offered all the stream holds whenever more arrives; taking none leaves
    // it, and the window, to the reads.
    if (is_stderr) static_cast<SshChannel*>(userdata)->stderr_buffered_ = len;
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
        transport_->wait_for_activity(*watcher, limit, wake_fd_);
    }
}

ChannelState SshChannel::inspect(const Transport::Io& io) {
    ChannelState state;
    // Before the end of output, an empty standard output buffer has the
    // library take what the socket holds, so a pump of our own would only
    // cost one more look at it for every piece of output. After it, only the
    // pump brings the exit status and the close.
    const int out = ssh_channel_poll(channel_, 0);
    state.stderr_ready = stderr_buffered_ > 0;
    if (out == SSH_EOF && !state.stderr_ready) transport_->pump(io);
    state.broken = out == SSH_ERROR;
    state.stdout_ready = out > 0;
    state.exited = exit_status_.has_value();
    state.closed = remote_closed_;
    state.eof = ssh_channel_is_eof(channel_) != 0;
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
        transport_->wait_for_activity(*watcher, deadline, wake_fd_);
    }
}

std::string SshChannel::read(Stream stream, std::size_t max) {
    auto io = transport_->io_for_check();
    std::string buffer(max, '\0');
    const int n = ssh_channel_read_nonblocking(channel_, buffer.data(), static_cast<uint32_t>(max),
                                               stream == Stream::err ? 1 : 0);
    if (stream == Stream::err)
        stderr_buffered_ = n > 0 ? stderr_buffered_ - std::min(stderr_buffered_, static_cast<std::size_t>(n)) : 0;
    // An error here shows as a broken channel at the next wait.
    if (n <= 0) return {};
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::optional<int> SshChannel::exit_status() {
    auto io = transport_->io_for_check();
    return exit_status_;
}

void SshChannel::send_all(std::string_view data) {
    auto io = transport_->io();
    while (!data.empty()) {
        const int n = ssh_channel_write(channel_, data.data(), static_cast<uint32_t>(data.size()));
        if (n == SSH_ERROR) throw SystemFailure("Channel write failed (" + io.error() + ")", EIO);
        data.remove_prefix(static_cast<std::size_t>(n));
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

// --- Fingerprints ---------------------------------------------------------

std::string key_fingerprint(ssh_key key) {
    // libssh hashes the key's wire-format blob, as OpenSSH does.
    unsigned char* hash = nullptr;
    size_t hash_len = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) != SSH_OK)
        throw LibsshError("Could not hash the server's host key.");
    std::string encoded = encode_base64(std::string_view(reinterpret_cast<const char*>(hash), hash_len));
    ssh_clean_pubkey_hash(&hash);
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    return "SHA256:" + encoded;
}

}  // namespace quorvane::remote_link
