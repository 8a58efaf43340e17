// What a server prints for a batch of digests: whatever it says, each file
// asked for gets one answer, a digest in lower-case hexadecimal or none.
//
// Input: the command's output as the server gave it.

#include <cstdlib>

#include "fuzz_support.hpp"
#include "files/digest_batch.hpp"

using namespace quorvane;

namespace {

// Each answer a digest in lower-case hexadecimal or none, one per file asked for.
void check(const std::vector<remote_link::BatchFile>& asked, std::string_view output) {
    const std::vector<std::string> digests = remote_link::read_digest_batch(output, asked).digests;
    if (digests.size() != asked.size()) std::abort();
    for (const std::string& digest : digests) {
        if (digest.empty()) continue;
        if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Read as od's words (a name that is not UTF-8 asked for) and as the terminal's text.
    static const std::vector<remote_link::BatchFile> with_bytes = {
        {"a", 3, 1797366739}, {"a b", 3, 1797366739}, {"d/c", 3, 1797366739}, {"it's", 4096, 1},
        {"caf\xe9.txt", 3, 1797366739}};
    static const std::vector<remote_link::BatchFile> as_text(with_bytes.begin(), with_bytes.end() - 1);
    const std::string_view output = fuzz::as_text(data, size);
    check(with_bytes, output);
    check(as_text, output);
    return 0;
}
