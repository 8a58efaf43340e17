// env.json: the variables the programs inject at start. The reader never
// throws for bad input.

#include "fuzz_support.hpp"
#include "quorvane/startup/startup.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::fresh_state_dir();
    const auto path = startup::ENV_FILE();
    fuzz::write_file(path, data, size);
    (void)startup::load_env_file(path);
    return 0;
}
