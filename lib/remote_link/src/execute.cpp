#include "quorvane/base/text.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "session_support.hpp"

namespace quorvane::remote_link {

namespace {

// The command starts with the word sudo in lower case, followed by white
// space or the end: nothing is trimmed first.
bool is_sudo_command(std::string_view command) {
    if (command.substr(0, 4) != "sudo") return false;
    if (command.size() == 4) return true;
    Utf8Decoder decoder;
    const std::string next = decoder.feed(command.substr(4, 4), true);
    if (next.empty()) return false;
    // First code point of the rest.
    const auto lead = static_cast<unsigned char>(next[0]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? lead : lead & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len && i < next.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(next[i]) & 0x3F);
    return is_unicode_space(cp);
}

constexpr auto EXEC_LOCK_PASS = std::chrono::milliseconds(50);  // between looks at the caller while queued

// The exec lock, held from the wait for it to the end of the sequence. A
// caller that goes away while queued stops waiting within one pass, so its
// thread and connection are freed instead of parking behind a long command.
class ExecPermit {
public:
    ExecPermit(std::binary_semaphore& lock, const std::function<bool()>& abandoned) : lock_(lock) {
        while (!lock_.try_acquire_for(EXEC_LOCK_PASS))
            if (abandoned && abandoned()) throw CommandAbandoned("The command's caller has gone.");
    }
    ~ExecPermit() { lock_.release(); }
    ExecPermit(const ExecPermit&) = delete;
    ExecPermit& operator=(const ExecPermit&) = delete;

private:
    std::binary_semaphore& lock_;
};

std::string optional_text(const std::optional<long long>& value) {
    return value ? std::to_string(*value) : "None";
}

}  // namespace

Generator<SessionEvent> RemoteLink::execute(std::string command, bool realtime, std::optional<double> timeout,
                                            std::optional<SecretString> sudo_password,
                                            std::function<bool()> abandoned) {
    const auto seconds = whole_seconds(timeout);
    return _run_command(shared_from_this(), std::move(command), realtime, seconds, std::move(sudo_password), false,
                        std::move(abandoned));
}

Generator<SessionEvent> RemoteLink::execute_stream(std::string command, std::optional<double> timeout,
                                                   std::optional<SecretString> sudo_password,
                                                   std::function<bool()> abandoned) {
    const auto seconds = whole_seconds(timeout);
    return _run_command(shared_from_this(), std::move(command), true, seconds, std::move(sudo_password), true,
                        std::move(abandoned));
}

Generator<SessionEvent> RemoteLink::_run_command(std::shared_ptr<RemoteLink> self, std::string command,
                                                 bool realtime, std::optional<long long> timeout,
                                                 std::optional<SecretString> sudo_password, bool streaming,
                                                 std::function<bool()> abandoned) {
    // No lock is held across the reconnect or while suspended here.
    if (auto info = self->_revive_if_dead()) co_yield reconnected_event(*info);
    std::shared_ptr<Transport> transport;
    std::optional<SecretString> effective_sudo_password;
    {
        std::lock_guard lock(self->_lock);
        transport = self->current_transport();
        effective_sudo_password = sudo_password ? std::move(sudo_password) : self->_sudo_password;
        sudo_password.reset();
    }
    const bool is_sudo = is_sudo_command(command);

    // A followed stream may run for hours: it runs beside the other commands
    // instead of holding the lock that keeps them (and their sudo prompts)
    // one at a time.
    std::optional<ExecPermit> permit;
    if (!streaming) permit.emplace(self->_exec_lock, abandoned);
    if (!transport) throw RuntimeFailure("No SSH transport to run the command on.");
    std::shared_ptr<SshChannel> channel;
    bool refused = false;
    try {
        channel = transport->open_session_channel();
    } catch (const LibsshError&) {
        refused = true;
    }
    if (refused) {
        // A server that merely refuses one more channel (MaxSessions) keeps
        // its connection and whatever else runs on it; only a dead transport
        // is replaced before the second attempt.
        if (!transport->is_active()) {
            if (auto info = self->_auto_reconnect()) co_yield reconnected_event(*info);
            std::lock_guard lock(self->_lock);
            transport = self->current_transport();
            if (!transport) throw RuntimeFailure("No SSH transport to run the command on.");
        }
        std::optional<std::string> error;
        try {
            channel = transport->open_session_channel();
        } catch (const LibsshError& e) {
            error = e.what();
        }
        if (error) throw SSHError("EXEC_FAILED", "Failed to open SSH channel: " + *error);
    }
    self->_start_exec(*channel, command);
    if (streaming)
        self->log.debug("Streaming exec (timeout=%s, sudo=%s): %r", optional_text(timeout), is_sudo, command);
    else
        self->log.debug("Executing (realtime=%s, timeout=%s, sudo=%s): %r", realtime, optional_text(timeout), is_sudo,
                        command);

    auto reader = self->_read_channel(channel, realtime, timeout, is_sudo, std::move(effective_sudo_password),
                                      std::move(abandoned));
    while (auto event = reader.next()) co_yield std::move(*event);
    // The reader (and with it the channel) is gone before the exec lock goes.
}

void RemoteLink::_start_exec(SshChannel& channel, const std::string& command) {
    std::optional<std::string> exec_error;
    try {
        channel.request_pty(_pty_term, _pty_width, _pty_height);
        channel.request_exec(command);
    } catch (const LibsshError& e) {
        exec_error = e.what();
    }
    if (exec_error) {
        channel.close();
        throw SSHError("EXEC_FAILED", "Failed to execute command: " + *exec_error);
    }
}

}  // namespace quorvane::remote_link
