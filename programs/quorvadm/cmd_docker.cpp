// quorvadm docker: container operations on one server through the daemon.

#include <string>

#include "action_table.hpp"
#include "exec_adapter.hpp"
#include "handlers.hpp"
#include "output.hpp"
#include "quorvane/container_steward/container_steward.hpp"

namespace quorvane::quorvadm {

namespace {

namespace cs = container_steward;
using Action = OperationResult (*)(const RemoteCall&, const ParsedArgs&);

// Turns one action word into one container_steward call and prints what comes back. cmd_docker
// prepares a RemoteCall, finds the word's function in DOCKER_ACTIONS and calls it; that function
// unpacks the connection fields and adds the arguments its operation needs. The OperationResult
// travels back to print_result_and_exit, so the run_ functions print nothing themselves. A
// container or path that was not given is passed on as empty text.
std::string container_of(const ParsedArgs& args) { return args.text("container").value_or(""); }
std::string path_of(const ParsedArgs& args) { return args.text("path").value_or(""); }

OperationResult run_ps(const RemoteCall& c, const ParsedArgs& a) {
    return cs::docker_ps(c.exec, c.server, c.cid, a.flag("all"), c.sudo);
}

OperationResult run_inspect(const RemoteCall& c, const ParsedArgs& a) {
    return cs::docker_inspect(c.exec, c.server, c.cid, container_of(a), c.sudo);
}

OperationResult run_restart(const RemoteCall& c, const ParsedArgs& a) {
    return cs::docker_restart(c.exec, c.server, c.cid, container_of(a), c.sudo);
}

OperationResult run_stop(const RemoteCall& c, const ParsedArgs& a) {
    return cs::docker_stop(c.exec, c.server, c.cid, container_of(a), c.sudo);
}

OperationResult run_start(const RemoteCall& c, const ParsedArgs& a) {
    return cs::docker_start(c.exec, c.server, c.cid, container_of(a), c.sudo);
}

// Takes the parsed arguments only to fit the Action signature; it reads none of them.
OperationResult run_stats(const RemoteCall& c, const ParsedArgs&) {
    return cs::docker_stats(c.exec, c.server, c.cid, c.sudo);
}

OperationResult run_compose_ps(const RemoteCall& c, const ParsedArgs& a) {
    return cs::compose_ps(c.exec, c.server, c.cid, path_of(a), c.sudo);
}

OperationResult run_compose_up(const RemoteCall& c, const ParsedArgs& a) {
    return cs::compose_up(c.exec, c.server, c.cid, path_of(a), c.sudo);
}

OperationResult run_compose_down(const RemoteCall& c, const ParsedArgs& a) {
    return cs::compose_down(c.exec, c.server, c.cid, path_of(a), c.sudo);
}

// Every entry must match Action exactly, because the table stores plain function pointers.
const ActionTable<Action> DOCKER_ACTIONS{
    "docker",
    "docker_action",
    {
        {"ps", run_ps},
        {"inspect", run_inspect},
        {"restart", run_restart},
        {"stop", run_stop},
        {"start", run_start},
        {"stats", run_stats},
        {"compose-ps", run_compose_ps},
        {"compose-up", run_compose_up},
        {"compose-down", run_compose_down},
    }};

}  // namespace

// The table sits in the unnamed namespace, so other translation units reach its words through this
// reference.
const ActionWords& DOCKER_ACTION_WORDS = DOCKER_ACTIONS;

void cmd_docker(const ParsedArgs& args, const std::string&, int) {
    // The word is checked before the secret is read; the remote call is
    // prepared before the word is looked up.
    const std::string action = DOCKER_ACTIONS.given(args);
    const RemoteCall call = prepare_remote_call(args);
    // The function found for the word runs first, and its result is the argument of the printing
    // call.
    print_result_and_exit(DOCKER_ACTIONS.find(action)(call, args));
}

}  // namespace quorvane::quorvadm
