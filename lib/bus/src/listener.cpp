// The accept loop, telling a bad connection from a starved process, and per-connection threads.

#include "quorvane/bus/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/bus/platform.hpp"
#include "quorvane/bus/socket.hpp"

namespace quorvane::bus {

namespace {

constexpr int ACCEPT_TIMEOUT_MS = 1000;  // how often the accept thread looks at the running flag
constexpr double PROBE_TIMEOUT_S = 1.0;
constexpr auto ACCEPT_THREAD_WAIT = std::chrono::seconds(5);
// Bursts of short-lived clients must not overflow the queue into SYN retries.
constexpr int BACKLOG = SOMAXCONN;
constexpr int RESOURCE_BACKOFF_MS = 100;
constexpr const char* DEFAULT_HOST = "127.0.0.1";
// protocol::DEFAULT_DAEMON_PORT; the listener stays free of the protocol library.
constexpr int DEFAULT_PORT = 19222;

void name_thread(const std::string& name) {
    // The kernel keeps 15 bytes of a thread's name.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) throw SystemFailure("socket path " + path, ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// Errors of accept() that concern one connection, not the listener.
bool passing_accept_error(int err) {
    switch (err) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        // Linux passes on pending network errors of the new connection.
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Out of descriptors or memory: worth waiting for, not worth ending for.
bool resource_accept_error(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Whether the peer sends something (or closes) within seconds.
bool first_byte_within(int fd, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e9)));
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return true;  // let the handler meet the error
    }
}

// Set when one accept thread has ended, so that stop can wait with a bound.
struct AcceptRun {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;

    void finish() {
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    }
    bool wait_for(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, limit, [this] { return done; });
    }
};

}  // namespace

struct BusListener::State : std::enable_shared_from_this<BusListener::State> {
    ClientHandler handler;
    Logger log{"quorvane.ipc"};
    std::string mode;
    std::string socket_path;
    std::string host;
    int port = 0;
    std::optional<double> first_frame_timeout = 30.0;

    std::mutex lock;  // not re-entrant; never held while a handler runs
    std::atomic<bool> running{false};
    Socket server_sock;            // under lock
    // The socket file this listener bound (under lock): only that one is
    // removed at stop, never one another daemon has since put at the path.
    dev_t socket_dev = 0;
    ino_t socket_ino = 0;
    std::uint64_t generation = 0;  // under lock; each start begins a new one
    std::thread accept_thread;     // under lock
    std::shared_ptr<AcceptRun> accept_run;
    UniqueFd wake[2];  // stop writes here to end the accept wait at once

    void cleanup_stale_socket();
    Socket create_uds_socket();
    Socket create_tcp_socket();
    void accept_loop(std::uint64_t my_generation);
    void wait_for_wake(int timeout_ms);
    void serve_client(Socket fd, PeerAddress peer, std::string label);
};

namespace {

std::string client_label(int fd, const PeerAddress& peer) {
    if (peer.family == PeerAddress::Family::ip) return peer.host + ":" + std::to_string(peer.port);
    // The descriptor tells apart the connections open at one time.
    return "uds-client-" + std::to_string(fd);
}

PeerAddress peer_of(const sockaddr_storage& addr) {
    PeerAddress peer;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        peer.family = PeerAddress::Family::ip;
        peer.host = text;
        peer.port = ntohs(in.sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        peer.family = PeerAddress::Family::ip;
        peer.host = text;
        peer.port = ntohs(in6.sin6_port);
    }
    return peer;
}

}  // namespace

void BusListener::State::cleanup_stale_socket() {
    struct stat st;
    if (::lstat(socket_path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw_errno("inspect " + socket_path);
    }
    // Only a socket may be cleared away; a file, a link or a folder there is
    // somebody else's and stays.
    if (!S_ISSOCK(st.st_mode))
        throw SystemFailure(EEXIST, socket_path + " exists and is not a socket; it is left as it is");
    const sockaddr_un addr = unix_address(socket_path);
    Socket probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) throw_errno("probe " + socket_path);
    const timeval tv{static_cast<time_t>(PROBE_TIMEOUT_S), 0};
    ::setsockopt(probe.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    do rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) throw SystemFailure(EADDRINUSE, "Another daemon is already listening on " + socket_path);
    const int err = errno == EAGAIN ? ETIMEDOUT : errno;
    if (err == ECONNREFUSED) {
        if (::unlink(socket_path.c_str()) == 0) log.info("Removed stale socket file: %s", socket_path);
        return;
    }
    if (err == ENOENT) return;
    throw SystemFailure("probe " + socket_path, err);
}

Socket BusListener::State::create_uds_socket() {
    cleanup_stale_socket();
    const sockaddr_un addr = unix_address(socket_path);
    Socket sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) throw_errno("create socket");
    // Bound under umask 077, the socket is never reachable with a wider mode,
    // not even before the chmod below.
    const mode_t old_mask = ::umask(077);
    const int rc = ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bind_err = errno;
    ::umask(old_mask);
    if (rc != 0) throw SystemFailure("bind " + socket_path, bind_err);
    if (::listen(sock.get(), BACKLOG) != 0) throw_errno("listen on " + socket_path);
    if (::chmod(socket_path.c_str(), 0600) != 0) throw_errno("chmod " + socket_path);
    struct stat st {};
    if (::stat(socket_path.c_str(), &st) != 0) throw_errno("inspect " + socket_path);
    socket_dev = st.st_dev;
    socket_ino = st.st_ino;
    return sock;
}

Socket BusListener::State::create_tcp_socket() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port < 0 || port > 65535) throw SystemFailure("listen on port " + std::to_string(port), EINVAL);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int gai = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (gai != 0)
            throw SystemFailure(EADDRNOTAVAIL, "resolve " + host + ": " +
                                                   (gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(gai)));
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) throw_errno("create socket");
    const int one = 1;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) throw_errno("set SO_REUSEADDR");
    const std::string where = host + ":" + std::to_string(port);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw_errno("bind " + where);
    if (::listen(sock.get(), BACKLOG) != 0) throw_errno("listen on " + where);
    return sock;
}

void BusListener::State::wait_for_wake(int timeout_ms) {
    pollfd p{wake[0].get(), POLLIN, 0};
    ::poll(&p, 1, timeout_ms);
}

void BusListener::State::accept_loop(std::uint64_t my_generation) {
    bool starved = false;  // a resource shortage has been logged and not yet passed
    while (running.load()) {
        int listen_fd;
        {
            std::lock_guard<std::mutex> g(lock);
            if (generation != my_generation || !server_sock) return;
            listen_fd = server_sock.get();
        }
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0].get(), POLLIN, 0}};
        if (::poll(fds, 2, ACCEPT_TIMEOUT_MS) <= 0) continue;

        // Accept under the lock: stop closes the listening socket under it, so
        // a descriptor number that stop has released is never used here.
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        Socket fd;
        int err = 0;
        {
            std::lock_guard<std::mutex> g(lock);
            if (!running.load() || generation != my_generation || !server_sock) return;
            fd.reset(::accept4(server_sock.get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC));
            if (!fd) err = errno;
        }
        if (!fd) {
            if (passing_accept_error(err)) continue;
            if (resource_accept_error(err)) {
                if (!starved) log.warning("Accepting a connection failed, retrying: %s", std::strerror(err));
                starved = true;
                wait_for_wake(RESOURCE_BACKOFF_MS);
                continue;
            }
            if (running.load()) log.error("Unexpected error in accept loop.\n%s", std::strerror(err));
            return;
        }
        starved = false;
        const PeerAddress peer = peer_of(addr);
        const std::string label = client_label(fd.get(), peer);
        log.info("Client connected: %s", label);
        if (peer.family == PeerAddress::Family::ip) {
            // Replies go out as several small frames; none may wait for an ACK.
            const int one = 1;
            ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        try {
            // A thread that cannot start drops its copy of fd, closing it.
            std::thread(&State::serve_client, shared_from_this(), std::move(fd), peer, label).detach();
        } catch (const std::exception& e) {
            log.error("Could not start a thread for client %s: %s", label, e.what());
            wait_for_wake(RESOURCE_BACKOFF_MS);
        }
    }
}

void BusListener::State::serve_client(Socket fd, PeerAddress peer, std::string label) {
    name_thread("bus-caller-" + label);
    try {
        // A connection that never sends would hold its descriptor and thread
        // for ever; once it has sent, the frame deadline bounds the rest.
        if (first_frame_timeout && !first_byte_within(fd.get(), *first_frame_timeout))
            log.warning("Client %s sent nothing within %s s; closing it", label, *first_frame_timeout);
        else
            handler(fd.get(), peer);
    } catch (const std::exception& e) {
        log.error("Unhandled exception in client handler for %s\n%s", label, e.what());
    } catch (const ProcessExit& e) {
        log.error("Unhandled exception in client handler for %s\nprocess exit %d requested", label, e.code);
    } catch (...) {
        log.error("Unhandled exception in client handler for %s\nunknown failure", label);
    }
    fd.reset();
    log.info("Client disconnected: %s", label);
}

BusListener::BusListener(ClientHandler handler, ListenerOptions options) : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.handler = std::move(handler);
    if (!options.socket_path.empty() && platform().supports_uds()) {
        s.mode = "uds";
        s.socket_path = std::move(options.socket_path);
    } else {
        s.mode = "tcp";
        s.host = options.host.empty() ? DEFAULT_HOST : std::move(options.host);
        s.port = options.port == 0 ? DEFAULT_PORT : options.port;
    }
    s.first_frame_timeout = options.first_frame_timeout;
}

BusListener::~BusListener() {
    try {
        stop();
    } catch (...) {
        // A destructor must not throw; stop only fails on an unexpected error.
    }
}

const std::string& BusListener::mode() const { return state_->mode; }
const std::string& BusListener::socket_path() const { return state_->socket_path; }
const std::string& BusListener::host() const { return state_->host; }
int BusListener::port() const { return state_->port; }
bool BusListener::is_running() const { return state_->running.load(); }

void BusListener::start() {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.running.load()) throw RuntimeFailure("BusListener is already running.");
        if (!s.wake[0]) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("create wake pipe");
            s.wake[0].reset(ends[0]);
            s.wake[1].reset(ends[1]);
        }
        char drain[64];
        while (::read(s.wake[0].get(), drain, sizeof drain) > 0) {
        }
        s.server_sock = s.mode == "uds" ? s.create_uds_socket() : s.create_tcp_socket();
        s.running.store(true);
        const std::uint64_t gen = ++s.generation;
        // An accept thread left behind by an earlier stop is no longer ours to join.
        if (s.accept_thread.joinable()) s.accept_thread.detach();
        auto run = std::make_shared<AcceptRun>();
        s.accept_run = run;
        s.accept_thread = std::thread([state = state_, run, gen] {
            name_thread("ipc-accept");
            try {
                state->accept_loop(gen);
            } catch (const std::exception& e) {
                state->log.error("Accept thread ended: %s", e.what());
            }
            run->finish();
        });
    }
    if (s.mode == "uds")
        s.log.info("BusListener listening on UDS %s", s.socket_path);
    else
        s.log.info("BusListener listening on TCP %s:%d", s.host, s.port);
}

void BusListener::stop() {
    State& s = *state_;
    std::thread accept_thread;
    std::shared_ptr<AcceptRun> run;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (!s.running.load()) return;
        s.running.store(false);
        if (s.server_sock && s.server_sock.close() != 0)
            s.log.warning("Error closing server socket: %s", std::strerror(errno));
        accept_thread = std::move(s.accept_thread);
        run = std::move(s.accept_run);
        const char byte = 1;
        // One wake byte; a full pipe already wakes the thread.
        [[maybe_unused]] ssize_t n = ::write(s.wake[1].get(), &byte, 1);
    }
    if (accept_thread.joinable()) {
        if (run && run->wait_for(ACCEPT_THREAD_WAIT))
            accept_thread.join();
        else
            accept_thread.detach();  // abandoned, never ended by force
    }
    if (s.mode == "uds") {
        struct stat st {};
        if (::lstat(s.socket_path.c_str(), &st) == 0 && st.st_dev == s.socket_dev && st.st_ino == s.socket_ino)
            ::unlink(s.socket_path.c_str());
    }
    s.log.info("BusListener stopped.");
}

}  // namespace quorvane::bus
