#pragma once

// A TCP proxy for link-fault tests, placed between a session and the test
// sshd. It passes bytes both ways, resets connections (both ends get an RST),
// or swallows everything (a black hole that still acknowledges at the TCP
// level, so the sender sees no error).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace quorvane::testing {

class TcpProxy {
public:
    enum class Mode {
        pass,          // forward both ways
        reset,         // reset every open connection now and every new one as it comes
        black_hole,    // read and drop everything, answer nothing
        drop_replies,  // pass what the client sends, drop what the server sends
    };

    // Listens on 127.0.0.1 at a free port. Throws std::runtime_error.
    TcpProxy(std::string upstream_host, int upstream_port);
    // Listens on a socket made by the caller (it takes the descriptor over).
    TcpProxy(int listen_fd, std::string upstream_host, int upstream_port);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    const std::string& host() const { return host_; }
    int port() const { return port_; }

    // Takes effect before it returns.
    void set_mode(Mode mode);
    // Resets every open connection now; later ones pass.
    void reset_all();
    // Resets every open connection as soon as bytes more have been forwarded
    // (both directions counted), then passes again.
    void reset_after(std::uint64_t bytes);

    // Limits forwarding to about bytes_per_second in all (0: no limit), to
    // make a transfer last long enough to be interrupted.
    void set_rate(std::uint64_t bytes_per_second);

    // Holds every byte for one_way before passing it on, in both directions,
    // so that a round trip through the proxy takes twice that (0: none).
    void set_delay(std::chrono::milliseconds one_way);

    // Connections accepted so far, and bytes forwarded so far.
    std::uint64_t accepted() const { return accepted_.load(); }
    std::uint64_t forwarded() const { return forwarded_.load(); }
    // Bytes taken in from either side so far, dropped ones included.
    std::uint64_t received() const { return received_.load(); }

private:
    void start(int listen_fd);
    void run();
    // Waits until the proxy thread has seen every request made so far.
    void request(std::unique_lock<std::mutex>& lock);

    std::string upstream_host_;
    int upstream_port_;
    std::string host_;
    int port_ = 0;
    int listen_fd_ = -1;
    int wake_fd_ = -1;

    std::mutex mutex_;
    std::condition_variable applied_;
    Mode mode_ = Mode::pass;
    bool reset_now_ = false;
    std::uint64_t reset_budget_ = 0;  // 0: none armed
    std::uint64_t rate_ = 0;
    std::chrono::milliseconds delay_{0};
    std::uint64_t generation_ = 0;    // requests made
    std::uint64_t done_ = 0;          // requests applied
    bool stopping_ = false;

    std::atomic<std::uint64_t> accepted_{0};
    std::atomic<std::uint64_t> forwarded_{0};
    std::atomic<std::uint64_t> received_{0};
    std::thread thread_;
};

}  // namespace quorvane::testing
