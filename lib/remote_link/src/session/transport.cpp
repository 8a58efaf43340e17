// The libssh session of one connection: options, the I/O mutex, opening channels and agent forwarding.

#include "quorvane/remote_link/transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

#include "session/agent_relay.hpp"
#include "session/channel_refusal.hpp"
#include "quorvane/base/base64.hpp"
#include "quorvane/base/unique_fd.hpp"
#include "quorvane/digest/crypto_state.hpp"

namespace quorvane::remote_link {

namespace {

std::once_flag g_libssh_init;

// Where known-hosts files are looked for: an empty file, so that the host-key
// type libssh asks for does not depend on what the user's known_hosts holds.
constexpr const char* NO_KNOWN_HOSTS = "/dev/null";

// libssh's default ciphers with AES-GCM first: with the processor's AES
// instructions it moves file transfers well ahead of ChaCha20-Poly1305.
constexpr const char* CIPHERS =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";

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
    if (!wake_others_ && transport_->watchers_.load() > 0) wake_others_ = has_unread_bytes(transport_->fd_.get());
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
                                           long timeout_seconds, const std::string& key_folder) {
    std::call_once(g_libssh_init, [] {
        digest::keep_crypto_until_exit();
        ssh_init();
    });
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
    set_option(s, SSH_OPTIONS_CIPHERS_C_S, CIPHERS);
    set_option(s, SSH_OPTIONS_CIPHERS_S_C, CIPHERS);
    set_option(s, SSH_OPTIONS_KNOWNHOSTS, NO_KNOWN_HOSTS);
    set_option(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, NO_KNOWN_HOSTS);
    set_option(s, SSH_OPTIONS_SSH_DIR, key_folder.c_str());
    if (ssh_connect(s) != SSH_OK) throw LibsshError(ssh_get_error(s));
    // Our own descriptor of the socket: shutting it down from another thread
    // stays safe even after libssh has closed (and the system reused) its own.
    t->fd_.reset(::fcntl(ssh_get_fd(s), F_DUPFD_CLOEXEC, 0));
    if (!t->fd_) throw_errno("dup");
    t->event_ = ssh_event_new();
    if (!t->event_ || ssh_event_add_session(t->event_, s) != SSH_OK)
        throw LibsshError("Could not set up the SSH event loop.");
    return t;
}

Transport::~Transport() {
    relay_.reset();
    {
        std::lock_guard lock(io_mutex_);
        for (const Spare& spare : spares_) ssh_channel_free(spare.channel);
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
}

bool Transport::is_active() const noexcept {
    if (closed_.load() || dead_.load()) return false;
    pollfd p{fd_.get(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        dead_ = true;
        return false;
    }
    return true;
}

void Transport::close() noexcept {
    if (closed_.exchange(true)) return;
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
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
        // An eventfd's add is whole or fails on a counter already set.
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
        pollfd fds[2] = {{fd_.get(), POLLIN | POLLRDHUP, 0}, {wake_fd, POLLIN, 0}};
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

void Transport::take_unread(std::uint64_t& seen) {
    // What one look may take: the library reads the socket a piece at a time.
    constexpr int MOST_PUMPS = 4096;
    const std::uint64_t now = activity_.load();
    const bool untouched = now == seen;
    seen = now;
    if (!untouched || closed_ || !has_unread_bytes(fd_.get())) return;
    {
        auto io = this->io();
        for (int i = 0; i < MOST_PUMPS && !closed_ && has_unread_bytes(fd_.get()); ++i) pump(io);
    }
    seen = activity_.load();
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

ssh_channel Transport::ask_for_session_channel(std::optional<Clock::time_point> deadline, int wake_fd,
                                               Refusal& refusal) {
    // The server's answer is waited for without the I/O mutex: on a link
    // that has stopped answering, the other commands, their time-outs and
    // the keepalive must not queue behind this open.
    const auto usual = std::chrono::seconds(std::max(call_timeout_seconds_, 1L));
    const auto answer_limit = deadline ? *deadline : Clock::now() + usual;
    ssh_channel channel = nullptr;  // asked for, its answer not in yet
    const auto drop = [&](const Io&) {
        if (channel) ssh_channel_free(channel);
        channel = nullptr;
    };
    for (;;) {
        std::optional<Watcher> watcher;
        {
            auto io = this->io_for_check();
            if (closed_) {
                drop(io);
                throw LibsshError("The SSH transport is closed.");
            }
            if (!channel) channel = ssh_channel_new(session_);
            if (!channel) throw LibsshError(io.error());
            ssh_set_blocking(session_, 0);
            const int rc = ssh_channel_open_session(channel);
            ssh_set_blocking(session_, 1);
            if (rc == SSH_OK) {
                ++sessions_open_;
                ++opened_count_;
                return std::exchange(channel, nullptr);
            }
            if (rc != SSH_AGAIN) {
                refusal.error = io.error();
                drop(io);
                refusal_seen_ = true;
                if (!spares_.empty()) {
                    // Our own spares may be what fills the server's last session
                    // slots: they go, and the open is asked again at once.
                    free_spares(io);
                    refusal.released_slot = true;
                }
                // So may our lines; they are closed once the I/O mutex is let go.
                for (const auto& weak : std::exchange(yielding_, {}))
                    if (auto line = weak.lock()) refusal.yielding.push_back(std::move(line));
                return nullptr;
            }
            if (Clock::now() >= answer_limit || !is_active()) {
                drop(io);
                throw NoAnswer("Timeout waiting for the server to open a channel");
            }
            watcher.emplace(*this);
        }
        wait_for_activity(*watcher, answer_limit, wake_fd);
    }
}

ssh_channel Transport::open_raw_session_channel(std::chrono::milliseconds retry_budget,
                                                std::optional<Clock::time_point> deadline) {
    auto give_up = Clock::now() + retry_budget;
    if (deadline) give_up = std::min(give_up, *deadline);
    auto own_command_give_up = Clock::now() + OWN_COMMAND_SLOT_WAIT;
    if (deadline) own_command_give_up = std::min(own_command_give_up, *deadline);
    const UniqueFd wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_fd) throw LibsshError("No event descriptor for the channel open.");
    auto pause = FIRST_CHANNEL_RETRY;
    bool retried_at_once = false;
    for (;;) {
        Refusal refusal;
        if (ssh_channel channel = ask_for_session_channel(deadline, wake_fd.get(), refusal)) return channel;
        bool released_slot = refusal.released_slot;
        if (!refusal.yielding.empty()) {
            for (const auto& line : refusal.yielding) line->close();
            refusal.yielding.clear();
            released_slot = true;
        }
        if (released_slot && !retried_at_once) {
            retried_at_once = true;
            continue;
        }
        const std::string& error = refusal.error;
        if (!refusal_may_pass(error) || !is_active()) throw LibsshError(error);
        // A short command of ours holds the slot: it ends by itself, and the
        // usual budget counts from the last time one was seen.
        if (own_command_uses_.load() > 0) give_up = std::max(give_up, std::min(own_command_give_up, Clock::now() + retry_budget));
        if (Clock::now() + pause > give_up) {
            const int open = sessions_open_.load();
            throw LibsshError(open > 0 ? session_limit_text(open) : error);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, LONGEST_CHANNEL_RETRY);
    }
}

void Transport::yield_on_refusal(const std::shared_ptr<SshChannel>& channel) {
    auto io = this->io();
    std::erase_if(yielding_, [](const std::weak_ptr<SshChannel>& line) { return line.expired(); });
    yielding_.push_back(channel);
}

bool Transport::stop_yielding(const std::shared_ptr<SshChannel>& channel) {
    auto io = this->io();
    return std::erase_if(yielding_, [&](const std::weak_ptr<SshChannel>& line) {
               return !line.owner_before(channel) && !channel.owner_before(line);
           }) > 0;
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

std::string Transport::cipher() {
    auto io = this->io();
    const char* name = ssh_get_cipher_out(session_);
    return name ? name : "";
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
