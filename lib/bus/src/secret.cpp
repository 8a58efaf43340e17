// Writing, reading and removing the IPC secret file, and its owner-only permissions.

#include "quorvane/bus/secret.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quorvane/base/console.hpp"
#include "quorvane/base/errors.hpp"
#include "quorvane/base/exit.hpp"
#include "quorvane/base/files.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/bus/platform.hpp"
#include "quorvane/config/config.hpp"

namespace quorvane::bus {

namespace {

// Keeps the IPC secret in one file under the config directory. write_secret goes through a
// temporary file so readers meet either the old content or the new, and read_secret hands the
// token back stripped. Both work on the paths given by IPC_SECRET_FILE and TMP_SECRET_FILE, which
// are computed afresh on each call. On Windows access is set by running icacls, elsewhere by mode
// 0600.
Logger& logger() {
    static Logger log("quorvane.bus_secret");
    return log;
}

}  // namespace

std::filesystem::path IPC_SECRET_FILE() { return config::CONFIG_DIR() / "ipc_secret"; }
// Sits in the same directory as the final file, so the rename stays within one directory.
std::filesystem::path TMP_SECRET_FILE() { return config::CONFIG_DIR() / "ipc_secret.tmp"; }

void write_secret(std::string_view token) {
    // The directory has to exist before the temporary file can be created in it.
    config::ensure_config_dir();
    const auto target = IPC_SECRET_FILE();
    if (platform().is_windows()) {
        // The ACL goes on before the rename, so the final file never exists without it.
        atomic_replace_via(target, TMP_SECRET_FILE(), token, 0600, Sync::none,
                           [](const std::filesystem::path& temp) { set_file_permissions(temp); });
    } else {
        atomic_replace_via(target, TMP_SECRET_FILE(), token, 0600, Sync::none);
    }
    logger().debug("IPC secret written to %s", target.string());
}

// Returns nullopt when there is no usable secret. A missing file does so silently, while a read
// failure or invalid UTF-8 also logs a warning. The read limit of 64 << 10 is 65536 bytes.
std::optional<std::string> read_secret() {
    const auto path = IPC_SECRET_FILE();
    std::optional<std::string> text;
    try {
        // A secret is a short token: anything larger is not one.
        text = read_file_if_exists(path, 64 << 10);
    } catch (const SystemFailure& e) {
        logger().warning("Could not read IPC secret from %s: %s", path.string(),
                         std::strerror(e.error_code()));
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    if (!is_valid_utf8(*text)) {
        logger().warning("Could not read IPC secret from %s: %s", path.string(), "content is not valid UTF-8");
        return std::nullopt;
    }
    return strip_unicode(*text);
}

// For programs that cannot go on without the secret. It throws ProcessExit with code 3 instead of
// calling exit, so destructors still run on the way out.
std::string read_secret_or_exit() {
    if (auto secret = read_secret()) return *secret;
    const std::string line = "Error: Cannot read IPC authentication secret from " + IPC_SECRET_FILE().string() +
                             ". Is the daemon running? Start it with: quorvadm start-daemon\n";
    write_console(stderr, line);
    throw ProcessExit{3};
}

void delete_secret() {
    const auto path = IPC_SECRET_FILE();
    // A file that is already gone counts as deleted, so calling this twice is harmless.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        logger().debug("IPC secret file deleted: %s", path.string());
    else
        logger().warning("Could not delete IPC secret file %s: %s", path.string(), std::strerror(errno));
    ::unlink(TMP_SECRET_FILE().c_str());
}

// Failures caught here become warnings and are not passed on, so write_secret still completes.
void set_file_permissions(const std::filesystem::path& path) {
    if (platform().is_windows()) {
        try {
            set_windows_acl(path);
        } catch (const Error& e) {
            logger().warning(
                "IPC secret ACL could not be set on Windows \u2014 file may be readable by other users on this "
                "system: %s",
                e.message());
        }
        return;
    }
    if (::chmod(path.c_str(), 0600) != 0)
        logger().warning(
            "IPC secret chmod 0600 failed \u2014 file may be readable by other users on this system: %s",
            std::strerror(errno));
}

// Runs icacls once per step, in table order, and throws at the first required step that fails,
// leaving the later ones unrun. The account comes from USERNAME, without which there is nobody to
// grant access to.
void set_windows_acl(const std::filesystem::path& path) {
    Platform& os = platform();
    const std::string user = os.env("USERNAME");
    if (user.empty()) throw RuntimeFailure("Cannot determine current USERNAME for Windows ACL on IPC secret file");
    struct Step {
        std::vector<std::string> args;
        bool must_succeed;
    };
    // Inheritance is cut first and the user's read grant comes last. Groups are named by SID,
    // since their display names vary with the Windows language.
    const Step steps[] = {
        {{"/inheritance:r"}, true},
        {{"/remove:r", "*S-1-1-0"}, false},      // Everyone
        {{"/remove:r", "*S-1-5-11"}, false},     // Authenticated Users
        {{"/remove:r", "*S-1-5-32-545"}, false},  // Users
        {{"/grant:r", user + ":(R)"}, true},
    };
    for (const auto& step : steps) {
        std::vector<std::string> argv{"icacls", path.string()};
        argv.insert(argv.end(), step.args.begin(), step.args.end());
        const ProcessResult result = os.run(argv);
        // Steps marked false may exit non-zero without stopping the run. The error output is
        // cleaned to valid UTF-8 before it joins the message.
        if (step.must_succeed && result.exit_code != 0)
            throw RuntimeFailure("icacls failed to set ACL on " + path.string() + ": " +
                                 strip_unicode(sanitize_utf8(result.err)));
    }
}

}  // namespace quorvane::bus
