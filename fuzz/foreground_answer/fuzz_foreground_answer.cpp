// The server's answer to which programs hold a terminal, as a server may
// give it: either it names the pagers in the foreground or it says why it
// cannot tell, never both; the next question asks after a chain of ids
// alone, bounded, whatever the names and chains were.
//
// Input: the answer as the server gave it.

#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "terminal/foreground_pager.hpp"

using namespace quorvane;
using namespace quorvane::remote_link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ForegroundAnswer answer = read_foreground_answer(fuzz::as_text(data, size));
    if (answer.pagers.has_value() == !answer.why_not.empty()) std::abort();
    const std::string& next = answer.next_question;
    if (next != FOREGROUND_ASK) {
        if (!next.starts_with("check ") || !answer.pagers || !answer.pagers->any()) std::abort();
        const std::string chain = next.substr(6);
        if (chain.empty() || chain.front() == ' ' || chain.back() == ' ' ||
            chain.find_first_not_of("0123456789 ") != std::string::npos || chain.find("  ") != std::string::npos)
            std::abort();
        // Ids of at most ten digits, at most FOREGROUND_CHAIN_LIMIT of them.
        if (chain.size() > FOREGROUND_CHAIN_LIMIT * 11) std::abort();
        if (foreground_beat(next) != "beat " + chain) std::abort();
    }
    return 0;
}
