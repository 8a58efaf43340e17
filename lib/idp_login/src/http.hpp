#pragma once

// The few HTTP calls sign-in makes, through libcurl: TLS verification always
// on, plain http only to a loopback address, no redirects, bounded replies.

#include <string>

#include <nlohmann/json.hpp>

namespace quorvane::idp_login::detail {

using Json = nlohmann::ordered_json;

struct HttpReply {
    long status = 0;
    Json body;  // the parsed JSON body; null when it was not JSON
};

// InvalidArgument unless the address is https, or http to a loopback host.
// `what` names the address in the message.
void check_endpoint(const std::string& url, const std::string& what);

// GET, or a form POST when form is not empty. RuntimeFailure when the server
// cannot be reached. The form's values are never part of a message.
HttpReply http_json(const std::string& url, const std::string& form = {});

// application/x-www-form-urlencoded escape of one value.
std::string form_escape(const std::string& value);

bool curl_speaks_https();

}  // namespace quorvane::idp_login::detail
