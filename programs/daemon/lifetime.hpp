#pragma once

// The daemon's life: start() claims the state directory and opens both
// endpoints in a fixed order; stop() undoes it in reverse, removing only the
// files that still hold this daemon's own values.

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "dispatch.hpp"
#include "heap.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/unique_fd.hpp"
#include "quorvane/bus/listener.hpp"
#include "quorvane/protocol/protocol.hpp"

namespace quorvane::daemon {

struct DaemonOptions {
    int port = protocol::DEFAULT_DAEMON_PORT;
    // --port was given: a port that cannot be had refuses the start. The
    // default port may be taken by anyone on the machine; where the Unix
    // socket serves the programs the daemon then runs without TCP.
    bool port_named = false;
    LogLevel log_level = LogLevel::info;
    std::string socket_path;  // empty: daemon.sock in the state directory
};

// Start-up refused; what() is the one line for standard error.
class StartRefused : public Error {
public:
    using Error::Error;
};

class Daemon {
public:
    explicit Daemon(DaemonOptions options, std::shared_ptr<LinkFactory> factory = remote_link_factory());
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Throws StartRefused, having left no file of another daemon changed.
    void start();
    // Stops listening, ends commands, disconnects every session under one
    // deadline and removes what is still ours. Safe to call twice.
    void stop();

private:
    // Clients reach the socket before the port is bound and the PID is
    // written; they are served only once the start is whole, so no caller is
    // answered by a daemon that then refuses its start.
    class StartGate {
    public:
        // False when the start was refused or the daemon stops.
        bool wait_open();
        void open();
        void shut();

    private:
        enum class State { starting, open, shut };
        std::mutex mutex_;
        std::condition_variable changed_;
        State state_ = State::starting;
    };

    void claim_lock();
    void listen();
    void move_stderr_to_log();
    void release_files();

    DaemonOptions options_;
    std::filesystem::path socket_path_;
    Services services_;
    Dispatcher dispatcher_;
    StartGate gate_;
    HeapTrimmer trimmer_;
    std::unique_ptr<bus::BusListener> unix_listener_;
    std::unique_ptr<bus::BusListener> tcp_listener_;
    UniqueFd lock_fd_;
    bool started_ = false;
    bool secret_written_ = false;
    dev_t socket_dev_ = 0;
    ino_t socket_ino_ = 0;
    std::string port_text_;  // what we wrote to daemon.port; empty: nothing
    std::string tcp_skipped_;  // why the daemon listens without TCP; empty: it does not
    bool pid_written_ = false;
    Logger log_{"quorvane.daemon"};
};

}  // namespace quorvane::daemon
