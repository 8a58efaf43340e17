// Fleet mode: one command on many server profiles at once, each over its own
// daemon connection, reported server by server in list order.

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/base/utf8.hpp"
#include "quorvane/bus/caller.hpp"
#include "quorvane/bus/requests.hpp"
#include "quorvane/bus/socket.hpp"
#include "quorvane/client/exchange.hpp"
#include "quorvane/inventory/servers.hpp"
#include "quorvane/protocol/protocol.hpp"
#include "quorvrun.hpp"

namespace quorvane::quorvrun {

namespace {

struct FleetEntry {
    int exit_code = 1;
    std::optional<std::string> error;
    std::string out;
    std::string err;
    std::uint64_t replaced_bytes = 0;  // output bytes that were not UTF-8
};

using Results = std::map<std::string, FleetEntry>;

// The profile store, read once for the whole fleet, or why it could not be.
struct Profiles {
    std::optional<inventory::ServerMap> loaded;
    std::string failure;
};

void store(Results& results, std::mutex& lock, const std::string& name, FleetEntry entry) {
    std::lock_guard<std::mutex> hold(lock);
    results[name] = std::move(entry);
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& piece : pieces) all += piece;
    return all;
}

constexpr std::string_view LOST_CONNECTION = "Error: Connection to daemon lost during command execution.";

// The profile's connect request on this worker's connection. A success writes
// the "Connected to" line as the single-server connect step does (on standard
// error: standard output is the report's); a refusal comes back as its
// reason, for the server's own line in the report (which escapes it).
std::optional<std::string> connect_profile(int sock, const inventory::ServerProfile& profile, const ExecArgs& args,
                                           std::optional<double> timeout) {
    const bus::ConnectCaller caller{.client_id = args.client_id, .auth_secret = args.auth, .timeout = timeout};
    const Json request = bus::build_request(bus::profile_connect_fields(profile, caller));
    protocol::send_message(sock, request);
    std::optional<Json> reply;
    try {
        reply = protocol::recv_message(sock);
    } catch (const SystemFailure&) {
    }
    if (!reply) return "No response from daemon after connect request.";
    const Json type = reply->value("type", Json());
    if (type == "error") return client::text_member(*reply, "message", "Unknown error");
    if (type != "connected") return "Unexpected response type '" + plain_form(type) + "' after connect.";
    auto field = [&](const char* key) {
        auto it = reply->find(key);
        return shown(plain_form(it != reply->end() ? *it : request[key]));
    };
    write_line("Connected to " + field("host") + ":" + field("port") + " as " + field("username") +
                   " (server: " + shown(profile.name) + "). Server key: " +
                   shown(client::text_member(*reply, "server_hostkey", "unknown")),
               stderr);
    return std::nullopt;
}

// One server's whole attempt. Nothing it meets ends the process: every
// failure becomes this server's entry in the report.
void run_on_server(const std::string& name, const ExecArgs& args, const Profiles& profiles, Results& results,
                   std::mutex& lock) {
    // -t bounds this server's connect step and its command together.
    const CallDeadline call(args.timeout);
    bus::Socket sock;
    try {
        sock = client::reconnect_daemon();
    } catch (const ProcessExit&) {
        store(results, lock, name, {.exit_code = 3, .error = "Cannot connect to daemon"});
        return;
    }

    std::vector<std::string> stdout_lines;
    std::vector<std::string> stderr_lines;
    int exit_code = 1;
    std::uint64_t replaced_bytes = 0;
    try {
        if (!profiles.loaded) throw RuntimeFailure(profiles.failure);
        auto profile = inventory::resolve_server(name, *profiles.loaded);
        if (!profile) {
            store(results, lock, name, {.exit_code = 1, .error = inventory::profile_not_found_text(name)});
            return;
        }
        if (auto refused = connect_profile(sock.get(), *profile, args, call.seconds_left())) {
            store(results, lock, name, {.exit_code = 1, .error = *refused});
            return;
        }

        std::optional<std::string> sudo = args.sudo_password;
        if (!sudo) sudo = none_if_empty(profile->sudo_password);
        ExecArgs mine = args;
        mine.server = name;
        mine.sudo_password = sudo;
        // What the connect step's wait took is the command's no more.
        mine.timeout = call.seconds_left();
        protocol::send_message(sock.get(), exec_request(ExecMode::collected, mine));

        auto collect = [&](bool to_stderr, std::string data) {
            (to_stderr ? stderr_lines : stdout_lines).push_back(std::move(data));
        };
        // A warning (the sudo password goes to a prompt on the terminal) goes with the server's own errors.
        auto on_other = [&](const Json& reply) {
            if (reply.value("type", "") != "warning") return;
            if (const std::string message = client::text_member(reply, "message"); !message.empty())
                stderr_lines.push_back("Warning: " + shown(message) + "\n");
        };
        const client::ExecEnd end = client::read_exec_reply(sock.get(), collect, on_other);
        if (end.kind == client::ExecEnd::Kind::lost) {
            // Reset or closed mid-reply: as for a single server, status 2 and why.
            if (!stderr_lines.empty() && !stderr_lines.back().empty() && stderr_lines.back().back() != '\n')
                stderr_lines.push_back("\n");
            stderr_lines.push_back(std::string(LOST_CONNECTION));
            exit_code = 2;
        } else if (end.kind == client::ExecEnd::Kind::error) {
            stderr_lines.push_back(client::shown_lines(client::text_member(end.reply, "message", "Unknown error")));
            if (const std::string next = link_failure_next_step(end.reply); !next.empty())
                stderr_lines.push_back("\n" + next);
            exit_code = 2;
        } else {
            exit_code = end.exit_code();
            replaced_bytes = end.replaced_bytes();
            if (std::string out = end.text("stdout"); !out.empty()) stdout_lines.push_back(std::move(out));
            if (std::string err = end.text("stderr"); !err.empty()) stderr_lines.push_back(std::move(err));
        }
    } catch (const ProcessExit&) {
        // Standard output was closed under us: the report cannot be written either.
        return;
    } catch (const Error& e) {
        stderr_lines.push_back(shown(e.message()));
        exit_code = 2;
    } catch (const std::exception& e) {
        stderr_lines.push_back(shown(e.what()));
        exit_code = 2;
    }
    store(results, lock, name,
          {.exit_code = exit_code,
           .out = joined(stdout_lines),
           .err = joined(stderr_lines),
           .replaced_bytes = replaced_bytes});
}

bool is_line_end(char32_t c) {
    switch (c) {
        case U'\n': case U'\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
        case 0x85: case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}

// The command's own output, each line after the server's label.
void report_text(const std::string& label, const std::string& text, std::FILE* stream) {
    if (text.empty()) return;
    for (const auto& line : split_lines(text)) write_out(label + line, stream);
    if (text.back() != '\n') write_out("\n", stream);
}

}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // The text came through JSON, so it is valid UTF-8; a broken byte
        // would count alone and end no line.
        const Utf8Step step = code_point_at(text, i);
        i += step.length;
        if (!step.ok || !is_line_end(step.cp)) continue;
        if (step.cp == U'\r' && i < text.size() && text[i] == '\n') ++i;
        lines.emplace_back(text.substr(start, i - start));
        start = i;
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::vector<std::string> fleet_list(const std::string& multi_servers,
                                    const std::optional<std::vector<std::string>>& group_members) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= multi_servers.size()) {
        std::size_t comma = multi_servers.find(',', start);
        if (comma == std::string::npos) comma = multi_servers.size();
        std::string part = strip_unicode(multi_servers.substr(start, comma - start));
        if (!part.empty()) names.push_back(std::move(part));
        start = comma + 1;
    }
    if (group_members)
        for (const auto& member : *group_members)
            if (std::find(names.begin(), names.end(), member) == names.end()) names.push_back(member);
    return names;
}

int run_fleet(const std::vector<std::string>& server_names, const ExecArgs& args) {
    Profiles profiles;
    try {
        profiles.loaded = inventory::list_servers();
    } catch (const Error& e) {
        profiles.failure = e.message();
    } catch (const std::exception& e) {
        profiles.failure = e.what();
    }
    Results results;
    std::mutex lock;
    std::vector<std::thread> workers;
    workers.reserve(server_names.size());
    for (const auto& name : server_names) {
        try {
            workers.emplace_back([&results, &lock, &args, &profiles, name] {
                // The kernel keeps 15 bytes of a thread name.
                const std::string thread_name = ("fleet-" + name).substr(0, 15);
                ::pthread_setname_np(::pthread_self(), thread_name.c_str());
                run_on_server(name, args, profiles, results, lock);
            });
        } catch (const std::system_error& e) {
            store(results, lock, name, {.exit_code = 2, .error = std::string("cannot start a worker: ") + e.what()});
        }
    }
    for (auto& worker : workers) worker.join();

    int highest = 0;
    for (const auto& name : server_names) {
        auto found = results.find(name);
        const FleetEntry entry = found != results.end() ? found->second : FleetEntry{.exit_code = 1, .error = "No result"};
        // A command that ended without an exit code (a signal) failed all the same.
        highest = std::max(highest, entry.exit_code < 0 ? 1 : entry.exit_code);
        // A name from a group in the store can hold anything: it must not forge another server's line.
        const std::string label = "[" + shown(name) + "] ";
        if (entry.error) {
            // A message of several lines (a changed host key) keeps them, each under the label.
            report_text(label, "Error: " + client::shown_lines(*entry.error) + "\n", stderr);
            continue;
        }
        report_text(label, entry.out, stdout);
        report_text(label, entry.err, stderr);
        if (entry.replaced_bytes > 0)
            write_line(label + "Warning: " + std::to_string(entry.replaced_bytes) +
                           " bytes of output were not text and were replaced (encode binary data, e.g. with base64).",
                       stderr);
        write_line(label + "exit_code=" + std::to_string(entry.exit_code), stdout);
    }
    return highest;
}

}  // namespace quorvane::quorvrun
