#pragma once

// What Debian's sudo prints on a terminal around its prompt, for the tables
// that script it.

#include <string>

namespace quorvane::remote_link::testing {

// sudo's prompt read end of input: its give-up lines.
inline const std::string SUDO_GAVE_UP = "\r\nsudo: no password was provided\r\nsudo: a password is required\r\n";
// The lecture before a user's first prompt (lecture=once or always).
inline const std::string SUDO_LECTURE =
    "\r\nWe trust you have received the usual lecture from the local System\r\nAdministrator. It usually boils "
    "down to these three things:\r\n\r\n    #1) Respect the privacy of others.\r\n    #2) Think before you "
    "type.\r\n    #3) With great power comes great responsibility.\r\n\r\nFor security reasons, the password you "
    "type will not be visible.\r\n\r\n";

}  // namespace quorvane::remote_link::testing
