// A state backup file offered for import: the whole validation and planning
// of import_state as a dry run, against empty stores.

#include "fuzz_support.hpp"
#include "quorvane/bundle_porter/bundle_porter.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::fresh_state_dir();
    const auto path = fuzz::fuzz_home() / "backup.json";
    fuzz::write_file(path, data, size);
    try {
        (void)bundle_porter::import_state(path, {.dry_run = true, .force_while_daemon_running = true});
    } catch (const Error&) {
    }
    return 0;
}
