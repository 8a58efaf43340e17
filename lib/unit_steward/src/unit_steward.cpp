// systemctl and journalctl command lines and the reading of their output.

#include "quorvane/unit_steward/unit_steward.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "quorvane/base/shell.hpp"
#include "quorvane/base/text.hpp"

namespace quorvane::unit_steward {

namespace {

using namespace operation;

// Builds systemctl and journalctl command lines, runs them on a server through the exec callable
// and turns their output into result fields. Each operation starts its fields first, so that a
// refusal or failure still tells which server and, where one was given, which unit it concerned.
// Operands are checked before anything runs, a nonzero exit code then ends the operation as
// failed, and only after that is the output read.
constexpr std::array<std::string_view, 5> ACTIONS{"start", "stop", "restart", "enable", "disable"};
// The properties service status reports, in this order.
const std::string STATUS_PROPERTIES =
    "Id,Description,LoadState,ActiveState,SubState,UnitFileState,MainPID,ActiveEnterTimestamp";

// Journal fields are text, or an array of bytes when they are not UTF-8.
std::string journal_text(const Json& value) {
    // The array [72, 105] becomes "Hi"; elements that are not integers are skipped. The bytes are
    // gathered first and cleaned up as a whole, since a multi-byte character spans several
    // elements. Other types, including the null that stands in for a missing field, give an empty
    // string.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array()) {
        std::string bytes;
        for (const auto& b : value)
            if (b.is_number_integer()) bytes += static_cast<char>(b.get<int>());
        return sanitize_utf8(bytes);
    }
    return {};
}

}  // namespace

// Quoting does not help against a leading "-", because systemctl would still read the word as an
// option. Blanks and quotes pass, as shell_quote takes care of them. The loop uses unsigned char
// so that UTF-8 bytes from 0x80 up are not negative and mistaken for control characters.
bool is_valid_unit_name(std::string_view name) {
    if (name.empty() || name.front() == '-') return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

OperationResult service_status(const ExecFn& exec, const std::string& server, const std::string& cid,
                               const std::string& service, bool sudo) {
    Json fields = start_fields("status", server);
    fields["service"] = service;
    if (!is_valid_unit_name(service)) return refused(std::move(fields), "Invalid service name: " + service);
    const std::string cmd = "systemctl show --no-pager --property=" + STATUS_PROPERTIES + " " + shell_quote(service);
    const ExecOutcome outcome = run_remote(exec, sudo, with_sudo(sudo, cmd), server, cid);
    if (outcome.exit_code != 0) return failed(std::move(fields), outcome);
    Json status = Json::object();
    std::string_view out = outcome.out;
    while (!out.empty()) {
        const std::size_t end = out.find('\n');
        // Without a final line end, end is npos and substr takes all that is left; the next
        // statement then empties out, which ends the loop.
        std::string_view line = out.substr(0, end);
        out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Splits at the first "=", so a value may hold more of them: "Description=a=b" gives the
        // value "a=b".
        const std::size_t eq = line.find('=');
        // Only the properties asked for; anything else (a prompt's echo) is skipped.
        if (eq == std::string_view::npos || eq == 0) continue;
        const std::string key(line.substr(0, eq));
        // The commas around both sides force a whole-name match: "State" is part of "LoadState",
        // but ",State," is not found.
        if (("," + STATUS_PROPERTIES + ",").find("," + key + ",") == std::string::npos) continue;
        status[key] = std::string(line.substr(eq + 1));
    }
    const std::string load = status.value("LoadState", "");
    // Read before status is moved into the fields. A property that did not arrive counts as empty,
    // so the unit is then reported as not active.
    fields["active"] = status.value("ActiveState", "") == "active";
    fields["status"] = std::move(status);
    // systemctl show exits with 0 even for a unit that does not exist, so the exit code check
    // above cannot catch this. The refusal still carries the status fields.
    if (load == "not-found") return refused(std::move(fields), "Unit " + service + " not found");
    return succeeded(std::move(fields));
}

OperationResult service_action(const ExecFn& exec, const std::string& server, const std::string& cid,
                               const std::string& service, const std::string& action, bool sudo) {
    Json fields = start_fields(action, server);
    fields["service"] = service;
    bool known = false;
    // The action goes into the command line unquoted, so only an exact match with one of the
    // listed words may pass; "Restart" and "reload" are refused.
    for (auto word : ACTIONS) known = known || word == action;
    if (!known) return refused(std::move(fields), "Unknown service action: " + action);
    if (!is_valid_unit_name(service)) return refused(std::move(fields), "Invalid service name: " + service);
    const std::string cmd = "systemctl --no-pager " + action + " " + shell_quote(service);
    const ExecOutcome outcome = run_remote(exec, sudo, with_sudo(sudo, cmd), server, cid);
    if (outcome.exit_code != 0) return failed(std::move(fields), outcome);
    fields["output"] = combined_output(outcome);  // enable and disable report their links on stderr
    return succeeded(std::move(fields));
}

OperationResult service_list(const ExecFn& exec, const std::string& server, const std::string& cid, bool sudo) {
    Json fields = start_fields("list", server);
    const std::string cmd = "systemctl list-units --type=service --all --no-pager --no-legend --plain --output=json";
    const ExecOutcome outcome = run_remote(exec, sudo, with_sudo(sudo, cmd), server, cid);
    if (outcome.exit_code != 0) return failed(std::move(fields), outcome);
    Json services = records_of(outcome);
    // Counted before the move on the next line, which leaves services without its records.
    fields["count"] = services.size();
    fields["services"] = std::move(services);
    return succeeded(std::move(fields));
}

OperationResult service_logs(const ExecFn& exec, const std::string& server, const std::string& cid,
                             const std::string& service, std::int64_t lines, const std::string& since, bool sudo) {
    Json fields = start_fields("logs", server);
    fields["service"] = service;
    fields["lines"] = lines;
    if (!since.empty()) fields["since"] = since;
    if (!is_valid_unit_name(service)) return refused(std::move(fields), "Invalid service name: " + service);
    if (lines <= 0) return refused(std::move(fields), "Invalid line count: " + std::to_string(lines));
    // The line keeps its form (sudoers may allow journalctl alone): a line
    // end would end it in tcsh, so no control character goes into it.
    if (std::any_of(since.begin(), since.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return refused(std::move(fields), "Invalid --since: it holds a control character");
    // The values are joined to their options with "=", so a since of "-1h" stays a value and is
    // not read as an option of its own.
    std::string cmd =
        "journalctl --no-pager --output=json --unit=" + shell_quote(service) + " --lines=" + std::to_string(lines);
    if (!since.empty()) cmd += " --since=" + shell_quote(since);
    const ExecOutcome outcome = run_remote(exec, sudo, with_sudo(sudo, cmd), server, cid);
    if (outcome.exit_code != 0) return failed(std::move(fields), outcome);
    Json entries = Json::array();
    for (const auto& record : json_records(outcome.out)) {
        // Each entry has the same four text fields, empty where the journal record lacks one. The
        // timestamp is passed on as journalctl gives it, in microseconds since the Unix epoch.
        Json entry = Json::object();
        entry["timestamp"] = journal_text(record.value("__REALTIME_TIMESTAMP", Json()));
        entry["priority"] = journal_text(record.value("PRIORITY", Json()));
        entry["pid"] = journal_text(record.value("_PID", Json()));
        entry["message"] = journal_text(record.value("MESSAGE", Json()));
        entries.push_back(std::move(entry));
    }
    fields["count"] = entries.size();
    fields["entries"] = std::move(entries);
    return succeeded(std::move(fields));
}

}  // namespace quorvane::unit_steward
