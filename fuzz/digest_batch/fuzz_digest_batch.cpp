// What a server prints for a batch of digests: whatever it says, each file
// asked for gets one answer, a digest in lower-case hexadecimal or none.
//
// Input: the command's output as the server gave it.

#include <cstdlib>

#include "fuzz_support.hpp"
#include "files/digest_batch.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<remote_link::BatchFile> asked = {
        {"a", 3, 1797366739}, {"a b", 3, 1797366739}, {"d/c", 3, 1797366739}, {"it's", 4096, 1},
        {"caf\xe9.txt", 3, 1797366739}};
    const std::vector<std::string> digests =
        remote_link::read_digest_batch(fuzz::as_text(data, size), asked).digests;
    if (digests.size() != asked.size()) std::abort();
    for (const std::string& digest : digests) {
        if (digest.empty()) continue;
        if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
    }
    return 0;
}
