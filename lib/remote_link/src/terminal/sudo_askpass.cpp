// sudo's askpass helper on the server: its install script, its commands and its reports.

#include "terminal/sudo_askpass.hpp"

#include <algorithm>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/shell.hpp"
#include "terminal/askpass_scripts.hpp"
#include "terminal/sudo_prompt.hpp"

namespace quorvane::remote_link {

namespace {

constexpr std::string_view REPORT_LEAD = "quorvane-askpass ";

constexpr std::string_view PLACEHOLDER_OPEN = "%%QV:";
constexpr std::string_view PLACEHOLDER_CLOSE = "%%";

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

// The kind of an install's "none unsafe..." answer and where its fields begin.
std::optional<std::pair<AskpassInstall::Unsafe::Kind, std::size_t>> unsafe_kind(std::string_view report) {
    using Kind = AskpassInstall::Unsafe::Kind;
    static constexpr std::pair<std::string_view, Kind> KINDS[] = {
        {"none unsafe ", Kind::mode},
        {"none unsafe-acl ", Kind::acl},
        {"none unsafe-content ", Kind::content},
    };
    for (const auto& [lead, kind] : KINDS)
        if (report.starts_with(lead)) return std::pair{kind, lead.size()};
    return std::nullopt;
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

std::string fill_placeholders(std::string_view text,
                              const std::vector<std::pair<std::string_view, std::string_view>>& values) {
    std::string out;
    out.reserve(text.size() + 8192);
    for (std::size_t at = 0;;) {
        const auto open = text.find(PLACEHOLDER_OPEN, at);
        if (open == std::string_view::npos) return out.append(text.substr(at));
        const auto name_at = open + PLACEHOLDER_OPEN.size();
        const auto close = text.find(PLACEHOLDER_CLOSE, name_at);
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
    std::string_view helper = scripts::ASKPASS_HELPER;
    // The install writes the first lines itself (the folder's identity).
    if (helper.starts_with("#!")) helper.remove_prefix(std::min(helper.size(), helper.find('\n') + 1));
    std::string text = fill_placeholders(helper, {{"LIFETIME", lifetime}});
    // Its here-document in the install ends on a line of its own.
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

std::string askpass_install_script(std::string_view session_tag) {
    const std::string helper = askpass_helper_text();
    return fill_placeholders(scripts::ASKPASS_INSTALL,
                             {{"HELPER", helper}, {"TAG", hex_only(session_tag) ? session_tag : "none"}});
}

AskpassInstall parse_askpass_install(std::string_view output) {
    const std::string_view report = last_line(output, REPORT_LEAD);
    AskpassInstall install;
    if (report.starts_with("ready /")) {
        // The path goes into the login shell's line of each sudo command
        // (SUDO_ASKPASS=...), where tcsh drops what follows a line end.
        const std::string_view path = report.substr(6);
        if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
            install.why_not = "control-path";
        else
            install.helper = std::string(path);
    } else if (const auto kind = unsafe_kind(report)) {
        install.why_not = "unsafe";
        // OWNER MODE PATH; the path is the rest of the line.
        std::string_view rest = report.substr(kind->second);
        AskpassInstall::Unsafe unsafe{.kind = kind->first};
        for (std::string* field : {&unsafe.owner, &unsafe.mode}) {
            const auto blank = rest.find(' ');
            *field = std::string(rest.substr(0, std::min<std::size_t>(blank, 12)));
            rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        }
        unsafe.path = std::string(rest.substr(0, 4096));
        install.unsafe = std::move(unsafe);
    } else if (report.starts_with("none "))
        install.why_not = std::string(report.substr(5, 40));
    else
        install.why_not = "no-answer";
    return install;
}

std::string askpass_install_command() { return remote_sh_line("exec sh -s"); }

std::string askpass_put_command(const std::string& helper, std::string_view id) {
    return remote_sh_line("exec " + shell_operand(helper) + " --put " + shell_quote(id));
}

std::string askpass_end_command(const std::string& helper, std::string_view id) {
    return remote_sh_line("exec " + shell_operand(helper) + " --end " + shell_quote(id));
}

std::string askpass_serve_command(const std::string& helper) {
    return remote_sh_line("exec " + shell_operand(helper) + " --serve");
}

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
    } else if (last == "moved") {
        report.kind = AskpassReport::Kind::moved;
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
