// Probing a server's operating system once, and the remote commands and paths for its platform.

#include "quorvane/transfer/target_platform.hpp"

#include <mutex>
#include <unordered_map>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/shell.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/digest/sha256sum.hpp"
#include "ascii.hpp"

namespace quorvane::transfer {

namespace {

// Finds out which operating system a server runs and builds paths and command lines to suit it.
// detect_target_platform answers from a cache shared by the whole process, or runs the probes
// through the caller's exec_fn and stores what they show. An entry is used until invalidate_server
// or clear_os_cache drops it. The remote_ functions only return text and run nothing; platforms
// other than Windows, Unknown included, get POSIX shell commands.
Logger& logger() {
    static Logger log("quorvane.target_platform");
    return log;
}

// entries is read and changed only with mutex held.
struct OsCache {
    std::mutex mutex;
    std::unordered_map<std::string, TargetPlatform> entries;
};

OsCache& os_cache() {
    static OsCache cache;
    return cache;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// The two formats take one %s each, so a literal percent sign is doubled in them, while command is
// sent as it stands. succeeds gets lower-cased output and must look for lower-case words.
struct Probe {
    const char* command;
    const char* failed_format;
    const char* detected_format;
    TargetPlatform platform;
    bool (*succeeds)(const std::string& lowered);
};

// Tried from top to bottom, and the first match wins. Darwin and the BSDs are reported as Linux
// too. A shell that does not expand %OS% echoes it unchanged, which does not contain "windows" and
// so does not match.
const Probe PROBES[] = {
    {"uname -s", "uname -s failed: %s", "Detected remote OS: linux (uname: %s)", TargetPlatform::Linux,
     [](const std::string& out) {
         return contains(out, "linux") || contains(out, "darwin") || contains(out, "bsd");
     }},
    {"ver", "ver failed: %s", "Detected remote OS: windows (ver: %s)", TargetPlatform::Windows,
     [](const std::string& out) { return contains(out, "windows"); }},
    {"echo %OS%", "echo %%OS%% failed: %s", "Detected remote OS: windows (echo %%OS%%: %s)",
     TargetPlatform::Windows, [](const std::string& out) { return contains(out, "windows"); }},
};

struct Detection {
    TargetPlatform platform;
    bool only_errors;  // every probe threw: the answer says nothing about the host
};

Detection detect_uncached(const ExecFn& exec_fn, const std::string& server, const std::string& client_id) {
    int errors = 0;
    for (const Probe& probe : PROBES) {
        ExecOutcome result;
        try {
            result = exec_fn(probe.command, server, client_id);
        } catch (const std::exception& e) {
            logger().debug(probe.failed_format, e.what());
            // Only a probe that threw counts; a non-zero exit code or unknown output is still an
            // answer from the host.
            ++errors;
            continue;
        }
        const std::string trimmed = strip_unicode(result.out);
        // No non-ASCII letter lower-cases into a letter of the words looked for.
        if (result.exit_code == 0 && probe.succeeds(lower_ascii(trimmed))) {
            logger().info(probe.detected_format, trimmed);
            return {probe.platform, false};
        }
    }
    logger().warning("Could not detect remote OS for server '%s', assuming unknown", server);
    // With three probes, three exceptions set only_errors; two exceptions and one unrecognised
    // answer do not.
    return {TargetPlatform::Unknown, errors == static_cast<int>(std::size(PROBES))};
}

void refuse_for_windows(std::string_view path) {
    // A double quote would end the quoting early, and a line break or NUL would cut the command
    // short.
    for (char c : path) {
        if (c == '"' || c == '\r' || c == '\n' || c == '\0')
            throw InvalidArgument("Path not usable in a Windows command: " + quoted_form(path));
    }
}

// Windows path between double quotes, checked first.
std::string windows_quoted(std::string_view path) {
    refuse_for_windows(path);
    return '"' + to_remote_path(path, TargetPlatform::Windows) + '"';
}

// PowerShell ends a single-quoted string at any of ' and U+2018..U+201B;
// each is written twice to stand for itself.
std::string powershell_single_quoted_body(std::string_view path) {
    static constexpr std::string_view QUOTES[] = {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A",
                                                  "\xE2\x80\x9B"};
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '\'') {
            out += "''";
            continue;
        }
        bool doubled = false;
        for (std::string_view q : QUOTES) {
            if (path.substr(i, q.size()) == q) {
                out.append(q).append(q);
                // Skips the rest of the three-byte quote; the loop's own step takes the last byte.
                // A plain "it's" becomes "it''s".
                i += q.size() - 1;
                doubled = true;
                break;
            }
        }
        if (!doubled) out += path[i];
    }
    return out;
}

}  // namespace

// get_eol_for_os compares these names as text, so "windows" must stay the same in both places.
std::string_view platform_name(TargetPlatform platform) {
    switch (platform) {
        case TargetPlatform::Linux: return "linux";
        case TargetPlatform::Windows: return "windows";
        case TargetPlatform::Unknown: break;
    }
    return "unknown";
}

TargetPlatform detect_target_platform(const ExecFn& exec_fn, const std::string& server,
                                      const std::string& client_id) {
    auto& cache = os_cache();
    {
        std::lock_guard lock(cache.mutex);
        auto it = cache.entries.find(server);
        // A stored Unknown is returned as well, without probing again.
        if (it != cache.entries.end()) return it->second;
    }
    // No lock across the probes: they are remote commands.
    const Detection found = detect_uncached(exec_fn, server, client_id);
    // When each probe threw, nothing is stored and the next call tries again. Two callers may
    // probe the same server at once; the later one overwrites the entry.
    if (!found.only_errors) {
        std::lock_guard lock(cache.mutex);
        cache.entries[server] = found.platform;
    }
    return found.platform;
}

void clear_os_cache() {
    auto& cache = os_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
}

// Makes the next detection for this server probe again; the other entries stay.
void invalidate_server(const std::string& server) {
    auto& cache = os_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.erase(server);
}

// Only the slashes change, and only for Windows.
std::string to_remote_path(std::string_view posix_path, TargetPlatform platform) {
    std::string out(posix_path);
    if (platform == TargetPlatform::Windows)
        for (char& c : out)
            if (c == '/') c = '\\';
    return out;
}

// mkdir -p accepts a directory that already exists, but the Windows mkdir reports an error, hence
// the test in front of it.
std::string remote_mkdir_cmd(std::string_view path, TargetPlatform platform) {
    if (platform == TargetPlatform::Windows) {
        const std::string quoted = windows_quoted(path);
        return "if not exist " + quoted + " mkdir " + quoted;
    }
    return remote_sh_line("mkdir -p " + shell_operand(path));
}

// On Windows the path stands in single quotes inside a double-quoted argument, so double quotes
// are refused and single ones doubled. Get-FileHash gives upper-case hex, which ToLower brings to
// the form sha256sum prints. Elsewhere cut keeps the text before the first space, the digest.
std::string remote_checksum_cmd(std::string_view remote_path, TargetPlatform platform) {
    if (platform == TargetPlatform::Windows) {
        refuse_for_windows(remote_path);
        return "powershell -NoProfile -Command \"(Get-FileHash -Algorithm SHA256 '" +
               powershell_single_quoted_body(remote_path) + "').Hash.ToLower()\"";
    }
    return remote_sh_line(digest::sha256sum_script(remote_path) + " | cut -d' ' -f1");
}

// The flags suppress prompts, and rm -f does not treat a missing file as an error.
std::string remote_delete_cmd(std::string_view path, TargetPlatform platform) {
    if (platform == TargetPlatform::Windows) return "del /f /q " + windows_quoted(path);
    return remote_sh_line("rm -f " + shell_operand(path));
}

// Removes the directory with everything in it, not just an empty one.
std::string remote_rmdir_cmd(std::string_view path, TargetPlatform platform) {
    if (platform == TargetPlatform::Windows) return "rmdir /s /q " + windows_quoted(path);
    return remote_sh_line("rm -rf " + shell_operand(path));
}

// Windows gets nullopt, which the caller must handle. ln takes the target first, the reverse of
// the parameters here. With -n an existing link to a directory is itself replaced; without it the
// new link would be made inside that directory.
std::optional<std::string> remote_symlink_cmd(std::string_view link_path, std::string_view target,
                                              TargetPlatform platform) {
    if (platform == TargetPlatform::Windows) return std::nullopt;
    return remote_sh_line("ln -sfn " + shell_operand(target) + " " + shell_operand(link_path));
}

}  // namespace quorvane::transfer
