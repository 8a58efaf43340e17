// exec: realtime output then done, one collected result, or a followed stream.
// The exchange owns the command: when the client goes, the command's sequence
// is dropped and its channel closed with it.
#include <chrono>
#include <cmath>

#include "handlers.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/transcript/transcript.hpp"

namespace quorvane::daemon {

namespace {

// Records what one exec showed when the configuration names a recordings
// directory. A recording that cannot be made or written is logged and
// dropped: it never fails the command.
class ExecRecording {
public:
    ExecRecording(const bus::ExecRequest& request, const std::string& server, Logger& log) : log_(log) {
        const config::AppConfig config = config::load_config();
        if (config.recording_dir.empty()) return;
        try {
            const transcript::RecordingConfig where{config.recording_dir, config.recording_hmac_key_source};
            writer_ = std::make_unique<transcript::TranscriptWriter>(
                where, transcript::get_or_create_hmac_key(where),
                transcript::RecordingHeader{server, request.command, request.client_id});
        } catch (const std::exception& e) {
            log_.warning("Recording of a command on %r not started: %s", server, e.what());
        }
    }

    void see(const Json& event) {
        if (!writer_) return;
        auto text = [&event](const char* key, const char* fallback) {
            auto it = event.find(key);
            return it != event.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
        };
        try {
            const std::string kind = text("type", "");
            if (kind == "output") {
                writer_->output(text("stream", "stdout"), text("data", ""));
            } else if (kind == "result" || kind == "done") {
                if (kind == "result") {
                    writer_->output("stdout", text("stdout", ""));
                    writer_->output("stderr", text("stderr", ""));
                }
                writer_->finish(event.value("exit_code", -1));
                writer_.reset();
            }
        } catch (const std::exception& e) {
            log_.warning("Recording %s stopped: %s", writer_->path().string(), e.what());
            writer_.reset();
        }
    }

private:
    Logger& log_;
    std::unique_ptr<transcript::TranscriptWriter> writer_;
};

// exit_code is always an integer; -1 when the command left none.
void settle_exit_code(Json& event) {
    const auto kind = event.value("type", "");
    if (kind != "done" && kind != "result") return;
    auto it = event.find("exit_code");
    if (it == event.end() || !it->is_number_integer()) event["exit_code"] = -1;
}

// The command's time-out as the session takes it, whole seconds, and the
// moment its time began: the request's arrival, so that a connect made for
// it comes out of its time. A time-out with a fraction (what a client's own
// connect step left) begins as much earlier as its last second is short, so
// the command ends when the client's time does, never later.
struct CommandTime {
    std::optional<double> seconds;
    std::optional<std::chrono::steady_clock::time_point> since;
};

CommandTime command_time(std::optional<double> timeout, std::chrono::steady_clock::time_point arrived) {
    if (!timeout) return {};
    const double whole = std::ceil(*timeout);
    return {whole, arrived - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(whole - *timeout))};
}

}  // namespace

void handle_exec(const bus::ExecRequest& request, Exchange& exchange) {
    const auto arrived = std::chrono::steady_clock::now();
    const CommandTime time = command_time(request.timeout, arrived);
    const std::string server = session_key(request, exchange);
    auto link = session_for(server, request.client_id, exchange, {.deadline = deadline_after(request.timeout)});
    ExecOrder order{.command = request.command,
                    .options = {.mode = request.mode,
                                .timeout = time.seconds,
                                .since = time.since,
                                .sudo_password = request.sudo_password,
                                .script_sudo = request.script_sudo,
                                .abandoned = [&client = exchange.client] { return client.hung_up(); }}};
    ExecRecording recording(request, server, exchange.log);
    auto events = link->execute(std::move(order));
    while (auto event = events.next()) {
        settle_exit_code(*event);
        recording.see(*event);
        if (exchange.client.hung_up() || !exchange.sink.send(*event)) {
            exchange.log.info("Client %s left; its command was stopped.", exchange.client.label);
            return;
        }
    }
}

}  // namespace quorvane::daemon
