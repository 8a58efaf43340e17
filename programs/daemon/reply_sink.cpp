// The reply sink; which replies end each exchange is in the request models.
#include "reply_sink.hpp"

#include <algorithm>

#include "quorvane/bus/messages.hpp"

namespace quorvane::daemon {

bool ends_exchange(std::string_view request_type, std::string_view reply_kind) {
    // An error ends an exchange of any request type, so it is settled before the table of final
    // replies is consulted.
    if (reply_kind == "error") return true;
    const auto& finals = bus::final_replies(request_type);
    return std::find(finals.begin(), finals.end(), reply_kind) != finals.end();
}

ReplySink::ReplySink(std::string request_type, Writer writer)
    : request_type_(std::move(request_type)), writer_(std::move(writer)) {}

bool ReplySink::send(const Json& reply) {
    // A reply that is no object, or has no string "type", gets the empty kind instead of throwing
    // here.
    const std::string kind = reply.is_object() && reply.contains("type") && reply["type"].is_string()
                                 ? reply["type"].get<std::string>()
                                 : std::string();
    if (finished_) {
        log_.error("Dropped reply %r: the %s exchange had already ended.", kind, request_type_);
        return false;
    }
    // Marked before the write and before the gone_ test: a final reply that cannot be delivered
    // still ends the exchange, and a later error() is dropped rather than sent as a second ending.
    if (ends_exchange(request_type_, kind)) finished_ = true;
    if (gone_) return false;
    try {
        writer_(reply);
    } catch (const std::exception& e) {
        // Never reset: later replies skip the writer but can still set finished_.
        gone_ = true;
        log_.debug("Client gone while replying to %s: %s", request_type_, e.what());
        return false;
    }
    return true;
}

bool ReplySink::error(const std::string& message, const std::string& code) {
    Json reply{{"type", "error"}, {"message", message}};
    if (!code.empty()) reply["code"] = code;
    return send(reply);
}

}  // namespace quorvane::daemon
