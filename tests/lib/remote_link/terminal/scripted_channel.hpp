#pragma once

// A command channel that plays a script: data, an exit status, EOF and a
// close, each released at its time after the channel's first use. On a
// manual clock a wait moves the clock on instead of sleeping, so a script
// of seconds plays at once and the same way on a loaded machine.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/base/errors.hpp"
#include "quorvane/remote_link/channel_reader.hpp"

namespace quorvane::remote_link::testing {

// A clock that only moves when told: the reader's and the script's.
class ManualClock {
public:
    using Clock = CommandChannel::Clock;
    Clock::time_point now() const { return now_.load(); }
    void advance(Clock::duration by) { now_.store(now_.load() + by); }
    void advance_to(Clock::time_point at) {
        if (at > now_.load()) now_.store(at);
    }
    std::function<Clock::time_point()> fn() {
        return [this] { return now(); };
    }

private:
    std::atomic<Clock::time_point> now_{Clock::time_point{} + std::chrono::hours(1)};
};

class ScriptedChannel : public CommandChannel {
public:
    enum class Kind { out, err, exit, eof, close };
    struct Step {
        int at_ms;
        Kind kind;
        std::string data;  // out/err bytes
        int code = 0;      // exit status
    };

    explicit ScriptedChannel(std::vector<Step> steps, ManualClock* clock = nullptr)
        : steps_(steps.begin(), steps.end()), clock_(clock) {}

    static Step out(int at_ms, std::string data) { return {at_ms, Kind::out, std::move(data)}; }
    static Step err(int at_ms, std::string data) { return {at_ms, Kind::err, std::move(data)}; }
    static Step exit(int at_ms, int code) { return {at_ms, Kind::exit, {}, code}; }
    static Step eof(int at_ms) { return {at_ms, Kind::eof, {}}; }
    static Step close_(int at_ms) { return {at_ms, Kind::close, {}}; }

    ChannelState wait(WaitFor what, Clock::time_point deadline) override {
        for (;;) {
            ChannelState state;
            std::optional<Clock::time_point> next;
            {
                std::lock_guard lock(mutex_);
                release();
                state = state_locked();
                if (!steps_.empty()) next = start() + std::chrono::milliseconds(steps_.front().at_ms);
            }
            const bool ended = what == WaitFor::output_or_exit ? state.exited : state.eof;
            if (state.stdout_ready || state.stderr_ready || ended || state.closed) return state;
            if (this->now() >= deadline) return state;
            const auto until = next ? std::min(*next, deadline) : deadline;
            if (clock_)
                clock_->advance_to(until);
            else
                std::this_thread::sleep_until(until);
        }
    }

    // Held output: the script's time passes, nothing is read.
    void serve_while_held(Clock::time_point deadline, int) override {
        ++holds_;
        if (clock_)
            clock_->advance_to(deadline);
        else
            std::this_thread::sleep_until(deadline);
    }
    int holds() const { return holds_.load(); }

    std::string read(Stream stream, std::size_t max) override {
        std::lock_guard lock(mutex_);
        release();
        std::string& buffer = stream == Stream::out ? out_ : err_;
        std::string piece = buffer.substr(0, std::min(max, read_limit_));
        buffer.erase(0, piece.size());
        // Only reads that got data count: the reader reads until a stream is dry.
        if (!piece.empty()) (stream == Stream::out ? out_reads_ : err_reads_).push_back(piece);
        return piece;
    }

    std::optional<int> exit_status() override {
        std::lock_guard lock(mutex_);
        return exit_;
    }

    void send_all(std::string_view data) override {
        std::lock_guard lock(mutex_);
        if (fail_sends_) throw SystemFailure("send", EPIPE);
        sent_.emplace_back(data);
        sent_at_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now() - start()));
        // What the channel held when the password went out.
        sent_after_reads_.push_back(out_reads_.size());
    }

    void send_eof() override {
        std::lock_guard lock(mutex_);
        ++eofs_;
    }

    void close() noexcept override {
        std::lock_guard lock(mutex_);
        ++closes_;
    }

    // Every read gives at most this many bytes, as a channel that splits anywhere.
    void read_at_most(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        read_limit_ = bytes;
    }
    // When each send went, from the channel's first use.
    std::vector<std::chrono::milliseconds> sent_at() {
        std::lock_guard lock(mutex_);
        return sent_at_;
    }
    void fail_sends() {
        std::lock_guard lock(mutex_);
        fail_sends_ = true;
    }
    std::vector<std::string> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<std::string> out_reads() {
        std::lock_guard lock(mutex_);
        return out_reads_;
    }
    std::vector<std::size_t> sent_after_reads() {
        std::lock_guard lock(mutex_);
        return sent_after_reads_;
    }
    int closes() {
        std::lock_guard lock(mutex_);
        return closes_;
    }
    int eofs() {
        std::lock_guard lock(mutex_);
        return eofs_;
    }

private:
    Clock::time_point now() const { return clock_ ? clock_->now() : Clock::now(); }
    Clock::time_point start() {
        if (!start_) start_ = now();
        return *start_;
    }
    void release() {
        const auto now = this->now();
        while (!steps_.empty() && start() + std::chrono::milliseconds(steps_.front().at_ms) <= now) {
            Step step = std::move(steps_.front());
            steps_.pop_front();
            switch (step.kind) {
                case Kind::out: out_ += step.data; break;
                case Kind::err: err_ += step.data; break;
                case Kind::exit: exit_ = step.code; break;
                case Kind::eof: eof_ = true; break;
                case Kind::close:
                    eof_ = true;
                    closed_ = true;
                    break;
            }
        }
    }
    ChannelState state_locked() const {
        ChannelState s;
        s.stdout_ready = !out_.empty();
        s.stderr_ready = !err_.empty();
        s.exited = exit_.has_value();
        s.eof = eof_ && out_.empty() && err_.empty();
        s.closed = closed_;
        return s;
    }

    std::mutex mutex_;
    std::deque<Step> steps_;
    ManualClock* clock_;
    std::optional<Clock::time_point> start_;
    std::string out_, err_;
    std::optional<int> exit_;
    bool eof_ = false, closed_ = false, fail_sends_ = false;
    std::vector<std::string> out_reads_, err_reads_, sent_;
    std::vector<std::size_t> sent_after_reads_;
    std::atomic<int> holds_{0};
    std::vector<std::chrono::milliseconds> sent_at_;
    std::size_t read_limit_ = std::string::npos;
    int closes_ = 0;
    int eofs_ = 0;
};

}  // namespace quorvane::remote_link::testing
