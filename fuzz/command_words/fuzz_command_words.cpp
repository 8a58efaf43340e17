// The readers of a command line's words and command positions: any bytes.
// None of them fails or reads past the line, and they agree: the sudo that
// gets the password is a sudo that runs, only that sudo gets the password's
// way, and a line sure of its pagers runs one.
//
// Input: the command line.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "terminal/pager_command.hpp"
#include "terminal/shell_words.hpp"
#include "terminal/sudo_askpass.hpp"
#include "terminal/sudo_prompt.hpp"

using namespace quorvane;
using namespace quorvane::remote_link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(fuzz::as_text(data, size));
    const bool runs = runs_sudo(line);
    const auto first = sudo_word_at(line);
    if (first && (!runs || *first >= line.size())) std::abort();
    const auto asking = asking_sudo(line);
    if (asking.has_value() != first.has_value()) std::abort();
    if (askpass_command(line, "/h/askpass", "ab12") && !first) std::abort();
    if (SudoPrompt("t0k").sent_command(line) && !first) std::abort();
    if (runs_only_pagers(line) && !pagers_run_by(line).any()) std::abort();
    // A line that ends with a program paging its own output pages, and is no line of pagers by name.
    if (pager_ends_line(line) && (!pagers_run_by(line).any() || runs_only_pagers(line))) std::abort();
    for (const SimpleCommand& command : simple_commands(line)) {
        const CommandReading reading = read_command(command);
        for (const CommandStep& step : reading.steps)
            if (step.at >= command.words.size()) std::abort();
        for (const std::size_t at : reading.code)
            if (at >= command.words.size()) std::abort();
    }
    return 0;
}
