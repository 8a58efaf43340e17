// The CA keypair on the workstation and finding ssh-keygen.

#include <sys/stat.h>

#include <cerrno>
#include <iostream>

#include "internal.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/process.hpp"
#include "quorvane/base/random.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/cert_issuer/cert_issuer.hpp"
#include "quorvane/config/config.hpp"

namespace quorvane::cert_issuer {

namespace detail {

// The static is built on the first call and shared by the later ones, so nothing depends on the
// order in which globals are initialised.
Logger& log() {
    static Logger logger{LOGGER_NAME};
    return logger;
}

// stat follows symlinks, so a link to a regular file counts and a dangling one does not. Only a
// missing name or a parent that is no directory means "no"; another error, such as a denied search
// permission, is raised, because callers would otherwise take a CA they cannot see for an absent
// one.
bool is_regular(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_errno("Cannot examine " + path.string());
}

// A directory or other special file is left where it is. ENOENT is accepted from unlink because
// the file may disappear between the check and the deletion.
void remove_if_regular(const fs::path& path) {
    if (is_regular(path) && ::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw_errno("Cannot delete " + path.string());
}

// Input is empty, so no answer is supplied to a question from ssh-keygen; callers therefore clear
// or avoid existing file names first. A non-zero exit is returned, not thrown.
KeygenRun run_keygen(const std::vector<std::string>& argv) {
    ProcessResult r = run_process(argv, ProcessOptions{.input = ""});
    return {r.exit_code, strip_unicode(r.err)};
}

}  // namespace detail

namespace {

using detail::fs::path;

}  // namespace

std::optional<std::string> _find_ssh_keygen() {
    if (auto found = which("ssh-keygen")) return found;
#ifdef _WIN32
    for (const char* candidate : {"C:\\Windows\\System32\\OpenSSH\\ssh-keygen.exe",
                                  "C:\\Program Files\\Git\\usr\\bin\\ssh-keygen.exe"}) {
        std::error_code ec;
        // The error_code overload answers false on a failure, so the search goes on to the next
        // candidate.
        if (std::filesystem::is_regular_file(candidate, ec)) return std::string(candidate);
    }
#endif
    return std::nullopt;
}

std::string require_ssh_keygen() {
    if (auto found = _find_ssh_keygen()) return *found;
    // Pending normal output goes out first, so the error line appears after it.
    std::cout.flush();
    std::cerr << "Error: ssh-keygen not found. Install OpenSSH or Git for Windows." << std::endl;
    throw ProcessExit{1};
}

// Half a pair counts as no CA: ca_init then goes ahead even without force.
bool ca_exists() {
    return detail::is_regular(config::CA_KEY_FILE()) && detail::is_regular(config::CA_PUB_FILE());
}

std::string ca_get_pubkey() {
    const path pub = config::CA_PUB_FILE();
    if (!detail::is_regular(pub)) return "";
    std::string text = read_file(pub);
    // Checked before the text is handed on as a string; the trim below also drops the line end of
    // the file.
    if (!is_valid_utf8(text)) throw SystemFailure(EILSEQ, "CA public key " + pub.string() + " is not valid UTF-8");
    return strip_unicode(text);
}

std::string safe_principal(std::string_view principal) {
    std::string out(principal);
    // Replacing single bytes is sound in UTF-8, where these ASCII values do not occur inside a
    // longer sequence. "ops/db:1" becomes "ops_db_1".
    for (char& c : out)
        if (c == '/' || c == '\\' || c == ':') c = '_';
    return out;
}

std::optional<std::pair<std::string, std::string>> cert_get_path(std::string_view principal) {
    const std::string safe = safe_principal(principal);
    const path key = config::CERTS_DIR() / (safe + "_key");
    const path cert = config::CERTS_DIR() / (safe + "_key-cert.pub");
    if (detail::is_regular(key) && detail::is_regular(cert)) return std::pair{key.string(), cert.string()};
    return std::nullopt;
}

CaResult ca_init(bool force) {
    // Looked up before the existence check, so a missing ssh-keygen ends the process even where a
    // CA is already present.
    const std::string keygen = require_ssh_keygen();
    const path key = config::CA_KEY_FILE();
    const path pub = config::CA_PUB_FILE();
    if (ca_exists() && !force) {
        return CaResult{{"status", "exists"},
                        {"ca_key_path", key.string()},
                        {"ca_pub_path", pub.string()},
                        {"message", "CA already exists. Use --force to regenerate (invalidates all certificates)."}};
    }
    // Private: the CA key signs every certificate.
    ensure_directory(config::CA_DIR(), 0700);
    ensure_directory(config::CERTS_DIR(), 0700);

    // The new pair is made beside the old one under a fresh name, so that the
    // old CA survives a failing ssh-keygen and ssh-keygen never meets a file
    // it would ask about.
    path staged;
    do {
        staged = config::CA_DIR() / ("ca_key.new-" + random_hex(8));
    } while (detail::is_regular(staged) || detail::is_regular(staged.string() + ".pub"));
    const path staged_pub = staged.string() + ".pub";
    // Errors are swallowed so that cleaning up cannot hide the failure that led here; removing a
    // name that was not created is no error.
    auto discard = [&] {
        std::error_code ec;
        std::filesystem::remove(staged, ec);
        std::filesystem::remove(staged_pub, ec);
    };
    detail::KeygenRun run;
    try {
        run = detail::run_keygen({keygen, "-t", "ed25519", "-f", staged.string(), "-N", "", "-C", "Quorvane CA"});
    } catch (...) {
        discard();
        throw;
    }
    if (run.exit_code != 0) {
        discard();
        return CaResult{{"status", "error"}, {"message", "ssh-keygen failed: " + run.error}};
    }
    ::chmod(staged.c_str(), 0600);  // ssh-keygen's own mode stays when this fails
    // A key in the way that is not a regular file (a directory, say) is
    // refused by rename, and the staged pair goes.
    std::error_code ec;
    std::filesystem::rename(staged, key, ec);
    // The public half moves only once the private one is in place, and ec keeps whichever error
    // came first.
    if (!ec) std::filesystem::rename(staged_pub, pub, ec);
    if (ec) {
        discard();
        throw SystemFailure(ec.value(), "Cannot install the new CA keypair in " + config::CA_DIR().string() + ": " +
                                            ec.message());
    }
    detail::log().info("CA keypair created: %s", key.string());
    return CaResult{{"status", "created"},
                    {"ca_key_path", key.string()},
                    {"ca_pub_path", pub.string()},
                    {"message", "CA keypair created successfully."}};
}

}  // namespace quorvane::cert_issuer
