#pragma once

// What the programs do before their commands run: argument value types, MSYS2 repair, environment injection.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvane/base/errors.hpp"
#include "quorvane/base/json.hpp"

namespace quorvane::startup {

namespace fs = std::filesystem;

// ---- Argument value types -------------------------------------------------
//
// Conversions the command-line parser calls on an option's text. A rejection
// throws ArgumentTypeError; the parser reports its message after the option's
// name and ends the program with status 2.

// The parser's argument-type error: message() is the one-line reason.
class ArgumentTypeError : public Error {
public:
    using Error::Error;
};

inline constexpr std::size_t HOSTNAME_MAX = 253;
inline constexpr std::size_t PROFILE_NAME_MAX = 64;

using KeyValue = std::pair<std::string, std::string>;

// "KEY=VALUE" split at the first "="; the key non-empty and without white space.
KeyValue kv_pair_type(std::string_view text);
// An integer text (blanks around it, a sign, single underscores between digits
// of any script) with a value in 1..65535.
int port_type(std::string_view text);
// Non-empty, at most HOSTNAME_MAX characters of [A-Za-z0-9._:[]-]; unchanged.
std::string hostname_type(std::string_view text);
// 1 to PROFILE_NAME_MAX characters of [A-Za-z0-9_.-]; unchanged.
std::string profile_name_type(std::string_view text);
// An integer text with a value above 0 (values beyond 64 bits are refused as
// not an integer).
std::int64_t positive_int_type(std::string_view text);
// An integer text with a value of 0 or above.
std::int64_t non_negative_int_type(std::string_view text);

// ---- MSYS2 start-up repair ------------------------------------------------

// The top-level POSIX directories whose converted forms are turned back.
inline constexpr std::string_view UNIX_ROOT_DIRS[] = {
    "bin", "boot", "dev",  "etc", "home", "lib",  "lib64", "media", "mnt", "opt",
    "proc", "root", "run", "sbin", "srv", "sys",  "tmp",   "usr",   "var"};

// The start-up step of the three programs, run after the help shortcuts and
// before the parser reads args: unmangle_msys_argv(args), then fix_msys2_env().
// args[0] is the program name; the parser must read the repaired list.
void init_cli(std::vector<std::string>& args);

// Under MSYSTEM, undoes the shell's path conversion on args[1..] in place.
void unmangle_msys_argv(std::vector<std::string>& args);

// Sets MSYS_NO_PATHCONV=1 under an MSYS2 shell unless it is set already.
void fix_msys2_env();

// The shell's POSIX root from EXEPATH, with forward slashes and no final
// "/bin"; none when EXEPATH is shorter than 4 characters.
std::optional<std::string> get_msys_git_prefix();

// TEMP with forward slashes and no trailing "/"; none when unset.
std::optional<std::string> get_msys_temp_dir();

// One argument turned back; a pure function.
std::string unmangle_arg(std::string_view arg, const std::optional<std::string>& git_prefix,
                         const std::optional<std::string>& temp_dir);

// ---- Environment injection ------------------------------------------------

// env.json in the state directory (follows $HOME like the config paths).
fs::path ENV_FILE();

// Variables in file order; a name given twice keeps its place and last value.
using EnvMap = std::vector<std::pair<std::string, std::string>>;

// A missing path or one that is not a regular file gives an empty map quietly;
// an unreadable file or one that is not a JSON object gives an empty map with
// a warning on "quorvane.startup".
EnvMap load_env_file(const fs::path& path);

// One --env entry: a (key, value) pair as kv_pair_type yields it, a
// "KEY=VALUE" text, or any other JSON value (an array of two items counts as a
// pair; anything else is skipped with a warning naming its kind).
using EnvEntry = std::variant<KeyValue, std::string, Json>;

// Sets variables from ENV_FILE(), then env_file (when non-empty), then each
// entry of env_args in order; later ones win. Warnings about env_file and the
// entries go to standard error. Never throws for bad input.
void inject_env(const std::vector<KeyValue>& env_args, const std::optional<std::string>& env_file);
void inject_env(const std::vector<EnvEntry>& env_args, const std::optional<std::string>& env_file);

}  // namespace quorvane::startup
