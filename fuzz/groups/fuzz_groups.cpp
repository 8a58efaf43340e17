// groups.json as found on disk: the group store's reader and its lookups.

#include "fuzz_support.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/fleet_sets/fleet_sets.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::fresh_state_dir();
    fuzz::write_file(config::CONFIG_DIR() / "groups.json", data, size);
    try {
        for (const auto& [name, members] : fleet_sets::list_groups()) (void)fleet_sets::get_group(name);
    } catch (const Error&) {
    }
    return 0;
}
