// The command reader: output events, end of input, sudo prompts and time-outs;
// and the reader of a link's channels, with the link's prompt pattern.

#include "quorvane/remote_link/channel_reader.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/remote_link/errors.hpp"
#include "quorvane/remote_link/session_link.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "session/room_access.hpp"
#include "terminal/foreground_pager.hpp"
#include "terminal/input_pacing.hpp"
#include "terminal/link_commands.hpp"
#include "terminal/pager_command.hpp"
#include "terminal/sudo_phase.hpp"
#include "terminal/sudo_pattern_setting.hpp"
#include "terminal/sudo_prompt.hpp"
#include "terminal/terminal_parts.hpp"
#include "terminal/terminal_timing.hpp"

namespace quorvane::remote_link {

namespace {

using Clock = CommandChannel::Clock;
using Seconds = std::chrono::duration<double>;

constexpr double SELECT_TIMEOUT = timing::SELECT_TIMEOUT;
// Output that follows the exit status is read until EOF or close, waiting at
// most this long in all.
constexpr double EXIT_DRAIN_LIMIT = timing::EXIT_DRAIN_LIMIT;

// Closes the channel when the reader's frame goes, whatever ended it.
struct ChannelCloser {
    CommandChannel& channel;
    ~ChannelCloser() { channel.close(); }
};

Json output_event(Stream stream, std::string text) {
    return Json{{"type", "output"}, {"stream", stream == Stream::out ? "stdout" : "stderr"}, {"data", std::move(text)}};
}

// Built outside the coroutine: g++ 12 cannot keep an initializer list's
// array alive across a co_yield.
Json done_event(int exit_code) { return Json{{"type", "done"}, {"exit_code", exit_code}}; }

Json warning_event(const std::string& message) { return Json{{"type", "warning"}, {"message", message}}; }

// Why a prompt like a pager's got no key: the user hears it as it happens,
// and again in the time-out's words when it waited until then.
constexpr std::string_view PAGER_UNJUDGED = "a prompt like a pager's waited for a key, and the server could not ";
constexpr std::string_view NOT_TOLD = "tell which program showed it";
constexpr std::string_view NO_KEY = ", so no key went to it";
// A command quiet this long at what looks like a prompt is named to the
// user (a few times at most a command), whether or not a time-out ends it.
constexpr Seconds PROMPT_WAIT_NOTICE{30};
constexpr int PROMPT_WAIT_NOTICES = 3;
// A time-out names it where the command was quiet this long at least:
// output that a moment ago ended there (a progress count) was no wait.
constexpr Seconds PROMPT_WAIT_QUIET{1};

// One stream of the command, its decoder and what it shows of sudo's prompt.
struct StreamBuffer {
    Stream stream;
    Utf8Decoder decoder;
    InvalidUtf8Counter invalid;
    PromptDisplay display;
};

// Ends the command when the sudo rule has failed it.
void check_sudo(CommandChannel& channel, const SudoPhase& sudo) {
    if (!sudo.failed()) return;
    // Closing the channel hangs up its terminal, which ends the waiting sudo
    // and everything else the command started.
    channel.close();
    throw SSHError("EXEC_FAILED", sudo.error());
}

Clock::time_point steady_now() { return Clock::now(); }

// One command's reading: its streams, the sudo answer and the input pacing,
// kept outside the coroutine that yields the events.
class Reading {
public:
    Reading(std::shared_ptr<CommandChannel> channel, ReadOptions options, ReaderContext ctx)
        : channel_(std::move(channel)),
          options_(std::move(options)),
          ctx_(std::move(ctx)),
          clock_(options_.clock ? options_.clock : steady_now),
          call_start_(options_.started.value_or(clock_())),
          // sudo's phase and the silence count from the exec on, not from
          // the channel's opening.
          exec_start_(clock_()),
          out_{Stream::out, {}, {}, PromptDisplay(options_.sudo_prompt_token, options_.login_user)},
          err_{Stream::err, {}, {}, PromptDisplay(options_.sudo_prompt_token, options_.login_user)},
          sudo_({.command = options_.command,
                 .terminal = options_.terminal,
                 .password = std::move(options_.sudo_password),
                 .login_user = options_.login_user,
                 .token = options_.sudo_prompt_token,
                 .askpass = options_.askpass,
                 .script_sudo = options_.script_sudo},
                exec_start_),
          input_(options_.terminal, pagers_run_by(options_.command), exec_start_) {
        // A line of pagers by name needs no question: any pager prompt is
        // theirs. Nor does one that ends with a program that pages its own
        // output: nothing but that program and its pager shows on its
        // terminal.
        const bool pager_last = pager_ends_line(options_.command);
        if (options_.terminal && options_.foreground_programs && !pager_last && !runs_only_pagers(options_.command))
            input_.judge_by_server();
        if (options_.terminal && pager_last) input_.quit_with_rest();
    }

    Clock::time_point now() const { return clock_(); }

    CommandChannel& channel() { return *channel_; }
    // Standard output first.
    std::array<StreamBuffer*, 2> streams() { return {&out_, &err_}; }
    Logger& log() { return *ctx_.log; }

    // Ends the command past its time-out, on a dead transport or once its
    // caller has gone; gives how long the next wait may last.
    Seconds limit_next_wait() {
        Seconds wait{SELECT_TIMEOUT};
        if (options_.timeout) {
            const Seconds elapsed = now() - call_start_;
            if (elapsed.count() >= static_cast<double>(*options_.timeout)) {
                channel_->close();
                SSHError timed_out = command_timed_out(*options_.timeout);
                if (!unjudged_pager_.empty())
                    throw SSHError(timed_out.code(), timed_out.message() + " Meanwhile " + unjudged_pager_ + ".");
                if (const auto wait = prompt_wait(); wait && now() - quiet_since() >= PROMPT_WAIT_QUIET)
                    throw SSHError(timed_out.code(), timed_out.message() + " It " + *wait + ".");
                throw timed_out;
            }
            wait = std::min(wait, Seconds(static_cast<double>(*options_.timeout)) - elapsed);
        }
        // A system call each: once per pass while the command is quiet (a
        // pass then lasts SELECT_TIMEOUT), no more often while output flows.
        if (now() >= next_look_) {
            if (!ctx_.transport_alive()) throw command_link_died();
            if (options_.abandoned && options_.abandoned()) throw CommandAbandoned(COMMAND_CALLER_GONE);
            next_look_ = now() + std::chrono::duration_cast<Clock::duration>(Seconds(SELECT_TIMEOUT));
        }
        return wait;
    }

    // Whoever takes the output has no room for more now.
    bool held() { return options_.output_room && !options_.output_room(); }

    // While held: the channel stays unread and the link served, until room
    // comes or the wait's end; the time-out and the caller's leaving still
    // end the command (limit_next_wait gives the wait).
    void serve_while_held(Seconds wait) {
        if (!held_since_) {
            held_since_ = now();
            ctx_.log->debug("Output held: the client takes no more for now.");
            if (ctx_.output_held) ctx_.output_held(true);
        }
        channel_->serve_while_held(now() + std::chrono::duration_cast<Clock::duration>(wait), options_.room_fd);
    }

    // Room has come after a hold: true once, for the pass that follows it,
    // which reads before it judges any silence (what the hold kept unread
    // was no silence of the command's).
    bool hold_ended() {
        if (!held_since_) return false;
        ctx_.log->debug("Output flows again after %.1f s held.", Seconds(now() - *held_since_).count());
        held_since_.reset();
        if (ctx_.output_held) ctx_.output_held(false);
        return true;
    }

    ~Reading() {
        if (held_since_ && ctx_.output_held) ctx_.output_held(false);
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

    // The next key of input when one is due.
    void type_due_keys() {
        notice_prompt_wait();
        auto at = now();
        const bool held = sudo_.holds_input(at);
        if (!held && input_.needs_verdict()) {
            const auto pagers = ask_foreground();
            if (foreground_unasked_)
                input_.judge_by_prompt();
            else
                input_.verdict(pagers);
            at = now();
        }
        if (const auto key = input_.next(at, held); key != InputPacing::Key::none) {
            // The line beats about the pager the server named while its next page comes.
            const bool paging = key == InputPacing::Key::more_page || key == InputPacing::Key::less_rest ||
                                key == InputPacing::Key::less_rest_quit || key == InputPacing::Key::less_next_file;
            send_key(key);
            if (paging && !standing_.empty() && options_.foreground_watch) options_.foreground_watch(standing_);
            if (key == InputPacing::Key::end_of_input) sudo_.end_of_input_sent(*ctx_.prompt());
        }
        next_beat_.reset();
        if (!standing_.empty() && options_.foreground_beat) next_beat_ = options_.foreground_beat();
    }

    // The next wait, no longer than until the watch's next beat falls due.
    Seconds until_next_beat(Seconds wait) const {
        if (!next_beat_) return wait;
        return std::clamp(Seconds(*next_beat_ - Clock::now()), Seconds(0), wait);
    }

    // A word for the user that has come up since the last look.
    std::optional<std::string> take_warning() { return std::exchange(warning_, std::nullopt); }

    [[noreturn]] void fail_broken_channel() {
        if (!ctx_.transport_alive()) throw command_link_died();
        throw RuntimeFailure("The command channel failed.");
    }

    void fail_on_sudo_verdict() {
        sudo_.quiet(now());
        check_sudo(*channel_, sudo_);
    }

    // The output has ended: sudo's last words are judged with the exit status.
    void output_ended() {
        sudo_.output_ended(channel_->exit_status());
        if (sudo_.needs_report())
            sudo_.helper_reported(parse_askpass_end(options_.askpass_report ? options_.askpass_report() : ""));
        check_sudo(*channel_, sudo_);
    }

    // What a stream's decoding kept back, at the end of the output: the
    // start of a character, and the start of an echo the sudo phase waited on.
    std::string unfinished(StreamBuffer& buffer) {
        std::string rest = buffer.stream == Stream::out ? sudo_.take_held() : std::string();
        return rest + buffer.decoder.finish();
    }

    // Output held back as a possible beginning of sudo's prompt or as the
    // echo of the answer, once the stream has been quiet long enough (or at
    // the end).
    std::optional<std::string> release_held(StreamBuffer& buffer, bool at_end) {
        if (!buffer.display.holding() || (!at_end && now() - last_output_ < Seconds(timing::HELD_OUTPUT)))
            return std::nullopt;
        return buffer.display.release();
    }

    // All that a stream has to give right now, read by the chunk, up to
    // OUTPUT_PIECE_LIMIT bytes (and the few of a character held back
    // before): one event for a burst of output, while an interactive
    // command's line still goes at once.
    std::optional<std::string> read_available(StreamBuffer& buffer, bool running) {
        std::optional<std::string> all;
        while (!all || all->size() < OUTPUT_PIECE_LIMIT) {
            const std::size_t have = all ? all->size() : 0;
            auto text = read_and_answer_sudo(buffer, running, std::min(READ_CHUNK, OUTPUT_PIECE_LIMIT - have));
            if (!text) break;
            if (!all) {
                all = std::move(text);
            } else {
                // A burst: room for the whole piece at once, not by doubling.
                if (all->capacity() < OUTPUT_PIECE_LIMIT) all->reserve(OUTPUT_PIECE_LIMIT);
                *all += *text;
            }
        }
        return all;
    }

private:
    // Which pagers hold the terminal, as the server tells it; none when it cannot.
    std::optional<PagerUse> ask_foreground() {
        // While the pager it named stands, the server's watch answers
        // without a question.
        if (!standing_.empty() && options_.foreground_still) {
            const ForegroundWatchWord word = options_.foreground_still();
            if (word == ForegroundWatchWord::same) return standing_pagers_;
            if (word == ForegroundWatchWord::changed) next_question_ = FOREGROUND_ASK;
        }
        standing_.clear();
        ctx_.log->debug("Asking the server which program holds the terminal: %s", next_question_);
        const auto answer = options_.foreground_programs(next_question_);
        if (!answer) {
            // No slot for the question (MaxSessions 1), or no answer: a
            // pager's own prompt is all that tells, and it decides from now on.
            foreground_unasked_ = true;
            ctx_.log->info("The server could not be asked which program holds the terminal (%s): a pager's own "
                           "prompt gets its keys.",
                           asked_why_not());
            return std::nullopt;
        }
        ForegroundAnswer read = read_foreground_answer(*answer);
        next_question_ = std::move(read.next_question);
        if (read.pagers && read.pagers->any() && next_question_ != FOREGROUND_ASK) {
            standing_ = next_question_;
            standing_pagers_ = *read.pagers;
        }
        if (!read.pagers)
            ctx_.log->debug("The server did not tell which program holds the terminal: the command line decides.");
        // Where the line names no pager, nothing else can give this prompt its key.
        if (!read.pagers && unjudged_pager_.empty() && !pagers_run_by(options_.command).any())
            note_unjudged_pager(read.why_not);
        return read.pagers;
    }

    // What the command waits at, where its output ends as at a prompt
    // (the cursor right after it) that nothing of ours answers.
    std::optional<std::string> prompt_wait() const {
        const auto row = input_.prompt_row();
        if (!row || sudo_.holds_input(now())) return std::nullopt;
        return "waited at " + quoted_form(*row) +
               " (its output's last row, the cursor right after it, as at a prompt), which got no key but end of "
               "input (" +
               std::to_string(input_.end_of_input_sent()) + " sent)";
    }

    // A command quiet at what looks like a prompt is not silent for ever:
    // the user hears what it waits at.
    Clock::time_point quiet_since() const { return std::max(last_output_, exec_start_); }

    void notice_prompt_wait() {
        const auto quiet_since = this->quiet_since();
        if (warning_ || notices_ >= PROMPT_WAIT_NOTICES || noticed_since_ == quiet_since) return;
        if (now() - quiet_since < PROMPT_WAIT_NOTICE) return;
        const auto wait = prompt_wait();
        if (!wait) return;
        noticed_since_ = quiet_since;
        ++notices_;
        const auto quiet = static_cast<long long>(Seconds(now() - quiet_since).count());
        warning_ = "The command has written nothing for " + std::to_string(quiet) + " s and " + *wait +
                   "; it waits until it ends" + (options_.timeout ? " or times out." : ".");
        ctx_.log->info("%s", *warning_);
    }

    std::string asked_why_not() const {
        std::string why = options_.foreground_why_not ? options_.foreground_why_not() : std::string();
        return why.empty() ? "no answer came" : why;
    }

    // A prompt like a pager's that gets no key, and why: said once as a
    // warning, and again in the time-out's words.
    void note_unjudged_pager(const std::string& why) {
        unjudged_pager_ = std::string(PAGER_UNJUDGED) + std::string(NOT_TOLD) + " (" + why + ")" + std::string(NO_KEY);
        warning_ = std::string(1, static_cast<char>(std::toupper(unjudged_pager_[0]))) + unjudged_pager_.substr(1) + ".";
        ctx_.log->info("%s", *warning_);
    }

    void send_key(InputPacing::Key key) {
        try {
            if (key == InputPacing::Key::channel_eof)
                channel_->send_eof();
            else
                channel_->send_all(InputPacing::typed(key));
        } catch (const SystemFailure& e) {
            ctx_.log->debug("Input not sent: %s", e.what());
        }
    }

    void send_answer(const PromptPattern& pattern) {
        ctx_.log->debug("Sudo prompt detected — sending password.");
        try {
            const SecretString answer = sudo_.answer();
            channel_->send_all(answer.view());
        } catch (const SystemFailure& e) {
            ctx_.log->warning("Failed to send sudo password: %s", e.what());
        }
        ctx_.learn(pattern.source());
    }

    // Text decoded so far from one read; standard output goes to the sudo
    // phase, whose prompt is answered only while the command runs.
    std::optional<std::string> read_and_answer_sudo(StreamBuffer& buffer, bool running, std::size_t max) {
        const std::string bytes = channel_->read(buffer.stream, max);
        if (bytes.empty()) return std::nullopt;
        buffer.invalid.feed(bytes);
        std::string text = buffer.decoder.feed(bytes);
        const auto at = now();
        last_output_ = at;
        bool answered = false;
        if (buffer.stream == Stream::out) {
            const auto pattern = ctx_.prompt();
            answered = sudo_.feed(text, *pattern, running, at);
            input_.output(text, at);
            if (answered) send_answer(*pattern);
        }
        std::string shown = buffer.display.feed(text);
        // A terminal that echoes shows what is typed, up to the line end.
        if (answered) buffer.display.answer_sent();
        return shown;
    }

    std::shared_ptr<CommandChannel> channel_;
    ReadOptions options_;
    ReaderContext ctx_;
    std::function<Clock::time_point()> clock_;
    Clock::time_point call_start_;  // the caller's: the time-out counts from it
    Clock::time_point exec_start_;  // the exec's: sudo's phase and the silences count from it
    StreamBuffer out_;
    StreamBuffer err_;
    SudoPhase sudo_;
    InputPacing input_;
    std::string next_question_{FOREGROUND_ASK};  // to the server, about the terminal's programs
    std::string standing_;                       // the check of the pager the server named, while it is watched
    PagerUse standing_pagers_;
    std::string unjudged_pager_;                  // why a pager-like prompt got no key
    bool foreground_unasked_ = false;             // the server could not be asked: the prompt decides
    std::optional<Clock::time_point> next_beat_;  // of the watch, while a page is awaited
    std::optional<std::string> warning_;
    int notices_ = 0;                  // of a wait at a prompt
    Clock::time_point noticed_since_;  // the start of the quiet the last notice was of
    Clock::time_point next_look_;    // of the transport and the caller
    std::optional<Clock::time_point> held_since_;  // the output is held for its consumer
    Clock::time_point last_output_;  // of either stream
};

Generator<SessionEvent> reader(std::shared_ptr<CommandChannel> channel, ReadOptions options, ReaderContext ctx) {
    Reading reading(std::move(channel), std::move(options), std::move(ctx));
    ChannelCloser closer{reading.channel()};
    for (;;) {
        Seconds wait = reading.limit_next_wait();
        if (reading.held()) {
            reading.serve_while_held(wait);
            continue;
        }
        const bool after_hold = reading.hold_ended();
        if (!after_hold) reading.type_due_keys();
        wait = reading.until_next_beat(wait);
        if (auto warning = reading.take_warning()) co_yield warning_event(*warning);
        const ChannelState state = reading.channel().wait(
            WaitFor::output_or_exit, reading.now() + std::chrono::duration_cast<Clock::duration>(wait));
        if (state.broken) reading.fail_broken_channel();
        for (StreamBuffer* buffer : reading.streams()) {
            if (!(buffer->stream == Stream::out ? state.stdout_ready : state.stderr_ready)) {
                if (auto held = reading.release_held(*buffer, false)) co_yield output_event(buffer->stream, std::move(*held));
                continue;
            }
            if (reading.held()) break;
            auto text = reading.read_available(*buffer, true);
            if (!text || text->empty()) continue;
            co_yield output_event(buffer->stream, std::move(*text));
        }
        if (!after_hold) reading.fail_on_sudo_verdict();
        if (state.exited || state.closed) break;
    }

    // Output may still follow the exit status: read on until EOF or close,
    // standard output before standard error, for a bounded time; a hold
    // stops that time, which starts again once room has come.
    const auto drain_time = std::chrono::duration_cast<Clock::duration>(Seconds(EXIT_DRAIN_LIMIT));
    auto drain_deadline = reading.now() + drain_time;
    for (;;) {
        if (reading.held()) {
            reading.serve_while_held(reading.limit_next_wait());
            drain_deadline = reading.now() + drain_time;
            continue;
        }
        (void)reading.hold_ended();
        for (StreamBuffer* buffer : reading.streams()) {
            while (!reading.held()) {
                auto text = reading.read_available(*buffer, false);
                if (!text) break;
                if (text->empty()) continue;
                co_yield output_event(buffer->stream, std::move(*text));
            }
        }
        if (reading.held()) continue;
        if (reading.now() >= drain_deadline) break;
        const ChannelState state = reading.channel().wait(WaitFor::output_or_eof, drain_deadline);
        if ((state.eof || state.closed || state.broken) && !state.stdout_ready && !state.stderr_ready) break;
    }
    reading.output_ended();
    std::uint64_t replaced = 0;
    for (StreamBuffer* buffer : reading.streams()) {
        replaced += buffer->invalid.finish();
        std::string rest = buffer->display.feed(reading.unfinished(*buffer));
        if (auto held = reading.release_held(*buffer, true)) rest += *held;
        if (!rest.empty()) co_yield output_event(buffer->stream, std::move(rest));
    }

    // A channel closed without an exit status reports -1.
    const int exit_code = reading.channel().exit_status().value_or(-1);
    reading.channel().close();
    reading.log().debug("Command finished with exit_code=%d", exit_code);
    Json last = done_event(exit_code);
    // Only present when something was replaced, so that every other final
    // event keeps its shape.
    if (replaced > 0) last["replaced_bytes"] = replaced;
    co_yield std::move(last);
}

}  // namespace

Generator<SessionEvent> read_channel(std::shared_ptr<CommandChannel> channel, ReadOptions options,
                                     ReaderContext context) {
    if (!channel) throw InvalidArgument("read_channel needs a channel");
    if (options.timeout && *options.timeout < 0)
        throw InvalidArgument("timeout must be a non-negative number of seconds");
    if (!context.transport_alive || !context.prompt || !context.learn || !context.log)
        throw InvalidArgument("read_channel needs a complete reader context");
    return reader(std::move(channel), std::move(options), std::move(context));
}

// --- A link's channels -------------------------------------------------------------

Generator<SessionEvent> read_link_channel(std::shared_ptr<SessionLink> self, std::shared_ptr<CommandChannel> channel,
                                          ReadOptions options) {
    std::shared_ptr<Transport> own;
    if (auto* ssh = dynamic_cast<SshChannel*>(channel.get())) own = ssh->transport();
    ReaderContext context;
    // The session's current transport decides; a channel whose own transport
    // died under a newer connection counts as lost as well.
    context.transport_alive = [self, own] {
        auto current = self->current_transport();
        return current && current->is_active() && (!own || own->is_active());
    };
    context.prompt = [self] { return sudo_pattern(*self).current(); };
    context.learn = [self](const std::string& pattern) { sudo_pattern(*self).learn(pattern); };
    context.log = &self->log;
    context.output_held = [self](bool held) { RoomAccess::note_output_held(*self, held); };
    return read_channel(std::move(channel), std::move(options), std::move(context));
}

}  // namespace quorvane::remote_link
