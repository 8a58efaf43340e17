#include "quorvane/inventory/peer_profile_reader.hpp"

#include "quorvane/base/errors.hpp"

namespace quorvane::inventory {

std::vector<SSHHostEntry> parse_ssh_config(const std::optional<std::filesystem::path>&) {
    throw RuntimeFailure("parse_ssh_config is not built yet");
}
std::vector<ImportRecord> import_to_profiles(const std::vector<SSHHostEntry>&, bool, bool) {
    throw RuntimeFailure("import_to_profiles is not built yet");
}

}  // namespace quorvane::inventory
