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

// One run of make_spares: the channels it is opening, and its pauses after
// a refusal. However the run ends, the channels that are not spares yet are
// let go and the maker is marked done.
class Transport::SpareMaker {
public:
    SpareMaker(Transport& transport, const std::string& term, int width, int height)
        : t_(transport),
          term_(term),
          width_(width),
          height_(height),
          give_up_(Clock::now() + SPARE_RETRY_BUDGET),
          limit_(Clock::now() + std::chrono::seconds(std::max(transport.call_timeout_seconds_, 1L))) {}
    ~SpareMaker();
    SpareMaker(const SpareMaker&) = delete;
    SpareMaker& operator=(const SpareMaker&) = delete;

    // Passes, each followed by a wait for the server, until nothing is
    // asked for or on its way, the transport goes, or the run's limit.
    void run();

private:
    // A channel on its way to be a spare: its open, then its terminal.
    struct Pending {
        ssh_channel channel;
        bool opened;
    };
    // Where a channel stands after one of its requests was looked at.
    enum class Step {
        opened,    // the open was granted: its terminal is asked for at once
        waiting,   // no answer yet
        finished,  // a spare now, or let go
    };

    // Under the I/O mutex: new channels for what is asked, then a step of
    // each. False when the run ends.
    bool pass(const Io& io);
    Step step(const Io& io, Pending& p, bool want_terminal, Clock::time_point now);
    // The server refused p's open or its terminal: p is let go, and the
    // asking either pauses (a refusal that may pass, within the budget) or ends.
    void refused(const Io& io, const Pending& p, Clock::time_point now);
    void drop(const Io& io, const Pending& p);

    Transport& t_;
    const std::string& term_;
    const int width_;
    const int height_;
    const Clock::time_point give_up_;  // no refusal is asked again after this
    const Clock::time_point limit_;    // of the whole run
    std::vector<Pending> pending_;
    std::chrono::milliseconds pause_ = FIRST_CHANNEL_RETRY;
    std::optional<Clock::time_point> not_before_;  // after a refusal that may pass
};

Transport::SpareMaker::~SpareMaker() {
    auto io = t_.io();
    for (const Pending& p : pending_) drop(io, p);
    t_.spares_opening_ = 0;
    t_.maker_running_ = false;
    // Commands waiting for a spare look again (the Io wakes them).
}

void Transport::SpareMaker::run() {
    const UniqueFd wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_fd) return;
    for (;;) {
        std::optional<Watcher> watcher;
        {
            auto io = t_.io_for_check();
            if (!pass(io)) return;
            watcher.emplace(t_);
        }
        if (Clock::now() >= limit_ || !t_.is_active()) return;
        t_.wait_for_activity(*watcher, not_before_ && pending_.empty() ? std::min(limit_, *not_before_) : limit_,
                             wake_fd.get());
    }
}

bool Transport::SpareMaker::pass(const Io& io) {
    if (t_.closed_) return false;
    const auto now = Clock::now();
    if (not_before_ && now >= *not_before_) not_before_.reset();
    while (!not_before_ && static_cast<int>(t_.spares_.size() + pending_.size()) < t_.spares_target_) {
        ssh_channel channel = ssh_channel_new(t_.session_);
        if (!channel) return false;
        pending_.push_back({channel, false});
    }
    // A server that refuses terminals gets spares without one.
    const bool want_terminal = !t_.terminals_refused_;
    for (std::size_t k = 0; k < pending_.size();) {
        switch (step(io, pending_[k], want_terminal, now)) {
            case Step::opened: break;  // the same channel again
            case Step::waiting: ++k; break;
            case Step::finished: pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(k)); break;
        }
    }
    t_.spares_opening_ = static_cast<int>(pending_.size());
    return !pending_.empty() || not_before_.has_value();
}

Transport::SpareMaker::Step Transport::SpareMaker::step(const Io& io, Pending& p, bool want_terminal,
                                                        Clock::time_point now) {
    ssh_set_blocking(t_.session_, 0);
    const int rc = p.opened ? (want_terminal ? ssh_channel_request_pty_size(p.channel, term_.c_str(), width_, height_)
                                             : SSH_OK)
                            : ssh_channel_open_session(p.channel);
    ssh_set_blocking(t_.session_, 1);
    if (rc == SSH_OK && !p.opened) {
        p.opened = true;
        ++t_.sessions_open_;
        return Step::opened;
    }
    if (rc == SSH_AGAIN) return Step::waiting;
    if (rc == SSH_OK && static_cast<int>(t_.spares_.size()) < MOST_SPARES) {
        t_.spares_.push_back({p.channel, want_terminal});
        ++t_.spares_made_;
    } else if (rc == SSH_OK) {
        drop(io, p);
    } else {
        refused(io, p, now);
    }
    return Step::finished;
}

void Transport::SpareMaker::refused(const Io& io, const Pending& p, Clock::time_point now) {
    const std::string error = io.error();
    if (p.opened && ssh_get_error_code(t_.session_) == SSH_REQUEST_DENIED) t_.terminals_refused_ = true;
    const bool open_refused = !p.opened;
    drop(io, p);
    // No room beside the command that runs: spares wait for their commands'
    // end from now on. A refusal that may pass is asked again after a pause,
    // within the budget. A refused terminal ends the asking as well.
    if (open_refused && t_.spares_early_) t_.early_spare_refused_ = true;
    if (open_refused && !t_.spares_early_ && refusal_may_pass(error) && now + pause_ <= give_up_) {
        not_before_ = now + pause_;
        pause_ = std::min(pause_ * 2, LONGEST_CHANNEL_RETRY);
    } else {
        t_.spares_target_ = 0;
    }
}

void Transport::SpareMaker::drop(const Io&, const Pending& p) {
    ssh_channel_free(p.channel);
    if (p.opened) t_.session_channel_freed();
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
    SpareMaker(*this, term, width, height).run();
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
