// The reply sink and the table of replies that end each exchange.
#include "reply_sink.hpp"

#include <map>
#include <set>

namespace quorvane::daemon {

namespace {

// Besides "error", which ends every exchange.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& FINAL_REPLIES() {
    static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> table{
        {"ping", {"pong"}},
        {"status", {"status"}},
        {"connect", {"connected"}},
        {"disconnect", {"disconnected"}},
        {"invalidate_session", {"invalidate_session_ok"}},
        {"exec", {"done", "result"}},
        {"upload", {"transfer_complete"}},
        {"download", {"transfer_complete"}},
        {"sync", {"sync_complete"}},
    };
    return table;
}

}  // namespace

bool ends_exchange(std::string_view request_type, std::string_view reply_kind) {
    if (reply_kind == "error") return true;
    const auto& table = FINAL_REPLIES();
    auto row = table.find(request_type);
    return row != table.end() && row->second.count(reply_kind) > 0;
}

ReplySink::ReplySink(std::string request_type, Writer writer)
    : request_type_(std::move(request_type)), writer_(std::move(writer)) {}

bool ReplySink::send(const Json& reply) {
    const std::string kind = reply.is_object() && reply.contains("type") && reply["type"].is_string()
                                 ? reply["type"].get<std::string>()
                                 : std::string();
    if (finished_) {
        log_.error("Dropped reply %r: the %s exchange had already ended.", kind, request_type_);
        return false;
    }
    if (ends_exchange(request_type_, kind)) finished_ = true;
    if (gone_) return false;
    try {
        writer_(reply);
    } catch (const std::exception& e) {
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
