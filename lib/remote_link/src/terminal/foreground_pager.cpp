// The server's answer about a terminal's foreground programs, read as hostile text.

#include "terminal/foreground_pager.hpp"

#include <algorithm>
#include <array>

namespace quorvane::remote_link {

namespace {

// $PPID is the sshd process that serves this connection: its children that
// hold a terminal are the connection's commands on a terminal. ps's tpgid
// is the foreground group of a process's terminal (-1 or 0 without one).
constexpr std::string_view QUESTION =
    "ps -A -o pid= -o ppid= -o pgid= -o tpgid= -o comm= 2>/dev/null | "
    "awk -v p=\"$PPID\" '{ n++; g[n] = $3; c = $5; for (i = 6; i <= NF; i++) c = c \" \" $i; name[n] = c; "
    "if ($2 == p && $4 > 0) { fg[$4] = 1; t++ } } "
    "END { if (!n || !t) exit; print \"=foreground=\"; for (i = 1; i <= n; i++) if (g[i] in fg) print name[i] }'";

constexpr std::string_view MARKER = "=foreground=";

// Pagers by the name their process runs under.
constexpr std::array<std::string_view, 7> PAGERS = {"less", "more", "most", "pg", "pager", "lv", "w3m"};
// Programs that pass the terminal on to a terminal or a login of their own.
constexpr std::array<std::string_view, 9> RELAYS = {"sudo", "su", "doas", "ssh", "script", "tmux", "screen",
                                                    "unbuffer", "expect"};

std::string_view base_name(std::string_view word) {
    const auto slash = word.find_last_of('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool among(std::string_view word, const auto& list) { return std::find(list.begin(), list.end(), word) != list.end(); }

}  // namespace

const std::string_view FOREGROUND_QUESTION = QUESTION;

PagerUse pager_named(std::string_view program) {
    const auto name = base_name(program);
    return among(name, PAGERS) ? PagerUse{true, true} : PagerUse{};
}

std::optional<PagerUse> foreground_pagers(std::string_view answer) {
    answer = answer.substr(0, FOREGROUND_ANSWER_LIMIT);
    // A start-up file may print before the answer, which starts at its marker.
    std::size_t at = 0;
    for (;;) {
        const auto end = answer.find('\n', at);
        if (end == std::string_view::npos) return std::nullopt;
        const bool marker = answer.substr(at, end - at) == MARKER;
        at = end + 1;
        if (marker) break;
    }
    PagerUse pagers;
    bool relay = false;
    while (at < answer.size()) {
        auto end = answer.find('\n', at);
        // A line cut by the bound is no name.
        if (end == std::string_view::npos) break;
        const std::string_view name = answer.substr(at, std::min(end - at, FOREGROUND_NAME_LIMIT));
        at = end + 1;
        const PagerUse use = pager_named(name);
        pagers.less = pagers.less || use.less;
        pagers.more = pagers.more || use.more;
        relay = relay || among(base_name(name), RELAYS);
    }
    if (!pagers.any() && relay) return std::nullopt;
    return pagers;
}

}  // namespace quorvane::remote_link
