// An OpenSSH client configuration offered for import: its reader, then the
// import's dry run over the entries it found.

#include "fuzz_support.hpp"
#include "quorvane/inventory/peer_profile_reader.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::fresh_state_dir();
    const auto path = fuzz::fuzz_home() / "ssh_config";
    fuzz::write_file(path, data, size);
    try {
        const auto entries = inventory::parse_ssh_config(path);
        (void)inventory::import_to_profiles(entries, /*dry_run=*/true);
    } catch (const Error&) {
    }
    return 0;
}
