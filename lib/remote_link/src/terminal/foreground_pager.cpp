// The server's word on a terminal's foreground programs: its line, and its answers read as hostile text.

#include "terminal/foreground_pager.hpp"

#include <algorithm>
#include <array>

#include "quorvane/base/shell.hpp"
#include "quorvane/remote_link/transport.hpp"
#include "terminal/shell_words.hpp"

namespace quorvane::remote_link {

namespace {

// $PPID is the sshd process that serves this connection: its children that
// hold a terminal are the connection's commands on a terminal (each leads
// its session). ps's tpgid is the foreground group of a process's terminal
// (-1 or 0 without one). Where /proc lists children, the same is read
// there with the shell's own read and no new process: tpgid is a stat
// file's 8th field, pgrp its 5th, with the name taken out (fields 1 and 2
// stand in for it); the foreground programs are then searched among the
// descendants of each such child, a bounded number of them. A check reads
// the two stat files of S and X alone. Each answer goes in one write where
// it can: every piece of it would be a packet of its own. "watch S X" starts
// a beat in the background that makes the same check every 10 ms and says
// "=same=" each time, until X no longer stands there ("=changed=") or 200
// beats have gone ("=idle="); the next line stops it before anything else
// is written, so that its lines never fall inside an answer. The first
// answer goes at once, unasked: the line is opened for it.
constexpr std::string_view LOOP = R"(p=$PPID
full() {
  ps -A -o pid= -o ppid= -o pgid= -o tpgid= -o comm= 2>/dev/null | awk -v p="$p" '{ n++; id[n] = $1; g[n] = $3; c = $5; for (i = 6; i <= NF; i++) c = c " " $i; name[n] = c; if ($2 == p && $4 > 0) { fg[$4] = $1; t++ } } END { if (!n || !t) exit; print "=foreground="; for (i = 1; i <= n; i++) if (g[i] in fg) print fg[g[i]] " " id[i] " " name[i] }'
}
first() {
  out= n=0 found=
  for k in /proc/$p/task/*/children; do
    [ -r "$k" ] || return 1
    kids=; read -r kids < "$k"
    for s in $kids; do
      st=; IFS= read -r st < "/proc/$s/stat"
      set -- 0 0 ${st##*\) }
      [ "$8" -gt 0 ] 2>/dev/null || continue
      t=$8 todo=$s
      while [ $n -lt 500 ]; do
        set -- $todo; [ $# -gt 0 ] || break
        d=$1; shift; todo=$* n=$((n + 1))
        x=; IFS= read -r x < "/proc/$d/stat"
        [ -n "$x" ] || continue
        c=${x#*\(}; c=${c%\)*}
        set -- 0 0 ${x##*\) }
        [ "$5" = "$t" ] && out="$out$s $d $c
"
        for k in /proc/$d/task/*/children; do sub=; read -r sub < "$k"; todo="$todo $sub"; done
      done
      found=1
    done
  done
  [ -n "$found" ]
}
quick() {
  IFS= read -r s < "/proc/$1/stat" && IFS= read -r x < "/proc/$2/stat" || return 1
  c=${x#*\(}; c=${c%\)*}
  set -- "$1" "$2" ${s##*\) }
  t=$8
  set -- "$1" "$2" ${x##*\) }
  [ "$5" = "$t" ] || return 1
  out="$1 $2 $c
"
}
beat() {
  n=0
  while [ $n -lt 200 ]; do
    quick "$1" "$2" 2>/dev/null || { echo =changed=; return; }
    echo =same=
    n=$((n + 1))
    sleep 0.01 2>/dev/null || break
  done
  echo =idle=
}
w=
stop() {
  [ -n "$w" ] || return 0
  kill "$w" 2>/dev/null; wait "$w" 2>/dev/null; w=
}
answer() {
  if { [ "$1" = check ] && quick "$2" "$3"; } 2>/dev/null || first 2>/dev/null; then
    printf '=foreground=\n%s=end=\n' "$out"
  else
    full; echo =end=
  fi
}
answer
while IFS= read -r q; do
  set -- $q
  stop
  if [ "$1" = watch ]; then
    beat "$2" "$3" &
    w=$!
  else
    answer "$@"
  fi
done
stop)";

constexpr std::string_view MARKER = "=foreground=";
constexpr std::string_view END_LINE = "=end=";
// The watch's words.
constexpr std::string_view SAME_LINE = "=same=";
constexpr std::string_view CHANGED_LINE = "=changed=";
constexpr std::string_view IDLE_LINE = "=idle=";
// Longer than any of the words above: a line kept to look at.
constexpr std::size_t WORD_LIMIT = 16;
constexpr std::size_t PID_DIGITS = 10;

// Pagers by the name their process runs under.
constexpr std::array<std::string_view, 6> PAGERS = {"less", "more", "most", "pg", "pager", "lv"};
// Programs that pass the terminal on to a terminal or a login of their own.
constexpr std::array<std::string_view, 9> RELAYS = {"sudo", "su", "doas", "ssh", "script", "tmux", "screen",
                                                    "unbuffer", "expect"};

// A process id as the server wrote it, else empty.
std::string_view pid_word(std::string_view& line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return {};
    const auto word = line.substr(0, space);
    if (word.empty() || word.size() > PID_DIGITS || word.find_first_not_of("0123456789") != std::string_view::npos)
        return {};
    line.remove_prefix(space + 1);
    return word;
}

}  // namespace

PagerUse pager_named(std::string_view program) {
    return among(base_name(program), PAGERS) ? PagerUse{true, true} : PagerUse{};
}

ForegroundAnswer read_foreground_answer(std::string_view answer) {
    answer = answer.substr(0, FOREGROUND_ANSWER_LIMIT);
    ForegroundAnswer result;
    std::size_t at = 0;
    for (;;) {
        const auto end = answer.find('\n', at);
        if (end == std::string_view::npos) return result;
        const bool marker = answer.substr(at, end - at) == MARKER;
        at = end + 1;
        if (marker) break;
    }
    PagerUse pagers;
    bool relay = false;
    for (auto end = answer.find('\n', at); end != std::string_view::npos; at = end + 1, end = answer.find('\n', at)) {
        std::string_view line = answer.substr(at, end - at);
        if (line == END_LINE) break;
        const auto session = pid_word(line);
        const auto pid = pid_word(line);
        if (session.empty() || pid.empty()) continue;
        const std::string_view name = line.substr(0, FOREGROUND_NAME_LIMIT);
        const PagerUse use = pager_named(name);
        if (use.any() && !pagers.any()) result.next_question = "check " + std::string(session) + " " + std::string(pid);
        pagers.less = pagers.less || use.less;
        pagers.more = pagers.more || use.more;
        relay = relay || among(base_name(name), RELAYS);
    }
    if (pagers.any() || !relay) result.pagers = pagers;
    return result;
}

std::string foreground_watch(std::string_view check_question) {
    const auto space = check_question.find(' ');
    return "watch" + std::string(space == std::string_view::npos ? std::string_view() : check_question.substr(space));
}

ForegroundLine::ForegroundLine(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

ForegroundLine::~ForegroundLine() {
    if (!channel_) return;
    // End of input ends the loop and its watch; closing alone would leave that to sshd.
    try {
        if (!failed_) channel_->send_eof();
    } catch (...) {
    }
    channel_->close();
}

bool ForegroundLine::open(Clock::time_point deadline) {
    if (failed_) return false;
    if (channel_) return true;
    try {
        // A slot may come free (the spare, sudo's line, a command's channel
        // closing) within the usual wait, as for a command's own channel.
        channel_ = transport_->open_session_channel(Transport::CHANNEL_RETRY_BUDGET, deadline);
        channel_->send_exec(remote_sh_line(LOOP));
        return true;
    } catch (const std::exception&) {
        failed_ = true;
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
    } else if (partial_ == SAME_LINE) {
        beat_ = true;
    } else if (partial_ == CHANGED_LINE) {
        changed_ = true;
        watching_ = false;
    } else if (partial_ == IDLE_LINE) {
        watching_ = false;
    }
}

std::optional<std::string> ForegroundLine::ask(std::string_view question, Clock::time_point deadline) {
    if (!open(deadline)) return std::nullopt;
    ++questions_;
    try {
        // The loop answers its first question unasked, as it starts: the
        // line's first question is always a fresh one.
        if (asked_) channel_->send_all(std::string(question) + "\n");
        asked_ = true;
        // The loop stops its watch before it answers.
        watching_ = false;
        end_seen_ = false;
        std::string answer;
        for (;;) {
            if (!take_in(deadline, &answer)) break;
            if (end_seen_) return answer;
            if (Clock::now() >= deadline) break;
        }
    } catch (const std::exception&) {
    }
    failed_ = true;
    return std::nullopt;
}

bool ForegroundLine::tell(std::string_view line, Clock::time_point deadline) {
    if (!open(deadline)) return false;
    try {
        channel_->send_all(std::string(line) + "\n");
    } catch (const std::exception&) {
        failed_ = true;
        return false;
    }
    watching_ = true;
    changed_ = false;
    return true;
}

ForegroundWatchWord ForegroundLine::still(Clock::time_point deadline) {
    if (failed_ || !channel_) return ForegroundWatchWord::unknown;
    try {
        // What has come so far may be older than the output on the screen:
        // only a beat taken in after it counts.
        for (;;) {
            const auto got = take_in(Clock::now(), nullptr);
            if (!got) {
                failed_ = true;
                return ForegroundWatchWord::unknown;
            }
            if (*got == 0) break;
        }
        beat_ = false;
        for (;;) {
            if (changed_) return ForegroundWatchWord::changed;
            if (!watching_) return ForegroundWatchWord::unknown;
            if (beat_) return ForegroundWatchWord::same;
            if (Clock::now() >= deadline) return ForegroundWatchWord::unknown;
            if (!take_in(deadline, nullptr)) {
                failed_ = true;
                return ForegroundWatchWord::unknown;
            }
        }
    } catch (const std::exception&) {
        failed_ = true;
    }
    return ForegroundWatchWord::unknown;
}

}  // namespace quorvane::remote_link
