#pragma once

// The text forms of quorvadm auth, apart so that tests can feed them values
// that a real sign-in cannot be made to give.

#include <string>

#include <nlohmann/json.hpp>

namespace quorvane::quorvadm {

// Seconds as "1.5h" above an hour, else whole minutes ("60m", "-2m").
std::string _auth_expiry_figure(double seconds);

// The lines of auth status for a status map.
std::string _auth_status_text(const nlohmann::ordered_json& status);

// The map `sso` is reduced to: a map as it is, the JSON object a text holds,
// else an empty map. Text that is not JSON throws the reader's error.
nlohmann::ordered_json _auth_sso_section(const nlohmann::ordered_json& sso);

}  // namespace quorvane::quorvadm
