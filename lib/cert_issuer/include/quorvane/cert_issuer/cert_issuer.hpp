#pragma once

// The SSH certificate authority kept on the workstation: one Ed25519 CA
// keypair, user certificates signed with it, and its installation on a
// remote sshd. Keys and certificates are made by ssh-keygen (no shell).
//
// Every expected outcome, failures included, comes back as a CaResult (a map
// with "status" first and "message" always present). Operating-system errors
// that are not anticipated are raised; a missing ssh-keygen ends the process
// with status 1 after one "Error: " line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvane/base/generator.hpp"
#include "quorvane/base/json.hpp"

namespace quorvane::remote_link {
class RemoteLink;
}

namespace quorvane::cert_issuer {

using CaResult = Json;

inline constexpr const char* LOGGER_NAME = "quorvane.cert_issuer";

// Paths the deployment writes on the remote host.
inline constexpr const char* _REMOTE_CA_PUB = "/etc/ssh/qorvix_ca.pub";
inline constexpr const char* _REMOTE_SSHD_CONFIG = "/etc/ssh/sshd_config";
inline constexpr const char* _REMOTE_SSHD_BACKUP = "/etc/ssh/sshd_config.qorvix.bak";
inline constexpr const char* _REMOTE_PRINCIPALS_DIR = "/etc/ssh/auth_principals";

// 1825 days; the bound is inclusive.
inline constexpr std::int64_t _MAX_VALIDITY_SECONDS = 157680000;

// --- CA key store ------------------------------------------------------------

// ssh-keygen from PATH (and, on Windows only, its two usual install places).
std::optional<std::string> _find_ssh_keygen();
// The path of ssh-keygen; without one, prints "Error: ssh-keygen not found.
// Install OpenSSH or Git for Windows." and throws ProcessExit{1}.
std::string require_ssh_keygen();

// Both CA_KEY_FILE and CA_PUB_FILE are regular files (symlinks followed).
bool ca_exists();
// The public key line, or "" when CA_PUB_FILE is missing.
std::string ca_get_pubkey();
// The principal with "/", "\" and ":" turned into "_", for file names.
std::string safe_principal(std::string_view principal);
// (key file, certificate file) of a principal when both exist.
std::optional<std::pair<std::string, std::string>> cert_get_path(std::string_view principal);

// Creates the CA keypair; "exists" without force when one is there. The new
// pair is made under temporary names and renamed into place, so a failing
// ssh-keygen leaves an old CA untouched.
CaResult ca_init(bool force = false);

// --- User certificates -------------------------------------------------------

// Seconds of a validity such as "24h", "7d", "3600"; none when it is not a
// duration. Values beyond the maximum saturate instead of wrapping.
std::optional<std::uint64_t> _parse_validity_to_seconds(std::string_view validity);

// Why a principal cannot be put into a certificate ("" when it can): empty,
// holding a comma (ssh-keygen -n splits there) or a control character.
std::string principal_problem(std::string_view principal);

// A fresh key pair for the principal in CERTS_DIR, signed by the CA for the
// validity ("signed" or "error").
CaResult cert_sign(const std::string& principal, const std::string& validity = "24h",
                   const std::string& key_type = "ed25519");

// Signs public_key (a ".pub" file) with the CA key; the certificate appears
// beside it as "-cert.pub". Returns ssh-keygen's trimmed error text on failure,
// none on success. For the short-lived certificates, which name their own files.
std::optional<std::string> sign_public_key(const std::string& ssh_keygen, const std::string& public_key,
                                           const std::string& identity, const std::string& principal,
                                           const std::string& validity, std::uint64_t serial);
// ssh-keygen -t key_type -f key_path -N "" -C comment; the same result form.
std::optional<std::string> generate_key(const std::string& ssh_keygen, const std::string& key_type,
                                        const std::string& key_path, const std::string& comment);

// --- Deployment ----------------------------------------------------------------

// What the deployment needs of a session: one command or upload at a time.
// RemoteLink has an adapter below; tests may script one.
class DeploySession {
public:
    virtual ~DeploySession() = default;
    virtual Generator<Json> execute(const std::string& command, double timeout,
                                    std::optional<std::string> sudo_password) = 0;
    virtual Generator<Json> upload(const std::string& local_path, const std::string& remote_path) = 0;
    // Lower-case hexadecimal SHA-256 of a local file.
    virtual std::string local_sha256(const std::string& path) = 0;
};

// Makes the remote sshd trust the CA for `username` in seven steps (or only
// lists them with dry_run). A failure, an error of the session raised inside
// a step included, ends the list at that step with a message that says what
// the server was left with (sshd_config unchanged, or restored from backup).
CaResult deploy_to_server(DeploySession& session, const std::string& server_name, const std::string& username,
                          const std::optional<std::string>& sudo_password = std::nullopt, bool dry_run = false);
CaResult deploy_to_server(remote_link::RemoteLink& session, const std::string& server_name,
                          const std::string& username, const std::optional<std::string>& sudo_password = std::nullopt,
                          bool dry_run = false);

// Why the deployment refuses a remote user name ("" when it accepts it):
// empty, ".", "..", holding "/" or a control character, or starting with "-".
std::string remote_username_problem(std::string_view username);

}  // namespace quorvane::cert_issuer
