// sync: one request to the daemon, its progress shown, its report printed.

#include <string>

#include "quorvane/base/escape.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/bus/requests.hpp"
#include "quorvane/client/exchange.hpp"
#include "quorvane/client/output.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvxfer.hpp"

namespace quorvane::quorvxfer {

namespace {

using client::write_line;

// A count the daemon left out reads as "0", so the closing line has all four numbers even for an
// empty summary. A value of any type is accepted and escaped, since it comes from the daemon.
std::string count_of(const Json& summary, const char* key) {
    auto it = summary.find(key);
    if (it == summary.end()) return "0";
    return escape_control(plain_form(*it));
}

}  // namespace

void run_sync(int sock, const bus::SyncFields& args) {
    const Json request = bus::build_request(args);
    const bool upload = args.direction == bus::SyncDirection::upload;
    write_line("Syncing " + args.local_dir + " " + (upload ? "→" : "←") + " " + args.remote_dir +
               (args.dry_run ? " [dry-run]" : "") + (args.delete_extra ? " [delete]" : ""));
    // The callback sees only the replies that are not final. One without a string "type", or with
    // a type other than the two handled here, is passed over in silence.
    auto reply = exchange_with_mask(sock, request, bus::SYNC_FINAL_REPLIES, [](const Json& other) {
        auto type = other.find("type");
        if (type == other.end() || !type->is_string()) return;
        if (type->get_ref<const std::string&>() == "warning") {
            // A warning that says nothing is no line of its own.
            if (const std::string message = client::text_member(other, "message"); !message.empty())
                client::warn("Warning: " + client::shown(message));
            return;
        }
        if (type->get_ref<const std::string&>() != "sync_progress") return;
        // Names come from the server's side: one escaped line each, so a name
        // can neither drive the terminal nor forge a line of ours.
        std::string action = escape_control(client::text_member(other, "action"));
        // Pads to ten characters so that paths line up: "added" gets five spaces. A longer action
        // is kept whole and pushes its path to the right.
        if (action.size() < 10) action.append(10 - action.size(), ' ');
        write_line("  " + action + "  " + escape_control(client::text_member(other, "path")));
    });
    // This call must not return, since the next line reads through reply.
    if (!reply) client::lost_connection("Error: Connection to daemon lost during sync.");
    if (reply->at("type").get_ref<const std::string&>() == bus::ERROR_REPLY) {
        client::fail("Error: " + client::shown_lines(client::text_member(*reply, "message", "Unknown error")), 2);
    }

    auto report_it = reply->find("report");
    // A final reply without a "report" member is itself taken as the report.
    const Json report = report_it != reply->end() ? *report_it : *reply;
    client::write_out(to_line_json(report) + "\n");
    // These defaults stand when the report lacks a member or holds another type there, so the code
    // below can rely on an object and an array without further checks.
    Json summary = Json::object();
    Json errors = Json::array();
    if (report.is_object()) {
        if (auto s = report.find("summary"); s != report.end() && s->is_object()) summary = *s;
        if (auto e = report.find("errors"); e != report.end() && e->is_array()) errors = *e;
    }
    write_line("Sync complete: " + count_of(summary, "added") + " added, " + count_of(summary, "updated") +
               " updated, " + count_of(summary, "deleted") + " deleted, " + count_of(summary, "unchanged") +
               " unchanged");
    // The errors list alone decides between 0 and 1; the counts play no part. Status 2 was already
    // used above for an error reply. The exit is thrown, so the stack unwinds on the way out.
    if (errors.empty()) throw ProcessExit{0};
    write_line("Errors (" + std::to_string(errors.size()) + "):");
    for (const auto& error : errors)
        write_line("  " + escape_control(error.is_string() ? error.get<std::string>() : plain_form(error)));
    throw ProcessExit{1};
}

}  // namespace quorvane::quorvxfer
