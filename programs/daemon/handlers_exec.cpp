// exec: realtime output then done, one collected result, or a followed stream.
// The exchange owns the command: when the client goes, the command's sequence
// is dropped and its channel closed with it.
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <optional>

#include "handlers.hpp"
#include "output_queue.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvane/remote_link/errors.hpp"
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
// moment its time began, so that its end is the call's one deadline: a
// connect made for it comes out of its time, and a time-out with a fraction
// (what a client's own connect step left) begins as much earlier as its last
// second is short.
struct CommandTime {
    std::optional<double> seconds;
    std::optional<std::chrono::steady_clock::time_point> since;
};

CommandTime command_time(std::optional<double> timeout,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!timeout || !deadline) return {};
    const double whole = std::ceil(*timeout);
    return {whole, *deadline - std::chrono::seconds(static_cast<long long>(whole))};
}

}  // namespace

void handle_exec(const bus::ExecRequest& request, Exchange& exchange) {
    const auto deadline = deadline_after(request.timeout);
    const CommandTime time = command_time(request.timeout, deadline);
    const std::string server = session_key(request, exchange);
    const auto asked = std::chrono::steady_clock::now();
    auto link = session_for(server, request.client_id, exchange, {.deadline = deadline});
    const std::chrono::duration<double> connect_took = std::chrono::steady_clock::now() - asked;
    const ClientContext& client = exchange.client;
    // A client that reads slowly holds its own output only: what it has not
    // taken waits here (a bounded queue) and in the channel's window, and
    // the reader serves the link meanwhile. In-process callers have no socket.
    std::optional<OutputQueue> queue;
    if (client.fd >= 0) queue.emplace(client.fd);
    ExecOrder order{.command = request.command,
                    .options = {.mode = request.mode,
                                .timeout = time.seconds,
                                .since = time.since,
                                .sudo_password = request.sudo_password,
                                .script_sudo = request.script_sudo,
                                .abandoned = [&client] { return client.hung_up(); }}};
    if (queue) {
        order.options.output_room = [&queue] { return queue->room(); };
        order.options.room_fd = client.fd;
    }
    ExecRecording recording(request, server, exchange.log);
    const auto left = [&exchange] {
        exchange.log.info("Client %s left; its command was stopped.", exchange.client.label);
    };
    // What the queue holds goes before the final reply or the error; past the
    // call's time-out a client that does not read is cut off, so that the
    // reply's blocking write cannot hold this thread. False once the client
    // has left or was cut off.
    const auto flush = [&] {
        if (!queue || queue->flush(deadline, [&client] { return client.hung_up(); })) return true;
        if (queue->gone() || client.hung_up()) {
            left();
        } else {
            exchange.log.info("Client %s took no output until the call's end; closing it.", client.label);
            ::shutdown(client.fd, SHUT_RDWR);
        }
        return false;
    };
    std::optional<Json> final_reply;
    try {
        // The command (its channel, the exec lock) is gone before the last write.
        auto events = link->execute(std::move(order));
        while (auto event = events.next()) {
            settle_exit_code(*event);
            recording.see(*event);
            if (client.hung_up()) return left();
            if (!queue) {
                if (!exchange.sink.send(*event)) return left();
                continue;
            }
            const auto kind = event->value("type", "");
            if (ends_exchange(exchange.sink.request_type(), kind)) {
                final_reply = std::move(*event);
                continue;
            }
            if (!queue->push(*event)) return left();
        }
    } catch (const remote_link::SSHError& e) {
        if (!flush()) return;
        // A connect made for the command took part of its time: the line
        // says so, as quorvrun's own connect step's does.
        if (e.code() == "TIMEOUT" && request.timeout && connect_took.count() >= 0.05)
            throw remote_link::SSHError(
                "TIMEOUT", protocol::timed_out_after_connect(e.message(), *request.timeout, connect_took.count()));
        throw;
    } catch (...) {
        if (!flush()) return;
        throw;
    }
    if (!final_reply) return;
    if (flush() && !exchange.sink.send(*final_reply)) left();
}

}  // namespace quorvane::daemon
