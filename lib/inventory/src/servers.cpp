#include "quorvane/inventory/servers.hpp"

#include "quorvane/base/errors.hpp"

namespace quorvane::inventory {

namespace {
[[noreturn]] void todo(const char* what) { throw RuntimeFailure(std::string(what) + " is not built yet"); }
}  // namespace

Json ServerProfile::model_dump() const { todo("model_dump"); }
ServerProfile ServerProfile::model_validate(const Json&) { todo("model_validate"); }
ProfileEntries _load_all() { todo("_load_all"); }
void _save_all(const ProfileEntries&) { todo("_save_all"); }
ServersLock::ServersLock(double) {}
ServersLock::~ServersLock() = default;
ServerMap list_servers() { todo("list_servers"); }
std::optional<ServerProfile> get_server(const std::string&) { todo("get_server"); }
ServerProfile add_server(const std::string&, const std::string&, int, const std::string&, const std::string&,
                         const std::string&, const std::string&, const std::string&, bool, bool) {
    todo("add_server");
}
std::optional<ServerProfile> resolve_server(const std::string&) { todo("resolve_server"); }
bool update_server_cert_info(const std::string&, const std::string&, const std::string&, bool) {
    todo("update_server_cert_info");
}
bool save_sudo_pattern(const std::string&, const std::string&) { todo("save_sudo_pattern"); }
bool remove_server(const std::string&) { todo("remove_server"); }
void ensure_migrated_profile(const config::AppConfig&) { todo("ensure_migrated_profile"); }

}  // namespace quorvane::inventory
