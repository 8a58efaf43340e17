// Handlers of commands whose implementation is not part of this build yet.

#include <string>
#include <string_view>

#include "handlers.hpp"
#include "output.hpp"

namespace quorvane::quorvadm {

namespace {

[[noreturn]] void not_available(std::string_view command) {
    fail("Error: '" + std::string(command) + "' is not available in this build.");
}

}  // namespace

#define QUORVADM_PENDING(handler, word) \
    void handler(const ParsedArgs&, const std::string&, int) { not_available(word); }

QUORVADM_PENDING(cmd_connect, "connect")
QUORVADM_PENDING(cmd_disconnect, "disconnect")
QUORVADM_PENDING(cmd_done, "done")
QUORVADM_PENDING(cmd_status, "status")
QUORVADM_PENDING(cmd_start_daemon, "start-daemon")
QUORVADM_PENDING(cmd_stop_daemon, "stop-daemon")
QUORVADM_PENDING(cmd_restart_daemon, "restart-daemon")
QUORVADM_PENDING(cmd_save_config, "save-config")
QUORVADM_PENDING(cmd_set_sudo_password, "set-sudo-password")
QUORVADM_PENDING(cmd_ping, "ping")
QUORVADM_PENDING(cmd_peer_trust, "peer-trust")
QUORVADM_PENDING(cmd_forget_host, "forget-host")
QUORVADM_PENDING(cmd_export, "export")
QUORVADM_PENDING(cmd_ca, "ca")

#undef QUORVADM_PENDING

}  // namespace quorvane::quorvadm
