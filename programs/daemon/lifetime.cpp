// Start-up and stop of the daemon, in the order the state directory needs:
// claim, check, secret, listen, port, PID, log.
#include "lifetime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "client.hpp"
#include "handlers.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/bus/secret.hpp"
#include "quorvane/bus/socket.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "quorvane/runmark/runmark.hpp"

namespace quorvane::daemon {

namespace {

using namespace std::chrono_literals;

constexpr auto LOCK_WAIT = 5s;          // covers an old daemon still stopping (restart)
constexpr auto LOCK_POLL = 50ms;
constexpr int LOCK_POLLS_PER_PROBE = 10;  // ask whether the holder answers every 0.5 s
constexpr double PROBE_REPLY_S = 1.0;   // how long a running daemon gets to answer our ping
constexpr auto DISCONNECT_DEADLINE = 1200ms;  // all sessions together, so stop ends within 2 s

fs::path state_file(const char* name) { return config::CONFIG_DIR() / name; }

// Whether a daemon answers a ping on this connected socket.
bool answers_on(bus::Socket sock) {
    if (!sock) return false;
    try {
        return bus::ping_daemon(sock.get(), PROBE_REPLY_S);
    } catch (const std::exception&) {
        return false;
    }
}

bool answers_unix(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    bus::Socket sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock || ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    return answers_on(std::move(sock));
}

// Only a daemon of our own user counts: anyone may listen on a loopback port.
bool answers_tcp(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bus::Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock || ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (!bus::peer_is_own(sock.get())) return false;
    return answers_on(std::move(sock));
}

// The process holds passwords: no core files, and its own files are its
// user's alone; the files downloads land for the user follow the user's own
// mask. Every session and client holds a descriptor: raise the soft limit to
// the hard one.
void harden_process() {
    const mode_t users = ::umask(077);
    int unset = -1;  // a daemon started again in the same process keeps the first
    USERS_UMASK.compare_exchange_strong(unset, static_cast<int>(users));
    ::signal(SIGPIPE, SIG_IGN);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace

Daemon::Daemon(DaemonOptions options, std::shared_ptr<LinkFactory> factory)
    : options_(std::move(options)), services_(std::move(factory)), dispatcher_(services_) {}

Daemon::~Daemon() { stop(); }

bool Daemon::StartGate::wait_open() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::starting; });
    return state_ == State::open;
}

void Daemon::StartGate::open() {
    {
        const std::lock_guard lock(mutex_);
        if (state_ == State::starting) state_ = State::open;
    }
    changed_.notify_all();
}

void Daemon::StartGate::shut() {
    {
        const std::lock_guard lock(mutex_);
        state_ = State::shut;
    }
    changed_.notify_all();
}

void Daemon::claim_lock() {
    config::ensure_config_dir();
    const fs::path lock_path = config::DAEMON_LOCK_FILE();
    lock_fd_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_fd_) throw StartRefused("Error: Cannot open " + lock_path.string() + ": " + std::strerror(errno));
    if (::flock(lock_fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
    const std::string running = "Error: A daemon is already running (state directory " +
                                config::CONFIG_DIR().string() + ").";
    // Held: a live daemon answers at once; one still stopping gets a while.
    if (answers_unix(socket_path_.string()) || answers_tcp(options_.port)) throw StartRefused(running);
    const auto until = std::chrono::steady_clock::now() + LOCK_WAIT;
    for (int polls = 1; std::chrono::steady_clock::now() < until; ++polls) {
        std::this_thread::sleep_for(LOCK_POLL);
        if (::flock(lock_fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
        // A daemon started at the same moment holds it and answers soon.
        if (polls % LOCK_POLLS_PER_PROBE == 0 && (answers_unix(socket_path_.string()) || answers_tcp(options_.port)))
            throw StartRefused(running);
    }
    throw StartRefused(running);
}

void Daemon::listen() {
    auto handler = [this](int fd, const bus::PeerAddress& peer) {
        if (!gate_.wait_open()) return;
        serve_client(fd, peer, dispatcher_);
        trimmer_.client_left();
    };
    unix_listener_ = std::make_unique<bus::BusListener>(handler, bus::ListenerOptions{.socket_path = socket_path_});
    // Any local user reaches the port: serve_client bounds and counts a TCP
    // client's wait for its first request with the others it has not trusted.
    tcp_listener_ = std::make_unique<bus::BusListener>(
        handler, bus::ListenerOptions{.host = "127.0.0.1", .port = options_.port, .first_frame_timeout = std::nullopt});
    try {
        unix_listener_->start();
        struct stat st {};
        if (::lstat(socket_path_.c_str(), &st) == 0) {
            socket_dev_ = st.st_dev;
            socket_ino_ = st.st_ino;
        }
    } catch (const std::exception& e) {
        throw StartRefused(std::string("Error: Cannot listen: ") + e.what());
    }
    try {
        tcp_listener_->start();
    } catch (const std::exception& e) {
        if (options_.port_named || !bus::supports_uds())
            throw StartRefused(std::string("Error: Cannot listen: ") + e.what());
        // Another user may hold the shared default port; the programs here
        // reach us on the socket.
        tcp_listener_.reset();
        tcp_skipped_ = e.what();
    }
}

void Daemon::move_stderr_to_log() {
    const fs::path log_path = state_file("daemon.log");
    const UniqueFd fd(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd) ::dup2(fd.get(), STDERR_FILENO);
    configure_file_logging(log_path, options_.log_level);
}

void Daemon::start() {
    harden_process();
    socket_path_ = options_.socket_path.empty() ? bus::DEFAULT_SOCKET_PATH() : fs::path(options_.socket_path);
    claim_lock();
    if (answers_unix(socket_path_.string()) || answers_tcp(options_.port))
        throw StartRefused("Error: A daemon is already running and answering at " + socket_path_.string() +
                           " or 127.0.0.1:" + std::to_string(options_.port) + ".");
    started_ = true;  // from here on stop() has something to undo
    try {
        services_.secret = bus::generate_secret();
        bus::write_secret(services_.secret);
        secret_written_ = true;
        trimmer_.start();
        listen();
        if (tcp_listener_) {
            port_text_ = std::to_string(options_.port);
            atomic_replace(bus::PORT_FILE(), port_text_, 0600, Sync::none);
        }
        runmark::write_own_pid(config::RUNMARK_FILE());
        pid_written_ = true;
        move_stderr_to_log();
    } catch (const StartRefused&) {
        stop();
        throw;
    } catch (const std::exception& e) {
        stop();
        throw StartRefused(std::string("Error: Daemon start-up failed: ") + e.what());
    }
    if (tcp_listener_) {
        log_.info("Daemon started (pid %d) on %s and 127.0.0.1:%d", static_cast<long long>(::getpid()),
                  socket_path_.string(), options_.port);
    } else {
        log_.warning("Not listening on TCP: %s; serving on the socket alone.", tcp_skipped_);
        log_.info("Daemon started (pid %d) on %s", static_cast<long long>(::getpid()), socket_path_.string());
    }
    gate_.open();
}

void Daemon::stop() {
    if (!started_) {
        lock_fd_.reset();
        return;
    }
    started_ = false;
    gate_.shut();
    log_.info("Daemon stopping.");
    // Only a socket file that is still the one we bound may go.
    if (unix_listener_) {
        struct stat st {};
        if (::lstat(socket_path_.c_str(), &st) == 0 && (st.st_dev != socket_dev_ || st.st_ino != socket_ino_))
            log_.warning("The socket file %s is no longer ours.", socket_path_.string());
        unix_listener_->stop();
    }
    if (tcp_listener_) tcp_listener_->stop();
    trimmer_.stop();
    services_.registry.close_all(DISCONNECT_DEADLINE);
    release_files();
    log_.info("Daemon stopped.");
    lock_fd_.reset();
}

void Daemon::release_files() {
    try {
        if (secret_written_ && bus::read_secret() == services_.secret) bus::delete_secret();
    } catch (const std::exception& e) {
        log_.warning("Could not remove the secret file: %s", e.what());
    }
    try {
        if (pid_written_ && runmark::read_pid(config::RUNMARK_FILE()) == static_cast<std::int64_t>(::getpid()))
            runmark::remove_pid(config::RUNMARK_FILE());
    } catch (const std::exception& e) {
        log_.warning("Could not remove the PID file: %s", e.what());
    }
    try {
        if (!port_text_.empty() && read_file_if_exists(bus::PORT_FILE()) == port_text_)
            fs::remove(bus::PORT_FILE());
    } catch (const std::exception& e) {
        log_.warning("Could not remove the port file: %s", e.what());
    }
}

}  // namespace quorvane::daemon
