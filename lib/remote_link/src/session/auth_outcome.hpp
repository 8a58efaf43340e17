#pragma once

// What a login step that did not succeed ends with.

#include <string>

#include "quorvane/remote_link/errors.hpp"

namespace quorvane::remote_link {

// rc is libssh's answer to the step, reason the library's text of it,
// methods what the server still accepts ("" where it named none), tried what
// was offered ("the password", "the key PATH", ...) and next_step a sentence
// for a refusal. A refusal is AUTH_FAILED; a connection that failed, or a
// reply that did not come in time, CONN_FAILED.
SSHError auth_outcome(int rc, const std::string& reason, const std::string& methods, const std::string& tried,
                      const std::string& next_step);

}  // namespace quorvane::remote_link
