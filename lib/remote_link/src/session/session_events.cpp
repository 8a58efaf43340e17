// A command's collected result, the reconnect event and report rounding.

#include "session/session_events.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/exec_fn.hpp"
#include "quorvane/remote_link/session_link.hpp"

namespace quorvane::remote_link {

// Goes through decimal text and back, so the result is the double closest to the rounded decimal:
// 0.125 at 2 places is an exact tie and gives 0.12, while 0.375 gives 0.38.
double round_places(double value, int places) {
    // printf rounds the exact binary value, ties to even.
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    return std::strtod(text, nullptr);
}

namespace {

Json collected_result(std::string out, std::string err, const Json& exit_code) {
    return Json{{"type", "result"}, {"stdout", std::move(out)}, {"stderr", std::move(err)}, {"exit_code", exit_code}};
}

}  // namespace

// The reader is taken by value, so the coroutine owns it across its yields and can drop it early.
Generator<Json> collect_output(Generator<Json> realtime_events) {
    OutputCollector collected({.limit = COLLECTED_OUTPUT_LIMIT});
    while (auto event = realtime_events.next()) {
        switch (collected.add(*event)) {
            case OutputCollector::Took::output: break;
            case OutputCollector::Took::too_large:
                realtime_events = {};  // stops the command: its channel closes now
                // Nothing collected so far is yielded: the caller gets this error instead of a
                // partial result. The limit divides out to 32 in the text.
                throw SSHError("OUTPUT_TOO_LARGE",
                               "Command output exceeded the collected-mode limit of " +
                                   std::to_string(COLLECTED_OUTPUT_LIMIT / (1024 * 1024)) +
                                   " MiB; the command was stopped. Realtime mode streams output of any size.");
            case OutputCollector::Took::end: {
                ExecOutcome& outcome = collected.outcome();
                // The texts are moved out, not copied, as they may be many megabytes; the
                // collector's outcome is spent afterwards.
                Json result = collected_result(std::move(outcome.out), std::move(outcome.err), outcome.exit_code);
                // Taken from the ending event itself; without that key there, the result has none
                // either.
                if (auto replaced = event->find("replaced_bytes"); replaced != event->end())
                    result["replaced_bytes"] = *replaced;
                co_yield std::move(result);
                // Leaves only the switch: the loop reads on until the reader runs out, so events
                // after the end still get handled.
                break;
            }
            case OutputCollector::Took::other: co_yield std::move(*event); break;
        }
    }
}

// Needs both keys in connect_result; no default stands in for a missing one.
Json reconnected_event(const Json& connect_result) {
    return Json{{"type", "reconnected"}, {"host", connect_result.at("host")}, {"port", connect_result.at("port")}};
}

}  // namespace quorvane::remote_link
