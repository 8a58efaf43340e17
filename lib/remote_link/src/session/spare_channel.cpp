// The spare: a session channel, its terminal granted, that the next command of a transport takes.

#include <sys/eventfd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "session/channel_refusal.hpp"
#include "quorvane/base/unique_fd.hpp"
#include "quorvane/remote_link/transport.hpp"

namespace quorvane::remote_link {

namespace {

// How long a refused spare is asked for again.
constexpr std::chrono::milliseconds SPARE_RETRY_BUDGET{1000};

}  // namespace

void Transport::free_spare(const Io&) noexcept {
    if (!spare_) return;
    ssh_channel_close(spare_);
    ssh_channel_free(spare_);
    spare_ = nullptr;
    session_channel_freed();
}

std::uint64_t Transport::spare_wanted() {
    auto io = this->io_for_check();
    spare_coming_ = !closed_;
    return ++spare_ask_;
}

void Transport::spare_not_made(std::uint64_t ask) {
    {
        auto io = this->io_for_check();
        if (ask != spare_ask_) return;  // a later ask still comes
        spare_coming_ = false;
    }
    // A command may be waiting for it.
    ++activity_;
    wake_waiters();
}

bool Transport::prepare_spare(const std::string& term, int width, int height, std::uint64_t ask, bool early) {
    struct Done {
        Transport& t;
        std::uint64_t ask;
        ~Done() { t.spare_not_made(ask); }
    } done{*this, ask};
    // Nothing here blocks under the I/O mutex: on a link that has stopped
    // answering, the commands and the keepalive must not queue behind the
    // spare. The channel of the command that just ended may still count
    // against the server's session limit for a moment: a refusal is asked
    // again within a short budget.
    const auto give_up = Clock::now() + SPARE_RETRY_BUDGET;
    const auto limit = Clock::now() + std::chrono::seconds(std::max(call_timeout_seconds_, 1L));
    const UniqueFd wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_fd) return false;
    auto pause = FIRST_CHANNEL_RETRY;
    ssh_channel channel = nullptr;
    bool opened = false;
    auto drop = [&](const Io&) {
        if (channel) ssh_channel_free(channel);
        if (opened) session_channel_freed();
        channel = nullptr;
        opened = false;
    };
    for (;;) {
        std::string error;
        std::optional<Watcher> watcher;
        {
            auto io = this->io_for_check();
            if (closed_ || (spare_ && !opened)) {
                drop(io);
                return false;
            }
            if (!channel) channel = ssh_channel_new(session_);
            if (!channel) return false;
            ssh_set_blocking(session_, 0);
            // A server that refuses terminals gets spares without one.
            const bool want_terminal = !terminals_refused_;
            const int rc = opened ? (want_terminal ? ssh_channel_request_pty_size(channel, term.c_str(), width, height)
                                                   : SSH_OK)
                                  : ssh_channel_open_session(channel);
            ssh_set_blocking(session_, 1);
            if (rc == SSH_OK && !opened) {
                opened = true;
                ++sessions_open_;
                continue;
            }
            if (rc == SSH_OK) {
                if (spare_) {
                    drop(io);
                    return false;
                }
                spare_ = std::exchange(channel, nullptr);
                spare_terminal_ = want_terminal;
                ++spares_made_;
                return true;
            }
            if (rc == SSH_ERROR) {
                error = io.error();
                const bool was_open = opened;
                if (was_open && ssh_get_error_code(session_) == SSH_REQUEST_DENIED) terminals_refused_ = true;
                drop(io);
                if (was_open) return false;  // the terminal was refused
                // No room beside the command that runs: spares wait for
                // their commands' end from now on.
                if (early) {
                    early_spare_refused_ = true;
                    return false;
                }
            } else {
                watcher.emplace(*this);
            }
        }
        if (Clock::now() >= limit || !is_active()) {
            auto io = this->io();
            drop(io);
            return false;
        }
        if (watcher) {
            wait_for_activity(*watcher, limit, wake_fd.get());
            continue;
        }
        if (!refusal_may_pass(error) || Clock::now() + pause > give_up) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, LONGEST_CHANNEL_RETRY);
    }
}

std::shared_ptr<SshChannel> Transport::take_spare() {
    auto io = this->io();
    if (!spare_) return nullptr;
    // Takes in what the server has said meanwhile: a close of the spare
    // (its idle time-out, a restart) shows here.
    pump(io);
    ssh_channel channel = std::exchange(spare_, nullptr);
    if (closed_ || !ssh_channel_is_open(channel) || ssh_channel_is_eof(channel)) {
        ssh_channel_free(channel);
        session_channel_freed();
        return nullptr;
    }
    ++spares_taken_;
    return std::make_shared<SshChannel>(shared_from_this(), channel, spare_terminal_);
}

std::shared_ptr<SshChannel> Transport::take_spare_when_ready(Clock::time_point limit) {
    // A spare two round trips from ready still beats a channel of the
    // command's own, which costs three.
    const UniqueFd wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    bool waited = false;
    while (wake_fd) {
        std::optional<Watcher> watcher;
        {
            auto io = this->io_for_check();
            if (spare_ || !spare_coming_ || closed_) break;
            watcher.emplace(*this);
            // The server's answers to the spare's requests, whoever waits for them.
            pump(io);
        }
        if (!waited) {
            waited = true;
            ++spare_waits_;
        }
        if (Clock::now() >= limit || !is_active()) break;
        wait_for_activity(*watcher, limit, wake_fd.get());
    }
    return take_spare();
}

bool Transport::has_spare() {
    auto io = this->io_for_check();
    return spare_ != nullptr;
}

bool Transport::spare_on_its_way() {
    auto io = this->io_for_check();
    return spare_coming_ && !closed_;
}

Transport::ChannelCounts Transport::channel_counts() const noexcept {
    return {.opened = opened_count_.load(),
            .spares_made = spares_made_.load(),
            .spares_taken = spares_taken_.load(),
            .spare_waits = spare_waits_.load()};
}

}  // namespace quorvane::remote_link
