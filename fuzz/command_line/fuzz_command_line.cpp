// quorvadm's command line through the parser engine: the input is split into
// words at NUL bytes and parsed against the whole command tree.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "quorvadm.hpp"
#include "quorvane/base/exit.hpp"

using namespace quorvane;

// A password given as "-" is read from standard input: an empty one here,
// so that no run waits on the fuzzer's terminal.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto parser = quorvadm::build_parser();
    std::vector<std::string> words;
    std::string_view text = fuzz::as_text(data, size);
    while (!text.empty()) {
        const auto end = text.find('\0');
        words.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    std::string out;
    std::string err;
    try {
        (void)parser->parse(words, out, err);
    } catch (const ProcessExit&) {
        // help, version or an argument error
    } catch (const Error&) {
    }
    return 0;
}
