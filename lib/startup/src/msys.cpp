// Undoing MSYS2's rewriting of arguments and environment on Windows, so paths arrive as typed.

#include <cstdlib>
#include <string>

#include "quorvane/base/log.hpp"
#include "quorvane/base/text.hpp"
#include "quorvane/startup/startup.hpp"

namespace quorvane::startup {

namespace {

// Turns arguments that MSYS2 expanded to Windows paths back into Unix paths, and sets a variable
// that stops later conversions. The argument step runs first and reads the Git prefix and the temp
// folder from the environment once, both with forward slashes and no trailing slash. It then hands
// them to a function that compares plain text and touches neither the environment nor the disk.
Logger& logger() {
    static Logger log("quorvane.startup");
    return log;
}

// A variable counts as set only with a non-empty value.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

// Backslashes to "/" and no trailing "/".
std::string forward_slashes(std::string text) {
    for (char& c : text)
        if (c == '\\') c = '/';
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

bool is_unix_root_dir(std::string_view name) {
    for (std::string_view dir : UNIX_ROOT_DIRS)
        if (dir == name) return true;
    return false;
}

// Trimming can leave an empty text, as with TEMP="/", and that would count as a prefix of every
// argument.
bool usable(const std::optional<std::string>& rule) { return rule && !rule->empty(); }

}  // namespace

void init_cli(std::vector<std::string>& args) {
    unmangle_msys_argv(args);
    fix_msys2_env();
}

std::optional<std::string> get_msys_git_prefix() {
    std::string exepath = env_value("EXEPATH").value_or("");
    // A bare drive root such as "C:\" has three characters and gives no prefix.
    if (utf8_length(exepath) < 4) return std::nullopt;
    std::string prefix = forward_slashes(std::move(exepath));
    // "C:\Git\bin" has become "C:/Git/bin" by now and ends as "C:/Git".
    if (prefix.size() >= 4 && prefix.compare(prefix.size() - 4, 4, "/bin") == 0)
        prefix.resize(prefix.size() - 4);
    return prefix;
}

std::optional<std::string> get_msys_temp_dir() {
    auto temp = env_value("TEMP");
    if (!temp) return std::nullopt;
    return forward_slashes(std::move(*temp));
}

std::string unmangle_arg(std::string_view arg, const std::optional<std::string>& git_prefix,
                         const std::optional<std::string>& temp_dir) {
    // The "/" required after the prefix keeps "C:/Gitx/usr" from matching "C:/Git"; the size test
    // keeps that index in range.
    if (usable(git_prefix) && arg.size() > git_prefix->size() &&
        arg.substr(0, git_prefix->size()) == *git_prefix && arg[git_prefix->size()] == '/') {
        const std::string_view rest = arg.substr(git_prefix->size() + 1);
        // With "C:/Git" and "usr" among the root directories, "C:/Git/usr/lib" becomes "/usr/lib".
        // Other first components fall through to the temp rule.
        if (is_unix_root_dir(rest.substr(0, rest.find('/')))) return "/" + std::string(rest);
    }
    if (usable(temp_dir)) {
        if (arg == *temp_dir) return "/tmp";
        if (arg.size() > temp_dir->size() && arg.substr(0, temp_dir->size()) == *temp_dir &&
            arg[temp_dir->size()] == '/')
            return "/tmp" + std::string(arg.substr(temp_dir->size()));
    }
    return std::string(arg);
}

void unmangle_msys_argv(std::vector<std::string>& args) {
    if (!env_value("MSYSTEM")) return;
    const auto git_prefix = get_msys_git_prefix();
    const auto temp_dir = get_msys_temp_dir();
    if (!usable(git_prefix) && !usable(temp_dir)) return;
    // The program name stays as it is.
    for (std::size_t i = 1, n = args.size(); i < n; ++i)
        args[i] = unmangle_arg(args[i], git_prefix, temp_dir);
    const auto shown = [](const std::optional<std::string>& v) {
        return v ? FormatArg(*v) : FormatArg(nullptr);
    };
    logger().debug("MSYS2 argv unmangling applied (git_prefix=%r, temp_dir=%r)", shown(git_prefix),
                   shown(temp_dir));
}

void fix_msys2_env() {
    // A non-empty value set by the user stays; an empty one counts as unset and is overwritten
    // below.
    if (env_value("MSYS_NO_PATHCONV")) return;
    for (const char* indicator : {"MSYSTEM", "MINGW_PREFIX", "MSYS"}) {
        if (env_value(indicator)) {
            ::setenv("MSYS_NO_PATHCONV", "1", 1);
            logger().debug("MSYS2 detected \xe2\x80\x94 set MSYS_NO_PATHCONV=1");
            return;
        }
    }
}

}  // namespace quorvane::startup
