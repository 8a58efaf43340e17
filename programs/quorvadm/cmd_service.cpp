// quorvadm service: host-service operations on one server through the daemon.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec_adapter.hpp"
#include "handlers.hpp"
#include "output.hpp"
#include "quorvane/unit_steward/unit_steward.hpp"

namespace quorvane::quorvadm {

namespace {

namespace us = unit_steward;
using Action = OperationResult (*)(const RemoteCall&, const ParsedArgs&);

std::string service_of(const ParsedArgs& args) { return args.text("service").value_or(""); }

OperationResult status(const RemoteCall& c, const ParsedArgs& a) {
    return us::service_status(c.exec, c.server, c.cid, service_of(a), c.sudo);
}

OperationResult change(const RemoteCall& c, const ParsedArgs& a) {
    return us::service_action(c.exec, c.server, c.cid, service_of(a), a.text("service_action").value_or(""), c.sudo);
}

OperationResult list(const RemoteCall& c, const ParsedArgs&) {
    return us::service_list(c.exec, c.server, c.cid, c.sudo);
}

OperationResult logs(const RemoteCall& c, const ParsedArgs& a) {
    std::int64_t lines = a.integer("lines").value_or(0);
    if (lines == 0) lines = 50;
    return us::service_logs(c.exec, c.server, c.cid, service_of(a), lines, a.text("since").value_or(""), c.sudo);
}

// In the order the actions are compared.
const std::vector<std::pair<std::string_view, Action>> SERVICE_ACTIONS{
    {"status", status}, {"start", change},   {"stop", change}, {"restart", change},
    {"enable", change}, {"disable", change}, {"list", list},   {"logs", logs},
};

}  // namespace

void cmd_service(const ParsedArgs& args, const std::string&, int) {
    auto action = args.text("service_action");
    if (!action)
        fail("Error: service subcommand required (status, start, stop, restart, enable, disable, list, logs).");
    const RemoteCall call = prepare_remote_call(args);
    for (const auto& [word, run] : SERVICE_ACTIONS)
        if (word == *action) print_result_and_exit(run(call, args));
    fail("Error: Unknown service action '" + *action + "'.");
}

}  // namespace quorvane::quorvadm
