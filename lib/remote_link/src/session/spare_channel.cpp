// Spares: session channels, their terminals granted, that the next commands of a transport take.

#include <sys/eventfd.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "session/channel_refusal.hpp"
#include "quorvane/base/unique_fd.hpp"
#include "quorvane/remote_link/transport.hpp"

namespace quorvane::remote_link {

namespace {

// How long a refused spare is asked for again.
constexpr std::chrono::milliseconds SPARE_RETRY_BUDGET{1000};

}  // namespace

void Transport::free_spares(const Io&) noexcept {
    for (const Spare& spare : spares_) {
        ssh_channel_close(spare.channel);
        ssh_channel_free(spare.channel);
        session_channel_freed();
    }
    spares_.clear();
}

bool Transport::spare_wanted(int target, bool early) {
    target = std::min(target, MOST_SPARES);
    bool wake = false;
    bool start = false;
    {
        auto io = this->io_for_check();
        if (closed_) return false;
        // A maker at work keeps what it was asked for: a later ask adds.
        spares_target_ = maker_queued_ || maker_running_ ? std::max(spares_target_, target) : target;
        spares_early_ = early;
        if (static_cast<int>(spares_.size()) + spares_opening_ >= spares_target_) return false;
        wake = maker_running_;
        start = !maker_running_ && !maker_queued_;
        if (start) maker_queued_ = true;
    }
    if (wake) {
        ++activity_;
        wake_waiters();
    }
    return start;
}

void Transport::spares_not_made() {
    {
        auto io = this->io_for_check();
        maker_queued_ = false;
        if (!maker_running_) spares_target_ = 0;
    }
    // A command may be waiting for one.
    ++activity_;
    wake_waiters();
}

bool Transport::spare_on_its_way(const Io&) const noexcept {
    if (closed_) return false;
    return maker_queued_ || spares_opening_ > 0 ||
           (maker_running_ && static_cast<int>(spares_.size()) < spares_target_);
}

void Transport::make_spares(const std::string& term, int width, int height) {
    {
        auto io = this->io_for_check();
        maker_queued_ = false;
        if (maker_running_ || closed_) return;
        maker_running_ = true;
    }
    // Nothing here blocks under the I/O mutex: on a link that has stopped
    // answering, the commands and the keepalive must not queue behind the
    // spares. The channel of the command that just ended may still count
    // against the server's session limit for a moment: a refusal is asked
    // again within a short budget.
    struct Pending {
        ssh_channel channel;
        bool opened;
    };
    std::vector<Pending> pending;
    const auto drop = [&](const Io&, const Pending& p) {
        ssh_channel_free(p.channel);
        if (p.opened) session_channel_freed();
    };
    struct Done {
        Transport& t;
        std::vector<Pending>& pending;
        const decltype(drop)& drop_one;
        ~Done() {
            {
                auto io = t.io();
                for (const Pending& p : pending) drop_one(io, p);
                t.spares_opening_ = 0;
                t.maker_running_ = false;
            }
            // Commands waiting for a spare look again (the Io above woke them).
        }
    } done{*this, pending, drop};

    const auto give_up = Clock::now() + SPARE_RETRY_BUDGET;
    const auto limit = Clock::now() + std::chrono::seconds(std::max(call_timeout_seconds_, 1L));
    const UniqueFd wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_fd) return;
    auto pause = FIRST_CHANNEL_RETRY;
    std::optional<Clock::time_point> not_before;  // after a refusal that may pass
    for (;;) {
        std::optional<Watcher> watcher;
        {
            auto io = this->io_for_check();
            if (closed_) return;
            const auto now = Clock::now();
            if (not_before && now >= *not_before) not_before.reset();
            while (!not_before && static_cast<int>(spares_.size() + pending.size()) < spares_target_) {
                ssh_channel channel = ssh_channel_new(session_);
                if (!channel) return;
                pending.push_back({channel, false});
            }
            // A server that refuses terminals gets spares without one.
            const bool want_terminal = !terminals_refused_;
            for (std::size_t k = 0; k < pending.size();) {
                Pending& p = pending[k];
                ssh_set_blocking(session_, 0);
                const int rc = p.opened ? (want_terminal ? ssh_channel_request_pty_size(p.channel, term.c_str(), width,
                                                                                        height)
                                                         : SSH_OK)
                                        : ssh_channel_open_session(p.channel);
                ssh_set_blocking(session_, 1);
                if (rc == SSH_OK && !p.opened) {
                    p.opened = true;
                    ++sessions_open_;
                    continue;  // its terminal is asked for at once
                }
                if (rc == SSH_AGAIN) {
                    ++k;
                    continue;
                }
                if (rc == SSH_OK && static_cast<int>(spares_.size()) < MOST_SPARES) {
                    spares_.push_back({p.channel, want_terminal});
                    ++spares_made_;
                } else if (rc == SSH_OK) {
                    drop(io, p);
                } else {
                    const std::string error = io.error();
                    if (p.opened && ssh_get_error_code(session_) == SSH_REQUEST_DENIED) terminals_refused_ = true;
                    const bool open_refused = !p.opened;
                    drop(io, p);
                    // No room beside the command that runs: spares wait for
                    // their commands' end from now on. A refusal that may pass
                    // is asked again after a pause, within the budget.
                    // A refused terminal ends the asking as well.
                    if (open_refused && spares_early_) early_spare_refused_ = true;
                    if (open_refused && !spares_early_ && refusal_may_pass(error) && now + pause <= give_up) {
                        not_before = now + pause;
                        pause = std::min(pause * 2, LONGEST_CHANNEL_RETRY);
                    } else {
                        spares_target_ = 0;
                    }
                }
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
            }
            spares_opening_ = static_cast<int>(pending.size());
            if (pending.empty() && !not_before) return;
            watcher.emplace(*this);
        }
        if (Clock::now() >= limit || !is_active()) return;
        wait_for_activity(*watcher, not_before && pending.empty() ? std::min(limit, *not_before) : limit,
                          wake_fd.get());
    }
}

std::shared_ptr<SshChannel> Transport::take_spare() {
    auto io = this->io();
    if (spares_.empty()) return nullptr;
    // Takes in what the server has said meanwhile: a close of a spare
    // (its idle time-out, a restart) shows here.
    pump(io);
    while (!spares_.empty()) {
        const Spare spare = spares_.front();
        spares_.erase(spares_.begin());
        if (closed_ || !ssh_channel_is_open(spare.channel) || ssh_channel_is_eof(spare.channel)) {
            ssh_channel_free(spare.channel);
            session_channel_freed();
            continue;
        }
        ++spares_taken_;
        return std::make_shared<SshChannel>(shared_from_this(), spare.channel, spare.terminal);
    }
    return nullptr;
}

bool Transport::wait_for_spare(Clock::time_point limit, bool* waited) {
    const UniqueFd wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    while (wake_fd) {
        std::optional<Watcher> watcher;
        {
            auto io = this->io_for_check();
            if (!spares_.empty() || !spare_on_its_way(io)) break;
            watcher.emplace(*this);
            // The server's answers to the spares' requests, whoever waits for them.
            pump(io);
        }
        if (waited) *waited = true;
        if (Clock::now() >= limit || !is_active()) break;
        wait_for_activity(*watcher, limit, wake_fd.get());
    }
    return has_spare();
}

std::shared_ptr<SshChannel> Transport::take_spare_when_ready(Clock::time_point limit) {
    // A spare two round trips from ready still beats a channel of the
    // command's own, which costs three.
    bool waited = false;
    wait_for_spare(limit, &waited);
    if (waited) ++spare_waits_;
    return take_spare();
}

bool Transport::has_spare() {
    auto io = this->io_for_check();
    return !spares_.empty();
}

bool Transport::spare_on_its_way() {
    auto io = this->io_for_check();
    return spare_on_its_way(io);
}

Transport::ChannelCounts Transport::channel_counts() const noexcept {
    return {.opened = opened_count_.load(),
            .spares_made = spares_made_.load(),
            .spares_taken = spares_taken_.load(),
            .spare_waits = spare_waits_.load()};
}

}  // namespace quorvane::remote_link
