#include "quorvane/startup/startup.hpp"

namespace quorvane::startup {

void init_cli(std::vector<std::string>& args) {
    unmangle_msys_argv(args);
    fix_msys2_env();
}

void unmangle_msys_argv(std::vector<std::string>&) {}
void fix_msys2_env() {}
std::optional<std::string> get_msys_git_prefix() { return std::nullopt; }
std::optional<std::string> get_msys_temp_dir() { return std::nullopt; }
std::string unmangle_arg(std::string_view arg, const std::optional<std::string>&,
                         const std::optional<std::string>&) {
    return std::string(arg);
}

}  // namespace quorvane::startup
