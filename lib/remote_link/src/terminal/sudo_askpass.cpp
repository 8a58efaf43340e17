// sudo's askpass helper on the server: its install script, its commands and its reports.

#include "terminal/sudo_askpass.hpp"

#include <algorithm>
#include <tuple>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/shell.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/base/utf8.hpp"
#include "terminal/askpass_scripts.hpp"
#include "terminal/sudo_prompt.hpp"

namespace quorvane::remote_link {

namespace {

// The blank at its end is part of the lead, so what follows begins directly with "ready", "none"
// or a verb. parse_askpass_end looks for bare words instead: the lead, verb and ID must be off its
// input already.
constexpr std::string_view REPORT_LEAD = "quorvane-askpass ";

constexpr std::string_view PLACEHOLDER_OPEN = "%%QV:";
constexpr std::string_view PLACEHOLDER_CLOSE = "%%";

// Digits, lower-case a to f and "-" pass; capitals and an empty text do not. An ID that passes
// holds no blank, quote or line end, which is why askpass_command can put it into a shell line
// unquoted and askpass_put_line can give it a line of its own.
bool hex_only(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    });
}

// The last line of output that is not blank (start-up files may print
// before), or with lead, the last that begins with it (lead taken off).
std::string_view last_line(std::string_view output, std::string_view lead = {}) {
    // The result is a view into output, so output must outlive it; it stays empty when no line
    // fits.
    std::string_view last;
    for (std::size_t at = 0; at < output.size();) {
        auto end = output.find('\n', at);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(at, end - at);
        // A line may end in CR LF; without this step "given\r" would not equal "given" in
        // parse_askpass_end.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The default empty lead fits every line. A later match replaces an earlier one, so the
        // whole output is read before the answer is known.
        if (!line.empty() && line.starts_with(lead)) last = line.substr(lead.size());
        at = end + 1;
    }
    return last;
}

// The kind of an install's "none unsafe..." answer (told without the ACL
// tools) and where its fields begin.
struct UnsafeLead {
    AskpassInstall::Unsafe::Kind kind;
    bool untold;
    std::size_t fields;
};
std::optional<UnsafeLead> unsafe_kind(std::string_view report) {
    using Kind = AskpassInstall::Unsafe::Kind;
    // Each lead ends in a blank, so "none unsafe " cannot match "none unsafe-acl ..." and the
    // order of the rows does not matter.
    static constexpr std::tuple<std::string_view, Kind, bool> KINDS[] = {
        {"none unsafe ", Kind::mode, false},
        {"none unsafe-acl ", Kind::acl, false},
        {"none unsafe-acl-untold ", Kind::acl, true},
        {"none unsafe-content ", Kind::content, false},
    };
    for (const auto& [lead, kind, untold] : KINDS)
        if (report.starts_with(lead)) return UnsafeLead{kind, untold, lead.size()};
    return std::nullopt;
}

// "OWNER MODE PATH" (the path is the rest of the line), bounded.
void owner_mode_path(std::string_view rest, std::string& owner, std::string& mode, std::string& path) {
    // Each pass takes one field and moves rest past its blank: "0 777 /srv/my dir" gives owner
    // "0", mode "777" and path "/srv/my dir". A field over 12 characters is stored cut, but rest
    // still moves past all of it. With no blank left, the fields after it come out empty.
    for (std::string* field : {&owner, &mode}) {
        const auto blank = rest.find(' ');
        *field = std::string(rest.substr(0, std::min<std::size_t>(blank, 12)));
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
    path = std::string(rest.substr(0, 4096));
}

// "DEV:INODE UID MODE" as stat gives it: digits, one colon, two blanks.
bool identity_form(std::string_view made) {
    // The counts come first: an empty text fails them, so front() and back() are never called on
    // one. "66:12 1000 700" passes.
    return std::count(made.begin(), made.end(), ' ') == 2 && std::count(made.begin(), made.end(), ':') == 1 &&
           made.size() < 80 && made.find_first_not_of("0123456789: ") == std::string_view::npos &&
           made.find("  ") == std::string_view::npos && made.front() != ' ' && made.back() != ' ';
}

// command[from, to) without the given spans.
std::string without_spans(std::string_view command, std::size_t from, std::size_t to,
                          const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    // The spans must be in rising order, apart from each other and within [from, to), or begin -
    // from would wrap around. For "sudo -p x -u bob ls" with from 0, to 16 and the span [5, 10),
    // the result is "sudo -u bob".
    std::string out;
    for (const auto& [begin, end] : spans) {
        out.append(command.substr(from, begin - from));
        from = end;
    }
    out.append(command.substr(from, to - from));
    return out;
}

}  // namespace

std::string fill_placeholders(std::string_view text,
                              const std::vector<std::pair<std::string_view, std::string_view>>& values) {
    std::string out;
    out.reserve(text.size() + 8192);
    // The loop ends only by the return or the throw. In "a%%QV:X%%b", open is 1, the name starts
    // at 6, close is 7 and the search goes on at 9, in text and not in out.
    for (std::size_t at = 0;;) {
        const auto open = text.find(PLACEHOLDER_OPEN, at);
        if (open == std::string_view::npos) return out.append(text.substr(at));
        const auto name_at = open + PLACEHOLDER_OPEN.size();
        const auto close = text.find(PLACEHOLDER_CLOSE, name_at);
        // Without a closing mark the name is all the rest of the text, which then stands in the
        // error.
        const std::string_view name =
            text.substr(name_at, close == std::string_view::npos ? std::string_view::npos : close - name_at);
        const auto value = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
        if (close == std::string_view::npos || value == values.end())
            throw InvalidArgument("no value for the placeholder " + std::string(name));
        // What goes in is never read again for placeholders.
        out.append(text.substr(at, open - at)).append(value->second);
        at = close + PLACEHOLDER_CLOSE.size();
    }
}

std::string askpass_helper_text() {
    const std::string lifetime = std::to_string(PASSWORD_FILE_LIFETIME);
    // With no line end in the text, find gives npos, npos + 1 wraps to 0, and nothing is taken
    // off.
    std::string_view helper = scripts::ASKPASS_HELPER;
    // The install writes the first lines itself (the folder's identity).
    if (helper.starts_with("#!")) helper.remove_prefix(std::min(helper.size(), helper.find('\n') + 1));
    std::string text = fill_placeholders(helper, {{"LIFETIME", lifetime}});
    // Its here-document in the install ends on a line of its own.
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

std::string askpass_install_script(std::string_view session_tag) {
    // The helper comes with its own placeholder already filled: fill_placeholders does not look
    // into the values it inserts, so LIFETIME would otherwise reach the server unreplaced.
    const std::string helper = askpass_helper_text();
    // "none" stands in for a tag that fails hex_only; as it holds letters that hex_only refuses,
    // it can never equal a real tag.
    return fill_placeholders(scripts::ASKPASS_INSTALL,
                             {{"HELPER", helper}, {"TAG", hex_only(session_tag) ? session_tag : "none"}});
}

AskpassInstall parse_askpass_install(std::string_view output) {
    const std::string_view report = last_line(output, REPORT_LEAD);
    AskpassInstall install;
    if (report.starts_with("ready ")) {
        // "ready DEV:INODE UID MODE PATH"
        std::string_view rest = report.substr(6);
        // Finds the third blank, since the path itself may hold blanks. In "66:12 1000 700
        // /home/x/askpass" at goes 5, 10, 14: made is "66:12 1000 700" and the path starts at 15.
        // With fewer than three blanks at ends as npos, both parts are empty and the answer counts
        // as "no-answer".
        std::size_t at = 0;
        for (int blanks = 0; blanks < 3 && at != std::string_view::npos; ++blanks)
            at = rest.find(' ', at == 0 ? 0 : at + 1);
        const std::string_view made = rest.substr(0, at == std::string_view::npos ? 0 : at);
        const std::string_view path = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
        // The path goes into the login shell's line of each sudo command
        // (SUDO_ASKPASS=...), where tcsh drops what follows a line end.
        if (!identity_form(made) || !path.starts_with('/') || !path.ends_with("/askpass"))
            install.why_not = "no-answer";
        else if (std::any_of(path.begin(), path.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
            install.why_not = "control-path";
        else {
            // helper and made are set together or not at all; askpass_keeper_command needs both.
            install.helper = std::string(path);
            install.made = std::string(made);
        }
    } else if (const auto lead = unsafe_kind(report)) {
        install.why_not = "unsafe";
        AskpassInstall::Unsafe unsafe{.kind = lead->kind, .untold = lead->untold};
        owner_mode_path(report.substr(lead->fields), unsafe.owner, unsafe.mode, unsafe.path);
        install.unsafe = std::move(unsafe);
    } else if (report.starts_with("none ") && !report.substr(5).starts_with("unsafe")) {
        // An unsafe folder that the answer does not name is no answer of the script's.
        install.why_not = std::string(report.substr(5, 40));
    } else {
        // Also reached when no line of the output began with the lead, as report is then empty.
        install.why_not = "no-answer";
    }
    return install;
}

// /bin/sh by path, as the line itself runs it: PATH may lack sh, or lead elsewhere.
std::string askpass_install_command() { return remote_sh_line("exec /bin/sh -s"); }

std::string askpass_keeper_command(const std::string& helper, const std::string& made, bool once) {
    // A helper at "/askpass" leaves an empty folder here, which the next line turns into "/".
    const std::string folder = helper.substr(0, helper.rfind('/'));
    // The assignments and "set --" must stand before the helper's text: it then runs with made and
    // dir set and with --keep, and once where asked for, as its arguments.
    return remote_sh_line("made=" + shell_quote(made) + "\ndir=" + shell_quote(folder.empty() ? "/" : folder) +
                          "\nset -- --keep" + (once ? " once" : "") + "\n" + askpass_helper_text());
}

AskpassPut parse_askpass_put(std::optional<std::string_view> answer) {
    // The kind starts as failed, so no answer, an unknown word or a malformed path all count as a
    // password not placed.
    AskpassPut put;
    if (!answer) return put;
    if (*answer == "ok") {
        put.kind = AskpassPut::Kind::placed;
    } else if (answer->starts_with("ok ")) {
        // "/proc/PID/cwd/askpass" alone: it goes into the command line.
        const std::string_view pin = answer->substr(3);
        // The size test also keeps lead and tail from sharing a slash: "/proc/cwd/askpass" has
        // both, but its 17 characters are fewer than 6 + 12, and the length taken for the PID
        // would wrap around.
        constexpr std::string_view lead = "/proc/", tail = "/cwd/askpass";
        const std::string_view pid =
            pin.starts_with(lead) && pin.ends_with(tail) && pin.size() > lead.size() + tail.size()
                ? pin.substr(lead.size(), pin.size() - lead.size() - tail.size())
                : std::string_view();
        if (!pid.empty() && pid.size() <= 10 && pid.find_first_not_of("0123456789") == std::string_view::npos) {
            put.kind = AskpassPut::Kind::placed;
            put.pin = std::string(pin);
        }
    } else if (answer->starts_with("moved")) {
        put.kind = AskpassPut::Kind::moved;
        // "moved" alone has 5 characters, so the start is held to the size and what stays empty;
        // substr would throw for a start past the end.
        put.what = std::string(answer->substr(std::min<std::size_t>(answer->size(), 6), 4200));
    }
    return put;
}

std::string askpass_change_words(std::string_view what) {
    // "KIND OWNER MODE PATH"
    const auto blank = what.find(' ');
    const std::string_view kind = what.substr(0, blank);
    std::string owner, mode, path;
    owner_mode_path(blank == std::string_view::npos ? std::string_view() : what.substr(blank + 1), owner, mode, path);
    static constexpr std::pair<std::string_view, std::string_view> WORDS[] = {
        {"link", "is no longer a folder (a symbolic link or another file stands there)"},
        {"owner", "is another account's"},
        {"open", "may be written by group or others, and it is not sticky"},
        {"replaced", "is not the folder that the connection set up"},
        {"mode", "no longer has the mode that the connection set up (700)"},
    };
    // This wording stays for any kind that the table does not list.
    std::string changed = "a folder on the way to " + quoted_form(path.substr(0, utf8_head(path, 200))) + " is gone";
    for (const auto& [name, words] : WORDS)
        if (kind == name)
            changed = quoted_form(path.substr(0, utf8_head(path, 200))) + " (owner uid " + quoted_form(owner) +
                      ", mode " + quoted_form(mode) + ") " + std::string(words);
    return changed;
}

// The text says that the command was not run, so it fits only a put that was refused; a change
// told by "end" takes askpass_change_words alone.
std::string askpass_moved_error(std::string_view what) {
    return "the folder of sudo's askpass helper on the server was moved or changed after the connection set it up, "
           "or another account could now change the path to it: " +
           askpass_change_words(what) +
           "; the command was not run, and its password was placed nowhere (check the folders above the helper's for "
           "group or world write access and symbolic links)";
}

std::optional<SecretString> askpass_put_line(std::string_view id, const SecretString& password) {
    const std::string_view pw = password.view();
    // The length 3 is given because the literal would otherwise end at its NUL, and a NUL in the
    // password would pass. A line end in it would split the password over two lines of the
    // keeper's input.
    if (!hex_only(id) || pw.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
    std::string line;
    // The 6 is "put " and two line ends: ID "a1" and password "xyz" make 11 characters. With all
    // the room taken first, no append has to move the password to a new buffer and leave a copy in
    // the old one.
    line.reserve(id.size() + pw.size() + 6);
    line.append("put ").append(id).append("\n").append(pw).append("\n");
    return SecretString(std::move(line));
}

std::string askpass_end_line(std::string_view id) { return "end " + std::string(id) + "\n"; }

std::optional<std::string_view> served_answer(std::string_view line, std::string_view verb, std::string_view id) {
    std::string lead(REPORT_LEAD);
    // The blank after the ID makes the match exact: a line for "ab1" is no answer for "ab". The
    // view returned points into line.
    lead.append(verb).append(" ").append(id).append(" ");
    if (!line.starts_with(lead)) return std::nullopt;
    return line.substr(lead.size());
}

std::optional<std::string> served_answer_in(std::string_view output, std::string_view verb, std::string_view id) {
    std::optional<std::string> found;
    for (std::size_t at = 0; at < output.size();) {
        auto end = output.find('\n', at);
        if (end == std::string_view::npos) end = output.size();
        // Lines for other IDs or verbs are passed over, and the answer is copied so that it does
        // not depend on output.
        if (const auto answer = served_answer(output.substr(at, end - at), verb, id)) found = std::string(*answer);
        at = end + 1;
    }
    return found;
}

AskpassReport parse_askpass_end(std::string_view output) {
    // Only the last line that is not empty counts; where it fits no case below, the kind stays
    // unknown.
    const std::string_view last = last_line(output);
    AskpassReport report;
    if (last == "unused") {
        report.kind = AskpassReport::Kind::unused;
    } else if (last == "given") {
        report.kind = AskpassReport::Kind::given;
    } else if (last == "moved" || last.starts_with("moved ")) {
        report.kind = AskpassReport::Kind::moved;
        report.what = std::string(last.substr(std::min<std::size_t>(last.size(), 6), 4200));
    } else if (last.starts_with("changed ")) {
        report.kind = AskpassReport::Kind::changed;
        report.what = std::string(last.substr(8, 4200));
    } else if (last == "again") {
        report.kind = AskpassReport::Kind::asked_again;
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
    // The command is cut at two offsets: what stands before sudo, sudo with its options, and the
    // rest. Text before sudo, such as an assignment, stays in front of env.
    const std::size_t at = sudo->word.begin;
    const std::size_t options_end = sudo->options.options_end;
    std::string sent;
    sent.reserve(command.size() + helper.size() + 96);
    // With ID a1, "sudo -u bob ls" becomes "env QUORVANE_ASKPASS_ID=a1 SUDO_ASKPASS=... sudo -u
    // bob -A -p '%p' ls". env sets the variables because shells of the csh family take no
    // NAME=value before a command.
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
