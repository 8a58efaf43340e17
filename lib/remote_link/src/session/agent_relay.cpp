// Copying the bytes of forwarded agent channels to and from the local ssh-agent.

#include "session/agent_relay.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/remote_link/transport.hpp"

namespace quorvane::remote_link {

// Any failure gives back an empty descriptor, and a socket already opened is closed with fd. The
// relay and the key search in default_keys.cpp both connect through here.
UniqueFd connect_agent(const std::string& path) {
    sockaddr_un addr{};
    // The path must leave room for its terminating null: with Linux's 108-byte sun_path, 107
    // characters fit and 108 are turned away.
    if (path.size() >= sizeof addr.sun_path) return {};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    // The data callback writes under the I/O mutex: an agent that stops
    // reading must not hold the whole session.
    timeval limit{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

AgentRelay::AgentRelay(Transport& transport, std::string agent_socket)
    : transport_(transport), agent_socket_(std::move(agent_socket)) {
    wake_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_fd_) throw_errno("eventfd");
    // The thread starts last because run() polls wake_fd_ from its first pass.
    thread_ = std::thread([this] { run(); });
}

AgentRelay::~AgentRelay() {
    // stop_ is set before the wake, so that the relay thread, once out of its poll, finds it and
    // leaves the loop. The join must finish before the members that run() uses are destroyed.
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    // The channels belong to the libssh session and go with it; the
    // descriptors go with links_.
}

void AgentRelay::wake() noexcept {
    const std::uint64_t one = 1;
    // An eventfd takes its eight bytes whole or not at all; a failed add
    // means the counter is already set, so the relay wakes anyway.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

ssh_channel AgentRelay::open_channel(ssh_session session) {
    if (stop_) return nullptr;
    // The agent is reached before a channel is made, so a failure here leaves no channel to free.
    UniqueFd fd = connect_agent(agent_socket_);
    if (!fd) return nullptr;
    ssh_channel channel = ssh_channel_new(session);
    if (!channel) return nullptr;
    // libssh keeps pointers to the callbacks and to the Link as userdata. A Link on the heap keeps
    // its address when links_ grows or is moved about.
    auto link = std::make_unique<Link>();
    link->relay = this;
    link->channel = channel;
    link->fd = std::move(fd);
    ssh_callbacks_init(&link->callbacks);
    link->callbacks.userdata = link.get();
    link->callbacks.channel_data_function = &AgentRelay::on_data;
    link->callbacks.channel_eof_function = &AgentRelay::on_end;
    link->callbacks.channel_close_function = &AgentRelay::on_end;
    ssh_set_channel_callbacks(channel, &link->callbacks);
    {
        std::lock_guard lock(mutex_);
        links_.push_back(std::move(link));
    }
    // The relay may be asleep in a poll that does not know the new descriptor; the wake makes it
    // build its list again.
    wake();
    return channel;
}

int AgentRelay::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int, void* userdata) {
    auto* link = static_cast<Link*>(userdata);
    // The first failed write marks the link, and later data for it is dropped without another try
    // at the agent.
    if (!link->closing && write_all(link->fd.get(), {static_cast<const char*>(data), len}) != 0) {
        link->closing = true;
        link->relay->wake();
    }
    return static_cast<int>(len);  // consumed (or dropped with a dead agent link)
}

// Serves both end-of-file and close. It only marks the link: the channel is freed later by the
// relay thread, not from inside its own callback.
void AgentRelay::on_end(ssh_session, ssh_channel, void* userdata) {
    auto* link = static_cast<Link*>(userdata);
    link->closing = true;
    link->relay->wake();
}

void AgentRelay::retire_closed_links() {
    // The I/O mutex comes first, the same order as in open_channel(), which already runs under it.
    // Taking them the other way round could deadlock.
    auto io = transport_.io();
    std::lock_guard lock(mutex_);
    for (auto it = links_.begin(); it != links_.end();) {
        Link& link = **it;
        if (!link.closing) {
            ++it;
            continue;
        }
        // The callbacks live inside the Link that erase() destroys, so libssh has to let go of
        // them first.
        ssh_remove_channel_callbacks(link.channel, &link.callbacks);
        ssh_channel_close(link.channel);
        ssh_channel_free(link.channel);
        it = links_.erase(it);
    }
}

void AgentRelay::run() {
    std::vector<char> buffer(64 * 1024);
    while (!stop_) {
        std::vector<pollfd> fds{{wake_fd_.get(), POLLIN, 0}};
        std::vector<Link*> polled;
        bool any_closing = false;
        {
            std::lock_guard lock(mutex_);
            for (auto& link : links_) {
                if (link->closing) {
                    any_closing = true;
                    continue;
                }
                fds.push_back({link->fd.get(), POLLIN, 0});
                // The raw pointer stays good after mutex_ is released, because links are erased
                // only on this thread, in retire_closed_links().
                polled.push_back(link.get());
            }
        }
        // Once the transport is closed, marked links just stay in links_, unpolled, until the
        // relay is destroyed.
        if (any_closing && !transport_.closed()) {
            retire_closed_links();
            // Another link may have been marked after the list was built and erased in the same
            // sweep, so fds and polled are made afresh.
            continue;
        }
        // There is no time-out: new links, marked links and the stop all rely on wake() to end
        // this wait.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if (fds[0].revents) {
            std::uint64_t count;
            // Reading sets the counter back to zero; otherwise the next poll would return at once.
            [[maybe_unused]] ssize_t n = ::read(wake_fd_.get(), &count, sizeof count);
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents || stop_) continue;
            Link* link = polled[i - 1];
            const ssize_t n = ::read(link->fd.get(), buffer.data(), buffer.size());
            // End of file or an error from the agent ends the link; the next pass finds the mark
            // and retires it.
            if (n <= 0) {
                link->closing = true;
                continue;
            }
            auto io = transport_.io();
            // Looked at again under the I/O mutex, since a callback may have ended the channel
            // while this thread waited for it.
            if (link->closing) continue;
            if (ssh_channel_write(link->channel, buffer.data(), static_cast<uint32_t>(n)) == SSH_ERROR)
                link->closing = true;
        }
    }
}

}  // namespace quorvane::remote_link
