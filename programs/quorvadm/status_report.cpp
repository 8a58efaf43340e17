// The text of quorvadm status for the sessions a daemon reports.

#include "status_report.hpp"

#include <cmath>
#include <cstdint>

#include "quorvane/base/json.hpp"
#include "quorvane/client/output.hpp"

namespace quorvane::quorvadm {

namespace {

// A field's value text, "?" when the record lacks it. Names and keys come
// from profiles and servers: shown escaped.
std::string field_text(const Json& record, const char* key) {
    // A missing key gives "?", but a key that holds null counts as present here, unlike in
    // present(), and goes on to value_text().
    if (!record.is_object() || !record.contains(key)) return "?";
    return client::shown(value_text(record.at(key)));
}

// A null counts as absent, so a measurement without a value gets no line. The order of the tests
// matters: at() runs only once contains() has found the key.
bool present(const Json& record, const char* key) {
    return record.is_object() && record.contains(key) && !record.at(key).is_null();
}

// The five lines of a connected session; indent is "" or "  ".
std::string connection_lines(const Json& record, const std::string& indent) {
    // A field the record lacks still gets its line, with "?" as the value, so the count and order
    // of lines stay fixed for agents that read by line. The labels are padded to twelve characters
    // to keep the values in one column.
    std::string out;
    // Written without a test: format_sessions() calls this only after it has found "connected"
    // truthy.
    out += indent + "Connection: CONNECTED\n";
    // Host and port fall back separately: a record with host web1 and no port gives "web1:?".
    out += indent + "Host:       " + field_text(record, "host") + ":" + field_text(record, "port") + "\n";
    out += indent + "User:       " + field_text(record, "username") + "\n";
    out += indent + "Server key: " + field_text(record, "server_hostkey") + "\n";
    out += indent + "Since:      " + field_text(record, "connected_at") + "\n";
    return out;
}

// Unlike the connection lines, a measurement that is missing leaves out its whole line, so the
// result may be empty.
std::string quality_lines(const Json& quality) {
    std::string out;
    const Json uptime = member(quality, "uptime_seconds");
    if (uptime.is_number()) out += "  Uptime:     " + format_uptime(uptime.get<double>()) + "\n";
    const Json reconnects = member(quality, "reconnect_count");
    // The double serves only for the comparison; the printed text comes from the Json value. A
    // count of 0 prints nothing.
    if (reconnects.is_number() && reconnects.get<double>() > 0)
        out += "  Reconnects: " + value_text(reconnects) + "\n";
    // The order of this table is the order of the printed lines.
    const std::pair<const char*, const char*> rates[] = {
        {"avg_rtt_ms", "  Avg RTT:    "}, {"last_rtt_ms", "  Last RTT:   "}, {"jitter_ms", "  Jitter:     "}};
    for (const auto& [key, label] : rates)
        if (present(quality, key)) out += label + client::shown(value_text(quality.at(key))) + " ms\n";
    return out;
}

// The client ids that hold a session open (done or disconnect ends a hold).
std::string clients_line(const Json& clients) {
    // No list, or an empty one, gives no line at all rather than a label without names.
    if (!clients.is_array() || clients.empty()) return "";
    std::string names;
    // The separator goes in only once names holds text, so ids a and b give "a, b" with no comma
    // at either end.
    for (const auto& id : clients) names += (names.empty() ? "" : ", ") + client::shown(value_text(id));
    return "  Held by:    " + names + "\n";
}

}  // namespace

std::string format_uptime(double seconds) {
    // The fraction is cut off, not rounded: 59.9 becomes 59 and prints as "0m 59s".
    const auto total = static_cast<std::int64_t>(std::trunc(seconds));
    // Hours are not reduced by days. For 90061 seconds: 90061 % 60 = 1, 90061 / 60 = 1501 and 1501
    // % 60 = 1, 90061 / 3600 = 25, which prints "25h 1m 1s".
    const std::int64_t s = total % 60, m = total / 60 % 60, h = total / 3600;
    std::string out;
    // Only the hours are left out when zero; minutes and seconds stand even at 0, so 3600 gives
    // "1h 0m 0s".
    if (h != 0) out += std::to_string(h) + "h ";
    return out + std::to_string(m) + "m " + std::to_string(s) + "s";
}

std::string format_sessions(const Json& reply) {
    const Json sessions = member(reply, "sessions");
    std::string out;
    // Only a filled map takes the per-session form. Anything else falls through to the flat form,
    // which reads the same fields from the top of the reply.
    if (json_truthy(sessions) && sessions.is_object()) {
        for (const auto& [name, record] : sessions.items()) {
            out += "\n  [" + client::shown(name) + "]\n";
            // A session that is not connected gets its name and this one line; whatever else its
            // record holds is not shown.
            if (!json_truthy(member(record, "connected"))) {
                out += "  Connection: DISCONNECTED\n";
                continue;
            }
            out += connection_lines(record, "  ");
            const Json quality = member(record, "quality");
            if (json_truthy(quality) && quality.is_object()) out += quality_lines(quality);
            out += clients_line(member(record, "clients"));
        }
        // Once the map had entries, the reply's own "connected" field plays no part in the report.
        return out;
    }
    // The flat form has no indent, no session name, and no quality or client lines.
    if (!json_truthy(member(reply, "connected"))) return "Connection: DISCONNECTED\n";
    return connection_lines(reply, "");
}

}  // namespace quorvane::quorvadm
