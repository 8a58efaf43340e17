// Sign-in by the device grant: provider settings, the token exchange, the stored tokens and status.

#include "quorvane/idp_login/idp_login.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iostream>
#include <thread>

#include "http.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/config/config.hpp"

namespace quorvane::idp_login {

namespace {

using Clock = std::chrono::system_clock;
using detail::check_endpoint;
using detail::form_escape;
using detail::http_json;

// Stands in when the device authorization reply gives no usable expires_in. It sets both the
// minutes shown to the user and the polling deadline.
constexpr int DEFAULT_CODE_LIFETIME_S = 600;
constexpr std::size_t MAX_NAME_LENGTH = 64;
constexpr std::size_t MAX_SHOWN_ERROR = 80;
constexpr const char* DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code";

Logger& logger() {
    static Logger log("quorvane.idp_login");
    return log;
}

// Provider names become file names.
bool is_valid_provider_name(std::string_view name) {
    // The name becomes part of a path, so its first character matters: refusing a leading dot
    // rules out "." and "..", and refusing a leading dash keeps the name from looking like an
    // option.
    if (name.empty() || name.size() > MAX_NAME_LENGTH || name.front() == '.' || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // Plain ASCII ranges give the same answer in every locale. A slash is not in the set, so
        // an accepted name cannot step out of token_dir.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// Checks the form only. Whether such a provider is configured is settled later, in login_provider.
void require_provider_name(const std::string& name) {
    if (!is_valid_provider_name(name))
        throw InvalidArgument("Invalid SSO provider name " + quoted_form(name) +
                              ": use letters, digits, '.', '_' or '-'.");
}

// The strict reader for settings: a missing key, a value of another type and an empty text all
// throw, and the message carries the full path, as in "sso.providers.corp.issuer must be a
// non-empty text." Replies from the provider go through the lenient string_member instead.
std::string text_member(const Json& map, const char* key, const std::string& where) {
    auto it = map.find(key);
    if (it == map.end() || !it->is_string() || it->get<std::string>().empty())
        throw InvalidArgument(where + "." + key + " must be a non-empty text.");
    return it->get<std::string>();
}

// Builds one provider from its settings. The name is checked before the fields, issuer and
// client_id are required, and keys other than these and scope are ignored.
ProviderConfig provider_from_dict(const std::string& name, const Json& spec) {
    const std::string where = "sso.providers." + name;
    require_provider_name(name);
    if (!spec.is_object()) throw InvalidArgument(where + " must be a map.");
    ProviderConfig p;
    p.name = name;
    p.issuer = text_member(spec, "issuer", where);
    p.client_id = text_member(spec, "client_id", where);
    // A missing or null scope keeps the default that ProviderConfig carries. A given one is
    // searched for "openid" as a whole word, with spaces padded on both ends, so "openid2 email"
    // does not count as having it and becomes "openid openid2 email".
    if (auto it = spec.find("scope"); it != spec.end() && !it->is_null()) {
        if (it->is_string()) {
            p.scope = it->get<std::string>();
        } else if (it->is_array()) {
            // A list replaces the default scope, so the default has to go before the parts are
            // joined: ["email", "profile"] becomes "email profile" and then "openid email
            // profile".
            p.scope.clear();
            for (const auto& s : *it) {
                if (!s.is_string()) throw InvalidArgument(where + ".scope must be a text or a list of texts.");
                p.scope += (p.scope.empty() ? "" : " ") + s.get<std::string>();
            }
        } else {
            throw InvalidArgument(where + ".scope must be a text or a list of texts.");
        }
        // An ID token is what proves who signed in.
        if ((" " + p.scope + " ").find(" openid ") == std::string::npos) p.scope = "openid " + p.scope;
    }
    return p;
}

// The pointer leads into config.providers, so it holds only while that config lives and its list
// is unchanged. No match gives nullptr.
const ProviderConfig* find_provider(const SSOConfig& config, const std::string& name) {
    for (const auto& p : config.providers)
        if (p.name == name) return &p;
    return nullptr;
}

// Does not check the name itself. Callers pass one that went through the name rule, either from
// the settings, from the command or from a file listing.
fs::path token_file(const SSOConfig& config, const std::string& name) { return config.token_dir / (name + ".json"); }

// Lists the providers that have a token file, whether or not they are still configured.
std::vector<std::string> stored_providers(const SSOConfig& config) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code passed in, a token directory that is missing or cannot be opened gives
    // an empty range instead of an exception, so before the first login the list is simply empty.
    for (const auto& entry : fs::directory_iterator(config.token_dir, ec)) {
        const fs::path& p = entry.path();
        // Only names that login could have written are taken: "corp.json" gives "corp" and
        // "a.b.json" gives "a.b", while files with another extension or a refused name are passed
        // over.
        if (p.extension() == ".json" && is_valid_provider_name(p.stem().string())) names.push_back(p.stem().string());
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// The provider a logout or status is about: the one named, the default, the
// only one configured, or the only one with stored tokens.
std::optional<std::string> stored_provider_choice(const SSOConfig& config, const std::optional<std::string>& name) {
    // An explicit name needs the right form but need not be configured, so tokens of a provider
    // since removed from the settings can still be shown or deleted.
    if (name) {
        require_provider_name(*name);
        return name;
    }
    if (!config.default_provider.empty()) return config.default_provider;
    if (config.providers.size() == 1) return config.providers.front().name;
    // The disk is consulted last, when neither the call nor the settings single out a provider.
    // Nothing stored gives nullopt, which logout and status treat as not signed in.
    std::vector<std::string> stored = stored_providers(config);
    if (stored.size() == 1) return stored.front();
    if (stored.size() > 1) throw InvalidArgument("Tokens of several SSO providers are stored; name one with --provider.");
    return std::nullopt;
}

// Picks the provider for a new sign-in: the one named, then the default, then the only one
// configured. Unlike stored_provider_choice it insists on a configured entry, since login needs
// its issuer and client_id. The returned reference points into config, which must outlive it.
const ProviderConfig& login_provider(const SSOConfig& config, const std::optional<std::string>& name) {
    std::string chosen;
    if (name)
        chosen = *name;
    else if (!config.default_provider.empty())
        chosen = config.default_provider;
    else if (config.providers.size() == 1)
        chosen = config.providers.front().name;
    else if (config.providers.empty())
        throw InvalidArgument("No SSO provider configured. Add one under sso.providers in config.json.");
    else
        throw InvalidArgument("Several SSO providers are configured; set sso.default_provider or pass --provider.");
    const ProviderConfig* provider = find_provider(config, chosen);
    if (provider == nullptr) {
        std::string names;
        for (const auto& p : config.providers) names += (names.empty() ? "" : ", ") + p.name;
        throw InvalidArgument("Unknown SSO provider " + quoted_form(chosen) +
                              (names.empty() ? std::string(".") : ". Configured: " + names + "."));
    }
    return *provider;
}

// Removes at most one trailing slash. discover uses it to join paths without a double slash and to
// treat issuers that differ only in that slash as equal.
std::string strip_slash(std::string s) {
    if (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Throws when the discovery document lacks the address, and runs check_endpoint before returning
// it, so discover passes on no address that skipped that check.
std::string endpoint_of(const Json& discovery, const char* key) {
    auto it = discovery.find(key);
    if (it == discovery.end() || !it->is_string() || it->get<std::string>().empty())
        throw RuntimeFailure(std::string("The provider's discovery document has no ") + key + ".");
    std::string url = it->get<std::string>();
    check_endpoint(url, std::string("provider's ") + key);
    return url;
}

// Provider texts reach the terminal: only printable ASCII, bounded.
std::string printable(const std::string& text, std::size_t limit) {
    std::string out;
    for (char c : text) {
        if (out.size() >= limit) break;
        // The lower bound leaves out the space as well as control characters, so "AB CD" comes out
        // as "ABCD" and an escape byte never reaches the terminal. Bytes above 0x7f fail the test
        // whether char is signed or unsigned.
        if (c > 0x20 && c < 0x7f) out.push_back(c);
    }
    return out;
}

// Gives an empty text when the body is not a map or has no textual "error". The callers then
// report the HTTP status alone.
std::string error_code_of(const detail::HttpReply& reply) {
    if (reply.body.is_object())
        if (auto it = reply.body.find("error"); it != reply.body.end() && it->is_string())
            return printable(it->get<std::string>(), MAX_SHOWN_ERROR);
    return {};
}

// Reads a count of seconds from a reply. A missing, non-numeric, negative or non-finite value
// gives the fallback; fractions are cut off, so 5.9 gives 5.
int int_member(const Json& map, const char* key, int fallback) {
    auto it = map.find(key);
    if (it == map.end() || !it->is_number()) return fallback;
    double v = it->get<double>();
    if (!std::isfinite(v) || v < 0) return fallback;
    // Clamping to one day comes before the cast, because converting a double beyond the range of
    // int is undefined. A value of 1e12 gives 86400.
    return static_cast<int>(std::min(v, 86400.0));
}

// Missing, of another type and empty all look the same to the caller, who decides whether an empty
// text is an error.
std::string string_member(const Json& map, const char* key) {
    auto it = map.find(key);
    return (it != map.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

void default_prompt(const DeviceAuthorization& auth) { std::cout << prompt_text(auth) << std::flush; }

long long epoch_seconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Returns null both for a missing file, silently, and for one that is not a JSON map, with a
// warning. status then reports either as not signed in. Only ParseError is caught here; other
// failures pass to the caller.
Json read_stored(const fs::path& path) {
    std::optional<std::string> text = read_file_if_exists(path);
    if (!text) return nullptr;
    try {
        Json doc = parse_json(*text);
        if (doc.is_object()) return doc;
    } catch (const ParseError&) {
    }
    logger().warning("Ignoring malformed token file %s", path.string());
    return nullptr;
}

}  // namespace

// Prefers the complete address when authorize_device kept one. Minutes are rounded up, so 600
// seconds shows 10, and 90 gives (90 + 59) / 60 = 2.
std::string prompt_text(const DeviceAuthorization& auth) {
    return "To sign in, open this address in a browser:\n  " +
           (auth.verification_uri_complete.empty() ? auth.verification_uri : auth.verification_uri_complete) +
           "\nand confirm the code: " + auth.user_code + "\nWaiting for approval (the code is valid for " +
           std::to_string((auth.expires_in + 59) / 60) + " min)...\n";
}

// One instance for the whole process, handed out by reference, so a change made through it affects
// later sign-ins. authorize_device takes the intervals from it and poll_for_tokens the slow-down
// step.
PollTiming& poll_timing() {
    static PollTiming timing;
    return timing;
}

// Turns the sso section into settings and throws InvalidArgument on a bad value. default_provider
// is checked for form only, since providers may come later in the section; login_provider finds
// out whether it exists.
SSOConfig sso_config_from_dict(const Json& section) {
    SSOConfig config;
    // Set before the early return, so that logout and status have a directory to look in even
    // without an sso section.
    config.token_dir = config::CONFIG_DIR() / "sso";
    if (!section.is_object()) return config;
    for (const auto& [key, value] : section.items()) {
        if (key == "enabled") {
            if (!value.is_boolean()) throw InvalidArgument("sso.enabled must be true or false.");
            config.enabled = value.get<bool>();
        } else if (key == "default_provider") {
            // Null counts as not set, here and for providers, whereas a null "enabled" is an
            // error.
            if (value.is_null()) continue;
            if (!value.is_string()) throw InvalidArgument("sso.default_provider must be a provider name.");
            config.default_provider = value.get<std::string>();
            if (!config.default_provider.empty()) require_provider_name(config.default_provider);
        } else if (key == "providers") {
            if (value.is_null()) continue;
            if (!value.is_object()) throw InvalidArgument("sso.providers must be a map of provider names.");
            for (const auto& [name, spec] : value.items()) config.providers.push_back(provider_from_dict(name, spec));
        }
        // Other keys may belong to a newer version; they are left alone.
    }
    return config;
}

bool is_sso_available() { return detail::curl_speaks_https(); }

namespace {

// Where the provider takes each step of the sign-in.
struct Endpoints {
    // Kept as the discovery document spells it, which may differ from the configured issuer by a
    // trailing slash.
    std::string issuer;
    std::string device;
    std::string token;
    std::string jwks;
};

// What the device authorization gives: the code to poll with, and how often.
struct DeviceGrant {
    std::string device_code;
    DeviceAuthorization auth;
    // Already raised to the minimum; polling can only lengthen it.
    std::chrono::milliseconds interval;
};

// Fetches the discovery document and takes from it the addresses for all later steps. Any missing
// piece throws, so the returned Endpoints is complete.
Endpoints discover(const ProviderConfig& provider) {
    const std::string discovery_url = strip_slash(provider.issuer) + "/.well-known/openid-configuration";
    detail::HttpReply discovery = http_json(discovery_url);
    if (discovery.status != 200 || !discovery.body.is_object())
        throw RuntimeFailure("The provider's discovery document at " + discovery_url + " could not be read (HTTP " +
                             std::to_string(discovery.status) + ").");
    Endpoints endpoints;
    endpoints.issuer = string_member(discovery.body, "issuer");
    // The document must name the issuer that was configured. Otherwise its endpoints and keys
    // would belong to somebody else, and the later ID token check would be made against the wrong
    // party.
    if (strip_slash(endpoints.issuer) != strip_slash(provider.issuer))
        throw RuntimeFailure("The provider's discovery document names another issuer: " +
                             quoted_form(endpoints.issuer) + ".");
    endpoints.device = endpoint_of(discovery.body, "device_authorization_endpoint");
    endpoints.token = endpoint_of(discovery.body, "token_endpoint");
    endpoints.jwks = endpoint_of(discovery.body, "jwks_uri");
    return endpoints;
}

// Asks for a device code and checks the reply before anything is shown to the user.
DeviceGrant authorize_device(const ProviderConfig& provider, const Endpoints& endpoints) {
    detail::HttpReply device = http_json(
        endpoints.device, "client_id=" + form_escape(provider.client_id) + "&scope=" + form_escape(provider.scope));
    if (device.status != 200 || !device.body.is_object()) {
        std::string code = error_code_of(device);
        throw RuntimeFailure("The provider refused the sign-in request" + (code.empty() ? "" : ": " + code) +
                             " (HTTP " + std::to_string(device.status) + ").");
    }
    DeviceGrant grant;
    // Left as received, because it is sent back to the provider and must match exactly. The texts
    // below are shown to the user and go through printable.
    grant.device_code = string_member(device.body, "device_code");
    DeviceAuthorization& auth = grant.auth;
    auth.user_code = printable(string_member(device.body, "user_code"), 64);
    auth.verification_uri = printable(string_member(device.body, "verification_uri"), 512);
    auth.verification_uri_complete = printable(string_member(device.body, "verification_uri_complete"), 512);
    auth.expires_in = int_member(device.body, "expires_in", DEFAULT_CODE_LIFETIME_S);
    // With a start position of 0, rfind can match only at the beginning, which makes it a prefix
    // test.
    auto web_address = [](const std::string& uri) { return uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0; };
    // The complete address is optional: one that is not a web address is dropped and prompt_text
    // falls back to the plain address, which the next check requires.
    if (!web_address(auth.verification_uri_complete)) auth.verification_uri_complete.clear();
    if (grant.device_code.empty() || auth.user_code.empty() || !web_address(auth.verification_uri))
        throw RuntimeFailure("The provider's sign-in reply lacks a device code, user code or verification address.");
    const PollTiming& timing = poll_timing();
    // An absent interval takes the configured default, while one that is present but unusable
    // counts as 5 seconds. An interval of 10 gives 10000 ms.
    grant.interval = device.body.contains("interval")
                         ? std::chrono::milliseconds(1000LL * int_member(device.body, "interval", 5))
                         : timing.default_interval;
    // Guards against a reply such as 0, which would otherwise poll without a pause.
    grant.interval = std::max(grant.interval, timing.min_interval);
    return grant;
}

// Polls the token endpoint until the user decides or the code runs out.
Json poll_for_tokens(const ProviderConfig& provider, const Endpoints& endpoints, const DeviceGrant& grant) {
    const PollTiming& timing = poll_timing();
    std::chrono::milliseconds interval = grant.interval;
    // The steady clock does not jump when the system time is changed. The lifetime is counted from
    // here, after the prompt has been shown.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(grant.auth.expires_in);
    const std::string poll_form = "grant_type=" + form_escape(DEVICE_GRANT) + "&device_code=" +
                                  form_escape(grant.device_code) + "&client_id=" + form_escape(provider.client_id);
    for (;;) {
        // Stops before a wait that would end at or past the deadline, rather than sleeping for a
        // poll that comes too late. With 600 seconds and an interval of 5, the last wait starts
        // before second 595; a lifetime of 0 ends at once, without a poll.
        if (std::chrono::steady_clock::now() + interval >= deadline)
            throw TimeoutError("The sign-in code expired before it was approved. Run the login again.");
        std::this_thread::sleep_for(interval);
        detail::HttpReply reply = http_json(endpoints.token, poll_form);
        // Any map with status 200 ends the polling; login checks that the tokens are in it.
        if (reply.status == 200 && reply.body.is_object()) return reply.body;
        const std::string code = error_code_of(reply);
        if (code == "authorization_pending") continue;
        if (code == "slow_down") {
            // The longer interval stays for the rest of the sign-in, and each further slow_down
            // adds another step.
            interval += timing.slow_down_step;
            continue;
        }
        if (code == "access_denied") throw RuntimeFailure("The sign-in was denied at the provider.");
        if (code == "expired_token")
            throw TimeoutError("The sign-in code expired before it was approved. Run the login again.");
        // Every other answer is final, including one without an error code. Only the two codes
        // above keep the loop going.
        throw RuntimeFailure("The provider refused the sign-in" + (code.empty() ? "" : ": " + code) + " (HTTP " +
                             std::to_string(reply.status) + ").");
    }
}

// The provider's key set, which the ID token is checked against.
Json key_set(const Endpoints& endpoints) {
    detail::HttpReply keys = http_json(endpoints.jwks);
    if (keys.status != 200 || !keys.body.is_object())
        throw RuntimeFailure("The provider's key set at " + endpoints.jwks + " could not be read (HTTP " +
                             std::to_string(keys.status) + ").");
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // key set would be copied.
    return std::move(keys.body);
}

// Keeps the tokens, readable by this user alone.
SSOToken keep_tokens(const SSOConfig& config, const ProviderConfig& provider, const std::string& issuer,
                     const Json& tokens, Json claims, Clock::time_point now) {
    // Starts from the ID token's own expiry and prefers expires_in when the reply has a numeric
    // one. Obtained at 1000 with expires_in 3600, the record says 4600; a negative number counts
    // as 0, so the tokens are expired at once.
    long long expires_at = claims.value("exp", 0LL);
    if (tokens.contains("expires_in") && tokens["expires_in"].is_number())
        expires_at = epoch_seconds(now) + int_member(tokens, "expires_in", 0);
    const std::string refresh_token = string_member(tokens, "refresh_token");
    Json stored{{"provider", provider.name},
                {"issuer", issuer},
                {"client_id", provider.client_id},
                {"token_type", string_member(tokens, "token_type")},
                {"access_token", string_member(tokens, "access_token")},
                {"id_token", string_member(tokens, "id_token")},
                {"expires_at", expires_at},
                {"obtained_at", epoch_seconds(now)},
                {"claims", claims}};
    // The key is left out when there is no refresh token, because status judges by the key's
    // presence alone.
    if (!refresh_token.empty()) stored["refresh_token"] = refresh_token;
    config::ensure_config_dir();
    // The configuration directory is ensured first, since the default token_dir lies inside it.
    // Mode 0700 shuts other users out of the directory, and 0600 below does the same for the file.
    ensure_directory(config.token_dir, 0700);
    atomic_replace(token_file(config, provider.name), to_pretty_json(stored), 0600, Sync::full);
    logger().info("Signed in with SSO provider %r", provider.name);

    SSOToken token;
    token.provider = provider.name;
    token.claims = std::move(claims);
    token.remaining_seconds = static_cast<double>(expires_at - epoch_seconds(now));
    token.has_refresh_token = !refresh_token.empty();
    return token;
}

}  // namespace

// Runs the whole sign-in and blocks until the user decides or the code expires. Each step needs
// the result of the one before and throws on failure. Storing comes last, after verify_id_token
// has returned, so a failed attempt before that leaves earlier tokens of the provider as they
// were.
SSOToken login(const SSOConfig& config, const std::optional<std::string>& provider_name, const PromptFn& prompt) {
    const ProviderConfig& provider = login_provider(config, provider_name);
    // Done before the first request, as discover builds its address from this issuer.
    check_endpoint(provider.issuer, "issuer of provider " + quoted_form(provider.name));

    // 1. Discovery.
    const Endpoints endpoints = discover(provider);
    // 2. Device authorization, shown to the user.
    const DeviceGrant grant = authorize_device(provider, endpoints);
    (prompt ? prompt : PromptFn(default_prompt))(grant.auth);
    // 3. Poll the token endpoint.
    const Json tokens = poll_for_tokens(provider, endpoints, grant);
    const std::string id_token = string_member(tokens, "id_token");
    // Both tokens are required. Checking here avoids fetching the key set for a reply that cannot
    // be used.
    if (id_token.empty() || string_member(tokens, "access_token").empty())
        throw RuntimeFailure("The provider's token reply lacks an access token or an ID token.");
    // 4. Check the ID token against the provider's keys.
    const Json keys = key_set(endpoints);
    // One reading of the clock serves both the ID token check and the stored times, so the two
    // cannot disagree.
    const auto now = Clock::now();
    Json claims = verify_id_token(id_token, keys, endpoints.issuer, provider.client_id, now);
    // 5. Keep the tokens.
    return keep_tokens(config, provider, endpoints.issuer, tokens, std::move(claims), now);
}

// Deletes the stored token file and sends nothing to the provider. Returns true only when a file
// was removed; having no provider to pick or no file gives false.
bool logout(const SSOConfig& config, const std::optional<std::string>& provider_name) {
    std::optional<std::string> name = stored_provider_choice(config, provider_name);
    if (!name) return false;
    const fs::path path = token_file(config, *name);
    // Removing straight away and then looking at errno leaves no gap between a test and the
    // removal in which the file could vanish. Errors other than ENOENT, such as missing
    // permission, are raised.
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return false;
        throw_errno("remove " + path.string());
    }
    logger().info("Signed out of SSO provider %r", *name);
    return true;
}

// Reports from the token file alone, without asking the provider or checking the ID token again.
Json status(const SSOConfig& config, const std::optional<std::string>& provider_name) {
    std::optional<std::string> name = stored_provider_choice(config, provider_name);
    Json result{{"authenticated", false}};
    if (!name) return result;
    result["provider"] = *name;
    Json stored = read_stored(token_file(config, *name));
    if (stored.is_null()) return result;
    const Json claims = stored.value("claims", Json::object());
    // A record without expires_at counts as 0, which lies far in the past, so it shows as expired.
    const long long remaining = stored.value("expires_at", 0LL) - epoch_seconds(Clock::now());
    // Means that a readable record exists, not that it is still valid: expired tokens also give
    // true, so callers need to look at "expired" too.
    result["authenticated"] = true;
    if (claims.is_object() && claims.contains("sub")) result["claims_subject"] = claims["sub"];
    if (claims.is_object() && claims.contains("email")) result["claims_email"] = claims["email"];
    // Exactly 0 seconds left already counts as expired. The remaining time goes negative
    // afterwards and is reported that way.
    result["expired"] = remaining <= 0;
    result["remaining_seconds"] = remaining;
    Json roles = Json::array();
    // The first claim that is a list wins, and "groups" is used only when "roles" is missing or
    // not a list. An empty "roles" list still ends the search; entries that are not texts are left
    // out.
    for (const char* key : {"roles", "groups"}) {
        if (!claims.is_object() || !claims.contains(key) || !claims[key].is_array()) continue;
        for (const auto& r : claims[key])
            if (r.is_string()) roles.push_back(r);
        break;
    }
    result["roles"] = roles;
    result["has_refresh_token"] = stored.contains("refresh_token");
    return result;
}

}  // namespace quorvane::idp_login
