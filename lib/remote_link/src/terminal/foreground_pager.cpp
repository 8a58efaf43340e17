// The server's word on a terminal's foreground programs: its line, its beats, and its answers read as hostile text.

#include "terminal/foreground_pager.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <vector>

#include "quorvane/base/shell.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "terminal/foreground_script.hpp"
#include "terminal/shell_words.hpp"

namespace quorvane::remote_link {

namespace {

constexpr std::string_view MARKER = "=foreground=";
constexpr std::string_view END_LINE = "=end=";
// The beats' words.
constexpr std::string_view SAME_LINE = "=same=";
constexpr std::string_view CHANGED_LINE = "=changed=";
constexpr std::string_view DRAWN_LINE = "=drawn=";
// Longer than any of the words above: a line kept to look at.
constexpr std::size_t WORD_LIMIT = 16;
constexpr std::size_t PID_DIGITS = 10;

// Pagers by the name their process runs under.
constexpr std::array<std::string_view, 6> PAGERS = {"less", "more", "most", "pg", "pager", "lv"};
// Programs that pass the terminal on to a terminal or a login of their own.
constexpr std::array<std::string_view, 9> RELAYS = {"sudo", "su", "doas", "ssh", "script", "tmux", "screen",
                                                    "unbuffer", "expect"};

constexpr std::string_view CANNOT_TELL_RELAY =
    "a program that passes the terminal on (sudo, su, ssh ...) held it, and the server showed no terminal of its "
    "own behind it";
constexpr std::string_view CANNOT_TELL_NOTHING =
    "the server named no program: neither its /proc nor its ps showed the command's terminal (a login shell that "
    "does not give its place to the question's sh hides it)";

// The ids of a chain as the server wrote them ("L1,P1[,L2,P2...]"), each
// checked, spaces between; empty when any is not an id or the count is odd
// or past its bound.
std::string chain_words(std::string_view chain) {
    std::string words;
    std::size_t count = 0;
    for (;;) {
        const auto comma = chain.find(',');
        const auto id = chain.substr(0, comma);
        if (id.empty() || id.size() > PID_DIGITS || id.find_first_not_of("0123456789") != std::string_view::npos)
            return {};
        if (++count > FOREGROUND_CHAIN_LIMIT) return {};
        if (!words.empty()) words += ' ';
        words += id;
        if (comma == std::string_view::npos) break;
        chain.remove_prefix(comma + 1);
    }
    return count % 2 == 0 ? words : std::string();
}

// The lines after the marker, up to the end line; false without a marker.
template <typename OnLine>
bool answer_lines(std::string_view answer, OnLine&& on_line) {
    std::size_t at = 0;
    for (;;) {
        const auto end = answer.find('\n', at);
        if (end == std::string_view::npos) return false;
        const bool marker = answer.substr(at, end - at) == MARKER;
        at = end + 1;
        if (marker) break;
    }
    for (auto end = answer.find('\n', at); end != std::string_view::npos; at = end + 1, end = answer.find('\n', at)) {
        const std::string_view line = answer.substr(at, end - at);
        if (line == END_LINE) break;
        on_line(line);
    }
    return true;
}

}  // namespace

PagerUse pager_named(std::string_view program) {
    return among(base_name(program), PAGERS) ? PagerUse{true, true} : PagerUse{};
}

ForegroundAnswer read_foreground_answer(std::string_view answer) {
    answer = answer.substr(0, FOREGROUND_ANSWER_LIMIT);
    ForegroundAnswer result;
    PagerUse pagers;
    // Relays in the foreground by their chains, and the chains that others
    // run on through (to the terminal a relay made).
    std::vector<std::string> relays;
    std::set<std::string> passed;
    const bool marked = answer_lines(answer, [&](std::string_view line) {
        const auto space = line.find(' ');
        if (space == std::string_view::npos) return;
        const std::string words = chain_words(line.substr(0, space));
        if (words.empty()) return;
        const std::string_view name = line.substr(space + 1, FOREGROUND_NAME_LIMIT);
        const PagerUse use = pager_named(name);
        if (use.any() && !pagers.any()) result.next_question = "check " + words;
        pagers.less = pagers.less || use.less;
        pagers.more = pagers.more || use.more;
        if (among(base_name(name), RELAYS)) relays.push_back(words);
        // Each whole pair short of the last: "L1 P1" of "L1 P1 L2 P2".
        for (auto pair_end = words.find(' ', words.find(' ') + 1); pair_end != std::string::npos;
             pair_end = words.find(' ', words.find(' ', pair_end + 1) + 1))
            passed.insert(words.substr(0, pair_end));
    });
    if (!marked) {
        result.why_not = std::string(CANNOT_TELL_NOTHING);
        return result;
    }
    // A relay hides what runs behind it, unless the server followed it.
    const bool hidden =
        std::any_of(relays.begin(), relays.end(), [&](const std::string& relay) { return !passed.contains(relay); });
    if (pagers.any() || !hidden) result.pagers = pagers;
    if (!result.pagers) result.why_not = std::string(CANNOT_TELL_RELAY);
    return result;
}

std::string foreground_beat(std::string_view check_question, std::string_view word) {
    const auto space = check_question.find(' ');
    return std::string(word) +
           std::string(space == std::string_view::npos ? std::string_view() : check_question.substr(space));
}

namespace {

// End of input ends the loop; closing alone would leave that to sshd.
void end_line(SshChannel& channel, bool send_eof) noexcept {
    try {
        if (send_eof) channel.send_eof();
    } catch (...) {
    }
    channel.close();
}

}  // namespace

void IdleForegroundLine::connected(const std::shared_ptr<Transport>& transport) {
    Kept old;
    {
        std::lock_guard lock(mutex_);
        transport_ = transport;
        old = std::exchange(kept_, {});
        one_slot_ = false;
    }
    if (old.channel) end_line(*old.channel, false);
}

IdleForegroundLine::Kept IdleForegroundLine::take(const std::shared_ptr<Transport>& transport) {
    Kept line;
    {
        std::lock_guard lock(mutex_);
        if (!kept_.channel || transport_.lock() != transport) return {};
        line = std::exchange(kept_, {});
    }
    // A refusal that took it closes it.
    if (!transport->stop_yielding(line.channel)) return {};
    return line;
}

void IdleForegroundLine::keep(const std::shared_ptr<Transport>& transport, Kept line) {
    // Given up first, so that the slot it holds is never one a command waits for.
    bool kept = false;
    if (!transport->refusal_seen() && transport->is_active() && line.lines_sent < KEPT_LINES_LIMIT) {
        transport->yield_on_refusal(line.channel);
        std::lock_guard lock(mutex_);
        if (!kept_.channel && transport_.lock() == transport) {
            kept_ = line;
            kept = true;
        }
    }
    if (kept) return;
    transport->stop_yielding(line.channel);
    end_line(*line.channel, true);
}

void IdleForegroundLine::one_slot(const std::shared_ptr<Transport>& transport) {
    std::lock_guard lock(mutex_);
    if (transport_.lock() == transport) one_slot_ = true;
}

bool IdleForegroundLine::one_slot_known(const std::shared_ptr<Transport>& transport) {
    std::lock_guard lock(mutex_);
    return one_slot_ && transport_.lock() == transport;
}

ForegroundLine::ForegroundLine(std::shared_ptr<Transport> transport, std::shared_ptr<IdleForegroundLine> idle)
    : transport_(std::move(transport)), idle_(std::move(idle)) {}

ForegroundLine::~ForegroundLine() {
    if (!channel_) return;
    if (idle_ && !failed_) {
        try {
            // The words that have come are counted; those still to come are
            // of beats the next command did not send.
            for (;;) {
                const auto got = take_in(Clock::now(), nullptr);
                if (!got) {
                    failed_ = true;
                    break;
                }
                if (*got == 0) break;
            }
        } catch (...) {
            failed_ = true;
        }
        // A line cut mid-word would leave its end to the next command.
        if (!failed_ && partial_.empty() && beats_answered_ <= beats_sent_) {
            idle_->keep(transport_,
                        {.channel = channel_, .words_due = beats_sent_ - beats_answered_, .lines_sent = lines_sent_});
            return;
        }
    }
    end_line(*channel_, !failed_);
}

void ForegroundLine::fail(std::string why) {
    failed_ = true;
    if (why_not_.empty()) why_not_ = std::move(why);
}

bool ForegroundLine::open(Clock::time_point deadline) {
    if (failed_) return false;
    if (channel_) return true;
    if (idle_ && !kept_) {
        auto kept = idle_->take(transport_);
        if (kept.channel) {
            channel_ = std::move(kept.channel);
            kept_ = true;
            // Its first answer went to an earlier command; the words of that
            // one's last beats are told from this one's by their count.
            asked_ = true;
            beats_sent_ = page_start_ = kept.words_due;
            lines_sent_ = kept.lines_sent;
            return true;
        }
    }
    constexpr std::string_view ONE_SLOT =
        "the server refused a session channel for the question (it allows this connection one session, sshd's "
        "MaxSessions 1, which the command holds)";
    if (idle_ && idle_->one_slot_known(transport_)) {
        fail(std::string(ONE_SLOT));
        return false;
    }
    try {
        // A slot may come free (the spare, sudo's line, a command's channel
        // closing) within the usual wait, as for a command's own channel.
        channel_ = transport_->open_session_channel(Transport::CHANNEL_RETRY_BUDGET, deadline);
        channel_->send_exec(remote_sh_line(scripts::FOREGROUND_LINE));
        return true;
    } catch (const NoAnswer&) {
        fail("the server did not answer the request for a session channel for the question in time");
    } catch (const std::exception&) {
        // Our spares and lines gave their slots up: the command's channel
        // alone filled the server's.
        if (!channel_ && transport_->sessions_open() <= 1) {
            if (idle_) idle_->one_slot(transport_);
            fail(std::string(ONE_SLOT));
        } else {
            fail(channel_ ? "the server did not run the question"
                          : "the server refused a session channel for the question (all of its sessions for this "
                            "connection, sshd's MaxSessions, were in use)");
        }
    }
    return false;
}

bool ForegroundLine::send(const std::string& line) {
    ++lines_sent_;
    try {
        channel_->send_all(line + "\n");
        return true;
    } catch (const std::exception&) {
        fail("the question's line failed");
        return false;
    }
}

std::optional<std::size_t> ForegroundLine::take_in(Clock::time_point deadline, std::string* answer) {
    const ChannelState state = channel_->wait(WaitFor::output_or_eof, deadline);
    if (state.stdout_ready || state.stderr_ready) {
        // Standard error (a start-up file's words) is read only to be dropped.
        const std::string piece = channel_->read(state.stdout_ready ? Stream::out : Stream::err, READ_CHUNK);
        for (const char c : state.stdout_ready ? std::string_view(piece) : std::string_view()) {
            if (answer && answer->size() < FOREGROUND_ANSWER_LIMIT) *answer += c;
            if (c != '\n') {
                if (partial_.size() < WORD_LIMIT) partial_ += c;
                continue;
            }
            line_ended();
            partial_.clear();
        }
        if (!piece.empty()) return piece.size();
    }
    if (state.broken || state.eof || state.closed) return std::nullopt;
    return 0;
}

void ForegroundLine::line_ended() {
    if (partial_ == END_LINE) {
        end_seen_ = true;
        return;
    }
    if (partial_ != SAME_LINE && partial_ != CHANGED_LINE && partial_ != DRAWN_LINE) return;
    // Words come in the order of their beats: one on a beat of an earlier
    // page says nothing of this one.
    if (++beats_answered_ <= page_start_) return;
    if (partial_ == SAME_LINE && beats_answered_ > fresh_from_) beat_heard_ = true;
    if (partial_ == CHANGED_LINE) changed_ = true;
    if (partial_ == DRAWN_LINE) drawn_ = true;
}

std::optional<std::string> ForegroundLine::ask(std::string_view question, Clock::time_point deadline) {
    auto answer = ask_on_line(question, deadline);
    // A kept line that has ended since (its loop's line limit, the server)
    // gives way to a new one.
    if (!answer && kept_ && !answered_ && Clock::now() < deadline) {
        end_line(*channel_, false);
        channel_.reset();
        failed_ = false;
        why_not_.clear();
        partial_.clear();
        asked_ = false;
        beats_sent_ = beats_answered_ = page_start_ = fresh_from_ = 0;
        lines_sent_ = 0;
        answer = ask_on_line(question, deadline);
    }
    if (answer) answered_ = true;
    return answer;
}

std::optional<std::string> ForegroundLine::ask_on_line(std::string_view question, Clock::time_point deadline) {
    if (!open(deadline)) return std::nullopt;
    ++questions_;
    page_awaited_ = false;
    try {
        // The loop answers its first question unasked, as it starts: the
        // line's first question is always a fresh one.
        if (asked_ && !send(std::string(question))) return std::nullopt;
        asked_ = true;
        end_seen_ = false;
        std::string answer;
        for (;;) {
            if (!take_in(deadline, &answer)) break;
            if (end_seen_) return answer;
            if (Clock::now() >= deadline) {
                fail("no answer came within the question's time");
                return std::nullopt;
            }
        }
    } catch (const std::exception&) {
    }
    fail("the question's line ended without an answer");
    return std::nullopt;
}

void ForegroundLine::watch(std::string_view check_question, Clock::time_point deadline) {
    if (!open(deadline)) return;
    beat_line_ = foreground_beat(check_question);
    page_awaited_ = true;
    changed_ = false;
    drawn_ = false;
    page_start_ = beats_sent_;
    // The first beat asks for the word once the pager has drawn its page;
    // the others are for a page that takes longer than its looks.
    page_beats_ = 1;
    next_beat_ = Clock::now() + FOREGROUND_BEAT_INTERVAL;
    if (send(foreground_beat(check_question, "drawn"))) ++beats_sent_;
}

std::optional<ForegroundLine::Clock::time_point> ForegroundLine::beat(Clock::time_point now) {
    // Once a word has said the pager left, or that it drew its page, no
    // more are needed for this page.
    if (failed_ || !page_awaited_ || changed_ || drawn_ || page_beats_ >= FOREGROUND_PAGE_BEATS) return std::nullopt;
    if (now >= next_beat_) {
        if (!send(beat_line_)) return std::nullopt;
        ++beats_sent_;
        ++page_beats_;
        next_beat_ = now + FOREGROUND_BEAT_INTERVAL;
    }
    return next_beat_;
}

ForegroundWatchWord ForegroundLine::still(Clock::time_point deadline) {
    if (failed_ || !channel_ || !page_awaited_) return ForegroundWatchWord::unknown;
    page_awaited_ = false;
    try {
        // Words come in on the line beside the output on the screen, and may
        // have crossed it on their way: a "=same=" says only that the pager
        // held the terminal when its beat was answered, which can be before
        // this output was written (by a program that has taken the terminal
        // since). Only a beat sent from now on is answered after it. A
        // "=drawn=" is the pager's own: it read its key and waits again.
        for (;;) {
            const auto got = take_in(Clock::now(), nullptr);
            if (!got) {
                fail("the question's line ended");
                return ForegroundWatchWord::unknown;
            }
            if (*got == 0) break;
        }
        beat_heard_ = false;
        fresh_from_ = beats_sent_;
        for (;;) {
            if (changed_) return ForegroundWatchWord::changed;
            // The pager waited on its terminal after its key: this page is its.
            if (drawn_ || beat_heard_) return ForegroundWatchWord::same;
            if (Clock::now() >= deadline) return ForegroundWatchWord::unknown;
            // A word still to come may settle it (the pager's "=drawn="), and
            // the server answers in turn: a beat sent now would be answered
            // after it, and hold up the next page's question.
            if (beats_sent_ == fresh_from_ && beats_answered_ >= beats_sent_) {
                if (!send(beat_line_)) return ForegroundWatchWord::unknown;
                ++beats_sent_;
            }
            if (!take_in(deadline, nullptr)) {
                fail("the question's line ended");
                return ForegroundWatchWord::unknown;
            }
        }
    } catch (const std::exception&) {
        fail("the question's line failed");
    }
    return ForegroundWatchWord::unknown;
}

}  // namespace quorvane::remote_link
