// quorvadm service: host-service operations on one server through the daemon.

#include <string>

#include "action_table.hpp"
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

// Serves five words of the table. The word is read again from the arguments and passed on as it
// stands, so "restart" reaches service_action as "restart".
OperationResult change(const RemoteCall& c, const ParsedArgs& a) {
    return us::service_action(c.exec, c.server, c.cid, service_of(a), a.text("service_action").value_or(""), c.sudo);
}

OperationResult list(const RemoteCall& c, const ParsedArgs&) {
    return us::service_list(c.exec, c.server, c.cid, c.sudo);
}

OperationResult logs(const RemoteCall& c, const ParsedArgs& a) {
    std::int64_t lines = a.integer("lines").value_or(0);
    // An absent count and an explicit 0 both become 50; a negative one is passed on unchanged.
    if (lines == 0) lines = 50;
    return us::service_logs(c.exec, c.server, c.cid, service_of(a), lines, a.text("since").value_or(""), c.sudo);
}

// The handlers take the prepared remote call beside the arguments, so this table has its own
// function type instead of ActionHandler.
const ActionTable<Action> SERVICE_ACTIONS{
    "service",
    "service_action",
    {
        {"status", status},
        {"start", change},
        {"stop", change},
        {"restart", change},
        {"enable", change},
        {"disable", change},
        {"list", list},
        {"logs", logs},
    }};

}  // namespace

const ActionWords& SERVICE_ACTION_WORDS = SERVICE_ACTIONS;

void cmd_service(const ParsedArgs& args, const std::string&, int) {
    // As docker: the word before the secret, the remote call before the lookup.
    const std::string action = SERVICE_ACTIONS.given(args);
    // Holds the server, session id and sudo choice that the handlers pass on, so it has to exist
    // before one of them runs.
    const RemoteCall call = prepare_remote_call(args);
    // The handler runs first, and its result is then handed over for printing and the exit.
    print_result_and_exit(SERVICE_ACTIONS.find(action)(call, args));
}

}  // namespace quorvane::quorvadm
