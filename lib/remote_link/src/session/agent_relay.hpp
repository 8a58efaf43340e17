#pragma once

// The agent forwarding relay between the server's agent channels and the local ssh-agent.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/base/unique_fd.hpp"

namespace quorvane::remote_link {

class Transport;

// A connection to the ssh-agent listening at path; none when it cannot be reached.
UniqueFd connect_agent(const std::string& path);

// Relays the agent connections that the server opens over a forwarding
// session to the local ssh-agent. libssh only opens the channels; this copies
// the bytes. Server to agent runs in the channel's data callback (under the
// transport's I/O mutex, on whichever thread pumps the session); agent to
// server runs on the relay's own thread.
class AgentRelay {
public:
    AgentRelay(Transport& transport, std::string agent_socket);
    ~AgentRelay();
    AgentRelay(const AgentRelay&) = delete;
    AgentRelay& operator=(const AgentRelay&) = delete;

    // The libssh callback for a new agent channel; runs under the I/O mutex.
    // Null (the channel is refused) when the local agent cannot be reached.
    ssh_channel open_channel(ssh_session session);

private:
    struct Link {
        AgentRelay* relay;
        ssh_channel channel;
        UniqueFd fd;
        ssh_channel_callbacks_struct callbacks;
        std::atomic<bool> closing{false};
    };

    void run();
    void wake() noexcept;
    void retire_closed_links();
    static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata);
    static void on_end(ssh_session, ssh_channel, void* userdata);

    Transport& transport_;
    std::string agent_socket_;
    UniqueFd wake_fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // links_; taken after the I/O mutex when both are held
    std::vector<std::unique_ptr<Link>> links_;
    std::thread thread_;
};

}  // namespace quorvane::remote_link
