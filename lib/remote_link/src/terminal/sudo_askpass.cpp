// sudo's askpass helper on the server: its install script, its commands and its reports.

#include "terminal/sudo_askpass.hpp"

#include <algorithm>

#include "quorvane/base/shell.hpp"
#include "terminal/sudo_prompt.hpp"

namespace quorvane::remote_link {

namespace {

constexpr std::string_view REPORT_LEAD = "quorvane-askpass ";

// The helper, POSIX sh, run by sudo -A as the login user and by our own
// "--put" and "--end". It holds no secret. $0 is the absolute path it was
// run by, so its folder is ${0%/*}.
//   HELPER PROMPT        sudo asks: PROMPT is whose password (-p '%p')
//   HELPER --put ID      the password on standard input becomes pw-ID
//   HELPER --end ID      removes what is left of ID; says what happened
//   HELPER --serve       the connection's line: "put ID" and the password
//                        on the next line, or "end ID" (answered with
//                        "quorvane-askpass end ID WHAT"), until end of input
//   HELPER --check       says ok (the file system lets it run)
constexpr std::string_view HELPER = R"HELPER(#!/bin/sh
# sudo's askpass helper of quorvane: gives one command's password once.
umask 077
d=${0%/*}
valid() { case $1 in '' | *[!0-9a-f-]*) return 1 ;; esac; }
# The password of ID from standard input lands as pw-ID, and goes in any
# case after LIFETIME seconds.
placed() {
  f=$d/pw-$1
  mv -f "$f.new" "$f" || { rm -f "$f.new"; return 1; }
  ( sleep LIFETIME; rm -f "$f" "$f.taken" "$d/note-$1" ) </dev/null >/dev/null 2>&1 &
}
ended() {
  f=$d/pw-$1
  if [ -f "$d/note-$1" ]; then head -n 1 "$d/note-$1"
  elif [ -f "$f" ]; then echo unused
  else echo unknown
  fi
  rm -f "$f" "$f.new" "$f.taken" "$d/note-$1"
}
case $#:${1-} in
2:--put)
  valid "$2" || exit 2
  cat >"$d/pw-$2.new" && placed "$2" || exit 1
  ;;
2:--end)
  valid "$2" || exit 2
  ended "$2"
  ;;
1:--serve)
  # A here-document, not printf: no command line ever holds the password.
  while IFS= read -r line; do
    id=${line#* }
    valid "$id" || exit 2
    case $line in
    "put $id")
      IFS= read -r pw || exit 1
      cat >"$d/pw-$id.new" <<QUORVANE_PASSWORD_END || { rm -f "$d/pw-$id.new"; continue; }
$pw
QUORVANE_PASSWORD_END
      pw=
      placed "$id"
      ;;
    "end $id") printf 'quorvane-askpass end %s %s\n' "$id" "$(ended "$id")" ;;
    *) exit 2 ;;
    esac
  done
  ;;
1:--check) echo ok ;;
1:*)
  id=${QUORVANE_ASKPASS_ID-}
  valid "$id" || exit 1
  f=$d/pw-$id
  # Once: a second question of sudo gets nothing.
  [ -e "$d/note-$id" ] && exit 1
  if [ "$1" != "$(id -un)" ]; then
    printf 'other %s\n' "$1" | head -c 200 >"$d/note-$id"
    exit 1
  fi
  n=0
  until mv "$f" "$f.taken" 2>/dev/null; do
    n=$((n + 1))
    if [ "$n" -gt 3000 ]; then echo missing >"$d/note-$id"; exit 1; fi
    sleep 0.01 2>/dev/null || sleep 1
  done
  echo given >"$d/note-$id"
  cat "$f.taken"
  rm -f "$f.taken"
  ;;
*) exit 2 ;;
esac
)HELPER";

// Run as "sh -s" in the login user's own environment, so that PATH finds
// the sudo that commands find.
constexpr std::string_view INSTALL = R"INSTALL(umask 077
say() { printf 'quorvane-askpass %s\n' "$*"; exit 0; }
command -v sudo >/dev/null 2>&1 || say none no-sudo
sudo -A -V </dev/null >/dev/null 2>&1 || say none no-askpass
for base in "${HOME-}" "${XDG_RUNTIME_DIR-}"; do
  case $base in /*) ;; *) continue ;; esac
  d=$base/.quorvane-sudo
  [ -L "$d" ] && continue
  [ -d "$d" ] || mkdir "$d" 2>/dev/null || continue
  [ -d "$d" ] && [ ! -L "$d" ] && [ -O "$d" ] || continue
  chmod 700 "$d" 2>/dev/null || continue
  # What this session's earlier connections left, and anybody's that is old.
  find "$d" -type f \( -name 'pw-TAG-*' -o -name 'note-TAG-*' -o -mmin +2 \) ! -name askpass -exec rm -f {} + 2>/dev/null
  h=$d/askpass
  rm -f "$h.new"
  cat >"$h.new" <<'QUORVANE_HELPER_END' || continue
HELPER_TEXTQUORVANE_HELPER_END
  chmod 700 "$h.new" && mv -f "$h.new" "$h" || continue
  [ "$("$h" --check 2>/dev/null)" = ok ] || continue
  say ready "$h"
done
say none no-folder
)INSTALL";

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

bool hex_only(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    });
}

// The last line of output that is not blank (start-up files may print
// before), or with lead, the last that begins with it (lead taken off).
std::string_view last_line(std::string_view output, std::string_view lead = {}) {
    std::string_view last;
    for (std::size_t at = 0; at < output.size();) {
        auto end = output.find('\n', at);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.starts_with(lead)) last = line.substr(lead.size());
        at = end + 1;
    }
    return last;
}

// command[from, to) without the given spans.
std::string without_spans(std::string_view command, std::size_t from, std::size_t to,
                          const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    std::string out;
    for (const auto& [begin, end] : spans) {
        out.append(command.substr(from, begin - from));
        from = end;
    }
    out.append(command.substr(from, to - from));
    return out;
}

}  // namespace

std::string askpass_install_script(std::string_view session_tag) {
    std::string helper(HELPER);
    replace_all(helper, "LIFETIME", std::to_string(PASSWORD_FILE_LIFETIME));
    std::string script(INSTALL);
    replace_all(script, "TAG", hex_only(session_tag) ? session_tag : std::string_view("none"));
    replace_all(script, "HELPER_TEXT", helper);
    return script;
}

AskpassInstall parse_askpass_install(std::string_view output) {
    const std::string_view report = last_line(output, REPORT_LEAD);
    AskpassInstall install;
    if (report.starts_with("ready /"))
        install.helper = std::string(report.substr(6));
    else if (report.starts_with("none "))
        install.why_not = std::string(report.substr(5, 40));
    else
        install.why_not = "no-answer";
    return install;
}

std::string askpass_put_command(const std::string& helper, std::string_view id) {
    return shell_quote(helper) + " --put " + std::string(id);
}

std::string askpass_end_command(const std::string& helper, std::string_view id) {
    return shell_quote(helper) + " --end " + std::string(id);
}

std::string askpass_serve_command(const std::string& helper) { return shell_quote(helper) + " --serve"; }

std::optional<SecretString> askpass_put_line(std::string_view id, const SecretString& password) {
    const std::string_view pw = password.view();
    if (!hex_only(id) || pw.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
    std::string line;
    line.reserve(id.size() + pw.size() + 6);
    line.append("put ").append(id).append("\n").append(pw).append("\n");
    return SecretString(std::move(line));
}

std::string askpass_end_line(std::string_view id) { return "end " + std::string(id) + "\n"; }

std::optional<std::string_view> served_end(std::string_view line, std::string_view id) {
    const std::string lead = std::string(REPORT_LEAD) + "end " + std::string(id) + " ";
    if (!line.starts_with(lead)) return std::nullopt;
    return line.substr(lead.size());
}

AskpassReport parse_askpass_end(std::string_view output) {
    const std::string_view last = last_line(output);
    AskpassReport report;
    if (last == "unused") {
        report.kind = AskpassReport::Kind::unused;
    } else if (last == "given") {
        report.kind = AskpassReport::Kind::given;
    } else if (last == "missing") {
        report.kind = AskpassReport::Kind::missing;
    } else if (last.starts_with("other ")) {
        report.kind = AskpassReport::Kind::other_account;
        report.account = std::string(last.substr(6));
    }
    return report;
}

std::optional<AskpassCommand> askpass_command(std::string_view command, const std::string& helper, std::string id) {
    const auto sudo = asking_sudo(command);
    if (!sudo || !sudo->takes_options_here(command) || sudo->options.own_askpass || sudo->options.own_stdin)
        return std::nullopt;
    if (!hex_only(id)) return std::nullopt;
    // sudo takes one -p only, and askpass shows no prompt: the command's own goes.
    if (sudo->options.prompt_in_cluster) return std::nullopt;
    const std::size_t at = sudo->word.begin;
    const std::size_t options_end = sudo->options.options_end;
    std::string sent;
    sent.reserve(command.size() + helper.size() + 96);
    sent.append(command.substr(0, at))
        .append("env ")
        .append(ASKPASS_ID_VARIABLE)
        .append("=")
        .append(id)
        .append(" SUDO_ASKPASS=")
        .append(shell_quote(helper))
        .append(" ")
        .append(without_spans(command, at, options_end, sudo->options.prompt_spans))
        .append(" -A -p '%p'")
        .append(command.substr(options_end));
    return AskpassCommand{std::move(sent), std::move(id)};
}

}  // namespace quorvane::remote_link
