// quorvadm ca: the workstation's certificate authority, its deployment to a
// server's sshd, and the short-lived certificates.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "action_table.hpp"
#include "handlers.hpp"
#include "output.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/escape.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/cert_issuer/cert_issuer.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/servers.hpp"
#include "quorvane/remote_link/remote_link.hpp"
#include "quorvane/transient_issuer/transient_issuer.hpp"

namespace quorvane::quorvadm {

namespace {

namespace ca = cert_issuer;
namespace ti = transient_issuer;

// Runs the ca actions: creating the authority, signing, deploying to a server's sshd, reporting,
// and handling short-lived certificates. cmd_ca picks a handler from CA_ACTIONS, and the ephemeral
// action picks again from EPHEMERAL_ACTIONS, passing its handler a manager. The handlers call
// cert_issuer or transient_issuer, print the fields that come back, and, after a deployment or an
// issue for a named server, record the outcome in that server's profile. Text arguments are read
// through text_of, which makes a missing one and an empty one the same. A call to fail does not
// return, so the lines after each check rely on it having passed.
std::string text_of(const ParsedArgs& args, std::string_view field) { return args.text(field).value_or(""); }

// A deployment message holds the server's own words (sshd -t's lines, say):
// its lines stay lines, and nothing in them reaches the terminal raw.
std::string shown_lines(const std::string& text) { return escape_control_by_line(text, ""); }

// Resolves the profile, opens a direct session, lets deploy_to_server do or plan the work, and
// prints its steps before judging the status, so the user sees how far it came even when the
// command then fails.
void _ca_deploy(const ParsedArgs& args, const std::string&, int) {
    const std::string server_name = text_of(args, "server_name");
    if (server_name.empty()) fail("Error: --server NAME required for ca deploy.");
    const bool dry_run = args.flag("dry_run");
    auto profile = inventory::resolve_server(server_name);
    if (!profile) fail("Error: " + inventory::profile_not_found_text(server_name));

    // Our own session, outside the daemon; nothing it learns goes into a profile.
    auto session = remote_link::RemoteLink::create();
    // Profiles hold an unset field as empty text; the link gets nullopt instead, so that an absent
    // fingerprint or key file is not taken for a given one.
    auto or_none = [](const std::string& text) { return text.empty() ? std::nullopt : std::optional(text); };
    try {
        session->connect(profile->host, profile->port, profile->username,
                         remote_link::ConnectOptions{.password = profile->password,
                                                     .hostkey_fingerprint = or_none(profile->hostkey_fingerprint),
                                                     .sudo_password = or_none(profile->sudo_password),
                                                     .identity_file = or_none(profile->identity_file)});
    } catch (const std::exception& e) {
        // The cause can quote the server (its disconnect message).
        fail("Error: Cannot connect to " + escape_control(server_name) + ": " + escape_control(e.what(), Backslash::kept));
    }
    // Closes the session on every way out of the function, the ProcessExit thrown below included.
    // It is declared after the connect, so a failed connection is not disconnected, and after
    // session, so it is destroyed while the link still exists. The destructor swallows exceptions
    // because one escaping during unwinding would end the program.
    struct Disconnect {
        remote_link::RemoteLink& link;
        ~Disconnect() {
            try {
                link.disconnect();
            } catch (...) {
            }
        }
    } disconnect{*session};

    if (dry_run) print("DRY RUN \u2014 showing what would be done on " + server_name + ":\n\n");
    const ca::CaResult result =
        ca::deploy_to_server(*session, server_name, profile->username, profile->sudo_password, dry_run);
    // The result is const, and operator[] on a const JSON object requires the key to exist, hence
    // the contains test first.
    if (result.contains("steps")) {
        for (const Json& step : result["steps"]) {
            // A result can hold the server's own words (a reload's warning).
            const std::string tag = step.contains("result") ? plain_form(step["result"]) : (dry_run ? "planned" : "");
            print("  [" + escape_control(tag) + "] " + escape_control(step.value("description", "")) + "\n");
        }
    }
    const std::string status = result.value("status", "");
    const std::string message = shown_lines(result.value("message", ""));
    print("\n" + message + "\n");
    // Only the exact status "deployed" marks the profile; a result with any other status leaves it
    // as it was.
    if (status == "deployed") inventory::update_server_cert_info(server_name, "", "", true);
    // Tested before the plain error status, so that a rollback gets its own warning even when the
    // status is "error" as well.
    if (result.value("rolled_back", false)) fail("WARNING: Changes were rolled back due to validation failure.");
    // A deployment that did not reach its goal is a failure, rolled back or not.
    if (status == "error") {
        // Pushes out the report buffered so far before the exception leaves this handler.
        std::fflush(stdout);
        throw ProcessExit{1};
    }
}

void _ca_init(const ParsedArgs& args, const std::string& daemon_host, int daemon_port) {
    const ca::CaResult result = ca::ca_init(args.flag("force"));
    const std::string status = result.value("status", "");
    print(result.value("message", "") + "\n");
    // The paths are printed only for a newly created key; for other outcomes the message has to
    // say it all.
    if (status == "created") {
        print("  CA key:    " + result.value("ca_key_path", "") + "\n" +
              "  CA public: " + result.value("ca_pub_path", "") + "\n");
    }
    // Deployment needs both the flag and a server name, and does not depend on the status above,
    // so a CA that was there before can be deployed by the same command. If the deployment fails,
    // its own exit ends the command here.
    if (args.flag("deploy") && !text_of(args, "server_name").empty()) {
        print("\n");
        _ca_deploy(args, daemon_host, daemon_port);
    }
    // A key generation that failed is a failure, whatever a deployment did.
    if (status == "error") {
        std::fflush(stdout);
        throw ProcessExit{1};
    }
}

void _ca_sign(const ParsedArgs& args, const std::string&, int) {
    std::string validity = text_of(args, "validity");
    // Certificates signed here last a day unless told otherwise; issue-cert has its own, shorter
    // default of "1h".
    if (validity.empty()) validity = "24h";
    const ca::CaResult result = ca::cert_sign(text_of(args, "principal"), validity);
    // Any status but "signed" stops here, before the paths and the serial are read and before a
    // profile is touched.
    if (result.value("status", "") != "signed") fail(result.value("message", ""), 2);
    const std::string key_path = result.value("key_path", "");
    print(result.value("message", "") + "\n" +
          "  Key:       " + key_path + "\n" +
          "  Cert:      " + result.value("cert_path", "") + "\n" +
          "  Principal: " + result.value("principal", "") + "\n" +
          "  Validity:  " + result.value("validity", "") + "\n" +
          "  Serial:    " + plain_form(result["serial"]) + "\n");
    const std::string server_name = text_of(args, "server_name");
    if (server_name.empty()) return;
    // The profile gets the key's path, not the certificate's. The certificate exists by now, so a
    // missing profile earns a note rather than a failure.
    if (inventory::update_server_cert_info(server_name, "certificate", key_path))
        print("  Server profile '" + server_name + "' updated to use certificate auth.\n");
    else
        print("  Note: no server profile '" + server_name + "'; no profile was changed.\n");
}

// Reports in order the CA files, the issued certificates, the servers that use them and the
// short-lived summary. Without a CA it stops after the first lines, and nothing further is looked
// up.
void _ca_status(const ParsedArgs&, const std::string&, int) {
    if (!ca::ca_exists()) {
        print("CA Status:    NOT INITIALIZED\n  Run: quorvadm ca init\n");
        return;
    }
    print("CA Status:    INITIALIZED\n"
          "  Key:        " + config::CA_KEY_FILE().string() + "\n" +
          "  Public:     " + config::CA_PUB_FILE().string() + "\n");
    const std::string pubkey = ca::ca_get_pubkey();
    if (!pubkey.empty()) {
        // The first 60 characters, not bytes.
        const std::u32string cps = code_points(pubkey);
        std::string prefix;
        // Encoding whole code points again keeps a multi-byte character, possible in a key's
        // comment, from being cut in half.
        for (std::size_t i = 0; i < cps.size() && i < 60; ++i) append_utf8(prefix, cps[i]);
        print("  Fingerprint: " + prefix + "...\n");
    }

    std::vector<std::filesystem::path> certs;
    const auto certs_dir = config::CERTS_DIR();
    // directory_iterator throws on a directory that does not exist, which would end the report; a
    // missing one simply means no certificates.
    if (std::filesystem::is_directory(certs_dir)) {
        for (const auto& entry : std::filesystem::directory_iterator(certs_dir)) {
            const std::string name = entry.path().filename().string();
            // 9 is the length of "-cert.pub". The size test must come first: for a shorter name
            // the unsigned subtraction would wrap round and compare would throw.
            if (name.size() >= 9 && name.compare(name.size() - 9, 9, "-cert.pub") == 0) certs.push_back(entry.path());
        }
    }
    if (certs.empty()) {
        print("\nNo certificates issued yet.\n");
    } else {
        // A directory is listed in no particular order; sorting by path keeps the report the same
        // from run to run.
        std::sort(certs.begin(), certs.end());
        print("\nIssued certificates (" + std::to_string(certs.size()) + "):\n");
        for (const auto& path : certs) {
            std::string label = path.stem().string();
            // "alice_key-cert.pub" has the stem "alice_key-cert", and erasing the 9 characters of
            // "_key-cert" leaves "alice". A name without that part, such as "host-cert.pub", keeps
            // its stem "host-cert". Each pass shortens the label, so the loop ends.
            for (std::size_t at; (at = label.find("_key-cert")) != std::string::npos;) label.erase(at, 9);
            print("  " + label + ": " + path.string() + "\n");
        }
    }

    // Holds a server for either reason: its profile logs in by certificate, or the CA was deployed
    // to it. One can be true without the other, so a line may read "auth=auto, CA deployed".
    std::vector<std::pair<std::string, inventory::ServerProfile>> using_certs;
    for (const auto& [name, profile] : inventory::list_servers())
        if (profile.auth_mode == "certificate" || profile.cert_deployed) using_certs.emplace_back(name, profile);
    if (!using_certs.empty()) {
        std::stable_sort(using_certs.begin(), using_certs.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        print("\nServers with certificate auth (" + std::to_string(using_certs.size()) + "):\n");
        for (const auto& [name, profile] : using_certs) {
            print("  " + name + ": auth=" + (profile.auth_mode.empty() ? "auto" : profile.auth_mode) + ", CA " +
                  (profile.cert_deployed ? "deployed" : "not deployed") + "\n");
        }
    }

    // The short-lived summary is extra: any trouble there ends the report quietly.
    try {
        // at() throws when a key is missing, and the handler below then drops whatever part of the
        // summary was still to come.
        const Json summary = ti::EphemeralCertManager(ti::EphemeralCertConfig{}).status_summary();
        if (summary.at("total_tracked").get<long long>() > 0) {
            print("\nEphemeral certificates:\n");
            print("  Active: " + plain_form(summary.at("active")) + ", Expired: " + plain_form(summary.at("expired")) +
                  "\n");
        }
        if (summary.at("near_expiry").get<long long>() > 0)
            print("  Near expiry: " + plain_form(summary.at("near_expiry")) + "\n");
    } catch (const std::exception&) {
    }
}

// Checks the CA and the lifetime before anything is issued, then issues, records the certificate
// in the index, and last of all updates the profile if a server was named.
void _ca_issue_cert(const ParsedArgs& args, const std::string&, int) {
    if (!ca::ca_exists()) fail("Error: CA not initialized. Run: quorvadm ca init");
    const std::string principal = text_of(args, "principal");
    const std::string given_server = text_of(args, "server_name");
    const std::string server = given_server.empty() ? "default" : given_server;
    std::string ttl_text = text_of(args, "ttl");
    if (ttl_text.empty()) ttl_text = "1h";

    std::int64_t ttl = 0;
    try {
        // Turns the text into seconds: "1h" becomes 3600, printed below as "1h (3600s)".
        ttl = ti::parse_ttl(ttl_text);
    } catch (const InvalidArgument& e) {
        fail("Error: Invalid TTL: " + e.message());
    }
    ti::EphemeralCert cert;
    try {
        cert = ti::issue_ephemeral_cert(principal, server, ttl);
    } catch (const InvalidArgument& e) {
        fail("Error: " + e.message());
    } catch (const SystemFailure& e) {
        // Only a missing file or program is reported as a plain message; other system failures go
        // on to the caller unchanged.
        if (e.error_code() != ENOENT) throw;
        fail("Error: " + e.message());
    }
    ti::EphemeralCertManager manager(ti::EphemeralCertConfig{.enabled = true, .default_validity_seconds = ttl});
    // Tracking must come before saving, or the saved index would lack this certificate. A later
    // "ca ephemeral" command runs in a new process with its own manager and cannot see what was
    // held only in memory here.
    manager.track(cert);
    manager.save_index();

    print("Ephemeral certificate issued.\n"
          "  Principal: " + cert.principal + "\n" +
          "  Server:    " + cert.server + "\n" +
          "  Serial:    " + std::to_string(cert.serial) + "\n" +
          "  Key:       " + cert.key_path + "\n" +
          "  Cert:      " + cert.cert_path + "\n" +
          "  Valid:     " + ti::format_remaining(cert.remaining_seconds()) + "\n" +
          "  TTL:       " + ttl_text + " (" + std::to_string(ttl) + "s)\n");
    if (given_server.empty()) return;
    if (inventory::update_server_cert_info(given_server, "certificate", cert.key_path))
        print("  Server profile '" + given_server + "' updated to use ephemeral certificate.\n");
    else
        print("  Note: no server profile '" + given_server + "'; the certificate is tracked under that name only.\n");
}

std::string percent_text(double percent) {
    // Fixed point without decimals; an exact half goes to the even neighbour.
    char buffer[32];
    // For example, 12.5 gives "12" and 13.5 gives "14".
    std::snprintf(buffer, sizeof buffer, "%.0f", percent);
    return buffer;
}

// ---- Ephemeral certificates: every action works on one manager -------------

using EphemeralAction = void (*)(ti::EphemeralCertManager& manager, const ParsedArgs& args);

void _ephemeral_list(ti::EphemeralCertManager& manager, const ParsedArgs&) {
    std::vector<ti::EphemeralCert> active = manager.list_active();
    if (active.empty()) {
        print("No active ephemeral certificates.\n");
        return;
    }
    print("Active ephemeral certificates (" + std::to_string(active.size()) + "):\n");
    // Puts the certificate that ends soonest first; those ending at the same moment keep the
    // manager's order.
    std::stable_sort(active.begin(), active.end(),
                     [](const auto& a, const auto& b) { return a.valid_before < b.valid_before; });
    for (const auto& cert : active) {
        const std::string remaining = ti::format_remaining(cert.remaining_seconds());
        const double elapsed = cert.elapsed_percent();
        print("  " + cert.cert_id + "\n" +
              "    Principal: " + cert.principal + ", Server: " + cert.server + "\n" +
              "    Remaining: " + remaining + " (" + percent_text(elapsed) + "% elapsed)\n" +
              "    Key:  " + cert.key_path + "\n" +
              "    Cert: " + cert.cert_path + "\n");
    }
}

void _ephemeral_purge(ti::EphemeralCertManager& manager, const ParsedArgs&) {
    // The manager does the removal and returns the ids it purged, so the report names exactly
    // those.
    const std::vector<std::string> purged = manager.purge_expired();
    if (purged.empty()) {
        print("No expired certificates to purge.\n");
        return;
    }
    print("Purged " + std::to_string(purged.size()) + " expired certificate(s):\n");
    for (const auto& id : purged) print("  " + id + "\n");
}

void _ephemeral_revoke(ti::EphemeralCertManager& manager, const ParsedArgs& args) {
    const std::string cert_id = text_of(args, "cert_id");
    const std::string server = text_of(args, "server_name");
    // A certificate id wins when both are given, and the server is then ignored. An unknown id is
    // a failure, whereas a server without certificates just reports a count of 0.
    if (!cert_id.empty()) {
        if (!manager.revoke(cert_id)) fail("Certificate not found: " + cert_id);
        print("Revoked: " + cert_id + "\n");
    } else if (!server.empty()) {
        const int count = manager.revoke_server(server);
        print("Revoked " + std::to_string(count) + " certificate(s) for server '" + server + "'.\n");
    } else {
        fail("Error: specify --cert-id or --server.");
    }
}

void _ephemeral_status(ti::EphemeralCertManager& manager, const ParsedArgs&) {
    const Json summary = manager.status_summary();
    // Unlike the summary in _ca_status, a missing key is not swallowed here: at() throws and the
    // exception leaves the handler.
    auto value = [&](const char* key) { return plain_form(summary.at(key)); };
    print("Ephemeral Certificate Status:\n"
          "  Cert directory: " + value("cert_dir") + "\n" +
          "  Total tracked:  " + value("total_tracked") + "\n" +
          "  Active:         " + value("active") + "\n" +
          "  Expired:        " + value("expired") + "\n" +
          "  Near expiry:    " + value("near_expiry") + "\n" +
          "  Auto-renew:     " + value("auto_renew") + "\n" +
          "  Renew at:       " + value("renew_at_percent") + "%\n" +
          "  Default TTL:    " + value("default_ttl_seconds") + "s\n" +
          "  Max TTL:        " + value("max_ttl_seconds") + "s\n");
}

// A table of its own, because these handlers take the manager where those in CA_ACTIONS take the
// daemon's host and port. A new action needs its entry here to be reachable.
const ActionTable<EphemeralAction> EPHEMERAL_ACTIONS{
    "ephemeral",
    "ephemeral_action",
    {
        {"list", _ephemeral_list},
        {"purge", _ephemeral_purge},
        {"revoke", _ephemeral_revoke},
        {"status", _ephemeral_status},
    }};

void _ca_ephemeral(const ParsedArgs& args, const std::string&, int) {
    // No manager is built for a missing word.
    const std::string action = EPHEMERAL_ACTIONS.given(args);
    // Lives only for this one action, so a handler must not keep the reference it is given.
    ti::EphemeralCertManager manager(ti::EphemeralCertConfig{});
    EPHEMERAL_ACTIONS.find(action)(manager, args);
}

const ActionTable<CommandHandler> CA_ACTIONS{
    "ca",
    "ca_action",
    {
        {"init", _ca_init},
        {"sign", _ca_sign},
        {"deploy", _ca_deploy},
        {"status", _ca_status},
        {"issue-cert", _ca_issue_cert},
        {"ephemeral", _ca_ephemeral},
    }};

}  // namespace

// Both references expose only the words of the tables above, without their handler types.
const ActionWords& CA_ACTION_WORDS = CA_ACTIONS;
const ActionWords& CA_EPHEMERAL_ACTION_WORDS = EPHEMERAL_ACTIONS;

// Every handler gets the daemon's address to fit the shared signature, but only _ca_init names it,
// and merely to pass it to _ca_deploy, which ignores it.
void cmd_ca(const ParsedArgs& args, const std::string& daemon_host, int daemon_port) {
    CA_ACTIONS.choose(args)(args, daemon_host, daemon_port);
}

}  // namespace quorvane::quorvadm
