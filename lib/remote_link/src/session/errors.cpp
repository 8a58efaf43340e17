// SSHError's construction and printable form.

#include "quorvane/remote_link/errors.hpp"

#include "quorvane/base/text.hpp"
#include "quorvane/protocol/protocol.hpp"

namespace quorvane::remote_link {

// transient_ is worked out from the member code_, as the parameter has been moved from by then;
// the class must therefore declare code_ before transient_.
SSHError::SSHError(std::string code, std::string message)
    : Error(std::move(message)), code_(std::move(code)), transient_(protocol::is_transient(code_)) {}

std::string SSHError::repr() const {
    return "SSHError(code=" + quoted_form(code_) + ", message=" + quoted_form(message()) + ")";
}

// Whole seconds only: 30 gives "Command timed out after 30 second(s)."
SSHError command_timed_out(long long seconds) {
    return SSHError("TIMEOUT", "Command timed out after " + std::to_string(seconds) + " second(s).");
}

SSHError command_link_died() { return SSHError("NOT_CONNECTED", "SSH transport died during command execution."); }

}  // namespace quorvane::remote_link
