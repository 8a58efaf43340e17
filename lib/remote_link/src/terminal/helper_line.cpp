// The connection's line to sudo's askpass helper.

#include "terminal/helper_line.hpp"

#include "quorvane/remote_link/transport.hpp"

namespace quorvane::remote_link {

namespace {

// Long enough for any answer line (a moved put's names a path of up to
// 4 KiB); start-up files may print longer ones.
constexpr std::size_t ANSWER_LIMIT = 4400;

}  // namespace

std::shared_ptr<HelperLine> HelperLine::open(Transport& transport, const std::string& command) {
    try {
        auto channel = transport.open_session_channel(Transport::CHANNEL_RETRY_BUDGET, std::nullopt);
        channel->send_exec(command);
        transport.yield_on_refusal(channel);
        return std::make_shared<HelperLine>(std::move(channel));
    } catch (const std::exception&) {
        return nullptr;
    }
}

HelperLine::HelperLine(std::shared_ptr<SshChannel> channel) : channel_(std::move(channel)) {}

HelperLine::~HelperLine() {
    // End of input ends the helper; closing alone would leave that to sshd.
    try {
        if (!failed_) channel_->send_eof();
    } catch (...) {
    }
    channel_->close();
}

bool HelperLine::usable() {
    std::lock_guard lock(mutex_);
    (void)take_answers({}, {}, Clock::now());
    return !failed_;
}

bool HelperLine::send(std::string_view text, std::optional<Clock::time_point> deadline) {
    if (failed_) return false;
    try {
        channel_->send_all(text, deadline);
        return true;
    } catch (const std::exception&) {
        failed_ = true;
        return false;
    }
}

AskpassPut HelperLine::put(std::string_view id, const SecretString& password, Clock::time_point deadline) {
    const auto line = askpass_put_line(id, password);
    if (!line) return {};
    std::lock_guard lock(mutex_);
    // A line the server has closed shows here, before the password goes.
    (void)take_answers({}, {}, Clock::now());
    if (!send(line->view(), deadline)) return {};
    return parse_askpass_put(take_answers("put", id, deadline));
}

void HelperLine::retire(std::string_view id) {
    std::lock_guard lock(mutex_);
    // Answers nobody waits for are taken in as they come, so that they
    // never fill the channel's window.
    (void)take_answers({}, {}, Clock::now());
    (void)send(askpass_end_line(id));
}

std::string HelperLine::report(std::string_view id, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    (void)take_answers({}, {}, Clock::now());
    if (send(askpass_end_line(id), deadline))
        if (auto answer = take_answers("end", id, deadline)) return *answer;
    return {};
}

std::optional<std::string> HelperLine::take_answers(std::string_view verb, std::string_view id,
                                                    Clock::time_point deadline) {
    while (!failed_) {
        const ChannelState state = channel_->wait(WaitFor::output_or_eof, deadline);
        if (state.stdout_ready || state.stderr_ready) {
            // Standard error (a start-up file's words) is read only to be dropped.
            const std::string piece = channel_->read(state.stdout_ready ? Stream::out : Stream::err, READ_CHUNK);
            std::optional<std::string> found;
            for (const char c : state.stdout_ready ? std::string_view(piece) : std::string_view()) {
                if (c != '\n') {
                    if (partial_.size() < ANSWER_LIMIT) partial_ += c;
                    continue;
                }
                if (!id.empty() && !found) {
                    if (const auto answer = served_answer(partial_, verb, id)) found = std::string(*answer);
                }
                partial_.clear();
            }
            if (found) return found;
            // A read that gave nothing goes on to the checks below.
            if (!piece.empty()) continue;
        }
        if (state.broken || state.eof || state.closed) {
            failed_ = true;
            break;
        }
        if (Clock::now() >= deadline) break;
    }
    return std::nullopt;
}

}  // namespace quorvane::remote_link
