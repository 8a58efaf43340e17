// The output of a command of steps in held folders, as a server may give
// it: one outcome per step, and a step counts as done only where a line of
// the command's own said so after its start marker; a command whose output
// carries no start marker did nothing that can be told.
//
// Input: one byte (the number of steps, 1 to 64), then the output.

#include <cstdlib>
#include <string>
#include <vector>

#include "files/held_steps.hpp"
#include "fuzz_support.hpp"

using namespace quorvane;
using namespace quorvane::remote_link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Cursor in(fuzz::as_text(data, size));
    const std::size_t count = in.byte() % 64 + 1;
    const std::string output = in.text(size);
    const std::vector<HeldOutcome> outcomes = read_held_batch(output, count);
    if (outcomes.size() != count) std::abort();
    const bool started = output.find("@held") != std::string::npos;
    for (std::size_t k = 0; k < count; ++k) {
        if (outcomes[k] == HeldOutcome::unknown) continue;
        if (!started) std::abort();
        if (outcomes[k] == HeldOutcome::done &&
            output.find("@r " + std::to_string(k + 1) + " ok") == std::string::npos)
            std::abort();
    }
    return 0;
}
