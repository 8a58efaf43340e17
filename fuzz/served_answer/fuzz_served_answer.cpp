// The keeper's output, as a server may print it: the answer taken for a
// verb and an id is the words of the last line that answers that verb for
// that id, and never reaches past its line.
//
// Input: one byte (bit 0: "end" rather than "put"; bits 1-2: one of four
// ids), then the keeper's output as the server gave it.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "terminal/sudo_askpass.hpp"

using namespace quorvane;
using namespace quorvane::remote_link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view IDS[] = {"0a1b-2c3d", "0a1b-2c3d4", "a", ""};
    fuzz::Cursor in(fuzz::as_text(data, size));
    const unsigned switches = in.byte();
    const std::string_view verb = (switches & 1) ? "end" : "put";
    const std::string_view id = IDS[(switches >> 1) & 3];
    const std::string output = in.text(size);
    const std::optional<std::string> found = served_answer_in(output, verb, id);

    // The same, line by line.
    std::optional<std::string> expected;
    for (std::size_t at = 0; at < output.size();) {
        auto end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        const std::string_view line = std::string_view(output).substr(at, end - at);
        if (const auto answer = served_answer(line, verb, id)) {
            if (answer->find('\n') != std::string_view::npos) std::abort();
            expected = std::string(*answer);
        }
        at = end + 1;
    }
    if (found != expected) std::abort();
    if (found && (found->find('\n') != std::string::npos || output.find(*found) == std::string::npos)) std::abort();
    return 0;
}
