// A session recording as the replay reads it (a file that anyone with access
// to the recordings directory can change): every form, with and without the
// integrity key. Refusals are answers; a crash, a hang or runaway memory is a
// finding.

#include <cmath>
#include <limits>
#include <sstream>

#include "fuzz_support.hpp"
#include "quorvane/transcript/transcript.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string key(32, 'k');  // the key of the seed recordings
    const auto path = fuzz::fuzz_home() / "input.sshrec";
    fuzz::write_file(path, data, size);
    const double no_wait = std::numeric_limits<double>::infinity();
    for (const char* mode : {"text", "json", "realtime"}) {
        for (const bool keyed : {true, false}) {
            std::ostringstream out, err;
            try {
                transcript::do_replay(path, mode, no_wait, keyed ? std::optional<std::string>(key) : std::nullopt,
                                      out, err);
            } catch (const Error&) {
            }
        }
    }
    return 0;
}
