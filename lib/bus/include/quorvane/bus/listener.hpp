#pragma once

// The daemon's listening side of the IPC channel: one accept thread, one thread per connection.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quorvane/base/log.hpp"

namespace quorvane::bus {

// The peer of an accepted connection: an IP peer's host and port, or a
// Unix-domain peer's path (as a rule empty).
struct PeerAddress {
    enum class Family { ip, local };
    Family family = Family::local;
    std::string host;
    int port = 0;
    std::string path;
};

// Serves one accepted connection from its start to its end, on that
// connection's own thread. The socket is blocking without a time-out and stays
// the listener's: it is closed once the handler returns or throws.
using ClientHandler = std::function<void(int client_sock, const PeerAddress& peer)>;

struct ListenerOptions {
    std::string socket_path;  // empty, or no Unix sockets here: TCP
    std::string host;         // empty: 127.0.0.1
    int port = 0;             // 0: 19222
    // Seconds a new connection may stay silent before it is closed unserved;
    // none: the handler is called at once and bounds the wait itself.
    std::optional<double> first_frame_timeout = 30.0;
};

// The daemon's listening side of the IPC channel: one endpoint, one accept
// thread ("ipc-accept"), one detached thread per connection ("bus-caller-" and
// the client label). Logs to "quorvane.ipc".
class BusListener {
public:
    explicit BusListener(ClientHandler handler, ListenerOptions options = {});
    // Stops the listener; handlers still running keep what they need.
    ~BusListener();
    BusListener(const BusListener&) = delete;
    BusListener& operator=(const BusListener&) = delete;

    // "uds" or "tcp", fixed at construction.
    const std::string& mode() const;
    // Empty in the other mode.
    const std::string& socket_path() const;
    const std::string& host() const;
    int port() const;  // 0 in "uds" mode

    // Listens and starts the accept thread. RuntimeFailure "BusListener is
    // already running." when running; SystemFailure when the endpoint cannot be
    // made (a live listener at the socket path, something that is not a socket
    // there, the port in use, ...), leaving the listener stopped.
    void start();

    // Stops accepting, closes the listening socket and removes the socket file;
    // waits at most 5 s for the accept thread, never for client threads.
    // Nothing happens when not running.
    void stop();

    bool is_running() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvane::bus
