// servers.json as found on disk: the profile store's reader, then the lookups
// the programs make on what it read.

#include "fuzz_support.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/servers.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::fresh_state_dir();
    fuzz::write_file(config::SERVERS_FILE(), data, size);
    try {
        for (const auto& [name, profile] : inventory::list_servers()) {
            (void)profile.model_dump();
            (void)inventory::resolve_server(name);
        }
    } catch (const Error&) {
    }
    return 0;
}
