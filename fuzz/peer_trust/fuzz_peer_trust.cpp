// The pinned host-key store as found on disk, then a lookup in it.

#include "fuzz_support.hpp"
#include "quorvane/config/config.hpp"
#include "quorvane/inventory/peer_trust.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::fresh_state_dir();
    fuzz::write_file(config::PEER_TRUST_FILE(), data, size);
    try {
        (void)inventory::load_peer_trust();
        (void)inventory::lookup_host_key("example.net", 22);
    } catch (const Error&) {
    }
    return 0;
}
