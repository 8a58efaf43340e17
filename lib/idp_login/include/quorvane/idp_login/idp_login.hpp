#pragma once

// Single sign-on by the OAuth 2.0 device authorization grant with OpenID
// Connect: discovery, the device and token endpoints, the ID token checked
// against the provider's published keys, and the tokens kept per provider in
// the state directory (mode 0600), never printed or logged.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvane/base/errors.hpp"

namespace quorvane::idp_login {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The HTTP client library sign-in needs, as named to the user.
inline constexpr const char* HTTP_CLIENT_LIBRARY = "libcurl";

// Raised when the user did not approve the sign-in in time.
class TimeoutError : public Error {
public:
    using Error::Error;
};

struct ProviderConfig {
    std::string name;
    std::string issuer;     // discovery lies at issuer + "/.well-known/openid-configuration"
    std::string client_id;  // also the audience the ID token must name
    std::string scope = "openid email profile";
};

// The configuration's `sso` section, checked:
//   enabled           truth value
//   default_provider  the provider used without --provider
//   providers         map of name to {issuer, client_id, scope (text or list)}
struct SSOConfig {
    bool enabled = false;
    std::string default_provider;
    std::vector<ProviderConfig> providers;
    fs::path token_dir;  // <state dir>/sso
};

// Throws InvalidArgument naming the offending key.
SSOConfig sso_config_from_dict(const Json& section);

// False when the HTTP client cannot speak HTTPS.
bool is_sso_available();

// What the user must do to approve the sign-in.
struct DeviceAuthorization {
    std::string verification_uri;
    std::string verification_uri_complete;  // may be empty
    std::string user_code;
    int expires_in = 0;  // seconds
};

struct SSOToken {
    std::string provider;
    Json claims = Json::object();  // of the verified ID token
    double remaining_seconds = 0;
    bool has_refresh_token = false;
};

// Waits used while polling; tests shorten them in-process.
struct PollTiming {
    std::chrono::milliseconds slow_down_step{5000};  // added on each slow_down
    std::chrono::milliseconds default_interval{5000};  // when the provider names none
    std::chrono::milliseconds min_interval{1000};      // floor under the provider's interval
};
PollTiming& poll_timing();

// Shows the address and code; the default writes them to standard output.
using PromptFn = std::function<void(const DeviceAuthorization&)>;
// The words that show them: where to go, the code, how long it holds.
std::string prompt_text(const DeviceAuthorization& auth);

// Runs the device flow with the named provider (nullopt: the default one) and
// stores the tokens. InvalidArgument for a configuration fault, RuntimeFailure
// for a refused or failed sign-in, TimeoutError when the code expired.
SSOToken login(const SSOConfig& config, const std::optional<std::string>& provider_name,
               const PromptFn& prompt = {});

// Removes the stored tokens; false when none were stored.
bool logout(const SSOConfig& config, const std::optional<std::string>& provider_name);

// authenticated, provider, claims_subject, claims_email, expired,
// remaining_seconds, roles, has_refresh_token (the last six only when signed in).
Json status(const SSOConfig& config, const std::optional<std::string>& provider_name);

// The claims of a compact JWS whose RS256 or ES256 signature one of the keys
// of the JWK set verifies; `iss`, `aud` (and `azp`) and `exp` are checked
// against now. RuntimeFailure on any fault; the token never enters a message.
Json verify_id_token(const std::string& jwt, const Json& jwks, const std::string& issuer,
                     const std::string& client_id, std::chrono::system_clock::time_point now);

}  // namespace quorvane::idp_login
