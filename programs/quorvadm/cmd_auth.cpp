// quorvadm auth: single sign-on login, logout and status.

#include "cmd_auth.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "action_table.hpp"
#include "handlers.hpp"
#include "output.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/json.hpp"
#include "quorvane/base/json_reason.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/idp_login/idp_login.hpp"

namespace quorvane::quorvadm {

// Runs the auth actions: each one builds its SSOConfig through load_sso_config, calls idp_login
// and prints the outcome. The configured sso value is first reduced to a map by _auth_sso_section,
// so it may be written as an object or as JSON text. Login and logout turn the exceptions they
// expect into fail messages, while status hands the returned map to _auth_status_text. The three
// text functions at the top print nothing and keep no state; cmd_auth picks the handler from
// AUTH_ACTIONS.
std::string _auth_expiry_figure(double seconds) {
    // snprintf cuts its output at the buffer's size, so a huge double loses digits instead of
    // overrunning the array.
    char buf[64];
    // The test is strict: 3600 gives "60m", while 3601 gives "1.0h".
    if (seconds > 3600)
        std::snprintf(buf, sizeof buf, "%.1fh", seconds / 3600);
    else
        std::snprintf(buf, sizeof buf, "%.0fm", seconds / 60);
    return buf;
}

Json _auth_sso_section(const Json& sso) {
    if (sso.is_object()) return sso;
    // Empty text never reaches the parser; it counts as no setting and ends in the empty map.
    if (sso.is_string() && !sso.get_ref<const std::string&>().empty()) {
        Json parsed = parse_json(sso.get_ref<const std::string&>());
        // Text such as "[1]" parses but holds no object, so it falls through to the empty map
        // without an error.
        if (parsed.is_object()) return parsed;
    }
    return Json::object();
}

std::string _auth_status_text(const Json& status) {
    std::string out;
    // The claims are the provider's words: escaped as any text from outside.
    auto text_or_na = [&](const char* key) {
        auto it = status.find(key);
        if (it == status.end()) return std::string("N/A");
        return client::shown(plain_form(*it));
    };
    // A missing key takes the fallback. A present one is false only when it is false, null, 0 or
    // "", so the text "false" and an empty array both count as true.
    auto truth = [&](const char* key, bool fallback) {
        auto it = status.find(key);
        if (it == status.end()) return fallback;
        return it->is_boolean() ? it->get<bool>() : !(it->is_null() || *it == 0 || *it == "");
    };
    if (!truth("authenticated", false)) {
        out += "SSO: Not authenticated\n";
        auto provider = status.find("provider");
        if (provider != status.end() && !provider->is_null() && plain_form(*provider) != "")
            out += "  Provider: " + plain_form(*provider) + "\n";
        return out;
    }
    out += "SSO: Authenticated\n";
    out += "  Provider:    " + text_or_na("provider") + "\n";
    out += "  Subject:     " + text_or_na("claims_subject") + "\n";
    out += "  Email:       " + text_or_na("claims_email") + "\n";
    // The fallback is true, so a status that does not mention expiry is shown as expired rather
    // than as valid.
    if (truth("expired", true)) {
        out += "  Status:      EXPIRED\n";
    } else {
        // Stays 0, shown as "0m", when the figure is missing or is not a number.
        double remaining = 0;
        if (auto it = status.find("remaining_seconds"); it != status.end() && it->is_number()) remaining = it->get<double>();
        out += "  Expires in:  " + _auth_expiry_figure(remaining) + "\n";
    }
    if (auto roles = status.find("roles"); roles != status.end() && roles->is_array() && !roles->empty()) {
        std::string joined;
        for (const auto& r : *roles) joined += (joined.empty() ? "" : ", ") + client::shown(plain_form(r));
        out += "  Roles:       " + joined + "\n";
    }
    out += std::string("  Refresh:     ") + (truth("has_refresh_token", false) ? "yes" : "no") + "\n";
    return out;
}

namespace {

// fail does not return, so the conversion at the end sees only a section that was read in full.
idp_login::SSOConfig load_sso_config() {
    Json section;
    try {
        section = _auth_sso_section(config::load_config().sso);
    } catch (const ParseError& e) {
        fail("Error: The sso setting in " + config::CONFIG_FILE().string() + " is " + plain_json_error(e.message()) +
             ".");
    }
    return idp_login::sso_config_from_dict(section);
}

void _auth_login(const ParsedArgs& args) {
    if (!idp_login::is_sso_available())
        fail(std::string("Error: SSO requires ") + idp_login::HTTP_CLIENT_LIBRARY +
             " (already a core dependency). Check installation.");
    idp_login::SSOConfig sso = load_sso_config();
    if (!sso.enabled) fail("Error: SSO is not enabled. Set sso.enabled=true in config.json.");
    try {
        // Through the one writer, as all of quorvadm's output.
        const auto prompt = [](const idp_login::DeviceAuthorization& auth) { print(idp_login::prompt_text(auth)); };
        idp_login::SSOToken token = idp_login::login(sso, args.text("provider"), prompt);
        auto claim = [&](const char* key) {
            auto it = token.claims.find(key);
            return it == token.claims.end() ? std::string("N/A") : client::shown(plain_form(*it));
        };
        // A token already past its end has negative seconds; the clamp to 0.0 shows "0m" instead
        // of something like "-2m".
        print("\n"
              "Authenticated successfully via SSO.\n"
              "  Provider:  " + token.provider + "\n" +
              "  Subject:   " + claim("sub") + "\n" +
              "  Email:     " + claim("email") + "\n" +
              "  Expires:   " + _auth_expiry_figure(std::max(0.0, token.remaining_seconds)) + "\n");
    } catch (const InvalidArgument& e) {
        fail("Error: " + e.message());
    } catch (const RuntimeFailure& e) {
        fail("Error: " + e.message());
    } catch (const idp_login::TimeoutError& e) {
        fail("Error: " + e.message());
    }
}

void _auth_logout(const ParsedArgs& args) {
    idp_login::SSOConfig sso = load_sso_config();
    try {
        // Having no token to remove is an ordinary outcome with its own line, not a failure.
        print(idp_login::logout(sso, args.text("provider")) ? "SSO token removed.\n" : "No SSO token found.\n");
    } catch (const InvalidArgument& e) {
        fail("Error: " + e.message());
    }
}

void _auth_status(const ParsedArgs& args) {
    idp_login::SSOConfig sso = load_sso_config();
    print(_auth_status_text(idp_login::status(sso, args.text("provider"))));
}

const ActionTable<ActionHandler> AUTH_ACTIONS{"auth",
                                             "auth_action",
                                             {
                                                 {"login", _auth_login},
                                                 {"logout", _auth_logout},
                                                 {"status", _auth_status},
                                             }};

}  // namespace

// Shows the action words to other files while the table and its handlers stay private to this one.
const ActionWords& AUTH_ACTION_WORDS = AUTH_ACTIONS;

void cmd_auth(const ParsedArgs& args, const std::string&, int) { AUTH_ACTIONS.choose(args)(args); }

}  // namespace quorvane::quorvadm
