#pragma once

// The daemon exchanges that quorvrun and quorvxfer share: opening the main
// connection (secret, connection, ping), the optional session connect step on
// it, and reading replies until the one that ends a request, the replies of
// an exec in particular.
//
// Failures that end the program write their "Error: ..." line to standard
// error and throw ProcessExit, so the caller's clean-up still runs.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quorvane/base/exec_fn.hpp"
#include "quorvane/bus/socket.hpp"
#include "quorvane/config/config.hpp"

namespace quorvane::client {

using Json = nlohmann::ordered_json;

// The seconds allowed for making every daemon connection of the programs.
inline constexpr double DAEMON_CONNECT_TIMEOUT_S = 5.0;

struct DaemonLink {
    std::string secret;
    bus::Socket sock;
};

// Reads the secret (status 3 when unreadable), connects (status 3 when the
// daemon cannot be reached) and pings without the secret (status 2 with
// "Error: Daemon did not respond to ping." when no pong comes). config, when
// given, spares reading the configuration again for the endpoint.
DaemonLink open_daemon(const config::AppConfig* config = nullptr);

// Another connection to the same endpoint, neither pinged nor authenticated;
// status 3 when the daemon cannot be reached.
bus::Socket reconnect_daemon();

struct ConnectStep {
    bool do_connect = false;         // --connect
    std::string server_option;       // --server as given ("" when absent)
    std::string server;              // --server, else the configured default server
    std::string client_id;
    // What bounds the step's wait for the session (bus::ConnectCaller).
    std::optional<double> timeout;
    bool one_reconnect_attempt = false;
    std::function<void(int sock)> await_reply;
};

// Opens the session on the main connection when --connect or a non-empty
// --server asks for it: a named profile (status 1 with "Error: Server profile
// '<name>' not found." when there is none) or the saved connection. Its
// "Connected to" line goes to standard error. Returns the profile's sudo
// password when a profile was connected and it is not empty.
std::optional<std::string> run_connect_step(const DaemonLink& link, const config::AppConfig& config,
                                            const ConnectStep& step);

// Reads replies until ERROR_REPLY or one whose type is among finals (the
// request's own, bus::*_FINAL_REPLIES) and returns it; every other reply goes
// to on_other. None when the stream ends first, or breaks (a reset counts as
// an end).
std::optional<Json> read_until_final(int sock, std::span<const std::string_view> finals,
                                     const std::function<void(const Json&)>& on_other);

using quorvane::exec_exit_code;
using quorvane::UNKNOWN_EXIT_CODE;

// How an exec exchange ended.
struct ExecEnd {
    enum class Kind { lost, error, done, result };
    Kind kind = Kind::lost;
    Json reply;  // the final reply; null when lost

    int exit_code(int absent = 0) const { return exec_exit_code(reply, absent); }
    // A member's text when present and not null (text_member), else empty.
    std::string text(const char* key) const;
    // The output bytes the daemon replaced because they were not UTF-8.
    std::uint64_t replaced_bytes() const;
};

// A chunk of a command's output as it arrives; to_stderr for standard error.
using OutputSink = std::function<void(bool to_stderr, std::string data)>;

// Reads the replies of the exec request just sent on sock up to the one that
// ends it: each output chunk goes to on_output, every other reply before the
// end to on_other (either may be empty).
ExecEnd read_exec_reply(int sock, const OutputSink& on_output = nullptr,
                        const std::function<void(const Json&)>& on_other = nullptr);

// A line feed, then line, on standard error; status 2.
[[noreturn]] void lost_connection(std::string_view line);

// The text member of a reply, fallback when absent; other types in their plain form.
std::string text_member(const Json& reply, const char* key, std::string_view fallback = {});

}  // namespace quorvane::client
