/*
 * Relays TCP connections between clients and one upstream address on a background thread that runs
 * a poll loop. The setters only change values under the mutex, wake the loop through an eventfd
 * and wait until it has picked them up. Each round copies those settings, releases delayed bytes
 * whose time has come, polls, accepts, and then reads and sends. Every direction has its own
 * queues: received bytes go straight to the pending one, or first through a timed one, and an end
 * of stream is passed on once both are empty.
 */
#include "tcp_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorvane::testing {

namespace {

// The most one recv takes, and the most a direction may hold when no delay is set.
constexpr std::size_t BUFFER = 256 * 1024;
// Bytes one direction may hold while they wait out a delay: enough for a
// fast transfer's bytes in flight.
constexpr std::size_t DELAYED_BUFFER = 64 * 1024 * 1024;

using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("tcp proxy: " + what + ": " + std::strerror(errno));
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closing with a zero linger time sends an RST instead of a FIN.
void reset_socket(int fd) {
    // A negative descriptor is allowed, so a caller can pass on a socket that was never opened.
    if (fd < 0) return;
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// Takes dotted IPv4 text only: inet_pton resolves no names, so "localhost" throws.
sockaddr_in address(const std::string& host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) throw std::runtime_error("tcp proxy: bad address " + host);
    return a;
}

// One direction of a connection.
struct Flow {
    int from = -1;
    int to = -1;
    std::string pending;  // may go out now
    std::deque<std::pair<SteadyClock::time_point, std::string>> delayed;  // goes out at its time
    // The summed sizes of the chunks in delayed, so that the limit check need not walk the queue.
    std::size_t delayed_bytes = 0;
    // The sender has finished, though bytes it sent earlier may still be queued here.
    bool eof = false;
    bool shut = false;  // the EOF has been passed on
};

// A dead connection stays in the list until the next round starts, because the poll bookkeeping
// points to it.
struct Connection {
    int client = -1;
    int upstream = -1;
    Flow up;    // client -> upstream
    Flow down;  // upstream -> client
    bool dead = false;

    void reset() {
        reset_socket(client);
        reset_socket(upstream);
        // With both at -1, a second reset() closes nothing.
        client = upstream = -1;
        dead = true;
    }
};

}  // namespace

TcpProxy::TcpProxy(std::string upstream_host, int upstream_port)
    : upstream_host_(std::move(upstream_host)), upstream_port_(upstream_port), host_("127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    // Port 0 lets the kernel pick a free port; start() reads back which one it was.
    sockaddr_in a = address(host_, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        fail("listen");
    }
    start(fd);
}

// The descriptor must already be a bound, listening IPv4 socket, since start() neither binds nor
// listens. host_ is filled in from it.
TcpProxy::TcpProxy(int listen_fd, std::string upstream_host, int upstream_port)
    : upstream_host_(std::move(upstream_host)), upstream_port_(upstream_port) {
    start(listen_fd);
}

void TcpProxy::start(int listen_fd) {
    listen_fd_ = listen_fd;
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) fail("getsockname");
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    host_ = text;
    port_ = ntohs(a.sin_port);
    // The accept loop in run() takes connections until accept4 fails; on a blocking socket it
    // would hang there instead.
    set_nonblocking(listen_fd_);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) fail("eventfd");
    // Started last, because run() uses the descriptors set above without a lock.
    thread_ = std::thread(&TcpProxy::run, this);
}

// The order matters: set the flag, wake the thread, join it, and only then close the descriptors
// it polls. run() resets connections still open on its way out.
TcpProxy::~TcpProxy() {
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(wake_fd_);
    ::close(listen_fd_);
}

// Call it with the lock held and the new setting already stored. The wait gives up the lock so
// that run() can take it. Numbers let callers overlap: with requests 4 and 5 waiting, one round
// that sets done_ to 5 releases both.
void TcpProxy::request(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t mine = ++generation_;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    applied_.wait(lock, [&] { return done_ >= mine; });
}

void TcpProxy::set_mode(Mode mode) {
    std::unique_lock lock(mutex_);
    mode_ = mode;
    reset_now_ = mode == Mode::reset;
    request(lock);
}

void TcpProxy::reset_all() {
    std::unique_lock lock(mutex_);
    reset_now_ = true;
    request(lock);
}

void TcpProxy::reset_after(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    // Zero means that nothing is armed, so a request for 0 becomes 1 and fires on the next
    // forwarded byte.
    reset_budget_ = bytes == 0 ? 1 : bytes;
    request(lock);
}

void TcpProxy::set_rate(std::uint64_t bytes_per_second) {
    std::unique_lock lock(mutex_);
    rate_ = bytes_per_second;
    request(lock);
}

void TcpProxy::set_delay(std::chrono::milliseconds one_way) {
    std::unique_lock lock(mutex_);
    delay_ = one_way;
    request(lock);
}

void TcpProxy::run() {
    std::list<Connection> connections;
    std::vector<pollfd> fds;
    std::vector<std::pair<Connection*, bool>> owners;  // per pollfd: its connection, client side or not
    std::string chunk(BUFFER, '\0');
    double allowance = 0;  // bytes that may go out now under a rate limit
    auto last = std::chrono::steady_clock::now();
    for (;;) {
        // Local copies give the whole round one consistent set of values and keep the mutex free
        // during poll and socket calls.
        Mode mode;
        bool reset_now;
        std::uint64_t rate;
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            mode = mode_;
            rate = rate_;
            delay = delay_;
            reset_now = std::exchange(reset_now_, false);
            // Every request numbered up to generation_ has had its values copied just above, so
            // its waiter may go on.
            done_ = generation_;
            applied_.notify_all();
        }
        if (reset_now)
            for (auto& c : connections) c.reset();
        // Done before owners is rebuilt, so that no pointer in it refers to a removed element.
        connections.remove_if([](const Connection& c) { return c.dead; });

        const auto now = std::chrono::steady_clock::now();
        if (rate > 0) {
            allowance += static_cast<double>(rate) * std::chrono::duration<double>(now - last).count();
            // Caps the saved-up allowance at about 50 ms of traffic, so an idle spell earns no
            // large burst: 100000 bytes per second gives at most 5001. The extra 1 keeps slow
            // rates moving: at 10 per second the cap is 1.5, where 0.5 would never reach the 1
            // needed to send.
            allowance = std::min(allowance, static_cast<double>(rate) / 20 + 1);
        }
        last = now;
        const bool may_send = rate == 0 || allowance >= 1;
        // Delayed bytes whose time has come join what may go out.
        auto next_release = SteadyClock::time_point::max();
        for (auto& c : connections) {
            for (Flow* f : {&c.up, &c.down}) {
                while (!f->delayed.empty() && f->delayed.front().first <= now) {
                    f->pending += f->delayed.front().second;
                    f->delayed_bytes -= f->delayed.front().second.size();
                    f->delayed.pop_front();
                }
                if (!f->delayed.empty()) next_release = std::min(next_release, f->delayed.front().first);
            }
        }
        const std::size_t limit = delay.count() > 0 ? DELAYED_BUFFER : BUFFER;

        fds.clear();
        owners.clear();
        // Slots 0 and 1 are fixed, and owners gets two empty entries to match, so an index means
        // the same in both vectors and connections start at 2.
        fds.push_back({wake_fd_, POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        owners.resize(2, {nullptr, false});
        for (auto& c : connections) {
            auto events = [&](const Flow& in, const Flow& out) {
                short e = 0;
                // A full direction is no longer read, so the kernel's buffer fills and TCP slows
                // the sender down.
                if (!in.eof && in.pending.size() + in.delayed_bytes < limit) e |= POLLIN;
                // Asked for only when there is something to send and allowance to send it; an idle
                // socket is nearly always writable and would make poll return at once.
                if (!out.pending.empty() && may_send) e |= POLLOUT;
                return e;
            };
            fds.push_back({c.client, events(c.up, c.down), 0});
            owners.emplace_back(&c, true);
            fds.push_back({c.upstream, events(c.down, c.up), 0});
            owners.emplace_back(&c, false);
        }
        // With the allowance used up, a short wait lets it refill.
        int wait_ms = may_send ? 1000 : 5;
        // Rounded up, so a release 2.3 ms away waits 3 ms rather than waking early. One already
        // past gives a negative number, which poll would take as no timeout, hence the clamp to 0
        // below.
        if (next_release != SteadyClock::time_point::max())
            wait_ms = std::min<int>(wait_ms, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                                                  next_release - SteadyClock::now())
                                                                  .count()));
        if (::poll(fds.data(), fds.size(), std::max(wait_ms, 0)) < 0 && errno != EINTR) break;

        if (fds[0].revents) {
            std::uint64_t count;
            // Reading sets the counter back to zero; otherwise poll would return at once in every
            // later round.
            [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) break;
                ++accepted_;
                if (mode == Mode::reset) {
                    reset_socket(client);
                    continue;
                }
                const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a = address(upstream_host_, upstream_port_);
                // Connects while the socket still blocks, so the result is known here; both
                // sockets become nonblocking only afterwards.
                if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    reset_socket(upstream);
                    reset_socket(client);
                    continue;
                }
                // Without this, small writes could be held back to be merged, adding a delay
                // nobody set.
                const int on = 1;
                for (int fd : {client, upstream}) {
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    set_nonblocking(fd);
                }
                // Growing a std::list moves no element, so the pointers in owners stay valid. The
                // new connection is first polled in the next round.
                Connection& c = connections.emplace_back();
                c.client = client;
                c.upstream = upstream;
                c.up.from = c.down.to = client;
                c.up.to = c.down.from = upstream;
            }
        }

        std::uint64_t moved = 0;
        for (std::size_t i = 2; i < fds.size(); ++i) {
            Connection& c = *owners[i].first;
            // Each connection has two slots, and handling the first may have reset it.
            if (c.dead || !fds[i].revents) continue;
            Flow& in = owners[i].second ? c.up : c.down;     // what this socket sends us
            Flow& out = owners[i].second ? c.down : c.up;    // what we send this socket
            const std::size_t held = in.pending.size() + in.delayed_bytes;
            // poll reports hang-ups and errors unasked, so the limit is checked again: a recv of
            // zero bytes returns 0 and would look like an end of stream.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !in.eof && held < limit) {
                const ssize_t n = ::recv(fds[i].fd, chunk.data(), std::min(BUFFER, limit - held), 0);
                if (n > 0) {
                    const auto size = static_cast<std::size_t>(n);
                    received_ += size;
                    if (mode == Mode::black_hole || (mode == Mode::drop_replies && &in == &c.down)) {
                        // dropped
                    } else if (delay.count() > 0) {
                        in.delayed.emplace_back(SteadyClock::now() + delay, std::string(chunk.data(), size));
                        in.delayed_bytes += size;
                    } else {
                        in.pending.append(chunk.data(), size);
                    }
                } else if (n == 0) {
                    in.eof = true;
                } else if (errno != EAGAIN && errno != EINTR) {
                    c.reset();  // a reset on one side is passed on to the other
                    continue;
                }
            }
            if ((fds[i].revents & POLLOUT) && !out.pending.empty()) {
                std::size_t size = out.pending.size();
                // may_send was decided once for the round, so an earlier socket may have used up
                // the allowance. The floor of 1 still lets this one send a byte; the allowance
                // then goes below zero and is earned back later.
                if (rate > 0) size = std::min(size, static_cast<std::size_t>(std::max(allowance, 1.0)));
                // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
                // that would end the process.
                const ssize_t n = ::send(fds[i].fd, out.pending.data(), size, MSG_NOSIGNAL);
                if (n > 0) {
                    out.pending.erase(0, static_cast<std::size_t>(n));
                    moved += static_cast<std::size_t>(n);
                    if (rate > 0) allowance -= static_cast<double>(n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    c.reset();
                    continue;
                }
            }
        }
        for (auto& c : connections) {
            if (c.dead) continue;
            if (mode == Mode::black_hole) {
                for (Flow* f : {&c.up, &c.down}) {
                    f->pending.clear();
                    f->delayed.clear();
                    f->delayed_bytes = 0;
                }
                // Skips the shutdown step too, so in a black hole not even an end of stream gets
                // through.
                continue;
            }
            for (Flow* f : {&c.up, &c.down}) {
                // Only this direction is closed, after its last byte: a client that has finished
                // sending still receives the reply.
                if (f->eof && f->pending.empty() && f->delayed.empty() && !f->shut) {
                    ::shutdown(f->to, SHUT_WR);
                    f->shut = true;
                }
            }
            if (c.up.shut && c.down.shut) {
                ::close(c.client);
                ::close(c.upstream);
                c.dead = true;
            }
        }
        if (moved > 0) {
            forwarded_ += moved;
            std::lock_guard lock(mutex_);
            if (reset_budget_ > 0) {
                // Checked once per round, so the reset can come somewhat late: with 1000 armed, a
                // round of 400 leaves 600, and a next one of 900 resets after 1300 bytes.
                if (moved >= reset_budget_) {
                    reset_budget_ = 0;
                    for (auto& c : connections) c.reset();
                } else {
                    reset_budget_ -= moved;
                }
            }
        }
    }
    for (auto& c : connections) c.reset();
}

}  // namespace quorvane::testing
