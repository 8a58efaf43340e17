#pragma once

// The connection's line to sudo's askpass helper: the helper's text run by
// /bin/sh with --keep, from our own command line, on a channel without a
// terminal that stays open while the connection lasts. A command's put is
// answered once the keeper has checked the path and written the password;
// retiring is a write that nobody waits for; only a verdict that needs the
// helper's report waits for that answer.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/base/secret_string.hpp"
#include "terminal/sudo_askpass.hpp"

namespace quorvane::remote_link {

class SshChannel;
class Transport;

class HelperLine {
public:
    using Clock = std::chrono::steady_clock;

    // The line on transport running command (askpass_keeper_command; its
    // exec not waited for: a line that the server refused fails at its
    // first use); none when no channel can be had. The server may take the
    // channel back when it runs out of session slots (Transport::yield_on_refusal).
    static std::shared_ptr<HelperLine> open(Transport& transport, const std::string& command);
    explicit HelperLine(std::shared_ptr<SshChannel> channel);
    ~HelperLine();
    HelperLine(const HelperLine&) = delete;
    HelperLine& operator=(const HelperLine&) = delete;

    // Places id's password and waits until deadline for the keeper's
    // answer; failed when it cannot go on a line (a line end in it), the
    // line has failed, or no answer came.
    AskpassPut put(std::string_view id, const SecretString& password, Clock::time_point deadline);
    // Retires id without waiting for the answer.
    void retire(std::string_view id);
    // Retires id and waits until deadline for what the helper did for it,
    // in the words of the keeper's "end" answer; empty when no answer came.
    std::string report(std::string_view id, Clock::time_point deadline);
    // Neither closed nor failed.
    bool usable();

private:
    // Under mutex_: sends text; false (and the line failed) when it cannot
    // (also when the server takes none of it by deadline).
    bool send(std::string_view text, std::optional<Clock::time_point> deadline = std::nullopt);
    // Under mutex_: takes in the answers that have come, until verb's for
    // id (when one is wanted) or the deadline; a line that has ended fails.
    std::optional<std::string> take_answers(std::string_view verb, std::string_view id, Clock::time_point deadline);

    std::mutex mutex_;
    std::shared_ptr<SshChannel> channel_;
    std::string partial_;  // the answer line begun, bounded
    bool failed_ = false;
};

}  // namespace quorvane::remote_link
